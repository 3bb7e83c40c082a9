// The inventory file writers and the keyword table.
#include "inventory/inv_writers.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "inventory/inv_files.h"
#include "zel_durable.h"

namespace {

// Rows are found by comparing codes, not by position, so 90 to 93 can sit beside related keywords.
// A suffix goes straight after the keyword: "FixedDisk.capacityMb/" with suffix "0" prints
// "FixedDisk.capacityMb/0: ". With no suffix the slash still prints, as in "Mouse.type/: a".
constexpr inv_keyword_row kKeywords[] = {
    {1, "Inventory.dateAcquired"}, {2, "OperatingSystem"}, {3, "OperatingSystem.version"},
    {4, "PWS.memorySizeMb"}, {5, "PWS.parallelPorts"}, {6, "PWS.serialPorts"}, {90, "PWS.planar/"},
    {7, "PWS.planarFRUNumber/"}, {8, "PWS.busType/"}, {91, "PWS.biosType/"}, {9, "PWS.biosRevisionLevel/"},
    {10, "PWS.biosLevelDate/"}, {11, "PWSType.processor/"}, {12, "PWS.coProcessor/"},
    {13, "PWSType.processorSpeed/"}, {14, "DisketteDrives"}, {15, "DisketteDrive/"},
    {16, "DisketteDrive.type/"}, {92, "DisketteDrive.adapter/"}, {17, "Display.adapterType/"},
    {18, "Display.type/"}, {19, "Display.memory/"}, {20, "Display.colors/"}, {21, "Display.hozResolution/"},
    {22, "Display.verResolution/"}, {23, "Display.hozSize/"}, {24, "Display.verSize/"}, {25, "FixedDisks"},
    {26, "FixedDisk.capacityMb/"}, {27, "LogicalDisk.driveLetter/"}, {28, "LogicalDisk.volumeLabel/"},
    {29, "LogicalDisk.fileSystem/"}, {30, "LogicalDisk.availCapacityMb/"}, {93, "Keyboard.adapter/"},
    {31, "Keyboard.type/"}, {32, "Keyboard.countryCode/"}, {33, "Keyboard.subCountryCode/"},
    {34, "Keyboard.codePage/"}, {35, "Equipment.machineModel"}, {36, "Mouse.type/"}, {37, "Mouse.buttons/"},
    {38, "Printer/"}, {39, "Printer.driver/"}, {40, "DASD.adapterType/"}, {41, "DASD.adapterAttributes/"},
    {42, "DASD.adapterIOType/"}, {43, "EthernetAdapter/"}, {44, "EthernetAdapter.address/"},
    {45, "TRAdapter/"}, {46, "TRAdapter.address/"}, {47, "AdapterBoards/"}, {48, "AudioVideo/"},
    {49, "Bridge/"}, {50, "CDROM/"}, {51, "CDROM.capacityMb/"}, {52, "ChannelExtender/"},
    {53, "CommunicationController/"}, {54, "CsuOrDsu/"}, {55, "DigitalTandemSwitch/"}, {56, "ECS/"},
    {57, "Encryptor/"}, {58, "Gateway/"}, {59, "IODev/"}, {60, "IODevice/"}, {61, "IP_Interface/"},
    {62, "IP_Network.ip_address/"}, {63, "IP_Network.ip_subnet_mask/"}, {64, "IP_Network.ip_network_name/"},
    {65, "MagnetoOpticalDrive/"}, {66, "MagnetoOpticalDrive.capacityMb/"}, {67, "MAU/"}, {68, "MediaFilter/"},
    {69, "Memory/"}, {70, "Modem/"}, {71, "Modem.circuitConditioning/"}, {72, "Modem.currentOperatngSpd/"},
    {73, "Modem.fallbackSpeed/"}, {74, "Modem.synchronization/"}, {75, "Modem.transmissionMode/"},
    {76, "MultifunctionDevice/"}, {77, "Multiplexer/"}, {78, "PBX/"}, {79, "Plotter/"},
    {80, "PowerEquipment/"}, {81, "ProtocolConverter/"}, {82, "Repeater/"}, {83, "Router/"},
    {84, "SerialDevice/"}, {85, "SerialPort/"}, {86, "SIMM/"}, {87, "SIMM.capacityMb/"}, {88, "Streamer/"},
    {89, "Streamer.capacityMb/"}, {94, "Tablet.adapter/"}, {95, "Tablet.type/"}, {96, "ParallelPort/"},
    {97, "MultiprotocolPort/"}, {98, "PortMaster/"}, {99, "ProtocolDriver/"}, {100, "SCSIAdapter/"},
    {101, "OpticalAdapter/"}, {102, "PWS.language/"}, {103, "TTY/"}, {104, "TTY.speed/"}, {105, "PTY/"},
    {106, "HFT/"}, {107, "DLC/"}, {108, "LVM/"}, {109, "LFT/"}, {110, "RCM/"}, {111, "CDROM.typeModel/"},
    {112, "Tape/"}, {113, "Tape.typeModel/"}, {114, "NetworkInterface/"}, {115, "MultiSubchannel/"},
    {116, "Adapter/"}, {117, "Driver/"}, {118, "Drawer/"}, {119, "OtherDevice/"}, {120, "PWS.cacheSizeKb"},
    {121, "Display.adapters"}, {122, "Mouses"}, {123, "DisketteDrives"}, {124, "Keyboards"}, {125, "Plotters"},
    {126, "Printers"}, {127, "Tablets"}, {128, "TTYs"}, {129, "PTYs"}, {130, "HFTs"}, {131, "DCLs"},
    {132, "LVMs"}, {133, "LFTs"}, {134, "RCMs"}, {135, "TRAdapters"}, {136, "EthernetAdapters"},
    {137, "NetworkInterfaces"}, {138, "MultiSubchannels"}, {139, "CDROMs"}, {140, "PWS.coProcessors"},
    {141, "Tapes"}, {142, "ParallelPorts"}, {143, "SerialPorts"}, {144, "MultiprotocolPorts"},
    {145, "ProtocolDrivers"}, {146, "SCSIAdapters"}, {147, "OpticalAdapters"}, {148, "Drawers"},
    {149, "OtherAdapters"}, {150, "OtherDrivers"}, {151, "OtherDevices"},
};
// Catches a row lost or added by accident, but not a repeated code or a wrong text. With a
// repeated code, inv_keyword would return the earlier row.
static_assert(std::size(kKeywords) == 151);

// The keyword codes the writers use.
namespace kw {
// Each value must equal the code of its row in kKeywords, and nothing checks this at compile time.
// A code without a row would make inv_keyword return an empty text, and the line would start with
// the suffix or ": ".
constexpr int16_t dateAcquired = 1, operatingSystem = 2, operatingSystemVersion = 3, memorySizeMb = 4,
                  parallelPorts = 5, serialPorts = 6, planarFRUNumber = 7, busType = 8, biosRevisionLevel = 9,
                  biosLevelDate = 10, processor = 11, coProcessor = 12, processorSpeed = 13,
                  disketteDrives = 14, disketteDrive = 15, displayAdapterType = 17, displayType = 18,
                  displayMemory = 19, displayColors = 20, displayHozResolution = 21, displayVerResolution = 22,
                  displayHozSize = 23, displayVerSize = 24, fixedDisks = 25, fixedDiskCapacityMb = 26,
                  driveLetter = 27, volumeLabel = 28, fileSystem = 29, availCapacityMb = 30, keyboardType = 31,
                  keyboardCountryCode = 32, keyboardSubCountryCode = 33, keyboardCodePage = 34,
                  machineModel = 35, mouseType = 36, mouseButtons = 37, printer = 38, printerDriver = 39,
                  dasdAdapterType = 40, dasdAdapterAttributes = 41, dasdAdapterIOType = 42, cdrom = 50,
                  cdromTypeModel = 111;
}

// Compared with the whole field, without quotes. An empty field is therefore a value, not a NULL:
// a mouse type that was never given prints as "Mouse.type/: " with nothing after it, while NULL
// prints as N/A.
constexpr char kNull[] = "NULL";
constexpr char kNotAvailable[] = "N/A";
// The quotes belong to the compared text because fields still hold theirs at this point; put_line
// removes them only when the line goes out.
constexpr char kQuotedNotAvailable[] = "\"Not Available\"";

// The output and what the writers count across sections.
struct report {
    // Handed to zel::write_all for each line. The writers neither open nor close it, so it stays
    // the caller's.
    int out;
    // Once set it stays set, and inv_write_report takes its result from here. That is why the
    // section writers' own return values can be dropped without losing a failure.
    bool failed = false;           // a write failed somewhere
    int diskette_count;            // -1 once the diskette head is written
    int fixed_disk_count;          // -1 once the hard-disk head is written
    // Raised before use, so the first adapter gets the suffix 1.
    int dasd_adapter_number = 0;
    int cdrom_number = 0;
};

// Writes one line with its CR LF, double quotes removed; false when the
// write fails.
bool put_line(report& r, const std::string& line) {
    // Quotes are dropped from the whole line, the suffix included, so the writers can pass fields
    // on as they were read. A value "a=b" in quotes reaches the file as a=b.
    std::string text;
    text.reserve(line.size() + 2);
    for (char c : line)
        if (c != '"') text += c;
    text += "\r\n";
    if (zel::write_all(r.out, text) == 0) return true;
    // The trace shows the line as it was passed in, quotes still there and without the CR LF.
    inv_trace("Error writing output file: string was %s\n", line.c_str());
    r.failed = true;
    return false;
}

// keyword, suffix, ": ", value
bool put(report& r, int16_t code, const std::string& suffix, const std::string& value) {
    // Code 26 with suffix "0" and value "1.5" gives "FixedDisk.capacityMb/0: 1.5". The std::string
    // around the keyword is needed, since two plain char pointers cannot be joined with +.
    return put_line(r, std::string(inv_keyword(code)) + suffix + ": " + value);
}
bool put(report& r, int16_t code, const std::string& value) { return put(r, code, "", value); }

// An empty line (unless it opens the file) and a section banner.
bool put_banner(report& r, const char* title, bool empty_line_first = true) {
    // If the empty line cannot be written, the banner is not tried. The default suits sections
    // that follow earlier output; write_base passes false for the date banner, which can be the
    // first line of the file.
    return (!empty_line_first || put_line(r, "")) &&
           put_line(r, std::string("#*********** ") + title + " **********");
}

bool is_null(const std::string& field) { return field == kNull; }
// NULL becomes N/A, so the line appears even without a value. Lines that should vanish instead
// test is_null first or go through put_given.
std::string or_na(const std::string& field) { return is_null(field) ? kNotAvailable : field; }
// For fields that mark a missing value with a text of their own. The match is exact, quotes
// included, and a plain NULL is passed through unchanged.
std::string na_when(const std::string& field, const char* absent) { return field == absent ? kNotAvailable : field; }
// The NULL test has to come first: inv_number_text finds no digits in "NULL" and would print 0,
// which reads like a real capacity.
std::string number_or_na(const std::string& field) { return is_null(field) ? kNotAvailable : inv_number_text(field); }
// A drive as its field gives it: the text before the first ":", or all of it.
std::string drive_of(const std::string& field) { return field.substr(0, field.find(':')); }

int write_models(report& r, const std::vector<inv_record>& models) {
    using namespace inv_model;
    // The && chain stops at the first line that fails and the return leaves the remaining records
    // unwritten. The other section writers stop in the same way.
    for (const auto& m : models)
        if (!(put(r, kw::machineModel, or_na(m[MODEL_NAME])) && put(r, kw::busType, or_na(m[EXPANSION_BUS])) &&
              put(r, kw::biosRevisionLevel, or_na(m[BIOS_REVISION])) &&
              put(r, kw::biosLevelDate, or_na(m[BIOS_DATE]))))
            return -1;
    return 0;
}

int write_processors(report& r, const std::vector<inv_record>& processors) {
    using namespace inv_processor;
    // The co-processor line is left out when the field is NULL, whereas a NULL speed still gets a
    // line with N/A. The processor text itself is printed as stored.
    for (const auto& p : processors)
        if (!(put(r, kw::processor, p[PROCESSOR]) && put(r, kw::processorSpeed, or_na(p[PROCESSOR_SPEED])) &&
              (is_null(p[CO_PROCESSOR]) || put(r, kw::coProcessor, p[CO_PROCESSOR]))))
            return -1;
    return 0;
}

int write_base(report& r, const inv_lists& lists) {
    using namespace inv_base;
    // The model and processor lists are written in full inside this loop, so they appear once per
    // base record and not at all when there is none. They have no row in kSections for that
    // reason.
    for (const auto& b : lists.of(INV_RECORD_TYPE::base)) {
        // One known half is enough for the section. The other half is then printed as it stands,
        // so a date without a time ends in " NULL".
        if (!is_null(b[BASE_DATE]) || !is_null(b[BASE_TIME]))
            if (!(put_banner(r, "Inventory Date&Time", false) &&
                  put(r, kw::dateAcquired, b[BASE_DATE] + " " + b[BASE_TIME])))
                return -1;
        if (!put_banner(r, "Model and Processor Information")) return -1;
        // A failed model or processor line does not stop the record's own.
        write_models(r, lists.of(INV_RECORD_TYPE::model));
        write_processors(r, lists.of(INV_RECORD_TYPE::processor));
        // A NULL test joined by || counts as success, so an absent field skips its line and the
        // chain goes on. The planar line is the exception: it is printed with N/A.
        if (!((is_null(b[MEMORY_OPERATING]) || put(r, kw::memorySizeMb, inv_number_text(b[MEMORY_OPERATING]))) &&
              put(r, kw::planarFRUNumber, or_na(b[PLANAR_ID])) &&
              (is_null(b[PARALLEL_PORTS]) || put(r, kw::parallelPorts, b[PARALLEL_PORTS])) &&
              (is_null(b[SERIAL_PORTS]) || put(r, kw::serialPorts, b[SERIAL_PORTS])) &&
              (is_null(b[OPERATING_SYSTEM]) || put(r, kw::operatingSystem, b[OPERATING_SYSTEM])) &&
              (is_null(b[VERSION]) || put(r, kw::operatingSystemVersion, b[VERSION]))))
            return -1;
    }
    return 0;
}

// A line written only when its own field has a value.
bool put_given(report& r, int16_t code, const std::string& field) { return is_null(field) || put(r, code, field); }

int write_displays(report& r, const std::vector<inv_record>& displays) {
    using namespace inv_display;
    // The banner is inside the loop, so two displays give two full sections. Adapter and type
    // lines appear even without a value; the size, colour and memory lines are left out when NULL.
    for (const auto& d : displays)
        if (!(put_banner(r, "Video Subsystem Information") &&
              put(r, kw::displayAdapterType, or_na(d[DISPLAY_ADAPTER])) &&
              put(r, kw::displayType, or_na(d[DISPLAY_TYPE])) && put_given(r, kw::displayMemory, d[VIDEO_MEMORY]) &&
              put_given(r, kw::displayColors, d[COLORS]) &&
              put_given(r, kw::displayHozResolution, d[HORIZONTAL_RES]) &&
              put_given(r, kw::displayVerResolution, d[VERTICAL_RES]) &&
              put_given(r, kw::displayHozSize, d[HORIZONTAL_SIZE]) &&
              put_given(r, kw::displayVerSize, d[VERTICAL_SIZE])))
            return -1;
    return 0;
}

int write_keyboards(report& r, const std::vector<inv_record>& keyboards) {
    using namespace inv_keyboard;
    for (const auto& k : keyboards)
        if (!(put_banner(r, "Keyboard Information") && put(r, kw::keyboardType, or_na(k[KEYBOARD_TYPE])) &&
              put(r, kw::keyboardCountryCode, or_na(k[COUNTRY_CODE])) &&
              put(r, kw::keyboardSubCountryCode, or_na(k[SUBCOUNTRY_CODE])) &&
              put(r, kw::keyboardCodePage, or_na(k[CODE_PAGE]))))
            return -1;
    return 0;
}

int write_printers(report& r, const std::vector<inv_record>& printers) {
    using namespace inv_printer;
    // The port is the suffix that ties the two lines together: port LPT1 gives "Printer/LPT1: "
    // and "Printer.driver/LPT1: ". Model and driver are printed as stored, without an N/A
    // substitute.
    for (const auto& p : printers)
        if (!(put_banner(r, "Printer Information") && put(r, kw::printer, p[PRINTER_PORT], p[PRINTER_MODEL]) &&
              put(r, kw::printerDriver, p[PRINTER_PORT], p[PRINTER_DRIVER])))
            return -1;
    return 0;
}

int write_mice(report& r, const std::vector<inv_record>& mice) {
    using namespace inv_mouse;
    // The type turns NULL into N/A, but the button count is printed as stored, so a NULL there
    // appears as the text NULL.
    for (const auto& m : mice)
        if (!(put_banner(r, "Mouse Information") && put(r, kw::mouseType, or_na(m[MOUSE_TYPE])) &&
              put(r, kw::mouseButtons, m[MOUSE_BUTTONS])))
            return -1;
    return 0;
}

// The head of a section with a total: written before its first record only
// (the total then becomes -1).
bool put_count_head(report& r, int& total, const char* title, int16_t code) {
    // A total of 0 still gets its head, because only a negative value means it was written. The
    // mark is set after both writes succeed, and it lives in the report, so it outlasts the loop
    // of the calling writer.
    if (total < 0) return true;
    if (!(put_banner(r, title) && put(r, code, std::to_string(total)))) return false;
    total = -1;
    return true;
}

int write_diskettes(report& r, const std::vector<inv_record>& diskettes) {
    using namespace inv_diskette;
    for (const auto& d : diskettes) {
        // The head is asked for on each record and does nothing after the first. Its total comes
        // from the reader's count, not from the size of this list.
        if (!(put_count_head(r, r.diskette_count, "Diskettes Information", kw::disketteDrives) &&
              put(r, kw::disketteDrive, drive_of(d[LOGICAL_DRIVE]), or_na(d[DEVICE_TYPE]))))
            return -1;
    }
    return 0;
}

int write_fixed_disks(report& r, const std::vector<inv_record>& disks) {
    using namespace inv_fixed_disk;
    for (const auto& d : disks) {
        // The physical drive number is the suffix. Disk 0 with capacity 123456789012345 prints
        // "FixedDisk.capacityMb/0: 1.23457e+14", as inv_number_text keeps six digits.
        if (!(put_count_head(r, r.fixed_disk_count, "Hard Disk Information", kw::fixedDisks) &&
              put(r, kw::fixedDiskCapacityMb, d[PHYSICAL_DRIVE], number_or_na(d[DISK_CAPACITY]))))
            return -1;
    }
    return 0;
}

int write_logical_drives(report& r, const std::vector<inv_record>& drives) {
    using namespace inv_logical_drive;
    for (const auto& d : drives) {
        // Drives without a physical disk are skipped, and so are types that do not begin with L in
        // quotes. The comparison covers the first three characters, so text may follow; a shorter
        // field simply does not match.
        if (is_null(d[PHYSICAL_DRIVE]) || d[DRIVE_TYPE].compare(0, 3, "\"L\"") != 0) continue;
        std::string n = drive_of(d[LOGICAL_NAME]);
        // For a drive named C: on disk 0 the first line is "LogicalDisk.driveLetter/C: Hard Disk
        // 0". The same letter is the suffix of the three lines after it.
        if (!(put_banner(r, "Logical Drive Information") &&
              put_line(r, inv_keyword(kw::driveLetter) + n + ": Hard Disk " + d[PHYSICAL_DRIVE]) &&
              put(r, kw::volumeLabel, n, na_when(d[VOLUME_NAME], "\"N\"")) &&
              put(r, kw::fileSystem, n, or_na(d[FILE_SYSTEM])) &&
              put(r, kw::availCapacityMb, n, number_or_na(d[AVAILABLE_SPACE]))))
            return -1;
    }
    return 0;
}

int write_dasd_adapters(report& r, const std::vector<inv_record>& adapters) {
    using namespace inv_dasd_adapter;
    for (const auto& a : adapters) {
        if (!put_banner(r, "DASD Adapter Information")) return -1;
        // The list gives no number to use here, so adapters are numbered from 1 in list order. The
        // text is made once so that all three lines share it.
        std::string k = std::to_string(++r.dasd_adapter_number);
        if (!(put(r, kw::dasdAdapterType, k, or_na(a[DASD_BUS_TYPE])) &&
              put(r, kw::dasdAdapterAttributes, k, na_when(a[BUS_ATTRIBUTES], kQuotedNotAvailable)) &&
              put(r, kw::dasdAdapterIOType, k, or_na(a[IO_ACCESS]))))
            return -1;
    }
    return 0;
}

int write_dasd_devices(report& r, const std::vector<inv_record>& devices) {
    using namespace inv_dasd_device;
    for (const auto& d : devices) {
        inv_trace("DASD_DEVICE was %s\n", d[DASD_TYPE].c_str());
        if (d[DASD_TYPE] != "\"CD ROM Device\"") {
            inv_trace("No CD ROM found\n");
            continue;
        }
        if (!put_banner(r, "DASD Device Information")) return -1;
        // Counted after the type test, so skipped devices use up no number: a disk, a CD ROM, a
        // disk and a CD ROM give the suffixes 1 and 2.
        std::string m = std::to_string(++r.cdrom_number);
        if (!(put(r, kw::cdrom, m, d[DASD_TYPE]) &&
              put(r, kw::cdromTypeModel, m, na_when(d[PRODUCT_ID], kQuotedNotAvailable))))
            return -1;
    }
    return 0;
}

using section_writer = int (*)(report&, const std::vector<inv_record>&);

// The sections after the base one, in the order of the file.
constexpr struct {
    // A new record type needs a row here to be written. Rows run from top to bottom, so moving one
    // moves its section in the file.
    INV_RECORD_TYPE type;
    section_writer writer;
} kSections[] = {
    {INV_RECORD_TYPE::display, write_displays},
    {INV_RECORD_TYPE::keyboard, write_keyboards},
    {INV_RECORD_TYPE::printer, write_printers},
    {INV_RECORD_TYPE::mouse, write_mice},
    {INV_RECORD_TYPE::diskette, write_diskettes},
    {INV_RECORD_TYPE::fixed_disk, write_fixed_disks},
    {INV_RECORD_TYPE::logical_drive, write_logical_drives},
    {INV_RECORD_TYPE::dasd_adapter, write_dasd_adapters},
    {INV_RECORD_TYPE::dasd_device, write_dasd_devices},
};

// The length of the number at the start of s (after its blanks), 0 for none.
std::size_t number_length(std::string_view s) {
    // Returns the first position at or after `at` that is not a digit, or the size of s. Getting
    // the start back means no digits were found.
    auto digits = [&](std::size_t at) {
        while (at < s.size() && s[at] >= '0' && s[at] <= '9') ++at;
        return at;
    };
    std::size_t at = 0;
    if (at < s.size() && (s[at] == '+' || s[at] == '-')) ++at;
    std::size_t int_end = digits(at);
    std::size_t end = int_end;
    bool any = int_end > at;
    if (end < s.size() && s[end] == '.') {
        std::size_t frac_end = digits(end + 1);
        // Digits on either side of the point are enough: ".5" has length 2 and "5." also 2, while
        // "." alone gives 0.
        any = any || frac_end > end + 1;
        end = frac_end;
    }
    if (!any) return 0;
    if (end < s.size() && (s[end] == 'e' || s[end] == 'E')) {
        std::size_t exp = end + 1;
        if (exp < s.size() && (s[exp] == '+' || s[exp] == '-')) ++exp;
        std::size_t exp_end = digits(exp);
        // The exponent counts only if digits follow it. "12e+" keeps length 2, while "12e+3x"
        // gives 5.
        if (exp_end > exp) end = exp_end;
    }
    return end;
}

}  // namespace

