// The disk-state builder: see disk_state.h. The run is replayed over a model
// of the folder: inodes (files, folders, links) with what the kernel held
// (`current`) and what is surely on the disk (`durable`), and each file's and
// folder's changes since its last sync; the cut then draws what else
// reached the disk.
#include "tests/powercut/disk_state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <set>
#include <sstream>

namespace powercut {
namespace {

namespace fs = std::filesystem;

constexpr size_t kSector = 512;
constexpr int64_t kBlock = 4096;   // ext4's block: the unit it allocates


enum class node_type { file, folder, link };

// A change of a file since its last sync: bytes at an offset, or a new size.
struct file_change {
    uint64_t seq;
    bool resize;
    int64_t offset;    // write
    std::string bytes;
    int64_t size;      // resize
    bool forced = false;   // ordered: written before a rename that reached the disk
};

// A change of a folder's entry since its last sync: `name` now names
// `target` (-1: nothing). `replaced` is the inode it named before.
struct entry_change {
    uint64_t seq;
    std::string name;
    int target;
    int replaced;
};

struct inode {
    node_type type = node_type::file;
    unsigned mode = 0660;
    std::string current, durable;   // file
    std::vector<file_change> unsynced;
    std::string target;             // link
    std::map<std::string, int> entries, durable_entries;   // folder
    std::vector<entry_change> changes;
    bool mapped = false;
    // Ordered: whether an fdatasync of the file commits the journal: its
    // size changed or blocks were given to it since the last commit (a
    // file made since is new to the journal too). Writing over blocks it
    // has, as a log rewritten from its start, leaves the journal as it is.
    bool datasync_commits = false;
    std::set<int64_t> blocks;   // the file-system blocks written, by index
};

// Notes the blocks a write reaches; true when one of them is new.
bool allocate(inode& f, int64_t offset, size_t length) {
    bool any = false;
    for (int64_t b = offset / kBlock; length > 0 && b <= (offset + int64_t(length) - 1) / kBlock; ++b)
        any |= f.blocks.insert(b).second;
    return any;
}
// Forgets the blocks past a new size.
void release_past(inode& f, int64_t size) {
    f.blocks.erase(f.blocks.lower_bound((size + kBlock - 1) / kBlock), f.blocks.end());
}

void apply_change(std::string& content, const file_change& c);

struct model {
    std::vector<inode> nodes;   // 0: the node folder
    std::map<uint64_t, int> by_ino;
    std::vector<std::string> warnings;
    uint64_t last_barrier = 0;   // the sequence number after the last sync of anything
    std::map<int, uint64_t> renamed_over;   // ordered: inode -> last rename over a file that named it

    int add(node_type t, unsigned mode) {
        nodes.push_back({});
        nodes.back().type = t;
        nodes.back().mode = mode;
        return int(nodes.size()) - 1;
    }

    // The folder holding `path` and the last name; -1 when a folder on the
    // way is missing.
    int parent_of(const std::string& path, std::string* last) const {
        int at = 0;
        size_t i = 0;
        for (;;) {
            const size_t slash = path.find('/', i);
            if (slash == std::string::npos) {
                *last = path.substr(i);
                return at;
            }
            const auto e = nodes[size_t(at)].entries.find(path.substr(i, slash - i));
            if (e == nodes[size_t(at)].entries.end() || nodes[size_t(e->second)].type != node_type::folder) return -1;
            at = e->second;
            i = slash + 1;
        }
    }
    int lookup(const std::string& path) const {
        if (path.empty()) return 0;
        std::string last;
        const int dir = parent_of(path, &last);
        if (dir < 0) return -1;
        const auto e = nodes[size_t(dir)].entries.find(last);
        return e == nodes[size_t(dir)].entries.end() ? -1 : e->second;
    }

    void set_entry(int dir, const std::string& name, int target, uint64_t seq) {
        inode& d = nodes[size_t(dir)];
        const auto e = d.entries.find(name);
        const int replaced = e == d.entries.end() ? -1 : e->second;
        if (target < 0) d.entries.erase(name);
        else d.entries[name] = target;
        d.changes.push_back({seq, name, target, replaced});
    }

