// Reads the tree's code as the build sees it and fails, naming file and line,
// where it breaks one of the tree's two rules:
//
//  - includes: a file may include its own folder's headers (the libraries
//    of one folder share them) and the headers that a library it links
//    (directly, or through a library's PUBLIC links) declares public; a
//    library's public header, only its library's other public headers and
//    what its users get with it (its PUBLIC links), as the compiler finds
//    them for its users. Each header of include/ is the public header of the
//    library that realises it (zel_include_headers), and none is without
//    one. Code of tests, fuzz targets and benchmarks includes what it likes
//    and is never included by the rest.
//  - raw calls: rename, fsync and their kin, and write or send calls, only in
//    the folders and files the build allows (the one durable routine); read
//    and receive calls likewise (the one read routine, and the receive paths
//    of a protocol that reads piecewise by design).
//  - SQLite: its header only in the folders and files the build allows (the
//    records layer), so that the rest keeps only its queries.
//
// tree_check MANIFEST: the build writes the manifest, one fact a line:
//   root DIR | target NAME DIR | source NAME FILE | links NAME LIB |
//   exports NAME LIB | public NAME PATH | raw_allowed PATH |
//   raw_read_allowed PATH | sqlite_allowed PATH
// PATH is relative to the root; an allowed PATH ending in '/' is a folder.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct target {
    std::string dir;   // relative to the root
    std::vector<std::string> sources;
    std::set<std::string> links, exports;
};

struct tree {
    fs::path root;
    std::map<std::string, target> targets;
    std::map<std::string, std::string> public_owner;   // header -> library
    std::vector<std::string> raw_allowed, raw_read_allowed, sqlite_allowed;
};

std::string rel_path(const fs::path& root, const fs::path& p) {
    return fs::path(p).lexically_normal().lexically_relative(root).generic_string();
}

std::string folder_of(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? "" : path.substr(0, slash);
}

// Code of tests, fuzz targets and benchmarks.
bool test_code(const std::string& path) {
    const std::string p = "/" + path;
    return p.find("/tests/") != std::string::npos || p.find("/fuzz/") != std::string::npos ||
           p.rfind("/bench/", 0) == 0;
}

bool read_manifest(const char* file, tree& t) {
    std::ifstream in(file);
    if (!in) return false;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string kind, name, value;
        words >> kind >> name;
        std::getline(words >> std::ws, value);
        if (kind == "root") t.root = fs::path(name).lexically_normal();
        else if (kind == "target") t.targets[name].dir = rel_path(t.root, value);
        else if (kind == "source") t.targets[name].sources.push_back(rel_path(t.root, value));
        else if (kind == "links") t.targets[name].links.insert(value);
        else if (kind == "exports") t.targets[name].exports.insert(value);
        else if (kind == "public") t.public_owner[value] = name;
        else if (kind == "raw_allowed") t.raw_allowed.push_back(name);
        else if (kind == "raw_read_allowed") t.raw_read_allowed.push_back(name);
        else if (kind == "sqlite_allowed") t.sqlite_allowed.push_back(name);
    }
    return !t.root.empty();
}

// What a user of `lib` may include from: lib and what it passes on.
void add_exported(const tree& t, const std::string& lib, std::set<std::string>& into) {
    if (!t.targets.count(lib) || !into.insert(lib).second) return;
    for (const std::string& e : t.targets.at(lib).exports) add_exported(t, e, into);
}

