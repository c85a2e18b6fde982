// Test helpers: scratch directories, stand-in register files, running the
// real binary, and bounded waits for observable events.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

struct temp_dir {
    temp_dir();
    ~temp_dir();
    temp_dir(const temp_dir&) = delete;
    temp_dir& operator=(const temp_dir&) = delete;
    std::string path;
    std::string operator/(const std::string& name) const { return path + "/" + name; }
};

void write_file(const std::string& path, const std::string& content);
std::string read_file(const std::string& path);
bool file_exists(const std::string& path);

// An 8192-byte file standing in for the FPGA, mapped here as another process
// would map the device, so the test can act as an outside writer.
struct reg_file {
    explicit reg_file(const std::string& path);
    ~reg_file();
    reg_file(const reg_file&) = delete;
    reg_file& operator=(const reg_file&) = delete;
    std::uint32_t get(std::uint32_t offset) const;
    void set(std::uint32_t offset, std::uint32_t value);
    std::string path;
    volatile std::uint32_t* words;
};

struct run_result {
    std::string out;
    std::string err;
    int status; // exit status, or 128 + signal number
};

// Runs the zorvid binary (under the emulator on a cross build) with args and
// extra environment entries ("NAME=value"); ZORVID_DEVICE and TZ are taken
// from env only. in_child, when given, runs in the child just before exec,
// after its standard output and error are connected (to close or redirect a
// descriptor, set a limit or a signal mask).
run_result run_zorvid(const std::vector<std::string>& args, const std::vector<std::string>& env,
                      const std::string& argv0 = "", const std::function<void()>& in_child = nullptr);

// Starts zorvid in the background with stdout and stderr to the given files.
pid_t spawn_zorvid(const std::vector<std::string>& args, const std::vector<std::string>& env,
                   const std::string& out_path, const std::string& err_path,
                   const std::function<void()>& in_child = nullptr);

std::string zorvid_path();

// Seconds on the monotonic clock, for measuring spans within a test.
double monotonic_seconds();

// Polls pred every few milliseconds until it holds or timeout_ms passes.
bool wait_until(const std::function<bool()>& pred, int timeout_ms = 30000);

// Waits for the child to end; kills it and returns -1 after timeout_ms.
int wait_exit(pid_t pid, int timeout_ms = 30000);

// Sleeps the process has entered so far: the daemon enters one per poll.
long voluntary_switches(pid_t pid);

// True while the process is sleeping in a system call (state S).
bool process_sleeping(pid_t pid);

// The messages of a run log, each line checked for its "HH:MM:SS " stamp.
std::vector<std::string> log_messages(const std::string& path);
