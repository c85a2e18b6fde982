// Decimal number conversions: the command line's <duty> text and the target
// file's first number. Both are done by one byte-at-a-time scanner, so that
// neither depends on the width of long nor on scanf's overflow behaviour, and a
// file can be fed through it in pieces of any size.
#pragma once

#include <cstddef>
#include <cstdint>

struct dec_scan {
    std::uint8_t phase; // skipping white space, after the sign, in the digits, ended
    bool negative;
    bool any_digit;
    std::uint64_t magnitude; // DEC_SCAN_CAP once beyond any 32-bit value, which ends the scan
    std::uint32_t lead;      // bytes before the first digit: white space and a sign
};

inline constexpr std::uint64_t DEC_SCAN_CAP = 0x100000000ULL;

void dec_scan_start(dec_scan* s);

// Feeds n bytes; returns true once a byte that cannot continue the number has
// been seen, or the number has grown beyond any 32-bit value, after which
// further input changes nothing.
bool dec_scan_feed(dec_scan* s, const char* p, std::size_t n);

// True while no digit has been seen and the scan has not ended.
bool dec_scan_before_number(const dec_scan* s);

// The signed value scanned so far; beyond the 32-bit range when the text was.
std::int64_t dec_scan_value(const dec_scan* s);

// The command line's conversion: no digit gives 0, and a number beyond the
// signed 32-bit range gives the nearest limit of that range.
std::int32_t decimal_to_i32_saturating(const char* text);

// The target file's conversion ("%d"): false when there is no digit or the
// number lies beyond the signed 32-bit range.
bool decimal_scan_i32(const char* p, std::size_t n, std::int32_t* out);

// Final step of a target-file scan: the value, or false as above.
bool dec_scan_result_i32(const dec_scan* s, std::int32_t* out);
