#include "metrics.h"

#include "version.h"

#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

inline constexpr std::size_t METRICS_PATH_MAX = 4096;

static bool g_metrics_on = false;
static char g_metrics_path[METRICS_PATH_MAX];
static char g_metrics_tmp[METRICS_PATH_MAX + 8];
static char g_metrics_text[4096];
static char g_metrics_problem[METRICS_PATH_MAX + 256];
static time_t g_metrics_start = 0;

void metrics_open(time_t start)
{
    const char* path = secure_getenv("ZORVID_METRICS");
    g_metrics_on = false;
    g_metrics_problem[0] = '\0';
    const std::size_t len = path != nullptr ? std::strlen(path) : 0;
    if (len == 0 || len >= METRICS_PATH_MAX) {
        return;
    }
    std::memcpy(g_metrics_path, path, len + 1);
    // Beside the file, in the same directory, and not named *.prom, so that
    // the collector never reads it half written.
    std::snprintf(g_metrics_tmp, sizeof g_metrics_tmp, "%s.tmp", path);
    g_metrics_start = start;
    g_metrics_on = true;
}

void metrics_close()
{
    g_metrics_on = false;
}

bool metrics_enabled()
{
    return g_metrics_on;
}

const char* metrics_problem()
{
    return g_metrics_problem;
}

// Appends to the text; false once it no longer fits.
__attribute__((format(printf, 2, 3))) static bool append(std::size_t* at, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    const int n = std::vsnprintf(g_metrics_text + *at, sizeof g_metrics_text - *at, fmt, args);
    va_end(args);
    if (n < 0 || static_cast<std::size_t>(n) >= sizeof g_metrics_text - *at) {
        return false;
    }
    *at += static_cast<std::size_t>(n);
    return true;
}

const metric_family METRIC_FAMILIES[METRIC_FAMILY_COUNT] = {
    {"zorvid_duty_ratio", "gauge", "Duty in force: the last valid duty read from the target file, 0 to 1."},
    {"zorvid_target_valid", "gauge", "Whether the last poll read a valid duty from the target file."},
    {"zorvid_overwrites_total", "counter",
     "Repairs of the duty registers: the first hold, each new target duty, each outside change and each "
     "reset."},
    {"zorvid_outside_changes_total", "counter",
     "Changes of the held duty registers made by someone else, all repaired."},
    {"zorvid_register_resets_total", "counter",
     "Held duty registers found holding no duty word at all (an FPGA reset or reload), all repaired."},
    {"zorvid_polls_total", "counter", "Polls of the target file."},
    {"zorvid_device_open", "gauge",
     "Whether the register device is open; 0 while the daemon waits for it and holds nothing."},
    {"zorvid_run_log_ok", "gauge", "Whether the run log is open and its last line was written and synced."},
    {"zorvid_start_time_seconds", "gauge", "Start time of the daemon since the Unix epoch."},
    {"zorvid_heartbeat_timestamp_seconds", "gauge", "When the daemon wrote this file, since the Unix epoch."},
    {BUILD_INFO_FAMILY, "gauge",
     "The version of zorvid that wrote this file, and the commit it was built from."},
};

// The exposition text; its length, or 0 when it does not fit.
static std::size_t format_metrics(const metrics_sample* s, time_t now)
{
    // Each family's sample, in the table's order: its labels (the build's)
    // and its value. No duty known yet is no duty at all, not duty 0.
    char values[METRIC_FAMILY_COUNT][160] {};
    std::snprintf(values[0], sizeof values[0], " %" PRIu32 ".%02" PRIu32, s->duty / 100U, s->duty % 100U);
    std::snprintf(values[1], sizeof values[1], " %d", s->target_valid ? 1 : 0);
    std::snprintf(values[2], sizeof values[2], " %" PRIu32, s->overwrites);
    std::snprintf(values[3], sizeof values[3], " %" PRIu32, s->outside_changes);
    std::snprintf(values[4], sizeof values[4], " %" PRIu32, s->register_resets);
    std::snprintf(values[5], sizeof values[5], " %" PRIu64, s->polls);
    std::snprintf(values[6], sizeof values[6], " %d", s->device_open ? 1 : 0);
    std::snprintf(values[7], sizeof values[7], " %d", s->run_log_ok ? 1 : 0);
    std::snprintf(values[8], sizeof values[8], " %" PRId64, static_cast<std::int64_t>(g_metrics_start));
    std::snprintf(values[9], sizeof values[9], " %" PRId64, static_cast<std::int64_t>(now));
    std::snprintf(values[10], sizeof values[10], "{version=\"%s\",revision=\"%s\"} 1", zorvid_version,
                  zorvid_revision);
    std::size_t at = 0;
    for (std::size_t i = 0; i < METRIC_FAMILY_COUNT; ++i) {
        if (i == 0 && !s->have_duty) {
            continue;
        }
        const metric_family& f = METRIC_FAMILIES[i];
        if (!append(&at, "# HELP %s %s\n# TYPE %s %s\n%s%s\n", f.name, f.help, f.name, f.type, f.name,
                    values[i])) {
            return 0;
        }
    }
    return at;
}

bool metrics_write_all(int fd, const char* p, std::size_t n)
{
    while (n > 0) {
        const ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR) {
            continue;
        }
        if (w < 0) {
            return false;
        }
        if (w == 0) {
            errno = ENOSPC;
            return false;
        }
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

static bool fail(const char* path)
{
    std::snprintf(g_metrics_problem, sizeof g_metrics_problem, "%s: %s", path, std::strerror(errno));
    return false;
}

// Removes the half-made file; the reason stays the one that stopped it.
static bool give_up(const char* path)
{
    const int err = errno;
    unlink(g_metrics_tmp);
    errno = err;
    return fail(path);
}

// A new file, created exclusively without following a link, renamed over the
// old one: a scraper sees the old file or the new one, never part of one.
static bool replace_file(std::size_t length)
{
    const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
    int fd = open(g_metrics_tmp, flags, 0644);
    if (fd < 0 && errno == EEXIST) {
        // Left by a run that was killed mid-write, or planted: removing the
        // name never touches what a link there points to.
        if (unlink(g_metrics_tmp) != 0) {
            return fail(g_metrics_tmp);
        }
        fd = open(g_metrics_tmp, flags, 0644);
    }
    if (fd < 0) {
        return fail(g_metrics_tmp);
    }
    // Readable by the collector, which runs as another user, whatever the
    // service's file-creation mask; the figures are no secret.
    if (fchmod(fd, 0644) != 0 || !metrics_write_all(fd, g_metrics_text, length)) {
        const int err = errno;
        close(fd);
        errno = err;
        return give_up(g_metrics_tmp);
    }
    // close() is where a full or failing file system may first say so.
    if (close(fd) != 0) {
        return give_up(g_metrics_tmp);
    }
    if (rename(g_metrics_tmp, g_metrics_path) != 0) {
        return give_up(g_metrics_path);
    }
    g_metrics_problem[0] = '\0';
    return true;
}

bool metrics_write(const metrics_sample* s, time_t now)
{
    if (!g_metrics_on) {
        return true;
    }
    const std::size_t length = format_metrics(s, now);
    if (length == 0) {
        errno = EOVERFLOW;
        return fail(g_metrics_path);
    }
    return replace_file(length);
}
