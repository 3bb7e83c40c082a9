#include "tests/support/node_fixture.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "zel_node.h"

namespace zeltest {

void copy_node(const std::string& from, const std::string& to) {
    namespace fs = std::filesystem;
    fs::create_directories(to);
    for (const auto& e : fs::recursive_directory_iterator(from)) {
        const fs::path target = to / fs::relative(e.path(), from);
        if (e.is_symlink())
            fs::copy_symlink(e.path(), target);
        else if (e.is_directory())
            fs::create_directory(target, e.path());
        else if (e.is_regular_file())
            fs::copy_file(e.path(), target);
    }
}

temp_node::temp_node(const std::string& parent) {
    std::string tmpl = parent + "/zelnode.XXXXXX";
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed in " + parent);
    dir_ = tmpl;
    if (const char* old = getenv("OSTMBASE")) {
        had_base_ = true;
        old_base_ = old;
    }
    setenv("OSTMBASE", dir_.c_str(), 1);
    if (zelco::create_node_folders(dir_) != 0) throw std::runtime_error("the node folders cannot be made");
}

temp_node::~temp_node() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    if (had_base_)
        setenv("OSTMBASE", old_base_.c_str(), 1);
    else
        unsetenv("OSTMBASE");
}

temp_dir::temp_dir() {
    char tmpl[] = "/tmp/zeltest.XXXXXX";
    if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
}

temp_dir::~temp_dir() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

std::string bin_path(const std::string& program) { return std::string(ZEL_BIN_DIR) + "/" + program; }

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

bool lock_waited_for(const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return false;
    const std::string inode = ":" + std::to_string(st.st_ino) + " ";
    std::ifstream locks("/proc/locks");
    for (std::string line; std::getline(locks, line);)
        if (line.find("->") != std::string::npos && line.find(inode) != std::string::npos) return true;
    return false;
}

int run_program(const std::vector<std::string>& argv, std::string* output, int timeout_ms,
                const std::string& exec_path, const std::vector<std::pair<std::string, std::string>>& env) {
    int pipefd[2];
    if (pipe2(pipefd, O_CLOEXEC) != 0) return -1;
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        dup2(pipefd[1], 1);
        dup2(pipefd[1], 2);
        for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execv(exec_path.empty() ? args[0] : exec_path.c_str(), args.data());
        _exit(127);
    }
    close(pipefd[1]);
    std::string out;
    char buf[4096];
    int waited = 0;
    for (;;) {
        pollfd p{pipefd[0], POLLIN, 0};
        int r = poll(&p, 1, 100);
        if (r > 0) {
            ssize_t n = read(pipefd[0], buf, sizeof buf);
            if (n <= 0) break;
            out.append(buf, static_cast<size_t>(n));
        } else if (r == 0) {
            waited += 100;
            if (waited >= timeout_ms) {
                kill(pid, SIGKILL);
                break;
            }
        }
    }
    close(pipefd[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (output) *output = out;
    return status;
}

}  // namespace zeltest
