// The keyword-file reader: turns the hardware scanner's keyword file into one
// record per table occurrence, then has the inventory file written from them.
//
// The keyword file is a text of KEY=value lines. "Table=NAME[n]" opens an
// occurrence of a table; the lines after it fill the fields of its record
// until the next "Table" line. Lines and values are read whole, however long.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

enum class INV_RECORD_TYPE : uint8_t {
    none = 0,
    base = 1,
    expansion_slot = 2,
    display = 3,
    keyboard = 4,
    processor = 5,
    model = 6,
    printer = 7,
    mouse = 8,
    logical_drive = 9,
    diskette = 10,
    fixed_disk = 11,
    dasd_adapter = 12,
    dasd_device = 13,
};
constexpr int kInvRecordTypes = 13;

// The field codes of each record type (0 in a table's rows: read and ignored).
namespace inv_base {
constexpr int OPERATING_SYSTEM = 1, VERSION = 2, MEMORY_BASE = 3, MEMORY_USABLE = 4, MEMORY_BOARD = 5, NVRAM = 6,
              PARALLEL_PORTS = 7, SERIAL_PORTS = 8, PLANAR_ID = 9, BASE_DATE = 10, BASE_TIME = 11,
              MEMORY_OPERATING = 12;
}
namespace inv_expansion_slot {
constexpr int SLOT = 1, BUS_TYPE = 2, ADAPTER_TYPE = 3;
}
namespace inv_display {
constexpr int DISPLAY_ADAPTER = 1, DISPLAY_TYPE = 2, VIDEO_MEMORY = 3, COLORS = 4, HORIZONTAL_RES = 5,
              VERTICAL_RES = 6, HORIZONTAL_SIZE = 7, VERTICAL_SIZE = 8, SLOT_LOCATION = 9;
}
namespace inv_keyboard {
constexpr int KEYBOARD_TYPE = 1, COUNTRY_CODE = 2, SUBCOUNTRY_CODE = 3, CODE_PAGE = 4;
}
namespace inv_processor {
constexpr int PROCESSOR = 1, CO_PROCESSOR = 2, PROCESSOR_SPEED = 3;
}
namespace inv_model {
constexpr int MODEL_NAME = 1, EXPANSION_BUS = 2, BIOS_REVISION = 3, BIOS_DATE = 4;
}
namespace inv_printer {
constexpr int PRINTER_PORT = 1, PRINTER_DRIVER = 2, PRINTER_MODEL = 3;
}
namespace inv_mouse {
constexpr int MOUSE_TYPE = 1, MOUSE_BUTTONS = 2;
}
namespace inv_logical_drive {
constexpr int LOGICAL_NAME = 1, VOLUME_NAME = 2, FILE_SYSTEM = 3, DRIVE_TYPE = 4, AVAILABLE_SPACE = 5,
              PHYSICAL_DRIVE = 6;
}
namespace inv_diskette {
constexpr int LOGICAL_DRIVE = 1, DEVICE_TYPE = 2;
}
namespace inv_fixed_disk {
constexpr int DISK_CAPACITY = 1, PHYSICAL_DRIVE = 2;
}
namespace inv_dasd_adapter {
constexpr int DASD_BUS_TYPE = 1, DASD_SLOT = 2, BUS_ATTRIBUTES = 3, IO_ACCESS = 4, HOST_BUS = 5,
              HOST_BUS_WIDTH = 6;
}
namespace inv_dasd_device {
constexpr int DASD_TYPE = 1, PRODUCT_ID = 3;
}
constexpr int kInvMaxFieldCode = 12;

// One table occurrence: its fields by code, each the value as read (a field
// never given is empty; "NULL" means no value). Values are kept whole.
struct inv_record {
    std::array<std::string, kInvMaxFieldCode + 1> field;
    const std::string& operator[](int code) const { return field[static_cast<std::size_t>(code)]; }
};

struct inv_field_row {
    const char* name;
    int code;
};

struct inv_table_row {
    const char* name;
    INV_RECORD_TYPE type;
    std::span<const inv_field_row> fields;   // empty: the table's lines are ignored
};

// The tables the reader knows, in their search order.
extern const std::span<const inv_table_row> INV_TABLES;

// What one keyword file gave: the records of each type in input order, and
// the number of diskette drive letters and disk capacities read.
struct inv_lists {
    std::array<std::vector<inv_record>, kInvRecordTypes + 1> records;
    int diskette_count = 0;
    int fixed_disk_count = 0;

    const std::vector<inv_record>& of(INV_RECORD_TYPE type) const {
        return records[static_cast<std::size_t>(type)];
    }
};

// Converts the keyword file `input` into the inventory file `output`: 0 when
// the inventory file is written, -1 after an error, whose text is in the
// error file (the inventory file, if it was opened, is then left empty or,
// after a failed write, incomplete).
[[nodiscard]] int read_file(const char* input, const char* output);
