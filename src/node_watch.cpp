#include "node_watch.h"

#include "daemon.h"
#include "monotonic.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

// What the daemon follows: the node made, removed, renamed away, renamed
// into place, or given another owner or mode (udev giving it the group).
inline constexpr std::uint32_t NODE_EVENTS =
    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;

static int g_watch_fd = -1;
static int g_watch_wd = -1;
static char g_watch_path[PATH_MAX];
static char g_watch_dir[PATH_MAX];
static char g_watch_name[NAME_MAX + 1];
// Something may have changed at the path since the last look.
static bool g_node_changed = true;
static bool g_path_is_link = false;
// Events are announced by SIGIO (the descriptor in O_ASYNC mode); without
// it the sleep waits on the descriptor itself (ppoll), which costs more.
static bool g_watch_async = false;
// Set by the signal: events have come since they were last read.
static volatile sig_atomic_t g_watch_signalled = 0;

static void on_watch_signal(int /*signo*/)
{
    g_watch_signalled = 1;
}

static bool add_watch()
{
    g_watch_wd = inotify_add_watch(g_watch_fd, g_watch_dir, NODE_EVENTS | IN_ONLYDIR);
    return g_watch_wd >= 0;
}

// The kernel sends SIGIO to this process whenever an event is queued. The
// handler is installed first: SIGIO's default would end the process.
static bool announce_by_signal()
{
    struct sigaction sa {};
    sa.sa_handler = on_watch_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART; // any call but the sleep goes on as if nothing came
    if (sigaction(SIGIO, &sa, nullptr) != 0 || fcntl(g_watch_fd, F_SETOWN, getpid()) != 0) {
        return false;
    }
    const int flags = fcntl(g_watch_fd, F_GETFL);
    return flags >= 0 && fcntl(g_watch_fd, F_SETFL, flags | O_ASYNC) == 0;
}

bool node_watch_open(const char* path)
{
    node_watch_close();
    g_node_changed = true;
    g_path_is_link = false;
    const char* slash = std::strrchr(path, '/');
    const char* name = slash != nullptr ? slash + 1 : path;
    const std::size_t dir_length =
        slash == nullptr ? 1 : (slash == path ? 1 : static_cast<std::size_t>(slash - path));
    if (name[0] == '\0' || std::strlen(name) > NAME_MAX || std::strlen(path) >= sizeof g_watch_path) {
        return false;
    }
    if (slash == nullptr) {
        std::memcpy(g_watch_dir, ".", 2);
    } else {
        std::memcpy(g_watch_dir, path, dir_length);
        g_watch_dir[dir_length] = '\0';
    }
    std::strcpy(g_watch_name, name);
    std::strcpy(g_watch_path, path);
    g_watch_fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (g_watch_fd < 0) {
        return false;
    }
    g_watch_async = announce_by_signal();
    add_watch();
    struct stat st {};
    g_path_is_link = lstat(g_watch_path, &st) == 0 && S_ISLNK(st.st_mode);
    return g_watch_wd >= 0;
}

void node_watch_close()
{
    if (g_watch_fd >= 0) {
        close(g_watch_fd);
    }
    g_watch_fd = -1;
    g_watch_wd = -1;
    g_watch_async = false;
}

bool node_events_touch(const char* events, std::size_t length, int wd, const char* name, bool* watch_gone)
{
    bool touched = false;
    std::size_t at = 0;
    while (at + sizeof(inotify_event) <= length) {
        inotify_event e {};
        std::memcpy(&e, events + at, sizeof e);
        const std::size_t size = sizeof e + e.len;
        if (size > length - at) {
            break;
        }
        at += size;
        if ((e.mask & IN_Q_OVERFLOW) != 0) {
            touched = true; // events were lost: any of them may have been the node's
            continue;
        }
        if (e.wd != wd) {
            continue; // a watch given up: its directory is no longer the path's
        }
        if ((e.mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) != 0) {
            *watch_gone = true;
            touched = true;
        }
        // The name is padded with zeros to its length.
        const char* event_name = events + at - e.len;
        if (e.len > 0 && std::strncmp(event_name, name, e.len) == 0 && std::strlen(name) < e.len) {
            touched = true;
        }
    }
    return touched;
}

