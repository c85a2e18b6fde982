// The target file's "%d" conversion against a plain reference with a 128-bit
// accumulator: fed in pieces of every size, and read by the daemon's own file
// reader from a memory file. Any difference in validity or value aborts.
#include "daemon.h"
#include "decimal.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

namespace {

bool plain_reference(const char* p, std::size_t n, std::int32_t* out)
{
    std::size_t i = 0;
    // strchr also finds the terminating NUL, so without the '\0' test a zero byte would be skipped
    // as a blank.
    while (i < n && p[i] != '\0' && std::strchr(" \t\n\v\f\r", p[i]) != nullptr) {
        ++i;
    }
    bool negative = false;
    if (i < n && (p[i] == '+' || p[i] == '-')) {
        negative = (p[i] == '-');
        ++i;
    }
    __int128 v = 0;
    bool digit = false;
    for (; i < n && p[i] >= '0' && p[i] <= '9'; ++i) {
        digit = true;
        // From 2^100 on, further digits are passed over but not added: v stays out of range and
        // cannot overflow.
        if (v < (static_cast<__int128>(1) << 100)) {
            v = v * 10 + (p[i] - '0');
        }
    }
    // Negated before the range check, so that -2147483648 is valid while 2147483648 is not.
    if (negative) {
        v = -v;
    }
    if (!digit || v > INT32_MAX || v < INT32_MIN) {
        return false;
    }
    *out = static_cast<std::int32_t>(v);
    return true;
}

// Created at the first non-empty input, then reused by later ones.
int g_memfd = -1;
char g_memfd_path[64];

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0) {
        return 0;
    }
    // The first byte sets the piece size, 1 to 64: 130 gives 1 + 130 % 64 = 3. The rest is the
    // text.
    const std::size_t piece = 1 + data[0] % 64;
    const char* text = reinterpret_cast<const char*>(data + 1);
    const std::size_t n = size - 1;

    std::int32_t want = 0;
    const bool want_ok = plain_reference(text, n, &want);

    dec_scan s {};
    dec_scan_start(&s);
    for (std::size_t at = 0; at < n && !dec_scan_feed(&s, text + at, std::min(piece, n - at)); at += piece) {
    }
    std::int32_t got = 0;
    const bool got_ok = dec_scan_result_i32(&s, &got);
    if (got_ok != want_ok || (got_ok && got != want)) {
        __builtin_trap();
    }

    if (g_memfd < 0) {
        g_memfd = memfd_create("target", 0);
        std::snprintf(g_memfd_path, sizeof g_memfd_path, "/proc/self/fd/%d", g_memfd);
    }
    // Emptied first, or the tail of a longer earlier input would follow this text.
    if (ftruncate(g_memfd, 0) != 0 || pwrite(g_memfd, text, n, 0) != static_cast<ssize_t>(n)) {
        __builtin_trap();
    }
    // A valid -1 and a refusal look alike here; only the got_ok check above tells them apart.
    if (read_target_duty(g_memfd_path) != (want_ok ? want : -1)) {
        __builtin_trap();
    }
    return 0;
}
