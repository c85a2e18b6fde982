// Metrics for fleets: the daemon's state in the Prometheus text exposition
// format, in the file that ZORVID_METRICS names (for node_exporter's textfile
// collector). Without that variable every call here does nothing. When to
// write is decided by the daemon's reporting, not here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

// One family of zorvid's metrics: its name, its type and its HELP text.
// The table is the one place that says which series zorvid writes: the
// daemon writes them from it, and root's copier (metrics_copy.h) lets
// through only its samples, with the type and help it gives.
struct metric_family {
    const char* name;
    const char* type; // "gauge" or "counter"
    const char* help;
};

// In the order of the file; the build's version and commit are labels of
// the last, zorvid_build_info.
inline constexpr std::size_t METRIC_FAMILY_COUNT = 11;
extern const metric_family METRIC_FAMILIES[METRIC_FAMILY_COUNT];
inline constexpr const char* BUILD_INFO_FAMILY = "zorvid_build_info";

struct metrics_sample {
    bool have_duty;                // a valid duty has been read since start
    std::uint32_t duty;            // the duty in force: the last valid one
    bool target_valid;             // the last poll read a valid duty
    std::uint32_t overwrites;      // every repair since start
    std::uint32_t outside_changes; // repairs of another duty word written by someone else
    std::uint32_t register_resets; // repairs of registers found holding no duty word
    std::uint64_t polls;           // since start
    bool run_log_ok;               // the run log is open and its last line was written and synced
    bool device_open;              // the register device is open: the duty is held
};

// Reads ZORVID_METRICS; start is the daemon's start time.
void metrics_open(time_t start);
void metrics_close();

// True while a metrics file is named.
bool metrics_enabled();

// Replaces the file, stamped with the wall-clock time now. False when it
// could not be written; metrics_problem() then says why.
bool metrics_write(const metrics_sample* s, time_t now);

// "<path>: <reason>" of the last failed write, or "" after a good one.
const char* metrics_problem();

// Writes all n bytes, as many calls as it takes; false with errno set when
// one fails (ENOSPC for a write that wrote nothing).
bool metrics_write_all(int fd, const char* p, std::size_t n);