// Reads every event waiting; notes whether the node may have changed.
static void read_events()
{
    alignas(inotify_event) char buffer[4096];
    // Cleared first: an event queued from here on signals again.
    g_watch_signalled = 0;
    for (;;) {
        const ssize_t n = read(g_watch_fd, buffer, sizeof buffer);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) {
                continue;
            }
            return; // EAGAIN: all read
        }
        bool gone = false;
        if (node_events_touch(buffer, static_cast<std::size_t>(n), g_watch_wd, g_watch_name, &gone)) {
            g_node_changed = true;
        }
        if (gone && g_watch_wd >= 0) {
            inotify_rm_watch(g_watch_fd, g_watch_wd);
            g_watch_wd = -1;
        }
    }
}

void node_watch_renew()
{
    if (g_watch_fd < 0) {
        return;
    }
    const int was = g_watch_wd;
    // The same directory gives the same watch back. Another one, or none
    // (the path's directory not there now), ends the watch on the one
    // before, which would otherwise stay with the kernel for good.
    add_watch();
    if (was >= 0 && was != g_watch_wd) {
        inotify_rm_watch(g_watch_fd, was);
        g_node_changed = true;
    }
}

bool node_watch_active()
{
    // A directory that went may be back: watched again as soon as it is.
    if (g_watch_fd >= 0 && g_watch_wd < 0) {
        add_watch();
    }
    return g_watch_fd >= 0 && g_watch_wd >= 0 && !g_path_is_link;
}

static struct timespec timespec_of_ns(std::uint64_t ns)
{
    return {static_cast<time_t>(ns / 1000000000U), static_cast<long>(ns % 1000000000U)};
}

// The sleep when events come by signal: the plain sleep, which a signal
// cuts short. After a stop request it ends; after the events' signal it
// goes on for the rest of its time unless, with until_change, they
// concern the node.
static int sleep_woken_by_signal(std::uint32_t us, bool until_change)
{
    struct timespec ts = timespec_of_ns(static_cast<std::uint64_t>(us) * 1000U);
    struct timespec rest {};
    for (;;) {
        // Also before the first sleep: the signal of an event queued just
        // before it came already.
        if (until_change && g_watch_signalled != 0) {
            read_events();
            if (g_node_changed) {
                return 0;
            }
        }
        if (nanosleep(&ts, &rest) == 0) {
            return 0;
        }
        if (errno != EINTR || g_stop != 0) {
            return -1;
        }
        ts = rest;
    }
}

// The sleep when events do not come by signal: on the descriptor itself.
static int sleep_on_events(std::uint32_t us, bool until_change)
{
    const std::uint64_t end = monotonic_ns() + static_cast<std::uint64_t>(us) * 1000U;
    std::uint64_t now = 0;
    while ((now = monotonic_ns()) < end) {
        struct timespec ts = timespec_of_ns(end - now);
        pollfd p {g_watch_fd, POLLIN, 0};
        const int r = ppoll(&p, 1, &ts, nullptr);
        if (r < 0) {
            return r; // a signal: cut short, as a sleep is
        }
        if (r == 0) {
            return 0;
        }
        read_events();
        if (until_change && g_node_changed) {
            return 0;
        }
        if (g_watch_wd < 0) {
            // The directory's watch ended: the rest of the sleep without it.
            const std::uint64_t left = end > monotonic_ns() ? end - monotonic_ns() : 0;
            struct timespec rs = timespec_of_ns(left);
            return nanosleep(&rs, nullptr);
        }
    }
    return 0;
}

int node_watch_sleep(std::uint32_t us, bool until_change)
{
    if (g_watch_fd < 0 || g_watch_wd < 0) {
        struct timespec ts = timespec_of_ns(static_cast<std::uint64_t>(us) * 1000U);
        return nanosleep(&ts, nullptr);
    }
    // Until a change from now on: one that came before was the last poll's.
    if (until_change) {
        g_node_changed = false;
    }
    const int r = g_watch_async ? sleep_woken_by_signal(us, until_change) : sleep_on_events(us, until_change);
    // A wait that no event ended: the directory watched may no longer be
    // the path's (renamed away, mounted over).
    if (r == 0 && until_change && !g_node_changed) {
        node_watch_renew();
    }
    return r;
}

bool node_watch_take_change()
{
    if (g_watch_signalled != 0 && g_watch_fd >= 0) {
        read_events();
    }
    // Without a watch (never had one, or its directory went), look every
    // poll, and try to watch again: the directory may be back.
    if (g_watch_fd >= 0 && g_watch_wd < 0 && add_watch()) {
        g_node_changed = true;
    }
    const bool changed = g_node_changed || g_watch_wd < 0 || g_path_is_link;
    g_node_changed = false;
    if (changed) {
        struct stat st {};
        g_path_is_link = lstat(g_watch_path, &st) == 0 && S_ISLNK(st.st_mode);
    }
    return changed;
}