// The text with comments and the insides of literals blanked, lines kept.
std::string code_only(const std::string& text) {
    std::string out = text;
    enum { code, line_comment, block_comment, quoted, raw } state = code;
    char quote = 0;
    std::string raw_end;
    for (size_t i = 0; i < out.size(); ++i) {
        const char c = text[i];
        const char next = i + 1 < text.size() ? text[i + 1] : '\0';
        switch (state) {
        case code:
            if (c == '/' && next == '/') state = line_comment;
            else if (c == '/' && next == '*') state = block_comment, out[i + 1] = ' ', ++i;
            else if (c == 'R' && next == '"' && (i == 0 || !(std::isalnum(static_cast<unsigned char>(text[i - 1])) ||
                                                             text[i - 1] == '_'))) {
                const size_t open = text.find('(', i + 2);
                if (open == std::string::npos) break;
                raw_end = ")" + text.substr(i + 2, open - i - 2) + "\"";
                state = raw;
                i = open;
                continue;
            } else if (c == '"' || (c == '\'' && !(i > 0 && std::isxdigit(static_cast<unsigned char>(text[i - 1])))))
                state = quoted, quote = c;
            continue;
        case line_comment:
            if (c == '\n') state = code;
            break;
        case block_comment:
            if (c == '*' && next == '/') state = code, out[i] = out[i + 1] = ' ', ++i;
            break;
        case quoted:
            if (c == '\\') {
                if (next != '\n') out[i + 1] = ' ';
                ++i;
            } else if (c == quote || c == '\n') {
                state = code;
                continue;
            }
            break;
        case raw:
            if (text.compare(i, raw_end.size(), raw_end) == 0) {
                i += raw_end.size() - 1;
                state = code;
                continue;
            }
            break;
        }
        if (out[i] != '\n') out[i] = ' ';
    }
    return out;
}

struct checker {
    const tree& t;
    std::set<std::string> faults;   // sorted, each once

    void fault(const std::string& file, size_t line, const std::string& what) {
        faults.insert(file + ":" + std::to_string(line) + ": " + what);
    }

    // The root-relative path an include names, or "" for one outside the tree.
    std::string resolve(const std::string& file, const std::string& name, bool quoted) const {
        std::vector<fs::path> from;
        if (quoted) from.push_back(t.root / folder_of(file));
        from.push_back(t.root);
        from.push_back(t.root / "include");
        for (const fs::path& dir : from) {
            std::error_code ec;
            const fs::path p = (dir / name).lexically_normal();
            if (fs::is_regular_file(p, ec)) return rel_path(t.root, p);
        }
        return {};
    }

    // libs: the libraries whose public headers the file may include; which:
    // the end of the fault's "public in L, which ...".
    void check_includes(const std::string& file, const std::string& text, const std::set<std::string>& own_dirs,
                        const std::set<std::string>& libs, const std::string& which) {
        static const std::regex include(R"(^\s*#\s*include\s*([<"])([^>"]+)[>"])");
        std::istringstream lines(text);
        std::string line;
        for (size_t n = 1; std::getline(lines, line); ++n) {
            std::smatch m;
            if (!std::regex_search(line, m, include)) continue;
            if (m[2] == "sqlite3.h" && !allowed_in(t.sqlite_allowed, file))
                fault(file, n, "includes sqlite3.h: the records layer (zel_records.h) speaks SQLite");
            const std::string header = resolve(file, m[2], m[1] == "\"");
            if (header.empty()) continue;
            const auto owner = t.public_owner.find(header);
            if (test_code(header)) {
                fault(file, n, "includes " + header + ", code of the tests");
            } else if (own_dirs.count(folder_of(header))) {
                continue;
            } else if (owner == t.public_owner.end()) {
                if (header.rfind("include/", 0) == 0) continue;   // named as having no library, below
                fault(file, n, "includes " + header + ", private to " + folder_of(header) + "/");
            } else if (!libs.count(owner->second)) {
                fault(file, n, "includes " + header + ", public in " + owner->second + ", which " + which);
            }
        }
    }

    static bool allowed_in(const std::vector<std::string>& allowed, const std::string& file) {
        for (const std::string& a : allowed)
            if (a.back() == '/' ? file.rfind(a, 0) == 0 : file == a) return true;
        return false;
    }

    // A declaration names the function after its type (`int read(`); a call
    // follows an operator, a bracket, `::` or a keyword such as `return`.
    static bool declared(const std::string& code, size_t at) {
        size_t end = at;
        while (end > 0 && std::isspace(static_cast<unsigned char>(code[end - 1]))) --end;
        size_t start = end;
        while (start > 0 && (std::isalnum(static_cast<unsigned char>(code[start - 1])) || code[start - 1] == '_')) --start;
        if (start == end) return false;
        static const std::set<std::string> keywords{"return", "co_return", "co_await", "throw", "else", "do", "case"};
        return !keywords.count(code.substr(start, end - start));
    }

    void check_raw_calls(const std::string& file, const std::string& text) {
        // A call, not a member's (x.write(), x->send()) nor another name.
        static const std::regex writes(
            R"((^|[^\w.>])((rename|renameat2?|fsync|fdatasync|syncfs|sync_file_range|msync|write|pwrite(64)?|writev|pwritev2?|send|sendto|sendm?msg|sendfile|copy_file_range|fwrite)\s*\())");
        static const std::regex reads(
            R"((^|[^\w.>])((read|pread(64)?|readv|preadv2?|recv|recvfrom|recvm?msg|fread|fgets)\s*\())");
        const std::string code = code_only(text);
        const auto find = [&](const std::regex& call, const std::string& then) {
            size_t line = 1, counted = 0;
            for (auto it = std::sregex_iterator(code.begin(), code.end(), call); it != std::sregex_iterator(); ++it) {
                const size_t at = static_cast<size_t>(it->position(2));
                if (declared(code, at)) continue;
                for (; counted < at; ++counted) line += code[counted] == '\n';
                fault(file, line, "calls " + (*it)[3].str() + "(): " + then);
            }
        };
        if (!allowed_in(t.raw_allowed, file)) find(writes, "write through the durable routine (zel_durable.h)");
        if (!allowed_in(t.raw_read_allowed, file)) find(reads, "read through the read routine (zel_durable.h: read_full)");
    }
};

}  // namespace

