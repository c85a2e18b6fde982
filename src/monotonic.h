// The monotonic clock in nanoseconds, for the daemon's rate limits (watchdog
// pings, metrics writes). Through the vDSO it costs no system call.
#pragma once

#include <cstdint>
#include <ctime>

inline std::uint64_t monotonic_ns()
{
    struct timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000U + static_cast<std::uint64_t>(ts.tv_nsec);
}
