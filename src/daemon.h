// Enforcement daemon: holds the registers at the duty named by the target file.
#pragma once

#include "reg_window.h"

#include <csignal>
#include <cstdint>

inline constexpr std::uint32_t POLL_INTERVAL_US = 50000;
inline constexpr std::uint32_t REPORT_EVERY_POLLS = 6000;

// Stop request, set by on_term and read at the top of every poll.
extern volatile sig_atomic_t g_stop;

void on_term(int signo);

struct daemon_pace {
    std::uint32_t poll_interval_us;
    std::uint32_t report_every_polls;
    std::uint32_t heartbeat_seconds; // the metrics file's longest silence
};

struct daemon_counts {
    std::uint32_t window_polls;
    std::uint32_t total_overwrites; // every repair; wraps after 4294967295
    std::uint32_t window_overwrites;
    std::uint32_t last_duty;
    bool have_duty;  // a valid duty has been read since start
    bool last_valid; // the last poll read a valid duty
    // Repairs at a poll whose duty equals that of the previous valid poll:
    // someone else changed registers that already held it. The first hold
    // and a repair for a new target duty are not among them.
    std::uint32_t outside_changes;
    std::uint64_t polls;
};

// Runs until SIGTERM or SIGINT; logfile null means the default run log.
void run_daemon(const reg_window* w, const char* targetfile, const char* logfile);

// The same loop at another pace, so that tests can run a report window quickly.
void run_daemon_paced(const reg_window* w, const char* targetfile, const char* logfile,
                      const daemon_pace* pace);

// The first number of the target file, or -1 when it cannot be had: missing,
// not a regular file, unreadable, no number, or beyond the signed 32-bit range.
std::int32_t read_target_duty(const char* targetfile);

// One poll without its sleep: read, hold, count, and a status line when due.
// False when a stop request cut the target scan short: the poll then did nothing.
bool daemon_poll(const reg_window* w, const char* targetfile, daemon_counts* c,
                 std::uint32_t report_every_polls);
