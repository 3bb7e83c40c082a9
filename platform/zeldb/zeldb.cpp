// Connection records from <node>/db/connections (see zeldb.h).
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "zel_node.h"
#include "zel_lines.h"
#include "zeldb.h"

uint16_t db_get(void*, int table, int key, const char* const* name, void* record, uint32_t size) {
    if (table != DB_TABLE_CONNECTION || key != DB_KEY_NAME || !name || !*name || !record ||
        size < DB_CONN_RECORD_SIZE)
        return DB_BAD_REQUEST;
    const std::string wanted(*name, strnlen(*name, 16));
    const std::string path = zelco::node_path("db/connections");
    if (path.empty()) return DB_NO_DATABASE;
    zel::line_reader in(path, {DB_CONN_LINE_MAX, DB_CONN_LINES_MAX});
    std::string line;
    while (in.next(line)) {
        if (line.empty() || line[0] == '#') continue;
        std::size_t end = line.find_first_of(" \t");
        if (line.substr(0, end) != wanted || wanted.empty()) continue;
        std::size_t rb = end == std::string::npos ? line.size() : line.find_first_not_of(" \t", end);
        if (rb == std::string::npos) rb = line.size();
        auto* out = static_cast<uint8_t*>(record);
        std::memset(out, 0, DB_CONN_RECORD_SIZE);
        std::memcpy(out + DB_CONN_OFF_NAME, wanted.data(), wanted.size());
        // The field takes what fits; a name that fills it has no terminator,
        // and the reader must stay within the record.
        const std::size_t n = std::min(line.size() - rb, DB_CONN_RB_NAME_SIZE);
        std::memcpy(out + DB_CONN_OFF_RB_NAME, line.data() + rb, n);
        return DB_OK;
    }
    if (in.error().empty()) return DB_NOT_FOUND;
    if (in.open_errno() != ENOENT) std::fprintf(stderr, "zeldb: %s\n", in.error().c_str());
    return DB_NO_DATABASE;
}
