#include "reg_window.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

const char* reg_device_path()
{
    // Ignored in a set-user-ID context, so the variable cannot redirect a
    // privileged run to another file.
    const char* path = secure_getenv("ZORVID_DEVICE");
    return (path != nullptr && path[0] != '\0') ? path : DEFAULT_DEVICE_PATH;
}

bool reg_window_try_open(reg_window* w, reg_open_failure* why)
{
    // O_NOCTTY: a terminal put at the path must not become the daemon's
    // controlling terminal, whose hang-up would end it without a stop line.
    const int fd = open(reg_device_path(), O_RDWR | O_SYNC | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        *why = reg_open_failure {"open", errno};
        return false;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        *why = reg_open_failure {"open", errno};
        close(fd);
        return false;
    }
    // A plain file standing in for the device must cover the whole window: a
    // load beyond its end would kill the process with SIGBUS.
    if (S_ISREG(st.st_mode) && st.st_size < static_cast<off_t>(REG_WINDOW_SIZE)) {
        *why = reg_open_failure {"mmap", 0};
        close(fd);
        return false;
    }
    void* base = mmap(nullptr, REG_WINDOW_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (base == MAP_FAILED) {
        *why = reg_open_failure {"mmap", errno};
        close(fd);
        return false;
    }
    w->fd = fd;
    w->base = static_cast<volatile std::uint32_t*>(base);
    w->node = reg_node {st.st_dev, st.st_ino, st.st_rdev};
    return true;
}

const char* reg_open_failure_text(const reg_open_failure* why)
{
    return why->err != 0 ? strerror(why->err) : "register file is shorter than 8192 bytes";
}

void reg_open_failure_say(const reg_open_failure* why)
{
    // The form perror gives: "open: No such file or directory".
    fprintf(stderr, "%s: %s\n", why->step, reg_open_failure_text(why));
}

bool reg_window_open(reg_window* w)
{
    reg_open_failure why {};
    if (reg_window_try_open(w, &why)) {
        return true;
    }
    reg_open_failure_say(&why);
    return false;
}

bool reg_window_is_open(const reg_window* w)
{
    return w->base != nullptr;
}

void reg_window_close(reg_window* w)
{
    if (!reg_window_is_open(w)) {
        return;
    }
    munmap(const_cast<std::uint32_t*>(w->base), REG_WINDOW_SIZE);
    close(w->fd);
    *w = REG_WINDOW_CLOSED;
}

bool reg_window_is_current(const reg_window* w)
{
    struct stat now {};
    if (stat(reg_device_path(), &now) != 0) {
        return errno != ENOENT && errno != ENOTDIR;
    }
    return now.st_dev == w->node.dev && now.st_ino == w->node.ino && now.st_rdev == w->node.rdev;
}

bool reg_window_lock(const reg_window* w)
{
    // A device that cannot be locked at all is still enforced.
    return flock(w->fd, LOCK_EX | LOCK_NB) == 0 || errno != EWOULDBLOCK;
}

bool reg_window_take(const reg_window* w)
{
    if (reg_window_lock(w)) {
        return true;
    }
    fprintf(stderr, "zorvid: %s is held by another daemon\n", reg_device_path());
    return false;
}

reg_pair reg_window_read_both(const reg_window* w)
{
    reg_pair p {};
    p.reg84 = reg_read(w, REG84_OFFSET);
    p.rega0 = reg_read(w, REGA0_OFFSET);
    return p;
}

std::uint32_t reg_window_write_duty(const reg_window* w, std::int32_t duty)
{
    const std::uint32_t word = duty_word(duty);
    reg_write(w, REG84_OFFSET, word);
    reg_write(w, REGA0_OFFSET, word);
    // Report what the device holds now, not what was stored.
    return reg_read(w, REG84_OFFSET);
}

bool reg_window_hold_duty(const reg_window* w, std::int32_t duty, std::uint32_t* found)
{
    const std::uint32_t word = duty_word(duty);
    const std::uint32_t was = reg_read(w, REG84_OFFSET);
    if (found != nullptr) {
        *found = was;
    }
    if (was == word) {
        return false;
    }
    reg_write(w, REG84_OFFSET, word);
    reg_write(w, REGA0_OFFSET, word);
    return true;
}