    // The inode an operation on a descriptor means.
    int of_fd(const op& o) {
        if (const auto it = by_ino.find(o.ino); it != by_ino.end()) return it->second;
        std::string path = o.path;
        const int n = lookup(path);
        if (n >= 0) by_ino[o.ino] = n;
        else warnings.push_back(std::string(kind_name(o.kind)) + " of an unknown file (" + o.path + ")");
        return n;
    }

    // The changes since the last sync, played over what it left: the file
    // as it is now, without copying all of it (a log of megabytes is
    // synced at every commit).
    void sync_file(int n) {
        inode& f = nodes[size_t(n)];
        for (const file_change& c : f.unsynced) apply_change(f.durable, c);
        f.unsynced.clear();
    }
    void sync_folder(int n) {
        inode& d = nodes[size_t(n)];
        d.durable_entries = d.entries;
        d.changes.clear();
    }
};

void apply_change(std::string& content, const file_change& c) {
    if (c.resize) {
        content.resize(size_t(std::max<int64_t>(0, c.size)), '\0');
        return;
    }
    const size_t end = size_t(c.offset) + c.bytes.size();
    if (content.size() < end) content.resize(end, '\0');
    std::copy(c.bytes.begin(), c.bytes.end(), content.begin() + c.offset);
}

// The node folder as the copy holds it, all on the disk.
void load(model& m, int dir, const fs::path& path) {
    for (const auto& e : fs::directory_iterator(path)) {
        struct stat sb {};
        if (lstat(e.path().c_str(), &sb) != 0) continue;
        const std::string name = e.path().filename();
        int n = -1;
        if (S_ISDIR(sb.st_mode)) {
            n = m.add(node_type::folder, sb.st_mode & 07777);
            load(m, n, e.path());
        } else if (S_ISREG(sb.st_mode)) {
            n = m.add(node_type::file, sb.st_mode & 07777);
            std::ifstream in(e.path(), std::ios::binary);
            m.nodes[size_t(n)].current = std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            m.nodes[size_t(n)].durable = m.nodes[size_t(n)].current;
            allocate(m.nodes[size_t(n)], 0, m.nodes[size_t(n)].current.size());
        } else if (S_ISLNK(sb.st_mode)) {
            n = m.add(node_type::link, 0777);
            m.nodes[size_t(n)].target = fs::read_symlink(e.path()).string();
        } else {
            continue;   // a socket of a running stand-in: gone with the power
        }
        m.nodes[size_t(dir)].entries[name] = n;
        m.nodes[size_t(dir)].durable_entries[name] = n;
    }
}

void replay(model& m, const op& o, bool ordered) {
    auto barrier_all = [&] {
        for (size_t n = 0; n < m.nodes.size(); ++n) {
            if (m.nodes[n].type == node_type::folder) m.sync_folder(int(n));
            else if (m.nodes[n].type == node_type::file) m.sync_file(int(n));
        }
    };
    // Ordered: a sync that commits the journal commits with it every
    // folder's changes and every size change so far.
    auto commit_metadata = [&] {
        for (size_t n = 0; n < m.nodes.size(); ++n) {
            if (m.nodes[n].type == node_type::folder) m.sync_folder(int(n));
            for (file_change& c : m.nodes[n].unsynced)
                if (c.resize) c.forced = true;
            m.nodes[n].datasync_commits = false;
        }
        m.last_barrier = o.seq + 1;
    };
    std::string last;
    switch (o.kind) {
    case op_kind::open: {
        int n = m.lookup(o.path);
        if (o.b & 1) {   // created
            const int dir = m.parent_of(o.path, &last);
            if (dir < 0) {
                m.warnings.push_back("created in a missing folder: " + o.path);
                return;
            }
            n = m.add(node_type::file, unsigned(o.b >> 8) & 07777);
            m.nodes[size_t(n)].datasync_commits = true;
            m.set_entry(dir, last, n, o.seq);
        }
        if (n < 0) {
            m.warnings.push_back("opened, not known: " + o.path);
            return;
        }
        m.by_ino[o.ino] = n;
        inode& f = m.nodes[size_t(n)];
        if (f.type == node_type::file && (o.a & O_TRUNC) && (o.a & O_ACCMODE) != O_RDONLY && !f.current.empty()) {
            file_change c{o.seq, true, 0, {}, 0};
            apply_change(f.current, c);
            f.unsynced.push_back(c);
            release_past(f, 0);
            f.datasync_commits = true;
        }
        return;
    }
    case op_kind::write:
    case op_kind::truncate:
    case op_kind::allocate: {
        const int n = m.of_fd(o);
        if (n < 0 || m.nodes[size_t(n)].type != node_type::file) return;
        inode& f = m.nodes[size_t(n)];
        file_change c{o.seq, o.kind != op_kind::write, o.a, o.data, o.a};
        if (o.kind == op_kind::allocate) {
            f.datasync_commits |= allocate(f, o.a, size_t(o.b));
            if (int64_t(f.current.size()) >= o.a + o.b) return;
            c.size = o.a + o.b;
        }
        const size_t size_before = f.current.size();
        if (o.kind == op_kind::write) f.datasync_commits |= allocate(f, o.a, o.data.size());
        if (o.kind == op_kind::truncate) release_past(f, o.a);
        apply_change(f.current, c);
        f.datasync_commits |= f.current.size() != size_before;
        f.unsynced.push_back(std::move(c));
        return;
    }
    case op_kind::rename: {
        std::string from_last, to_last;
        const int from_dir = m.parent_of(o.path, &from_last), to_dir = m.parent_of(o.path2, &to_last);
        const int moved = m.lookup(o.path);
        if (from_dir < 0 || to_dir < 0 || moved < 0) {
            m.warnings.push_back("rename of an unknown name: " + o.path + " -> " + o.path2);
            return;
        }
        const int other = m.lookup(o.path2);
        if (o.a & 2) {   // RENAME_EXCHANGE
            m.set_entry(to_dir, to_last, moved, o.seq);
            m.set_entry(from_dir, from_last, other, o.seq);
            return;
        }
        if (other == moved) return;   // two names of one file: nothing changes
        m.set_entry(to_dir, to_last, moved, o.seq);
        m.set_entry(from_dir, from_last, -1, o.seq);
        if (other >= 0 && m.nodes[size_t(other)].type == node_type::file) m.renamed_over[moved] = o.seq;
        return;
    }
    case op_kind::unlink:
    case op_kind::rmdir: {
        const int dir = m.parent_of(o.path, &last);
        if (dir < 0 || m.lookup(o.path) < 0) {
            m.warnings.push_back(std::string(kind_name(o.kind)) + " of an unknown name: " + o.path);
            return;
        }
        m.set_entry(dir, last, -1, o.seq);
        return;
    }
    case op_kind::mkdir:
    case op_kind::symlink:
    case op_kind::link: {
        const std::string& name = o.kind == op_kind::link ? o.path2 : o.path;
        const int dir = m.parent_of(name, &last);
        if (dir < 0) {
            m.warnings.push_back(std::string(kind_name(o.kind)) + " in a missing folder: " + name);
            return;
        }
        int n = -1;
        if (o.kind == op_kind::mkdir) {
            n = m.add(node_type::folder, o.a ? unsigned(o.a) : 0770);
        } else if (o.kind == op_kind::symlink) {
            n = m.add(node_type::link, 0777);
            m.nodes[size_t(n)].target = o.path2;
        } else if ((n = m.lookup(o.path)) < 0) {
            m.warnings.push_back("link of an unknown name: " + o.path);
            return;
        }
        m.set_entry(dir, last, n, o.seq);
        return;
    }
    case op_kind::fsync:
    case op_kind::fdatasync: {
        const int n = m.of_fd(o);
        if (n < 0) return;
        const bool commits = o.kind == op_kind::fsync || m.nodes[size_t(n)].type == node_type::folder ||
                             m.nodes[size_t(n)].datasync_commits;
        if (m.nodes[size_t(n)].type == node_type::folder) m.sync_folder(n);
        else m.sync_file(n);
        // An fdatasync that changed no size and gave no block commits no
        // journal on ext4: earlier folder changes stay where they were.
        if (ordered && commits) commit_metadata();
        return;
    }
    case op_kind::syncfs:
        barrier_all();
        for (inode& i : m.nodes) i.datasync_commits = false;
        m.last_barrier = o.seq + 1;
        return;
    case op_kind::mmap: {
        const int n = m.of_fd(o);
        if (n >= 0) m.nodes[size_t(n)].mapped = true;
        return;
    }
    case op_kind::sync_range:
    case op_kind::msync:
    case op_kind::close:
        return;
    }
}

struct builder {
    builder(model& to_build, const build_options& options) : m(to_build), opt(options), rng(options.seed) {}
    model& m;
    const build_options& opt;
    std::mt19937 rng;
    size_t kept = 0, dropped = 0, torn = 0, zero_filled = 0, folder_changes = 0, folder_changes_kept = 0;
    std::map<int, std::string> contents;   // inode -> what the disk holds of it

