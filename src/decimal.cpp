/*
 * Turns decimal text into a 32-bit value with a small state machine that keeps its whole state in
 * the caller's dec_scan. A scan is started, fed bytes in order in any number of pieces, then asked
 * for its result. The two whole-text conversions at the end do all of this in one call and differ
 * in how they treat a missing or too large number.
 */
#include "decimal.h"

#include <cstring>

namespace {

enum : std::uint8_t { PHASE_SPACE, PHASE_SIGNED, PHASE_DIGITS, PHASE_ENDED };

// The C locale's white space, as atoi and scanf skip it.
bool is_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

} // namespace

void dec_scan_start(dec_scan* s)
{
    s->phase = PHASE_SPACE;
    s->negative = false;
    s->any_digit = false;
    s->magnitude = 0;
    s->lead = 0;
}

bool dec_scan_feed(dec_scan* s, const char* p, std::size_t n)
{
    for (std::size_t i = 0; i < n && s->phase != PHASE_ENDED; ++i) {
        const char c = p[i];
        if (s->phase == PHASE_SPACE) {
            if (is_space(c)) {
                s->lead += s->lead < UINT32_MAX ? 1U : 0U;
                continue;
            }
            // Left before the byte is judged, so at most one sign is taken: "+-5" and "- 5" both
            // end the scan without a digit.
            s->phase = PHASE_SIGNED;
            if (c == '+' || c == '-') {
                s->negative = (c == '-');
                s->lead += s->lead < UINT32_MAX ? 1U : 0U;
                continue;
            }
        }
        if (!is_digit(c)) {
            s->phase = PHASE_ENDED;
            break;
        }
        s->phase = PHASE_DIGITS;
        s->any_digit = true;
        // Cannot wrap: the magnitude is below 2^32 before this step, so the result stays below
        // 2^36.
        s->magnitude = s->magnitude * 10 + static_cast<std::uint64_t>(c - '0');
        if (s->magnitude >= DEC_SCAN_CAP) {
            // Beyond every 32-bit value: no further digit can change the result.
            s->magnitude = DEC_SCAN_CAP;
            s->phase = PHASE_ENDED;
        }
    }
    return s->phase == PHASE_ENDED;
}

bool dec_scan_before_number(const dec_scan* s)
{
    return s->phase == PHASE_SPACE || s->phase == PHASE_SIGNED;
}

std::int64_t dec_scan_value(const dec_scan* s)
{
    const auto m = static_cast<std::int64_t>(s->magnitude);
    return s->negative ? -m : m;
}

bool dec_scan_result_i32(const dec_scan* s, std::int32_t* out)
{
    // "-2147483648" passes, as its magnitude is still under the cap of 4294967296; the same digits
    // without the sign are refused.
    const std::int64_t v = dec_scan_value(s);
    if (!s->any_digit || v < INT32_MIN || v > INT32_MAX) {
        return false;
    }
    *out = static_cast<std::int32_t>(v);
    return true;
}

std::int32_t decimal_to_i32_saturating(const char* text)
{
    dec_scan s {};
    dec_scan_start(&s);
    dec_scan_feed(&s, text, std::strlen(text));
    const std::int64_t v = dec_scan_value(&s);
    if (v < INT32_MIN) {
        return INT32_MIN;
    }
    if (v > INT32_MAX) {
        return INT32_MAX;
    }
    return static_cast<std::int32_t>(v);
}

bool decimal_scan_i32(const char* p, std::size_t n, std::int32_t* out)
{
    dec_scan s {};
    dec_scan_start(&s);
    dec_scan_feed(&s, p, n);
    return dec_scan_result_i32(&s, out);
}
