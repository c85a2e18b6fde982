// The command line's <duty> conversion against two independent references:
// a plain one with a 128-bit accumulator and the C library's strtoll, both
// saturated to the signed 32-bit range. Any difference aborts.
#include "decimal.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::int32_t saturate(__int128 v)
{
    if (v > INT32_MAX) {
        return INT32_MAX;
    }
    if (v < INT32_MIN) {
        return INT32_MIN;
    }
    return static_cast<std::int32_t>(v);
}

std::int32_t plain_reference(const char* s)
{
    while (*s != '\0' && std::strchr(" \t\n\v\f\r", *s) != nullptr) {
        ++s;
    }
    bool negative = false;
    if (*s == '+' || *s == '-') {
        negative = (*s == '-');
        ++s;
    }
    __int128 v = 0;
    for (; *s >= '0' && *s <= '9'; ++s) {
        if (v < (static_cast<__int128>(1) << 100)) { // far beyond any 32-bit value
            v = v * 10 + (*s - '0');
        }
    }
    return saturate(negative ? -v : v);
}

std::int32_t libc_reference(const char* s)
{
    errno = 0;
    return saturate(std::strtoll(s, nullptr, 10));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size); // ends at its first NUL as argv would
    const std::int32_t got = decimal_to_i32_saturating(text.c_str());
    if (got != plain_reference(text.c_str()) || got != libc_reference(text.c_str())) {
        __builtin_trap();
    }
    return 0;
}
