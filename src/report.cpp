#include "report.h"

#include "metrics.h"
#include "monotonic.h"
#include "notify.h"
#include "reg_window.h"
#include "run_log.h"
#include "version.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// What the outside was last told; a difference makes status and metrics due.
// The first valid duty always flips valid too, and the metrics file's health
// changes only where it is written, which makes the status due right there.
struct report_facts {
    bool valid;
    std::uint32_t duty;
    std::uint32_t overwrites;
    std::uint32_t outside;
    std::uint32_t resets;
    bool log_ok;
    bool device_open;
    int device_err;
    bool operator==(const report_facts&) const = default;
};

static report_facts g_told {};
static bool g_ready_due = false;
static bool g_status_due = false;
static bool g_metrics_due = false;
static bool g_metrics_ok = true;
static std::uint64_t g_sent_ns = 0;
static std::uint64_t g_metrics_written_ns = 0;
static std::uint64_t g_heartbeat_ns = 0;
static std::uint32_t g_log_check_polls = 0;
static std::uint32_t g_polls_since_log_check = 0;

void report_say_build()
{
    const char* say = secure_getenv("ZORVID_SAY_BUILD");
    if (say != nullptr && std::strcmp(say, "1") == 0) {
        fprintf(stderr, "zorvid: build %s (commit %s)\n", zorvid_version, zorvid_revision);
    }
}

void report_device_waiting(const reg_open_failure* why)
{
    fprintf(stderr, "zorvid: waiting for %s: %s\n", reg_device_path(), reg_open_failure_text(why));
}

void report_device_opened()
{
    fprintf(stderr, "zorvid: %s opened\n", reg_device_path());
}

void report_device_lost()
{
    fprintf(stderr, "zorvid: %s went away or was replaced; waiting for it\n", reg_device_path());
}

void report_open(time_t start, std::uint32_t heartbeat_seconds, std::uint32_t log_check_polls)
{
    notify_open();
    metrics_open(start);
    g_heartbeat_ns = static_cast<std::uint64_t>(heartbeat_seconds) * 1000000000U;
    g_log_check_polls = log_check_polls;
    g_polls_since_log_check = 0;
    g_told = report_facts {};
    g_ready_due = g_status_due = g_metrics_due = false;
    g_metrics_ok = true;
}

void report_close()
{
    metrics_close();
    notify_close();
}

static report_facts facts_of(const daemon_counts* c, const device_state* d)
{
    return report_facts {
        c->last_valid, c->last_duty, c->total_overwrites,         c->outside_changes, c->register_resets,
        log_ok(),      d->open,      d->open ? 0 : d->failure.err};
}

void report_status_text(const daemon_counts* c, const device_state* d, char* out, std::size_t size)
{
    int n = 0;
    if (!d->open) {
        n = snprintf(out, size, "waiting for %s: %s", reg_device_path(), reg_open_failure_text(&d->failure));
    } else if (c->last_valid) {
        // Resets are told only once there has been one: the text stays as
        // it was on a board whose FPGA has never been reset.
        char resets[32] = "";
        if (c->register_resets > 0) {
            snprintf(resets, sizeof resets, ", %" PRIu32 " reset%s", c->register_resets,
                     c->register_resets == 1 ? "" : "s");
        }
        n = snprintf(out, size,
                     "holding duty %" PRIu32 ", %" PRIu32 " overwrite%s (%" PRIu32 " from outside%s)",
                     c->last_duty, c->total_overwrites, c->total_overwrites == 1 ? "" : "s",
                     c->outside_changes, resets);
    } else {
        n = snprintf(out, size, "target file invalid, registers left alone");
    }
    if (!log_ok() && n >= 0 && static_cast<std::size_t>(n) < size) {
        n += snprintf(out + n, size - static_cast<std::size_t>(n), "; no run log: %s", log_problem());
    }
    if (!g_metrics_ok && n >= 0 && static_cast<std::size_t>(n) < size) {
        snprintf(out + n, size - static_cast<std::size_t>(n), "; metrics not written: %s", metrics_problem());
    }
}

static void write_metrics(const daemon_counts* c, const device_state* d, std::uint64_t now_ns)
{
    const metrics_sample s {c->have_duty,
                            c->last_duty,
                            c->last_valid,
                            c->total_overwrites,
                            c->outside_changes,
                            c->register_resets,
                            c->polls,
                            log_ok(),
                            d->open};
    const bool ok = metrics_write(&s, time(nullptr));
    if (ok) {
        g_metrics_due = false;
        g_metrics_written_ns = now_ns;
    }
    if (ok != g_metrics_ok) {
        g_metrics_ok = ok;
        g_status_due = notify_enabled();
    }
}

// Metrics first, so that the status can say whether they were written.
static void publish(const daemon_counts* c, const device_state* d, std::uint64_t now_ns)
{
    g_sent_ns = now_ns;
    if (g_metrics_due) {
        write_metrics(c, d, now_ns);
    }
    g_told = facts_of(c, d);
    if (!g_status_due && !g_ready_due) {
        return;
    }
    // A path may be long; the text is cut rather than the datagram refused.
    char message[1400];
    const char* prefix = g_ready_due ? "READY=1\nSTATUS=" : "STATUS=";
    const std::size_t n = std::strlen(prefix);
    std::memcpy(message, prefix, n);
    report_status_text(c, d, message + n, sizeof message - n);
    if (notify_send(message)) {
        g_ready_due = g_status_due = false;
    }
}

void report_ready(const daemon_counts* c, const device_state* d)
{
    g_ready_due = notify_enabled();
    g_status_due = false;
    g_metrics_due = metrics_enabled();
    if (g_ready_due || g_metrics_due) {
        publish(c, d, monotonic_ns());
    }
}

void report_poll(const daemon_counts* c, const device_state* d, std::uint32_t periods)
{
    // The run log's own health is part of what is told; its path is looked
    // at every so many poll periods, whatever else is on.
    if ((g_polls_since_log_check += periods) >= g_log_check_polls) {
        g_polls_since_log_check = 0;
        log_check();
    }
    if (!notify_enabled() && !metrics_enabled()) {
        return; // not even the clock is read
    }
    notify_watchdog();
    const report_facts now = facts_of(c, d);
    // A status line has just been written: tell its counts too.
    if (!(now == g_told) || c->period_polls == 0) {
        g_status_due = notify_enabled();
        g_metrics_due = metrics_enabled();
    }
    if (!g_status_due && !g_metrics_due && !g_ready_due && !metrics_enabled()) {
        return;
    }
    const std::uint64_t now_ns = monotonic_ns();
    if (metrics_enabled() && now_ns - g_metrics_written_ns >= g_heartbeat_ns) {
        g_metrics_due = true;
    }
    if ((g_status_due || g_metrics_due || g_ready_due) && now_ns - g_sent_ns >= REPORT_MIN_GAP_NS) {
        publish(c, d, now_ns);
    }
}

void report_stopping()
{
    notify_send("STOPPING=1");
}

void report_stopped(const daemon_counts* c, const device_state* d)
{
    if (metrics_enabled()) {
        write_metrics(c, d, monotonic_ns());
    }
}