// A view of the table, not a copy. The extern declaration in the header is what makes this const
// object visible to other sources.
const std::span<const inv_keyword_row> INV_KEYWORDS = kKeywords;

const char* inv_keyword(int16_t code) {
    const char* text = "";
    for (const auto& row : kKeywords)
        if (row.code == code) {
            text = row.keyword;
            break;
        }
    // Traced on each lookup, also with an empty text for an unknown code. The returned pointer is
    // to a string literal, so callers must not free it and may keep it.
    inv_trace("Returning keyword %s\n", text);
    return text;
}

std::string inv_number_text(std::string_view field) {
    std::size_t start = 0;
    while (start < field.size() && (field[start] == ' ' || field[start] == '\t' || field[start] == '\n' ||
                                    field[start] == '\v' || field[start] == '\f' || field[start] == '\r'))
        ++start;
    // The copy gives strtod the terminating zero a string_view lacks. Cutting to number_length
    // also keeps out forms strtod would accept by itself: "0x10" is read as 0, and "inf" has no
    // number and gives 0.
    std::string number(field.substr(start, number_length(field.substr(start))));
    double value = number.empty() ? 0.0 : std::strtod(number.c_str(), nullptr);
    char text[32];
    // %g never needs more than a sign, six digits, a point and an exponent here, so 32 bytes hold
    // any double. "640.50 MB" becomes "640.5".
    std::snprintf(text, sizeof text, "%g", value);
    return text;
}

int inv_write_report(int out, const inv_lists& lists) {
    // The values are matched by position, so the order of the first four fields of report matters.
    // The totals are copied because put_count_head overwrites them with -1 and the lists are
    // const.
    report r{out, false, lists.diskette_count, lists.fixed_disk_count};
    if (!lists.of(INV_RECORD_TYPE::base).empty()) write_base(r, lists);
    // An empty list writes nothing, not even a banner. A writer's result is ignored so that one
    // failed section does not keep the later ones from being tried.
    for (const auto& s : kSections)
        if (!lists.of(s.type).empty()) s.writer(r, lists.of(s.type));
    return r.failed ? -1 : 0;
}
