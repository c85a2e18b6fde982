// The real binary as a daemon on a stand-in register file, with a target
// file and a run log in a scratch directory.
#pragma once

#include "support.h"

#include <csignal>
#include <cstdint>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <sys/wait.h>
#include <vector>

inline constexpr std::uint32_t R84 = 0x84;
inline constexpr std::uint32_t RA0 = 0xA0;

inline std::uint32_t word_of(std::uint32_t duty)
{
    return (duty << 16) | (100U - duty);
}

class daemon_cli_test : public ::testing::Test {
  protected:
    temp_dir dir;
    reg_file regs {dir / "regs"};
    std::string device_env = "ZORVID_DEVICE=" + regs.path;
    std::string target = dir / "duty";
    std::string log = dir / "log";
    std::vector<pid_t> children;

    void TearDown() override
    {
        for (const pid_t pid : children) {
            if (waitpid(pid, nullptr, WNOHANG) == 0) {
                kill(pid, SIGKILL);
                waitpid(pid, nullptr, 0);
            }
        }
    }

    pid_t start(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
                const std::function<void()>& in_child = nullptr)
    {
        std::vector<std::string> e = env;
        e.push_back(device_env);
        const pid_t pid = spawn_zorvid(args, e, dir / "stdout", dir / "stderr", in_child);
        children.push_back(pid);
        return pid;
    }

    // The daemon stores reg84 before rega0: a duty is held once both carry it,
    // or a check of rega0 right after could race the second store.
    bool holds(std::uint32_t duty) const
    {
        return regs.get(R84) == word_of(duty) && regs.get(RA0) == word_of(duty);
    }

    // Waits until the daemon has slept n more times, so at least n - 1 whole
    // polls have run since the call.
    void wait_polls(pid_t pid, long n)
    {
        const long start = voluntary_switches(pid);
        ASSERT_GE(start, 0);
        ASSERT_TRUE(wait_until([&] { return voluntary_switches(pid) >= start + n; }));
    }

    // Stops the daemon with sig and checks that it ended quietly with status 0.
    void stop(pid_t pid, int sig = SIGTERM)
    {
        ASSERT_EQ(kill(pid, sig), 0);
        EXPECT_EQ(wait_exit(pid), 0);
        EXPECT_EQ(read_file(dir / "stdout"), "");
        EXPECT_EQ(read_file(dir / "stderr"), "");
    }
};
