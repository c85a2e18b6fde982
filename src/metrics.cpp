#include "metrics.h"

#include "monotonic.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

inline constexpr std::size_t METRICS_PATH_MAX = 4096;
inline constexpr std::uint64_t METRICS_MIN_GAP_NS = 1000000000U;

static bool g_metrics_on = false;
static char g_metrics_path[METRICS_PATH_MAX];
static char g_metrics_tmp[METRICS_PATH_MAX + 8];
static char g_metrics_text[2048];
static time_t g_metrics_start = 0;
static metrics_sample g_metrics_last {};
static bool g_metrics_pending = false;
static std::uint64_t g_metrics_written_ns = 0;

void metrics_open(time_t start)
{
    const char* path = secure_getenv("ZORVID_METRICS");
    g_metrics_on = false;
    const std::size_t len = path != nullptr ? std::strlen(path) : 0;
    if (len == 0 || len >= METRICS_PATH_MAX) {
        return;
    }
    std::memcpy(g_metrics_path, path, len + 1);
    // Beside the file, in the same directory, and not named *.prom, so that
    // the collector never reads it half written.
    std::snprintf(g_metrics_tmp, sizeof g_metrics_tmp, "%s.tmp", path);
    g_metrics_start = start;
    g_metrics_pending = false;
    g_metrics_written_ns = 0;
    g_metrics_on = true;
}

void metrics_close()
{
    g_metrics_on = false;
}

static int format_metrics(const metrics_sample* s)
{
    return std::snprintf(
        g_metrics_text, sizeof g_metrics_text,
        "# HELP zorvid_duty_ratio Duty in force: the last valid duty read from the target file, 0 to 1.\n"
        "# TYPE zorvid_duty_ratio gauge\n"
        "zorvid_duty_ratio %" PRIu32 ".%02" PRIu32 "\n"
        "# HELP zorvid_target_valid Whether the last poll read a valid duty from the target file.\n"
        "# TYPE zorvid_target_valid gauge\n"
        "zorvid_target_valid %d\n"
        "# HELP zorvid_overwrites_total Changes of the duty registers made behind the daemon's back, "
        "all repaired.\n"
        "# TYPE zorvid_overwrites_total counter\n"
        "zorvid_overwrites_total %" PRIu32 "\n"
        "# HELP zorvid_polls_total Polls of the target file.\n"
        "# TYPE zorvid_polls_total counter\n"
        "zorvid_polls_total %" PRIu64 "\n"
        "# HELP zorvid_start_time_seconds Start time of the daemon since the Unix epoch.\n"
        "# TYPE zorvid_start_time_seconds gauge\n"
        "zorvid_start_time_seconds %" PRId64 "\n",
        s->duty / 100U, s->duty % 100U, s->target_valid ? 1 : 0, s->overwrites, s->polls,
        static_cast<std::int64_t>(g_metrics_start));
}

static bool write_all(int fd, const char* p, std::size_t n)
{
    while (n > 0) {
        const ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR) {
            continue;
        }
        if (w <= 0) {
            return false;
        }
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

// A new file, created exclusively without following a link, renamed over the
// old one: a scraper sees the old file or the new one, never part of one.
static void replace_file(int length)
{
    const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
    int fd = open(g_metrics_tmp, flags, 0644);
    if (fd < 0 && errno == EEXIST) {
        // Left by a run that was killed mid-write, or planted: removing the
        // name never touches what a link there points to.
        unlink(g_metrics_tmp);
        fd = open(g_metrics_tmp, flags, 0644);
    }
    if (fd < 0) {
        return;
    }
    // Readable by the collector, which runs as another user, whatever the
    // service's file-creation mask; the figures are no secret.
    const bool ok = fchmod(fd, 0644) == 0 && write_all(fd, g_metrics_text, static_cast<std::size_t>(length));
    if (close(fd) != 0 || !ok || rename(g_metrics_tmp, g_metrics_path) != 0) {
        unlink(g_metrics_tmp);
    }
}

void metrics_write(const metrics_sample* s)
{
    if (!g_metrics_on) {
        return;
    }
    const int length = format_metrics(s);
    if (length > 0 && static_cast<std::size_t>(length) < sizeof g_metrics_text) {
        replace_file(length);
    }
    g_metrics_last = *s;
    g_metrics_pending = false;
    g_metrics_written_ns = monotonic_ns();
}

void metrics_update(const metrics_sample* s)
{
    if (!g_metrics_on) {
        return;
    }
    if (s->duty != g_metrics_last.duty || s->target_valid != g_metrics_last.target_valid ||
        s->overwrites != g_metrics_last.overwrites) {
        g_metrics_pending = true;
    }
    if (g_metrics_pending && monotonic_ns() - g_metrics_written_ns >= METRICS_MIN_GAP_NS) {
        metrics_write(s);
    }
}
