/*
 * Binds a Unix datagram socket on construction, hands out one received message per call to next,
 * and on destruction closes the socket and removes the file of a path-bound one.
 */
#include "notify_listener.h"

#include <cstddef>
#include <cstring>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

notify_listener::notify_listener(const std::string& n)
    : name(n), fd(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0))
{
    sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, n.data(), n.size());
    socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + n.size());
    // An abstract name is delimited by the length alone, so its leading NUL counts and no
    // terminator does; a path counts its terminator too.
    if (n[0] == '@') {
        addr.sun_path[0] = '\0';
    } else {
        ++len;
    }
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
        ADD_FAILURE() << "cannot bind " << n << ": " << strerror(errno);
    }
}

notify_listener::~notify_listener()
{
    close(fd);
    if (name[0] == '/') {
        unlink(name.c_str());
    }
}

std::string notify_listener::next(int timeout_ms)
{
    struct pollfd p {
        fd, POLLIN, 0
    };
    if (poll(&p, 1, timeout_ms) != 1) {
        return "";
    }
    char buf[4096];
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}
