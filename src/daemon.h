// Enforcement daemon: holds the registers at the duty named by the target file.
#pragma once

#include "counts.h"
#include "reg_window.h"

#include <csignal>
#include <cstdint>

inline constexpr std::uint32_t POLL_INTERVAL_US = 50000;
inline constexpr std::uint32_t REPORT_EVERY_POLLS = 6000;
// A removed or renamed run log is noticed within 30 s: its path is looked at
// every 500 polls (25 s and the polls' own time), counted rather than timed
// so that a board without a cheap clock pays nothing per poll.
inline constexpr std::uint32_t LOG_CHECK_POLLS = 500;
// Where the target file's first number must end: no poll reads more than
// this, whatever the file holds before or in its number.
inline constexpr std::uint32_t TARGET_SCAN_LIMIT = 65536;

// Stop request, set by on_term and read at the top of every poll.
extern volatile sig_atomic_t g_stop;

void on_term(int signo);

struct daemon_pace {
    std::uint32_t poll_interval_us;
    std::uint32_t report_every_polls;
    std::uint32_t heartbeat_seconds; // the metrics file's longest silence
    std::uint32_t log_check_polls;   // polls between checks that the run log's path still names it
    bool follow_device;              // the device waited for, and let go when it goes (see run_daemon)
};

// Runs until SIGTERM or SIGINT; logfile null means the default run log. A
// window that is not open yet is the device waited for: it is tried at every
// poll, and held from the poll it opens. With follow_device the device path
// is also looked at every poll: a node that went away, or came back as
// another node, is let go and waited for again, so that the daemon always
// holds the node the host has now. False only when the device, once it
// opened, was held by another daemon (said on stderr); the run then ends.
bool run_daemon(reg_window* w, const char* targetfile, const char* logfile, bool follow_device);

// The same loop at another pace, so that tests can run a report window quickly.
bool run_daemon_paced(reg_window* w, const char* targetfile, const char* logfile, const daemon_pace* pace);

// The first number of the target file, or -1 when it cannot be had: missing,
// not a regular file, unreadable, no number ending within its first
// TARGET_SCAN_LIMIT bytes (or with the file's end there), or beyond the
// signed 32-bit range.
std::int32_t read_target_duty(const char* targetfile);

// One poll without its sleep: read, hold, count, and a status line when due.
// A window that is not open holds nothing: the target is still read and the
// poll counted. False when a stop request cut the target scan short: the
// poll then did nothing.
bool daemon_poll(const reg_window* w, const char* targetfile, daemon_counts* c,
                 std::uint32_t report_every_polls);
