// Metrics for fleets: the daemon's state in the Prometheus text exposition
// format, in the file that ZORVID_METRICS names (for node_exporter's textfile
// collector). Without that variable every call here does nothing.
#pragma once

#include <cstdint>
#include <ctime>

struct metrics_sample {
    std::uint32_t duty;       // the duty in force: the last valid one
    bool target_valid;        // the last poll read a valid duty
    std::uint32_t overwrites; // since start
    std::uint64_t polls;      // since start
};

// Reads ZORVID_METRICS; start is the daemon's start time.
void metrics_open(time_t start);
void metrics_close();

// Replaces the file at once (at start, at a status line, at stop).
void metrics_write(const metrics_sample* s);

// Replaces the file when the duty in force, the target's validity or the
// overwrites changed since the last write, at most once per second.
void metrics_update(const metrics_sample* s);
