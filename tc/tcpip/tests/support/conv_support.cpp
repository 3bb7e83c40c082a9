#include "tc/tcpip/tests/support/conv_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include "zel_cursor.h"

namespace tcptest {
namespace {

std::string read_all(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// In a child: a private mount namespace in which /etc/hosts is `hosts` and
// host names are looked up in files only, so no lookup leaves the machine.
bool enter_private_hosts(const std::string& hosts, const std::string& nsswitch) {
    return unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) == 0 &&
           mount(nsswitch.c_str(), "/etc/nsswitch.conf", nullptr, MS_BIND, nullptr) == 0;
}

long long now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

node_dir::node_dir() {
    char tmpl[] = "/tmp/zeltcp.XXXXXX";
    if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
}

node_dir::~node_dir() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

bool node_dir::init(const std::string& config) const {
    const std::string cfg = dir_ + ".cfg";
    std::ofstream(cfg) << config;
    process p({bin("zelnode"), "--node", dir_, "init", cfg}, {});
    const int status = p.wait(20000);
    unlink(cfg.c_str());
    return status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string node_dir::log() const { return read_all(dir_ + "/log/node.log"); }

uint32_t node_dir::failed_alloc_time(uint16_t conn, uint16_t dir) const {
    // Control segment: connection entries of 160 bytes at 6500, the times at +68 and +72.
    const std::string bytes = read_all(dir_ + "/shm/MOXNGCTL");
    const size_t at = 6500 + size_t{conn} * 160 + 68 + 4 * size_t{dir};
    uint32_t value = 0;
    zel::byte_reader in(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    if (!in.skip(at) || !in.get_u32_le(value)) return 0;
    return value;
}

process::process(const std::vector<std::string>& argv, const options& opt) {
    std::string hosts_file, nsswitch_file;
    if (!opt.hosts.empty()) {
        char h[] = "/tmp/zeltcp-hosts.XXXXXX";
        char n[] = "/tmp/zeltcp-nss.XXXXXX";
        int hf = mkstemp(h), nf = mkstemp(n);
        if (hf >= 0) close(hf);
        if (nf >= 0) close(nf);
        hosts_file = h;
        nsswitch_file = n;
        std::ofstream(hosts_file) << opt.hosts;
        std::ofstream(nsswitch_file) << "hosts: files\nservices: files\n";
    }
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    pid_ = fork();
    if (pid_ == 0) {
        dup2(fds[1], 1);
        dup2(fds[1], 2);
        if (!opt.node.empty()) setenv("OSTMBASE", opt.node.c_str(), 1);
        for (const auto& [name, value] : opt.env) setenv(name.c_str(), value.c_str(), 1);
        if (!hosts_file.empty() && !enter_private_hosts(hosts_file, nsswitch_file)) _exit(126);
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    close(fds[1]);
    out_ = fds[0];
    // The child binds them into its view; they go when it has ended.
    temp_files_ = {hosts_file, nsswitch_file};
}

process::~process() {
    if (!done_ && pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
    for (const std::string& f : temp_files_)
        if (!f.empty()) unlink(f.c_str());
}

bool process::read_some(int timeout_ms) {
    if (out_ < 0) return false;
    pollfd p{out_, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) return true;   // nothing yet
    char buf[4096];
    ssize_t n = read(out_, buf, sizeof buf);
    if (n <= 0) {
        close(out_);
        out_ = -1;
        return false;
    }
    output_.append(buf, static_cast<size_t>(n));
    return true;
}

namespace {

// The lines of `output` that begin with `prefix`: how many, and the first.
size_t lines_with(const std::string& output, const std::string& prefix, std::string* first) {
    size_t seen = 0;
    for (size_t at = 0; at < output.size();) {
        const size_t nl = output.find('\n', at);
        if (nl == std::string::npos) break;
        if (output.compare(at, prefix.size(), prefix) == 0 && seen++ == 0 && first) *first = output.substr(at, nl - at);
        at = nl + 1;
    }
    return seen;
}

}  // namespace

std::string process::wait_line(const std::string& prefix, int timeout_ms) {
    const long long end = now_ms() + timeout_ms;
    for (;;) {
        std::string line;
        if (lines_with(output_, prefix, &line) > 0) return line;
        const long long left = end - now_ms();
        if (left <= 0 || !read_some(static_cast<int>(left < 100 ? left : 100))) return {};
    }
}

size_t process::wait_lines(const std::string& prefix, size_t count, int timeout_ms) {
    const long long end = now_ms() + timeout_ms;
    for (;;) {
        const size_t seen = lines_with(output_, prefix, nullptr);
        const long long left = end - now_ms();
        if (seen >= count || left <= 0 || !read_some(static_cast<int>(left < 100 ? left : 100))) return seen;
    }
}

int process::wait(int timeout_ms) {
    if (done_) return status_;
    const long long end = now_ms() + timeout_ms;
    while (out_ >= 0 && now_ms() < end) read_some(100);
    for (;;) {
        pid_t r = waitpid(pid_, &status_, WNOHANG);
        if (r == pid_) break;
        if (now_ms() >= end) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            done_ = true;
            status_ = -1;
            return status_;
        }
        usleep(10000);
    }
    while (out_ >= 0) read_some(100);
    done_ = true;
    return status_;
}

std::string bin(const std::string& program) { return std::string(ZEL_BIN_DIR) + "/" + program; }

namespace {

// The claims folder, made world-writable with the sticky bit as /tmp is,
// whatever the umask of the user who makes it first; a folder left by an
// earlier run with narrower modes is widened by its owner. Anything else in
// its place (a link, a file, a folder of another user that is closed to
// this one) makes the claims fail.
bool shared_port_folder() {
    if (mkdir(kPortFolder, 01777) != 0 && errno != EEXIST) return false;
    struct stat st {};
    if (lstat(kPortFolder, &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    if ((st.st_mode & 07777) == 01777) return true;
    return st.st_uid == geteuid() && chmod(kPortFolder, 01777) == 0;
}

// Opens the claim file of a port, read-write for every user. An existing
// file is opened without O_CREAT: a sticky folder may refuse creating opens
// of another user's files.
int open_claim(const std::string& path) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        int fd = open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0 && errno == ENOENT) fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
        if (fd >= 0) {
            fchmod(fd, 0666);   // past the umask, also for a file an earlier run made narrower
            return fd;
        }
        if (errno != EEXIST && errno != ENOENT) return -1;
    }
    return -1;
}

}  // namespace

// Tests run in parallel, one process each, and a port found free by one can
// be handed to another before the first listens on it. So every port is
// claimed with a lock file that the claiming process holds until it ends,
// and ports come from below the kernel's own ephemeral range.
int free_port() {
    static std::mt19937 rng(static_cast<unsigned>(getpid()) ^ static_cast<unsigned>(time(nullptr)));
    if (!shared_port_folder()) return 0;
    for (int attempt = 0; attempt < 1000; ++attempt) {
        const int port = 20000 + static_cast<int>(rng() % 12000);
        int fd = open_claim(std::string(kPortFolder) + "/" + std::to_string(port));
        if (fd < 0) continue;
        struct flock fl {};
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        if (fcntl(fd, F_OFD_SETLK, &fl) != 0) {
            close(fd);
            continue;
        }
        int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port));
        const bool bindable = bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        close(s);
        if (bindable) return port;   // the lock stays held for the life of the process
        close(fd);
    }
    return 0;
}

bool private_hosts_possible() {
    static int known = -1;
    if (known < 0) {
        process p({"/bin/true"}, {.node = "", .env = {}, .hosts = "127.0.0.1 localhost\n"});
        const int status = p.wait(5000);
        known = status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    return known == 1;
}

std::string node_config(const std::string& local, int select_timeout, int rcv_port, int snd_port,
                        const std::vector<std::string>& connections) {
    const size_t dot = local.find('.');
    std::string text = "local RGN=" + local.substr(0, dot) + " REN=" + local.substr(dot + 1) + "\n";
    text += "select_timeout " + std::to_string(select_timeout) + "\n";
    text += "pools tx=16 muid=16 cmuq=8\n";
    if (rcv_port || snd_port) {
        text += "services";
        if (rcv_port) text += " rcv=" + std::to_string(rcv_port);
        if (snd_port) text += " snd=" + std::to_string(snd_port);
        text += "\n";
    }
    for (const std::string& c : connections) text += c + "\n";
    return text;
}

std::string tcp_conn(const std::string& name, const std::string& partner, const std::string& host,
                     int select_timeout) {
    const size_t dot = partner.find('.');
    std::string line = "connection NAME=" + name + " RGN=" + partner.substr(0, dot) + " REN=" +
                       partner.substr(dot + 1) + " TYPE=tcpip HOST=" + host;
    if (select_timeout) line += " SELECT_TIMEOUT=" + std::to_string(select_timeout);
    return line;
}

process::options task_env(const node_dir& node) {
    process::options o;
    o.node = node.path();
    // Ports below 1024 need root; elsewhere the tasks take a high range.
    if (geteuid() != 0) o.env["ZEL_TCP_LOCAL_PORTS"] = "39000-39999";
    return o;
}

std::vector<std::string> step_lines(const std::string& output) {
    std::vector<std::string> lines;
    std::istringstream in(output);
    for (std::string line; std::getline(in, line);)
        if (line.rfind("end ", 0) != 0 && line.rfind("zelnode: ", 0) != 0 && !line.empty()) lines.push_back(line);
    return lines;
}

bool process_ended(pid_t pid) {
    const std::string stat = read_all("/proc/" + std::to_string(pid) + "/stat");
    const size_t paren = stat.rfind(')');
    return stat.empty() || (paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'Z');
}

bool first_tp_ended(process& sna, int timeout_ms) {
    const long long end = now_ms() + timeout_ms;
    const std::string line = sna.wait_line("started ", timeout_ms);
    if (line.empty()) return false;
    const pid_t pid = std::atoi(line.c_str() + line.rfind(' ') + 1);
    while (!process_ended(pid) && now_ms() < end) usleep(10000);
    return process_ended(pid);
}

int partner_port(process& partner) {
    const std::string line = partner.wait_line("port ", 10000);
    return line.empty() ? 0 : std::atoi(line.c_str() + 5);
}

std::vector<std::string> record_lines(const std::string& path) {
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::string name_hex(const std::string& name) {
    std::string hex;
    char b[3];
    for (size_t i = 0; i < 8; ++i) {
        std::snprintf(b, sizeof b, "%02x", i < name.size() ? static_cast<unsigned char>(name[i]) : 0);
        hex += b;
    }
    return hex;
}

std::string line_of(const std::string& output, const std::string& prefix) {
    for (size_t at = 0; at < output.size();) {
        size_t nl = output.find('\n', at);
        if (nl == std::string::npos) nl = output.size();
        if (output.compare(at, prefix.size(), prefix) == 0) return output.substr(at, nl - at);
        at = nl + 1;
    }
    return {};
}

size_t count_msg(const std::string& log, uint32_t msg) {
    const std::string tag = "] " + std::to_string(msg) + " ";
    size_t n = 0;
    for (size_t at = log.find(tag); at != std::string::npos; at = log.find(tag, at + 1)) ++n;
    return n;
}

std::string msg_lines(const std::string& log, uint32_t msg) {
    const std::string tag = "] " + std::to_string(msg) + " ";
    std::string lines;
    for (size_t at = log.find(tag); at != std::string::npos; at = log.find(tag, at + 1)) {
        size_t start = log.rfind('\n', at);
        start = start == std::string::npos ? 0 : start + 1;
        size_t end = log.find('\n', at);
        lines += log.substr(start, end - start) + "\n";
    }
    return lines;
}

}  // namespace tcptest
