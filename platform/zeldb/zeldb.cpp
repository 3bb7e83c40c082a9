// Connection records from <node>/db/connections (see zeldb.h).
#include <cstring>
#include <fstream>
#include <string>

#include "zel_node.h"
#include "zeldb.h"

uint16_t db_get(void*, int table, int key, const char* const* name, void* record, uint32_t size) {
    if (table != DB_TABLE_CONNECTION || key != DB_KEY_NAME || !name || !*name || !record ||
        size < DB_CONN_RECORD_SIZE)
        return DB_BAD_REQUEST;
    const std::string wanted(*name, strnlen(*name, 16));
    const std::string path = zelco::node_path("db/connections");
    std::ifstream in(path);
    if (path.empty() || !in) return DB_NO_DATABASE;
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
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
    return DB_NOT_FOUND;
}