    int draw(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); }

    // How many of `changes` (in order; those of one operation together)
    // reach the disk: none, all, or a point between, one third each.
    size_t prefix(const std::vector<entry_change>& changes) {
        std::vector<size_t> points{0};
        for (size_t i = 1; i <= changes.size(); ++i)
            if (i == changes.size() || changes[i].seq != changes[i - 1].seq) points.push_back(i);
        const int how = draw(3);
        if (how == 0) return 0;
        if (how == 1) return changes.size();
        return points[size_t(draw(int(points.size())))];
    }

    // Ordered: one point in the history of every folder's changes since the
    // last sync; the changes before it reach the disk.
    uint64_t metadata_point() {
        std::set<uint64_t> seqs;
        for (const inode& n : m.nodes)
            for (const entry_change& c : n.changes) seqs.insert(c.seq);
        std::vector<uint64_t> points{m.last_barrier};
        for (uint64_t s : seqs) points.push_back(s + 1);
        const int how = draw(3);
        if (how == 0) return points.front();
        if (how == 1) return points.back();
        return points[size_t(draw(int(points.size())))];
    }

    std::string file_content(int n) {
        if (const auto it = contents.find(n); it != contents.end()) return it->second;
        const inode& f = m.nodes[size_t(n)];
        std::string disk = f.durable;
        for (const file_change& c : f.unsynced) {
            const int how = c.forced ? 0 : draw(c.resize ? 2 : 3);
            if (how == 0) {
                apply_change(disk, c);
                ++kept;
            } else if (how == 1 || c.bytes.empty()) {
                ++dropped;
            } else {
                // Torn: each sector it covers (by the file's own sectors)
                // kept or not; a sector held partly keeps the part it wrote.
                bool any = false;
                for (int64_t at = c.offset; at < c.offset + int64_t(c.bytes.size());) {
                    const int64_t end = std::min<int64_t>((at / int64_t(kSector) + 1) * int64_t(kSector),
                                                          c.offset + int64_t(c.bytes.size()));
                    if (draw(2) == 0) {
                        apply_change(disk, {c.seq, false, at, c.bytes.substr(size_t(at - c.offset), size_t(end - at)), 0});
                        any = true;
                    }
                    at = end;
                }
                any ? ++torn : ++dropped;
            }
        }
        // Unordered: the size may have reached the disk while bytes under it
        // did not (they read as zeros).
        if (!opt.ordered && !f.unsynced.empty() && f.current.size() > disk.size() && draw(4) == 0) {
            disk.resize(f.current.size(), '\0');
            ++zero_filled;
        }
        return contents[n] = disk;
    }

