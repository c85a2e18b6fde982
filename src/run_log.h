// Run log: the daemon's only output, one time-stamped, flushed line per event.
#pragma once

#include <cstdio>
#include <sys/types.h>

inline constexpr const char* DEFAULT_LOG_PATH = "/tmp/ostra-tirvane.log";
inline constexpr off_t LOG_TRUNCATE_BYTES = 131072;

// The open log, or none: then every logf_ does nothing.
extern FILE* g_log;

// Opens the log at logfile (DEFAULT_LOG_PATH when null) for appending and
// empties it when it has grown beyond LOG_TRUNCATE_BYTES. A log that cannot be
// opened, or that is not a plain file of its own, leaves g_log none, silently.
void log_open(const char* logfile);

// Makes sure the log is still the file its path names: one that was
// removed, renamed or replaced, or could not be opened before, is opened
// afresh at its path, by the same rules, but never emptied: whatever is at
// the path is appended to. Also done before every line.
void log_check();

// Writes "HH:MM:SS " in local time, the message and a line feed, then flushes
// it and syncs it to the disk.
void logf_(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

void log_close();

// Health of the log for the supervisor and the metrics, never for the
// console: true while the log is open and its last line was written whole
// and synced.
bool log_ok();

// Why the log is not ok ("<path>: <reason>"), or "" while it is.
const char* log_problem();
