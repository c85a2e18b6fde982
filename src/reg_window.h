// Register window: the only road to the FPGA's duty registers, and the duty rules.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <sys/types.h>

// The board is 32-bit ARM: time stamps and file offsets must not overflow in 2038 or at 2 GiB.
static_assert(sizeof(time_t) == 8, "build with _TIME_BITS=64");
static_assert(sizeof(off_t) == 8, "build with _FILE_OFFSET_BITS=64");

inline constexpr std::size_t REG_WINDOW_SIZE = 0x2000;
inline constexpr std::uint32_t REG84_OFFSET = 0x84;
inline constexpr std::uint32_t REGA0_OFFSET = 0xA0;
inline constexpr std::uint32_t DUTY_MAX = 100;
inline constexpr const char* DEFAULT_DEVICE_PATH = "/dev/axi_fpga_dev";

// Which file the window maps: the node's device and inode, and for a
// device node the device it stands for. A node that went and came back (an
// FPGA image reloaded) is another file, though its path is the same.
struct reg_node {
    dev_t dev;
    ino_t ino;
    dev_t rdev;
};

struct reg_window {
    int fd;
    volatile std::uint32_t* base;
    reg_node node; // recorded when the window opens
};

// A window that is not open: the only form one has before reg_window_open
// and after reg_window_close.
inline constexpr reg_window REG_WINDOW_CLOSED {-1, nullptr, {}};

struct reg_pair {
    std::uint32_t reg84;
    std::uint32_t rega0;
};

// One unsigned comparison: every negative duty is 2^31 or more as unsigned.
constexpr bool duty_is_valid(std::int32_t duty)
{
    return static_cast<std::uint32_t>(duty) <= DUTY_MAX;
}

// Duty in the upper half, 100 - duty in the lower half. Only for a valid duty.
constexpr std::uint32_t duty_word(std::int32_t duty)
{
    const auto d = static_cast<std::uint32_t>(duty);
    return (d << 16) | (DUTY_MAX - d);
}

// Whether a register word holds some duty at all: its halves add up to 100.
// A word that does not (0 after an FPGA reset or reload, all ones from
// unconfigured fabric) was written by no one holding a duty.
constexpr bool is_duty_word(std::uint32_t word)
{
    return (word >> 16) + (word & 0xFFFFU) == DUTY_MAX;
}

// The device node, or the stand-in file named by ZORVID_DEVICE.
const char* reg_device_path();

// Why the window could not be opened: the step that failed ("open" or
// "mmap") and the system's error number, 0 for a stand-in file shorter
// than the window.
struct reg_open_failure {
    const char* step;
    int err;
};

// Opens and maps the window, saying nothing; on failure nothing is held.
bool reg_window_try_open(reg_window* w, reg_open_failure* why);
// The reason's text: the system's, or the stand-in's.
const char* reg_open_failure_text(const reg_open_failure* why);
// The reason as the error line on stderr: "open: No such file or directory".
void reg_open_failure_say(const reg_open_failure* why);
// The same, with the error line ("open: No such file or directory") on
// stderr on failure.
bool reg_window_open(reg_window* w);
// True between a successful open and the close.
bool reg_window_is_open(const reg_window* w);
// Releases an open window; does nothing to a closed one.
void reg_window_close(reg_window* w);
// Whether the device path still names the file the open window maps (one
// look at the path, against the node recorded at the open). False once the
// node has gone, or has come back as another node (an FPGA image reloaded):
// the window then maps what the host no longer has. A path that cannot be
// looked at for another reason tells nothing, and counts as the same.
bool reg_window_is_current(const reg_window* w);

// Whether the daemon holds the device now and, while it does not, why the
// last try to open it failed: what the status and the metrics tell of it.
struct device_state {
    bool open;
    reg_open_failure failure;
};

// Takes an exclusive advisory lock on the open device, without waiting, so
// that one daemon alone holds the registers. False only when another process
// holds it; the kernel drops the lock when the process ends, however it ends.
bool reg_window_lock(const reg_window* w);
// The lock, and when another daemon holds it, the line that says so on stderr.
bool reg_window_take(const reg_window* w);

// The seam to the hardware: one volatile 32-bit load or store each.
std::uint32_t reg_read(const reg_window* w, std::uint32_t offset);
void reg_write(const reg_window* w, std::uint32_t offset, std::uint32_t value);

reg_pair reg_window_read_both(const reg_window* w);
std::uint32_t reg_window_write_duty(const reg_window* w, std::int32_t duty);
// One read of reg84; when it differs from the duty's word, both registers are
// written and true returned. found, when given, receives what reg84 held.
bool reg_window_hold_duty(const reg_window* w, std::int32_t duty, std::uint32_t* found = nullptr);
