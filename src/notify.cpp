// The notification protocol as documented for programs that do not link the
// service manager's library: one AF_UNIX datagram per message, to a path or,
// with a leading '@', to an abstract name.
#include "notify.h"

#include "monotonic.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

static int g_notify_fd = -1;
static sockaddr_un g_notify_addr {};
static socklen_t g_notify_addr_len = 0;
static std::uint64_t g_watchdog_usec = 0;
static std::uint64_t g_watchdog_next_ns = 0;

// Longer intervals are taken as this one (a day), which keeps the arithmetic in range.
static constexpr std::uint64_t WATCHDOG_USEC_MAX = 86400ULL * 1000000ULL;

// A decimal number of at most 19 digits and nothing else; 0 otherwise.
static std::uint64_t parse_u64(const char* text)
{
    std::uint64_t v = 0;
    std::size_t n = 0;
    for (; text[n] >= '0' && text[n] <= '9'; ++n) {
        if (n == 19) {
            return 0;
        }
        v = v * 10 + static_cast<std::uint64_t>(text[n] - '0');
    }
    return (n > 0 && text[n] == '\0') ? v : 0;
}

// Fills the socket address from the variable; false when it cannot name one.
static bool notify_address(const char* name)
{
    const std::size_t len = std::strlen(name);
    if ((name[0] != '/' && name[0] != '@') || len < 2 || len >= sizeof g_notify_addr.sun_path) {
        return false;
    }
    g_notify_addr.sun_family = AF_UNIX;
    std::memcpy(g_notify_addr.sun_path, name, len);
    if (name[0] == '@') {
        g_notify_addr.sun_path[0] = '\0'; // abstract: no terminating NUL counts
        g_notify_addr_len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + len);
    } else {
        g_notify_addr.sun_path[len] = '\0';
        g_notify_addr_len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + len + 1);
    }
    return true;
}

void notify_open()
{
    // Ignored in a set-user-ID context, like every variable the daemon reads.
    const char* name = secure_getenv("NOTIFY_SOCKET");
    if (name == nullptr || !notify_address(name)) {
        return;
    }
    g_notify_fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (g_notify_fd < 0) {
        return;
    }
    const char* usec = secure_getenv("WATCHDOG_USEC");
    const char* pid = secure_getenv("WATCHDOG_PID");
    // A watchdog meant for another process (the one that started this one) is not ours.
    const bool ours = pid == nullptr || parse_u64(pid) == static_cast<std::uint64_t>(getpid());
    g_watchdog_usec = (usec != nullptr && ours) ? parse_u64(usec) : 0;
    if (g_watchdog_usec > WATCHDOG_USEC_MAX) {
        g_watchdog_usec = WATCHDOG_USEC_MAX;
    }
    g_watchdog_next_ns = 0;
}

void notify_close()
{
    if (g_notify_fd >= 0) {
        close(g_notify_fd);
        g_notify_fd = -1;
    }
    g_watchdog_usec = 0;
}

bool notify_enabled()
{
    return g_notify_fd >= 0;
}

bool notify_send(const char* message)
{
    if (g_notify_fd < 0) {
        return true;
    }
    // Never waits: a manager that is gone or busy must not stop enforcement.
    return sendto(g_notify_fd, message, std::strlen(message), MSG_NOSIGNAL | MSG_DONTWAIT,
                  reinterpret_cast<const sockaddr*>(&g_notify_addr), g_notify_addr_len) >= 0;
}

void notify_watchdog()
{
    if (g_watchdog_usec == 0) {
        return;
    }
    const std::uint64_t now = monotonic_ns();
    if (now < g_watchdog_next_ns) {
        return;
    }
    notify_send("WATCHDOG=1");
    g_watchdog_next_ns = now + g_watchdog_usec * 1000U / 2U;
}
