// The inventory task and the start of the scanners.
#include "inventory/moxinv.h"

#include <cstdlib>
#include <cstring>

#include "inventory/inv_files.h"
#include "inventory/inv_reader.h"
#include "zel_trace.h"
#include "zelco.h"

namespace {

constexpr int kAreaEntryExit = 39;
constexpr char kErrorFile[] = "zelhwsw.err";
constexpr char kTraceFile[] = "zelhwsw.trc";
constexpr char kKeywordFile[] = "nfoutvq5";   // in the current folder, where the converter runs
constexpr uint32_t kBaseProgramPause = 3000;  // ms for the base program to come up
constexpr int16_t kFailed = -1;

const char* set_or_null(const char* value) { return value && *value ? value : nullptr; }

std::string command_text(const std::vector<std::string>& argv) {
    std::string text;
    for (const auto& a : argv) text += (text.empty() ? "" : " ") + a;
    return text;
}

std::vector<const char*> argv_of(const std::vector<std::string>& words) {
    std::vector<const char*> argv;
    for (const auto& w : words) argv.push_back(w.c_str());
    argv.push_back(nullptr);
    return argv;
}

}  // namespace

inv_scanner_commands inv_build_commands(const char* base, const char* plovbase, const char* plovgui) {
    const std::string b = base ? base : "";
    const std::string scanner_folder = b + "/bin";
    const std::string a = set_or_null(plovbase) ? plovbase : scanner_folder;
    const std::string g = set_or_null(plovgui) ? plovgui : scanner_folder;
    inv_scanner_commands c;
    c.inventory_path = b + "/ZELHWINV";
    c.base = {a + "/plovbase.exe"};
    c.software = {g + "/plovgui", "/RSP:response.kpx", "/RSLT:swrrsw.out"};
    c.hardware = {a + "/ploqe30", "/B", "/NOLOGO", "/DBDLL:VQ5W32FI", "/DBNAME:" + b + "/nfoutvq5"};
    return c;
}

int16_t moxinv(void* ws, const char*, int argc, char** argv) {
    co_trace_scope fn(ws, kAreaEntryExit, "moxinv");
    if (!inv_open_error_file(kErrorFile)) return kFailed;
    if (argc > 1 && argv[1] && std::strcmp(argv[1], "-x") == 0 && !inv_open_trace_file(kTraceFile)) {
        inv_error("Error opening trace file zelhwsw.trc\n");
        inv_close_files();
        return kFailed;
    }
    // Without its base folder the task has nowhere to write the inventory:
    // that is a failure, not a run that did nothing.
    const char* base = set_or_null(std::getenv("OSTMBASE"));
    if (!base) {
        inv_error("ERROR missing variable OSTMBASE");
        inv_close_files();
        return kFailed;
    }
    inv_scanner_commands commands = inv_build_commands(base, std::getenv("PLOVBASE"), std::getenv("PLOVGUI"));
    inv_trace("ZELHWINV path is %s\n", commands.inventory_path.c_str());

    inv_trace("Starting %s for SW inventory\n", command_text(commands.base).c_str());
    uint32_t started = co_start_pgm(ws, argv_of(commands.base).data());
    if (started < CO_START_OK_MIN) {
        inv_error("WinExec for PLOVBASE error code = %ld\n", static_cast<long>(started));
        inv_close_files();
        return static_cast<int16_t>(started);
    }
    co_delay(ws, kBaseProgramPause);

    // The scans' own results are not looked at: a scan that fails shows as
    // a keyword file that is missing.
    uint32_t exit_code = 0;
    inv_trace("Calling %s for SW inventory\n", command_text(commands.software).c_str());
    (void)co_exec_pgm(ws, argv_of(commands.software).data(), &exit_code, kErrorFile);
    inv_trace("Calling %s for HW discovery\n", command_text(commands.hardware).c_str());
    (void)co_exec_pgm(ws, argv_of(commands.hardware).data(), &exit_code, kErrorFile);

    inv_trace("Calling read_file() for ZELHWINV generation\n");
    int r = read_file(kKeywordFile, commands.inventory_path.c_str());
    if (r != 0) {
        inv_error("read_file return code = %ld\n", static_cast<long>(r));
        inv_close_files();
        return kFailed;
    }
    inv_close_files();
    return fn.ret(int16_t{0});
}
