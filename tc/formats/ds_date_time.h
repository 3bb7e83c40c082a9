// The SNA/DS date-time value as it travels in the message units, and its
// decoding into the stored ds_date_time.
//
// On the wire: year (2 bytes, big-endian), month, day, hour, minute, second,
// hundredths (1 byte each), then from the 9th byte an optional zone: X'E9'
// (UTC; whatever follows it is ignored), or X'4E' ("+") or X'60' ("-")
// followed by the zone hours and minutes, 11 bytes in all.
#pragma once

#include <cstdint>
#include <span>

#include "tc/formats/ds_control_block.h"
#include "zel_cursor.h"

constexpr uint8_t DS_ZONE_UTC = 0xE9;
constexpr uint8_t DS_ZONE_PLUS = 0x4E;
constexpr uint8_t DS_ZONE_MINUS = 0x60;

// Decodes an 8- to 11-byte value into `out`, which is written whatever the
// checks say (zone fields negated for X'60', zero for 8 bytes or UTC). True
// for a valid date-time: a zone byte of the three, a sign with 11 bytes, the
// month 1 to 12, the day within the month (February 29 in a year divisible
// by 4), hour, minute, second and hundredths in range, zone hours at most 23
// and zone minutes at most 59.
[[nodiscard]] inline bool ds_decode_date_time(std::span<const uint8_t> value, ds_date_time& out) {
    out = ds_date_time{};
    zel::byte_reader in(value);
    uint8_t field[6] = {};   // month, day, hour, minute, second, hundredths
    bool valid = value.size() >= 8 && value.size() <= 11 && in.get_u16(out.year);
    for (uint8_t& f : field) valid = valid && in.get_u8(f);
    out.month = field[0];
    out.day = field[1];
    out.hour = field[2];
    out.minute = field[3];
    out.second = field[4];
    out.hundredths = field[5];
    uint8_t zone = 0, zh = 0, zm = 0;
    if (valid && in.get_u8(zone) && zone != DS_ZONE_UTC) {
        valid = (zone == DS_ZONE_PLUS || zone == DS_ZONE_MINUS) && value.size() == 11 && in.get_u8(zh) &&
                in.get_u8(zm);
        const int sign = zone == DS_ZONE_MINUS ? -1 : 1;
        out.zone_hours = static_cast<int16_t>(sign * zh);
        out.zone_minutes = static_cast<int16_t>(sign * zm);
        valid = valid && zh <= 23 && zm <= 59;
    }
    constexpr uint8_t kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool month_ok = out.month >= 1 && out.month <= 12;
    const unsigned last_day = month_ok ? kDays[out.month - 1] + (out.month == 2 && out.year % 4 == 0 ? 1u : 0u) : 0u;
    return valid && month_ok && out.day >= 1 && out.day <= last_day && out.hour <= 23 && out.minute <= 59 &&
           out.second <= 59 && out.hundredths <= 99;
}
