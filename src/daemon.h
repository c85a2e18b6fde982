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
// A daemon that follows its device looks at the device's path at least
// this often, whatever the events say: while it waits, it polls at the
// latest after this long (at once when the node's directory changes), so
// that a failure to open that no event ends, such as a driver that was
// busy, is tried again this often; while it holds the node, it looks at
// the path once in as many polls, so that a path that came to name another
// node with no event in the directory watched (an ancestor renamed, a file
// system mounted over the directory or above it) is followed within about
// a second.
inline constexpr std::uint32_t WAIT_RETRY_US = 1000000;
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
    std::uint32_t wait_retry_us;     // the longest sleep while the device is waited for, and the
                                     // longest stretch of polls without a look at its path
};

// Runs until SIGTERM or SIGINT; logfile null means the default run log. A
// window that is not open yet is the device waited for: it is tried at every
// poll, and held from the poll it opens (with follow_device and the kernel's
// file-change events to go by, the daemon sleeps between two such polls
// until the node's directory changes, wait_retry_us at the most, rather
// than poll for it). With follow_device the daemon also follows the
// device's path: a node that went away, or came back as another
// node, is let go and waited for again, so that the daemon always holds the
// node the host has now. What happens at the path is learned from the
// kernel's file-change events on its directory, which only wake the sleep
// (node_watch.h), so a poll with nothing happening there costs no call for
// them, and from one look at the path every wait_retry_us worth of polls.
// False only when the device, once it opened, was held by another daemon
// (said on stderr); the run then ends.
bool run_daemon(reg_window* w, const char* targetfile, const char* logfile, bool follow_device);

// The same loop at another pace, so that tests can run a report window quickly.
bool run_daemon_paced(reg_window* w, const char* targetfile, const char* logfile, const daemon_pace* pace);

// The first number of the target file, or -1 when it cannot be had: missing,
// not a regular file, unreadable, no number ending within its first
// TARGET_SCAN_LIMIT bytes (or with the file's end there), or beyond the
// signed 32-bit range.
std::int32_t read_target_duty(const char* targetfile);

// Counts poll periods that passed without a poll (a daemon that waits for
// its device sleeps through them): the status lines keep their pace of one
// every report_every_polls periods.
void daemon_count_periods(daemon_counts* c, std::uint32_t periods, std::uint32_t report_every_polls);

// One poll without its sleep: read, hold, count, and a status line when due.
// A window that is not open holds nothing: the target is still read and the
// poll counted. False when a stop request cut the target scan short: the
// poll then did nothing.
bool daemon_poll(const reg_window* w, const char* targetfile, daemon_counts* c,
                 std::uint32_t report_every_polls);

// The device between two polls: when look is set (something happened at
// the path), an open window whose path names another file now, or none, is
// closed; a closed one is tried, and locked once it opens. d says which,
// and why not. False when the device opened but another daemon holds it.
bool daemon_follow_device(reg_window* w, device_state* d, bool look);
