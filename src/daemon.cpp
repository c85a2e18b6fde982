#include "daemon.h"

#include "decimal.h"
#include "monotonic.h"
#include "node_watch.h"
#include "report.h"
#include "run_log.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

volatile sig_atomic_t g_stop = 0;

void on_term(int /*signo*/)
{
    g_stop = 1;
}

static void install_signal_handlers()
{
    struct sigaction sa {};
    sa.sa_handler = on_term;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART; // the sleep is never restarted, whatever this says
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    // A log write must never end the daemon: a log pipe without a reader or
    // a file-size limit makes the write fail instead, and the line is lost.
    sa.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &sa, nullptr);
    sigaction(SIGXFSZ, &sa, nullptr);
    // A supervisor may start the daemon with these blocked; they must still stop it.
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGINT);
    sigprocmask(SIG_UNBLOCK, &stops, nullptr);
}

// Reads up to the end of the first number, which must end within the first
// TARGET_SCAN_LIMIT bytes: no poll reads more than that, whatever the file
// holds (blanks, a sign, leading zeros). A number that reaches the limit
// counts only where the file ends there too. Any read error makes the poll
// invalid. A stop request abandons the scan: a long file must not hold it up.
static std::int32_t scan_target_fd(int fd, off_t size, bool* abandoned)
{
    char chunk[4096];
    dec_scan s {};
    dec_scan_start(&s);
    std::uint32_t consumed = 0;
    bool ended = false;
    while (consumed < TARGET_SCAN_LIMIT) {
        const std::uint32_t want = std::min<std::uint32_t>(sizeof chunk, TARGET_SCAN_LIMIT - consumed);
        const ssize_t n = read(fd, chunk, want);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return -1;
        }
        consumed += static_cast<std::uint32_t>(n);
        if (n == 0 || dec_scan_feed(&s, chunk, static_cast<std::size_t>(n))) {
            ended = true;
            break;
        }
        // Between reads: a file that needs only one is never cut short.
        if (g_stop != 0) {
            *abandoned = true;
            return -1;
        }
    }
    // At the limit with the number still open: whole only if the file ends there.
    if (!ended && size != static_cast<off_t>(consumed)) {
        return -1;
    }
    std::int32_t value = -1;
    return dec_scan_result_i32(&s, &value) ? value : -1;
}

static std::int32_t read_target(const char* targetfile, bool* abandoned)
{
    // Non-blocking, and only a regular file is read: a FIFO or a device at
    // the path must never hold up a poll.
    const int fd = open(targetfile, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        return -1;
    }
    struct stat st {};
    std::int32_t value = -1;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        value = scan_target_fd(fd, st.st_size, abandoned);
    }
    close(fd);
    return value;
}

std::int32_t read_target_duty(const char* targetfile)
{
    bool abandoned = false;
    return read_target(targetfile, &abandoned);
}

bool daemon_poll(const reg_window* w, const char* targetfile, daemon_counts* c,
                 std::uint32_t report_every_polls)
{
    bool abandoned = false;
    const std::int32_t value = read_target(targetfile, &abandoned);
    if (abandoned) {
        return false;
    }
    ++c->polls;
    c->last_valid = duty_is_valid(value);
    if (c->last_valid && reg_window_is_open(w)) {
        const bool same_duty = c->have_duty && c->last_duty == static_cast<std::uint32_t>(value);
        c->last_duty = static_cast<std::uint32_t>(value);
        c->have_duty = true;
        std::uint32_t found = 0;
        if (reg_window_hold_duty(w, value, &found)) {
            ++c->total_overwrites;
            ++c->period_overwrites;
            if (same_duty && is_duty_word(found)) {
                ++c->outside_changes;
            } else if (same_duty) {
                ++c->register_resets;
            }
        }
    }
    if (++c->period_polls == report_every_polls) {
        logf_("duty=%u overwrites=%" PRIu32 " (window %" PRIu32 ")", c->last_duty, c->total_overwrites,
              c->period_overwrites);
        c->period_overwrites = 0;
        c->period_polls = 0;
    }
    return true;
}

void daemon_count_periods(daemon_counts* c, std::uint32_t periods, std::uint32_t report_every_polls)
{
    if (periods == 0) {
        return;
    }
    c->period_polls += periods;
    if (c->period_polls >= report_every_polls) {
        logf_("duty=%u overwrites=%" PRIu32 " (window %" PRIu32 ")", c->last_duty, c->total_overwrites,
              c->period_overwrites);
        c->period_overwrites = 0;
        c->period_polls = 0;
    }
}