    // The entries of folder n on the disk.
    std::map<std::string, int> folder_entries(int n, uint64_t point) {
        const inode& d = m.nodes[size_t(n)];
        std::map<std::string, int> e = d.durable_entries;
        const size_t keep = opt.ordered ? size_t(std::count_if(d.changes.begin(), d.changes.end(),
                                                               [&](const entry_change& c) { return c.seq < point; }))
                                        : prefix(d.changes);
        folder_changes += d.changes.size();
        folder_changes_kept += keep;
        for (size_t i = 0; i < keep; ++i) {
            const entry_change& c = d.changes[i];
            if (c.target < 0) e.erase(c.name);
            else e[c.name] = c.target;
        }
        return e;
    }

    bool write_tree(int n, const fs::path& to, uint64_t point, std::set<int>& on_path, std::string* why) {
        for (const auto& [name, child] : folder_entries(n, point)) {
            const fs::path p = to / name;
            const inode& c = m.nodes[size_t(child)];
            std::error_code ec;
            if (c.type == node_type::folder) {
                if (on_path.count(child)) continue;   // a folder moved into itself by undone renames
                fs::create_directory(p, ec);
                if (ec) return *why = p.string() + ": " + ec.message(), false;
                on_path.insert(child);
                if (!write_tree(child, p, point, on_path, why)) return false;
                on_path.erase(child);
                ::chmod(p.c_str(), c.mode);
            } else if (c.type == node_type::link) {
                fs::create_symlink(c.target, p, ec);
                if (ec) return *why = p.string() + ": " + ec.message(), false;
            } else {
                std::ofstream f(p, std::ios::binary);
                const std::string bytes = file_content(child);
                f.write(bytes.data(), std::streamsize(bytes.size()));
                if (!f) return *why = "cannot write " + p.string(), false;
                f.close();
                ::chmod(p.c_str(), c.mode);
            }
        }
        return true;
    }
};

}  // namespace

