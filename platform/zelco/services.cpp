// The lookup of a TCP service's port: the node's own services file, which
// a node may keep to choose its ports without touching the system, then the
// system's services.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>
#include <string>

#include "platform/zelco/node_files.h"
#include "zel_cause.h"
#include "zel_durable.h"
#include "zel_node.h"

namespace {

// The first `limit` bytes of a node file (fewer when it is shorter); empty
// when it cannot be read, *refused set when it is there but not a file to
// read (its cause noted).
std::string read_head(std::string_view relative, std::size_t limit, bool* refused) {
    std::string text;
    const int fd = zelco::open_node_file(relative, zel::node_read());
    *refused = fd < 0 && errno != ENOENT;
    if (fd < 0) return text;
    text.resize(limit);
    // What was read before an error is kept, as the end of the file would be.
    text.resize(zel::read_full(fd, text.data(), limit).got);
    close(fd);
    return text;
}

// The port of one line, "name port/tcp [aliases] [# comment]", when it
// names the service; 0 otherwise.
uint16_t line_port(const std::string& line, std::string_view name) {
    std::istringstream words(line.substr(0, line.find('#')));
    std::string service, port_proto;
    if (!(words >> service >> port_proto)) return 0;
    const std::size_t slash = port_proto.find('/');
    if (slash == std::string::npos || port_proto.compare(slash + 1, std::string::npos, "tcp") != 0) return 0;
    bool named = service == name;
    for (std::string alias; !named && words >> alias;) named = alias == name;
    if (!named) return 0;
    const std::string digits = port_proto.substr(0, slash);
    if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos) return 0;
    const unsigned long value = std::stoul(digits);
    return value <= 65535 ? static_cast<uint16_t>(value) : 0;
}

uint16_t node_service_port(std::string_view name, bool* refused, bool* present) {
    *refused = *present = false;
    if (zelco::node_dir().empty()) return 0;
    const std::string text = read_head("services", zelco::SERVICES_FILE_LIMIT, refused);
    *present = !*refused && zelco::last_cause().empty();
    // A line that the limit cuts short is not read.
    const std::size_t end = text.size() < zelco::SERVICES_FILE_LIMIT ? text.size() : text.rfind('\n') + 1;
    std::istringstream lines(text.substr(0, end));
    for (std::string line; std::getline(lines, line);)
        if (const uint16_t port = line_port(line, name)) return port;
    return 0;
}

}  // namespace

namespace zelco {

uint16_t tcp_service_port(std::string_view name) {
    clear_cause();
    if (name.empty()) return 0;
    bool refused = false, present = false;
    if (const uint16_t port = node_service_port(name, &refused, &present)) return port;
    // The node's own file decides when it is there: one that cannot be read
    // (a folder, a FIFO, a link) is not passed over for the system's.
    if (refused) return 0;
    // getservbyname is not reentrant; a task runs on one thread.
    const std::string text(name);
    if (const servent* s = getservbyname(text.c_str(), "tcp")) return ntohs(static_cast<uint16_t>(s->s_port));
    note_cause_text(std::string(present ? "no line names it as name port/tcp" : "not in the system's services") +
                    ": " + (present ? node_path("services") + " (nor in the system's services)" : text));
    return 0;
}

}  // namespace zelco
