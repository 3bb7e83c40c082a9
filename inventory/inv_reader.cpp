// The keyword-file reader and its tables.
#include "inventory/inv_reader.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string_view>

#include "inventory/inv_files.h"
#include "inventory/inv_writers.h"
#include "platform/zelco/node_files.h"
#include "zel_lines.h"

namespace {

using T = INV_RECORD_TYPE;

// Codes come from the constants, not from row order: MEMORY_OPERATING stands sixth here but has
// code 12. Rows can therefore be moved without changing where a value lands. A row with code 0
// makes the keyword known, so it is not traced as unknown, but its value is dropped.
constexpr inv_field_row kBaseFields[] = {
    {"SYSTEM_ID", 0},
    {"MANAGING_ID", 0},
    {"GROUP_NAME", 0},
    {"OPERATING_SYSTEM", inv_base::OPERATING_SYSTEM},
    {"VERSION", inv_base::VERSION},
    {"MEMORY_OPERATING", inv_base::MEMORY_OPERATING},
    {"MEMORY_BASE", inv_base::MEMORY_BASE},
    {"MEMORY_USABLE", inv_base::MEMORY_USABLE},
    {"MEMORY_BOARD", inv_base::MEMORY_BOARD},
    {"MEMORY_ADAPTER", 0},
    {"MEMORY_CACHEABLE", 0},
    {"REFERENCE_DISK", 0},
    {"NVRAM", inv_base::NVRAM},
    {"DEDICATED_IRQ", 0},
    {"SHARED_IRQ", 0},
    {"PARALLEL_PORTS", inv_base::PARALLEL_PORTS},
    {"SERIAL_PORTS", inv_base::SERIAL_PORTS},
    {"SYSTEM_SERIAL", 0},
    {"PLANAR_ID", inv_base::PLANAR_ID},
    {"PLANAR_SERIAL", 0},
    {"PROCESSOR_CARD_SER", 0},
    {"BASE_DATE", inv_base::BASE_DATE},
    {"BASE_TIME", inv_base::BASE_TIME},
};

constexpr inv_field_row kExpansionSlotFields[] = {
    {"SYSTEM_ID", 0},  {"SLOT", inv_expansion_slot::SLOT},   {"BUS_TYPE", inv_expansion_slot::BUS_TYPE},
    {"BUS_NUMBER", 0}, {"ADAPTER_ID", 0}, {"ADAPTER_TYPE", inv_expansion_slot::ADAPTER_TYPE},
};

constexpr inv_field_row kDisplayFields[] = {
    {"SYSTEM_ID", 0},
    {"DISPLAY_ADAPTER", inv_display::DISPLAY_ADAPTER},
    {"DISPLAY_TYPE", inv_display::DISPLAY_TYPE},
    {"VIDEO_MEMORY", inv_display::VIDEO_MEMORY},
    {"COLORS", inv_display::COLORS},
    {"HORIZONTAL_RES", inv_display::HORIZONTAL_RES},
    {"VERTICAL_RES", inv_display::VERTICAL_RES},
    {"HORIZONTAL_SIZE", inv_display::HORIZONTAL_SIZE},
    {"VERTICAL_SIZE", inv_display::VERTICAL_SIZE},
    {"VIDEO_SUBSYSTEM", 0},
    {"SLOT_LOCATION", inv_display::SLOT_LOCATION},
};

constexpr inv_field_row kKeyboardFields[] = {
    {"SYSTEM_ID", 0},
    {"KEYBOARD_TYPE", inv_keyboard::KEYBOARD_TYPE},
    {"COUNTRY_CODE", inv_keyboard::COUNTRY_CODE},
    {"SUBCOUNTRY_CODE", inv_keyboard::SUBCOUNTRY_CODE},
    {"CODE_PAGE", inv_keyboard::CODE_PAGE},
};

constexpr inv_field_row kProcessorFields[] = {
    {"SYSTEM_ID", 0},
    {"PROCESSOR", inv_processor::PROCESSOR},
    {"CO_PROCESSOR", inv_processor::CO_PROCESSOR},
    {"PROCESSOR_SPEED", inv_processor::PROCESSOR_SPEED},
    {"INTERNAL_CACHE", 0},
    {"EXTERNAL_CACHE", 0},
    {"PLANAR_SPEED", 0},
    {"PROCESSOR_NUMBER", 0},
};

constexpr inv_field_row kModelFields[] = {
    {"SYSTEM_ID", 0},
    {"MODEL_NAME", inv_model::MODEL_NAME},
    {"EXPANSION_BUS", inv_model::EXPANSION_BUS},
    {"MODEL_NUMBER", 0},
    {"SUBMODEL_NUMBER", 0},
    {"BIOS_REVISION", inv_model::BIOS_REVISION},
    {"BIOS_DATE", inv_model::BIOS_DATE},
};

constexpr inv_field_row kPrinterFields[] = {
    {"SYSTEM_ID", 0},
    {"PRINTER_PORT", inv_printer::PRINTER_PORT},
    {"PRINT_QUEUE", 0},
    {"PRINTER_DRIVER", inv_printer::PRINTER_DRIVER},
    {"PRINTER_MODEL", inv_printer::PRINTER_MODEL},
};

constexpr inv_field_row kMouseFields[] = {
    {"SYSTEM_ID", 0},
    {"MOUSE_TYPE", inv_mouse::MOUSE_TYPE},
    {"MOUSE_BUTTONS", inv_mouse::MOUSE_BUTTONS},
};

// PHYSICAL_DRIVE has code 6 here and code 2 in kFixedDiskFields, so a keyword has a meaning only
// within the table occurrence that is open.
constexpr inv_field_row kLogicalDriveFields[] = {
    {"SYSTEM_ID", 0},
    {"LOGICAL_NAME", inv_logical_drive::LOGICAL_NAME},
    {"VOLUME_NAME", inv_logical_drive::VOLUME_NAME},
    {"FILE_SYSTEM", inv_logical_drive::FILE_SYSTEM},
    {"FILE_ATTACH", 0},
    {"DRIVE_TYPE", inv_logical_drive::DRIVE_TYPE},
    {"SECTORS_CLUSTER", 0},
    {"SECTORS_BYTES", 0},
    {"DEVICE_CAPACITY", 0},
    {"AVAILABLE_SPACE", inv_logical_drive::AVAILABLE_SPACE},
    {"PHYSICAL_DRIVE", inv_logical_drive::PHYSICAL_DRIVE},
};

// LOGICAL_DRIVE is a field here and also a table name in kTables. The two cannot clash, because
// table names are looked up only on "Table" lines.
constexpr inv_field_row kDisketteFields[] = {
    {"SYSTEM_ID", 0},
    {"LOGICAL_DRIVE", inv_diskette::LOGICAL_DRIVE},
    {"DEVICE_TYPE", inv_diskette::DEVICE_TYPE},
};

constexpr inv_field_row kFixedDiskFields[] = {
    {"SYSTEM_ID", 0},
    {"DISK_CAPACITY", inv_fixed_disk::DISK_CAPACITY},
    {"DISK_CYLINDERS", 0},
    {"SECTORS_PER_CYL", 0},
    {"DISK_HEADS", 0},
    {"DISK_TOTAL_SECTORS", 0},
    {"PHYSICAL_DRIVE", inv_fixed_disk::PHYSICAL_DRIVE},
};

constexpr inv_field_row kDasdAdapterFields[] = {
    {"SYSTEM_ID", 0},
    {"PHYSICAL_UNIT", 0},
    {"LOGICAL_UNIT", 0},
    {"DASD_BUS_TYPE", inv_dasd_adapter::DASD_BUS_TYPE},
    {"DASD_SLOT", inv_dasd_adapter::DASD_SLOT},
    {"BUS_ATTRIBUTES", inv_dasd_adapter::BUS_ATTRIBUTES},
    {"IO_ACCESS", inv_dasd_adapter::IO_ACCESS},
    {"HOST_BUS", inv_dasd_adapter::HOST_BUS},
    {"HOST_BUS_WIDTH", inv_dasd_adapter::HOST_BUS_WIDTH},
    {"MAX_SCATTER", 0},
    {"MAX_CDB", 0},
    {"ADD_MAJOR", 0},
    {"ADD_MINOR", 0},
    {"DASD_DEVICES", 0},
};

// PRODUCT_ID has code 3 and no row uses code 2, so element 2 of a DASD_DEVICE record stays empty.
constexpr inv_field_row kDasdDeviceFields[] = {
    {"SYSTEM_ID", 0},      {"DASD_SIZE", 0},   {"DASD_TYPE", inv_dasd_device::DASD_TYPE},
    {"UNIT_PUN", 0},       {"UNIT_LUN", 0},    {"ANSI_LEVEL", 0},
    {"UNIT_STATUS", 0},    {"VENDOR_ID", 0},   {"PRODUCT_ID", inv_dasd_device::PRODUCT_ID},
    {"PRODUCT_REVISION", 0},
};

// A row typed none must keep its field list empty: the list is what stops reader::line from
// opening a record for it. Such tables are listed at all because a name missing here ends the
// conversion with an error.
constexpr inv_table_row kTables[] = {
    {"BASE", T::base, kBaseFields},
    {"EXPANSION_SLOT", T::expansion_slot, kExpansionSlotFields},
    {"DISPLAY", T::display, kDisplayFields},
    {"KEYBOARD", T::keyboard, kKeyboardFields},
    {"MEMORY", T::none, {}},
    {"PROCESSOR", T::processor, kProcessorFields},
    {"MODEL", T::model, kModelFields},
    {"PRINTER", T::printer, kPrinterFields},
    {"MOUSE", T::mouse, kMouseFields},
    {"LOGICAL_DRIVE", T::logical_drive, kLogicalDriveFields},
    {"DISKETTE", T::diskette, kDisketteFields},
    {"FIXED_DISK", T::fixed_disk, kFixedDiskFields},
    {"SYSLEVEL", T::none, {}},
    {"DASD_ADAPTER", T::dasd_adapter, kDasdAdapterFields},
    {"DASD_DEVICE", T::dasd_device, kDasdDeviceFields},
    {"SYSTEM_PROFILE", T::none, {}},
    {"SYSTEM_USER", T::none, {}},
    {"SYSTEM_LOCATION", T::none, {}},
    {"SYSTEM_CONTACTS", T::none, {}},
};

// Runs at compile time over each row of each table, so a code outside 0 to 12 stops the build
// instead of indexing past the 13 elements of inv_record::field.
constexpr bool codes_fit() {
    for (const auto& t : kTables)
        for (const auto& f : t.fields)
            if (f.code < 0 || f.code > kInvMaxFieldCode) return false;
    return true;
}
static_assert(codes_fit(), "every field code has its place in inv_record");

// Copies a value into its record's field and counts the drive letters and
// capacities that the writers print as totals.
void store_field(const std::string& value, int code, INV_RECORD_TYPE type, inv_record& record, inv_lists& lists) {
    // Traced before the code is checked, so the trace shows the value as it was cut from the line.
    inv_trace("Value %s .....\n", value.c_str());
    if (code < 1 || code > kInvMaxFieldCode) return;
    // A keyword repeated within one occurrence overwrites the earlier value; the last one stays.
    record.field[static_cast<std::size_t>(code)] = value;
    // The totals count lines, not records: two DISK_CAPACITY lines in one FIXED_DISK occurrence
    // leave one record but raise fixed_disk_count by 2. An empty or "NULL" value counts too.
    if (type == T::diskette && code == inv_diskette::LOGICAL_DRIVE) ++lists.diskette_count;
    if (type == T::fixed_disk && code == inv_fixed_disk::DISK_CAPACITY) ++lists.fixed_disk_count;
}

// Returns s.size() when only blanks are left, which substr still accepts as a start and turns into
// an empty value.
std::size_t skip_blanks(const std::string& s, std::size_t at) {
    while (at < s.size() && (s[at] == ' ' || s[at] == '\t')) ++at;
    return at;
}

// The match is exact, including case and blanks. The result points into the constant table, so the
// reader can hold it across lines.
const inv_table_row* find_table(std::string_view name) {
    for (const auto& t : kTables)
        if (name == t.name) return &t;
    return nullptr;
}

const inv_field_row* find_field(const inv_table_row& table, std::string_view name) {
    for (const auto& f : table.fields)
        if (name == f.name) return &f;
    return nullptr;
}

// A keyword line is one line however long, within this; a longer line, or
// more lines, is no scanner's output.
constexpr zel::line_limits kKeywordLimits{4096, 100000};

// Only failed ends the conversion; ok also covers lines that were skipped.
enum class parse_result { ok, failed };

// State carried from line to line. table and record are set together and cleared together, so
// record may be used whenever table is not null. record points into a vector inside lists, so a
// copied reader would still point at the original's records.
struct reader {
    inv_lists lists;
    int line_number = 0;
    const inv_table_row* table = nullptr;   // the table occurrence the reader is in, or none
    inv_record* record = nullptr;