build_result build_disk_state(const std::string& before, const std::vector<op>& ops, const build_options& options,
                              const std::string& out) {
    build_result r;
    model m;
    struct stat sb {};
    if (stat(before.c_str(), &sb) != 0 || !S_ISDIR(sb.st_mode)) {
        r.why = "no folder " + before;
        return r;
    }
    m.add(node_type::folder, sb.st_mode & 07777);
    load(m, 0, before);
    uint64_t done = 0;
    for (const op& o : ops) {
        if (o.seq >= options.cut) break;
        replay(m, o, options.ordered);
        ++done;
    }
    builder b(m, options);
    const uint64_t point = options.ordered ? b.metadata_point() : 0;
    if (options.ordered) {
        // A file renamed over another one by a change that reaches the disk
        // has its data written first.
        for (const auto& [n, seq] : m.renamed_over)
            if (seq < point)
                for (file_change& c : m.nodes[size_t(n)].unsynced)
                    if (c.seq < seq) c.forced = true;
    }
    std::error_code ec;
    if (fs::exists(out, ec) || !fs::create_directory(out, ec)) {
        r.why = "cannot make " + out + (ec ? ": " + ec.message() : " (it exists)");
        return r;
    }
    std::set<int> on_path{0};
    if (!b.write_tree(0, out, point, on_path, &r.why)) return r;
    ::chmod(out.c_str(), m.nodes[0].mode);
    std::ostringstream s;
    s << (options.ordered ? "ordered" : "unordered") << ", cut after " << done << " of " << ops.size()
      << " operations";
    if (done < ops.size()) s << " (the first lost: " << kind_name(ops[done].kind) << " " << ops[done].path << ")";
    s << "; folder changes since their sync: " << b.folder_changes_kept << " of " << b.folder_changes
      << " kept; unsynced file changes: " << b.kept << " kept, " << b.dropped << " dropped, " << b.torn << " torn, "
      << b.zero_filled << " sizes over unwritten bytes";
    r.summary = s.str();
    r.warnings = std::move(m.warnings);
    r.ok = true;
    return r;
}

}  // namespace powercut
