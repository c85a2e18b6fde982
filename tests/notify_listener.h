// A datagram socket bound where a service manager would listen, at a path or
// at an abstract name ("@name"), collecting what the daemon sends.
#pragma once

#include <string>

struct notify_listener {
    explicit notify_listener(const std::string& name);
    ~notify_listener();
    notify_listener(const notify_listener&) = delete;
    notify_listener& operator=(const notify_listener&) = delete;
    // The next message, or "" when none arrives within timeout_ms.
    std::string next(int timeout_ms = 30000);
    std::string name;
    int fd;
};