    parse_result line(const std::string& text);
};

// Handles one line in one or two passes. The second pass happens only when a "Table" line arrives
// while an occurrence is open: the first pass closes it, the second opens the next.
parse_result reader::line(const std::string& text) {
    for (;;) {
        std::size_t start = skip_blanks(text, 0);
        std::size_t eq = text.find('=', start);
        // This holds for every line, even an empty one or one under an ignored table: without '='
        // the whole conversion fails.
        if (eq == std::string::npos) {
            inv_error("Invalid Input file - no '=' delimiter found at line %d\n", line_number);
            return parse_result::failed;
        }
        // Blanks before the key are dropped, but those between key and '=' stay in it: "SLOT =3"
        // gives the key "SLOT ", which matches no row. Only the first '=' splits, so "A=b=c" has
        // the value "b=c".
        std::string key = text.substr(start, eq - start);
        std::size_t value_at = skip_blanks(text, eq + 1);

        if (!table) {
            // Outside an occurrence, before the first table or under an ignored one, other
            // keywords are skipped without a trace.
            if (key != "Table") return parse_result::ok;
            std::size_t bracket = text.find('[', value_at);
            if (bracket == std::string::npos) {
                inv_error("Invalid Input file - no table '[' delimiter found at line %d\n", line_number);
                return parse_result::failed;
            }
            // For "Table=DISPLAY[1]" value_at is 6 and bracket is 13, so the name is the 7
            // characters "DISPLAY". The number in the brackets is not read; occurrences are told
            // apart by their order.
            std::string name = text.substr(value_at, bracket - value_at);
            inv_trace("Table %s required; looking for .....\n", name.c_str());
            const inv_table_row* found = find_table(name);
            // An unknown table is fatal, while an unknown field further down is only traced and
            // skipped.
            if (!found) {
                inv_error("Unknown table %s specified at line %d.\n", text.c_str(), line_number);
                return parse_result::failed;
            }
            inv_trace("Table %s found; looking for table fields .....\n", name.c_str());
            // table stays null here, which makes the lines that follow fall into the skipping
            // branch above.
            if (found->fields.empty()) {
                inv_trace("No field table found for %s table; getting next .....\n", name.c_str());
                inv_trace("\n");
                return parse_result::ok;
            }
            inv_trace("Field table found for %s main table; getting .....\n", name.c_str());
            inv_trace("\n");
            auto& list = lists.records[static_cast<std::size_t>(found->type)];
            // The record exists from here on, even if no field line follows. Growing the vector
            // may move its older records, so record is taken again right after.
            list.emplace_back();
            record = &list.back();
            table = found;
            return parse_result::ok;
        }

        if (key == "Table") {
            // The occurrence ends here; the same line opens the next one.
            inv_trace("\n");
            // Clearing table is what sends the next pass into the branch for a new table; without
            // it the loop would never end.
            table = nullptr;
            record = nullptr;
            continue;
        }
        inv_trace("Subfield %s required; searching for .....\n", key.c_str());
        const inv_field_row* field = find_field(*table, key);
        if (!field) {
            inv_trace("Unknown subfield %s specified at line %d.\n", key.c_str(), line_number);
            return parse_result::ok;
        }
        inv_trace("Subfield keywords %s found; exploding .....\n", key.c_str());
        if (field->code == 0) {
            inv_trace("No function found for %s subfield; getting next .....\n", key.c_str());
            inv_trace("\n");
            return parse_result::ok;
        }
        store_field(text.substr(value_at), field->code, table->type, *record, lists);
        return parse_result::ok;
    }
}

int convert(zel::line_reader& in, int out, const char* input, const char* output) {
    reader r;
    inv_trace("Processing Input File %s .....\n", input);
    inv_trace("\n");
    std::string text;
    // next() returns false at the end of the input and on a read error alike, so error() has to be
    // asked after the loop.
    while (in.next(text)) {
        ++r.line_number;
        if (r.line(text) == parse_result::failed) return -1;
    }
    if (!in.error().empty()) {
        inv_error("Error reading input file %s: %s.\n", input, in.error().c_str());
        return -1;
    }
    // The report is written only once the whole input has been read, so a bad line near the end
    // still leaves the output without any records.
    bool written = inv_write_report(out, r.lists) == 0;
    if (!written) inv_error("Error writing output file %s.\n", output);
    return written ? 0 : -1;
}

}  // namespace