int main(int argc, char** argv) {
    tree t;
    if (argc != 2 || !read_manifest(argv[1], t)) {
        std::fprintf(stderr, "usage: tree_check MANIFEST (written by the build)\n");
        return 2;
    }
    // Every file the build compiles, and the headers of each target's folder,
    // with the targets that claim it. A target of tests claims no headers: the
    // folder's are its library's.
    std::map<std::string, std::set<std::string>> claims;
    for (const auto& [name, tg] : t.targets) {
        for (const std::string& s : tg.sources) claims[s].insert(name);
        if (!tg.sources.empty() && std::all_of(tg.sources.begin(), tg.sources.end(), test_code)) continue;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(t.root / tg.dir, ec))
            if (e.path().extension() == ".h") claims[rel_path(t.root, e.path())].insert(name);
    }
    std::error_code ec;
    checker c{t, {}};
    for (const auto& e : fs::directory_iterator(t.root / "include", ec))
        if (e.path().extension() == ".h") {
            const std::string header = rel_path(t.root, e.path());
            claims[header];
            if (!t.public_owner.count(header))
                c.fault(header, 0, "has no library that realises it (zel_include_headers in its CMakeLists.txt)");
        }
    for (const auto& [file, by] : claims) {
        if (test_code(file) || file.rfind("..", 0) == 0) continue;
        std::ifstream in(t.root / file, std::ios::binary);
        if (!in) {
            c.fault(file, 0, "cannot be read");
            continue;
        }
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        c.check_raw_calls(file, text);
        // A header of include/ is checked as its library's public header.
        if (by.empty() && !t.public_owner.count(file)) continue;
        std::set<std::string> own_dirs{folder_of(file)}, libs;
        std::string who;
        for (const std::string& name : by) {
            own_dirs.insert(t.targets.at(name).dir);
            who += (who.empty() ? "" : "/") + name;
        }
        who += " does not link";
        if (const auto owner = t.public_owner.find(file); owner != t.public_owner.end()) {
            // Its users get only what the library passes on, and of its own
            // folder only the public headers.
            own_dirs.clear();
            add_exported(t, owner->second, libs);
            who = owner->second + " does not pass on to its users (a PUBLIC link)";
        } else {
            for (const std::string& name : by) {
                libs.insert(name);
                for (const std::string& l : t.targets.at(name).links) add_exported(t, l, libs);
            }
        }
        c.check_includes(file, text, own_dirs, libs, who);
    }
    for (const std::string& f : c.faults) std::printf("%s\n", f.c_str());
    if (!c.faults.empty()) {
        std::printf("%zu fault(s): the tree's rules are in tests/tree/tree_check.cpp\n", c.faults.size());
        return 1;
    }
    std::printf("%zu files keep the include, raw-call, raw-read and SQLite rules\n", claims.size());
    return 0;
}
