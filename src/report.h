// What the daemon tells the outside, worked out and paced in one place: the
// service manager's readiness, status and watchdog datagrams (notify) and the
// metrics file (metrics). The poll loop only says what happened.
#pragma once

#include "counts.h"
#include "reg_window.h"

#include <cstddef>
#include <cstdint>
#include <ctime>

// Status and metrics follow a change within about this long, and are never
// written more often: one limiter for both.
inline constexpr std::uint64_t REPORT_MIN_GAP_NS = 1000000000U;

// The metrics file is rewritten at least this often, so that its age tells
// whether the daemon still runs.
inline constexpr std::uint32_t HEARTBEAT_SECONDS = 30;

// With ZORVID_SAY_BUILD=1, as a service manager or the init script sets it:
// "zorvid: build 1.8.0 (commit <commit>)" on standard error, so that the
// journal and the init script's status tell which build runs, whatever the
// package on disk says since.
void report_say_build();

// Reads the environment; start is the daemon's start time. The run log's
// path is checked every log_check_polls polls (see log_check).
void report_open(time_t start, std::uint32_t heartbeat_seconds, std::uint32_t log_check_polls);
void report_close();

// What a daemon that waits for its device (ZORVID_WAIT_DEVICE=1) says on
// standard error, for the journal: that it waits, at start ("zorvid:
// waiting for /dev/axi_fpga_dev: No such file or directory"), and then each
// time the node is held after a wait ("zorvid: /dev/axi_fpga_dev opened")
// or let go ("... went away or was replaced; waiting for it").
void report_device_waiting(const reg_open_failure* why);
void report_device_opened();
void report_device_lost();

// After the first poll: READY=1 with the status, and the first metrics, at once.
void report_ready(const daemon_counts* c, const device_state* d);

// After every later poll: the run log's check when due; the watchdog; and
// the status and the metrics when something they show changed, a status line
// was written or the heartbeat is due. A write that failed is retried at the
// next chance.
// periods: the poll periods since the last poll (more than 1 after a wait),
// which the run log's check counts.
void report_poll(const daemon_counts* c, const device_state* d, std::uint32_t periods = 1);

// A stop was requested (before the stop line).
void report_stopping();

// After the stop line: the final counts, at once.
void report_stopped(const daemon_counts* c, const device_state* d);

// "holding duty 40, 5 overwrites (3 from outside)", with ", 1 reset" inside
// the brackets once the registers have been found reset, or "waiting for
// /dev/axi_fpga_dev: No such file or directory" while the device is waited
// for; the run log's and the metrics file's trouble appended.
void report_status_text(const daemon_counts* c, const device_state* d, char* out, std::size_t size);