// Gives other sources a view of kTables, which is itself local to this file.
const std::span<const inv_table_row> INV_TABLES = kTables;

int read_file(const char* input, const char* output) {
    zel::line_reader in(input, kKeywordLimits);
    // EISDIR passes this test, so for a directory the output file is opened, and emptied, before
    // convert checks the reader's error.
    if (in.open_errno() != 0 && in.open_errno() != EISDIR) {
        inv_error("Error opening input file %s: %s.\n", input, in.error().c_str());
        return -1;
    }
    // The inventory file is the node's: reached from the node's folder,
    // never through a link, a FIFO or a second name.
    std::string why;
    // Opened after the input, so an input that cannot be opened leaves an existing inventory file
    // untouched. From here on its old content is gone, even if the first line fails.
    int out = zelco::open_file_at(output, zel::node_write(O_WRONLY | O_CREAT | O_TRUNC, 0666), &why);
    if (out < 0) {
        inv_error("Error opening output file %s: %s.\n", output, why.c_str());
        return -1;
    }
    int rc;
    // Running out of memory becomes an ordinary -1, and control still reaches the close below.
    try {
        rc = convert(in, out, input, output);
    } catch (const std::bad_alloc&) {
        inv_error("Allocation Error: stop processing\n");
        rc = -1;
    }
    // close comes first in the condition so that it runs after a failure too. Its own error is
    // reported only when nothing failed before, as a failed conversion has already written its
    // text.
    if (close(out) != 0 && rc == 0) {
        inv_error("Error writing output file %s.\n", output);
        rc = -1;
    }
    return rc;
}