// Non-zero when the sleep was cut short, as by a stop signal.
static int sleep_us(std::uint32_t us)
{
    struct timespec ts {};
    ts.tv_sec = static_cast<time_t>(us / 1000000U);
    ts.tv_nsec = static_cast<long>(us % 1000000U) * 1000L;
    return nanosleep(&ts, nullptr);
}

bool daemon_follow_device(reg_window* w, device_state* d, bool look)
{
    if (look && reg_window_is_open(w) && !reg_window_is_current(w)) {
        reg_window_close(w);
        report_device_lost();
    }
    if (!reg_window_is_open(w)) {
        d->open = false;
        if (!reg_window_try_open(w, &d->failure)) {
            return true;
        }
        if (!reg_window_take(w)) {
            reg_window_close(w);
            return false;
        }
    }
    d->open = true;
    return true;
}

bool run_daemon_paced(reg_window* w, const char* targetfile, const char* logfile, const daemon_pace* pace)
{
    install_signal_handlers();
    log_open(logfile);
    logf_("zorvid daemon v3 start (pid %d, target %s, poll 50ms)", static_cast<int>(getpid()), targetfile);
    report_open(time(nullptr), pace->heartbeat_seconds, pace->log_check_polls);
    // The node's directory is watched from the start: while a node is held,
    // so that a change there is followed at the next poll; while it is
    // waited for, so that the daemon sleeps until the node comes (or
    // WAIT_RETRY_US passes: a failure that no event ends) rather than poll
    // for it 20 times a second.
    if (pace->follow_device) {
        node_watch_open(reg_device_path());
    }
    daemon_counts c {};
    device_state d {reg_window_is_open(w), {}};
    bool alone = true;
    std::uint32_t periods = 1; // poll periods the last sleep stood for
    // Polls between two looks at the held node's path that no event asked
    // for: counted, not timed, as the run log's checks are.
    const std::uint32_t look_every = std::max<std::uint32_t>(1, pace->wait_retry_us / pace->poll_interval_us);
    std::uint32_t since_look = 0;
    while (g_stop == 0) {
        // The path is looked at when something happened in its directory
        // (or there are no events to go by), and once in look_every polls
        // for what happens above it.
        const bool held = reg_window_is_open(w);
        const reg_node node = w->node;
        bool look = false;
        if (pace->follow_device && held) {
            look = node_watch_take_change() || ++since_look >= look_every;
            if (look) {
                since_look = 0;
            }
        }
        if (!(alone = daemon_follow_device(w, &d, look))) {
            break;
        }
        if (held && !reg_window_is_open(w)) {
            node_watch_renew(); // the directory the path names now
        }
        if (!daemon_poll(w, targetfile, &c, pace->report_every_polls)) {
            break;
        }
        // A wait of several poll periods keeps the status lines' pace.
        daemon_count_periods(&c, periods - 1, pace->report_every_polls);
        // Said once the poll has set the registers of a node held since
        // this poll (after a wait, or in place of another).
        if (reg_window_is_open(w) &&
            (!held || w->node.dev != node.dev || w->node.ino != node.ino || w->node.rdev != node.rdev)) {
            report_device_opened();
        }
        if (c.polls == 1) {
            // The log is open and the registers hold what the target says
            // (or the device is waited for, as the status says).
            report_ready(&c, &d);
        } else {
            report_poll(&c, &d, periods);
        }
        int cut = 0;
        periods = 1;
        if (!pace->follow_device) {
            cut = sleep_us(pace->poll_interval_us);
        } else if (reg_window_is_open(w) || !node_watch_active()) {
            cut = node_watch_sleep(pace->poll_interval_us);
        } else {
            const std::uint64_t start = monotonic_ns();
            cut = node_watch_sleep(pace->wait_retry_us, true);
            const std::uint64_t slept = (monotonic_ns() - start) / 1000U;
            periods = std::max<std::uint32_t>(1, static_cast<std::uint32_t>(slept / pace->poll_interval_us));
        }
        if (cut != 0) {
            break;
        }
    }
    node_watch_close();
    report_stopping();
    logf_("zorvid daemon stop (total overwrites %" PRIu32 ")", c.total_overwrites);
    report_stopped(&c, &d);
    log_close();
    report_close();
    return alone;
}

bool run_daemon(reg_window* w, const char* targetfile, const char* logfile, bool follow_device)
{
    const daemon_pace pace {POLL_INTERVAL_US, REPORT_EVERY_POLLS, HEARTBEAT_SECONDS,
                            LOG_CHECK_POLLS,  follow_device,      WAIT_RETRY_US};
    return run_daemon_paced(w, targetfile, logfile, &pace);
}
