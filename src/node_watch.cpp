#include "node_watch.h"

#include "monotonic.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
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

static bool add_watch()
{
    g_watch_wd = inotify_add_watch(g_watch_fd, g_watch_dir, NODE_EVENTS | IN_ONLYDIR);
    return g_watch_wd >= 0;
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
}

bool node_events_touch(const char* events, std::size_t length, const char* name, bool* watch_gone)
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
        if ((e.mask & IN_Q_OVERFLOW) != 0) {
            touched = true; // events were lost: any of them may have been the node's
        }
        if ((e.mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) != 0) {
            *watch_gone = true;
            touched = true;
        }
        // The name is padded with zeros to its length.
        if (e.len > 0 && std::strncmp(events + at + sizeof e, name, e.len) == 0 &&
            std::strlen(name) < e.len) {
            touched = true;
        }
        at += size;
    }
    return touched;
}

// Reads every event waiting; notes whether the node may have changed.
static void read_events()
{
    alignas(inotify_event) char buffer[4096];
    for (;;) {
        const ssize_t n = read(g_watch_fd, buffer, sizeof buffer);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) {
                continue;
            }
            return; // EAGAIN: all read
        }
        bool gone = false;
        if (node_events_touch(buffer, static_cast<std::size_t>(n), g_watch_name, &gone)) {
            g_node_changed = true;
        }
        if (gone && g_watch_wd >= 0) {
            inotify_rm_watch(g_watch_fd, g_watch_wd);
            g_watch_wd = -1;
        }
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

int node_watch_sleep(std::uint32_t us, bool until_change)
{
    if (g_watch_fd < 0 || g_watch_wd < 0) {
        struct timespec ts {
            static_cast<time_t>(us / 1000000U), static_cast<long>(us % 1000000U) * 1000L
        };
        return nanosleep(&ts, nullptr);
    }
    // Until a change from now on: one that came before was the last poll's.
    if (until_change) {
        g_node_changed = false;
    }
    const std::uint64_t end = monotonic_ns() + static_cast<std::uint64_t>(us) * 1000U;
    std::uint64_t now = 0;
    while ((now = monotonic_ns()) < end) {
        const std::uint64_t left = end - now;
        struct timespec ts {
            static_cast<time_t>(left / 1000000000U), static_cast<long>(left % 1000000000U)
        };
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
            const std::uint64_t rest = end > monotonic_ns() ? end - monotonic_ns() : 0;
            struct timespec rs {
                static_cast<time_t>(rest / 1000000000U), static_cast<long>(rest % 1000000000U)
            };
            return nanosleep(&rs, nullptr);
        }
    }
    return 0;
}

bool node_watch_take_change()
{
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
