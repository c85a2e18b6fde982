// What the enforcement loop has counted and seen so far: kept by the loop,
// read by the reporting that tells the outside about it.
#pragma once

#include <cstdint>

struct daemon_counts {
    // Polls and repairs since the last status line: the report period of
    // REPORT_EVERY_POLLS polls, whose repairs the status line gives as
    // "(window N)".
    std::uint32_t period_polls;
    std::uint32_t period_overwrites;
    std::uint32_t total_overwrites; // every repair; wraps after 4294967295
    std::uint32_t last_duty;
    bool have_duty;  // a valid duty has been read since start
    bool last_valid; // the last poll read a valid duty
    // Repairs at a poll whose duty equals that of the previous valid poll:
    // registers that already held the duty were changed. Another duty word
    // found in reg84 is someone else's write (an outside change); a word
    // that is no duty word at all is the FPGA reset or reloaded (a reset).
    // The first hold and a repair for a new target duty are neither.
    std::uint32_t outside_changes;
    std::uint32_t register_resets;
    std::uint64_t polls;
};
