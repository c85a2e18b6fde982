// A stand-in register file opened through the real window, a target file and
// a run log in a scratch directory.
#pragma once

#include "daemon.h"
#include "report.h"
#include "run_log.h"
#include "support.h"

#include <csignal>
#include <cstdlib>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

class daemon_fixture : public ::testing::Test {
  protected:
    // Declared before regs, target and log, whose initialisers build their paths from it.
    temp_dir dir;
    reg_file regs {dir / "regs"};
    std::string target = dir / "duty";
    std::string log = dir / "log";
    reg_window w = REG_WINDOW_CLOSED;
    std::vector<pid_t> children;

    void SetUp() override
    {
        setenv("ZORVID_DEVICE", regs.path.c_str(), 1);
        ASSERT_TRUE(reg_window_open(&w));
    }

    void TearDown() override
    {
        for (const pid_t pid : children) {
            // Zero means the child still runs, so it is killed and reaped; one that has ended is
            // reaped by this call, and one the test already waited for gives -1 and is not
            // signalled.
            if (waitpid(pid, nullptr, WNOHANG) == 0) {
                kill(pid, SIGKILL);
                waitpid(pid, nullptr, 0);
            }
        }
        log_close();
        // TearDown also runs after a failed assertion in SetUp, so the window is closed only if it
        // has a base.
        if (w.base != nullptr) {
            reg_window_close(&w);
        }
        unsetenv("ZORVID_DEVICE");
        // The flag outlives the fixture: left set, it would carry over into the next test in this
        // process.
        g_stop = 0;
    }

    std::uint32_t reg84() const { return regs.get(REG84_OFFSET); }
    std::uint32_t rega0() const { return regs.get(REGA0_OFFSET); }

    // The whole loop in a child process sharing the register file.
    pid_t start_daemon(std::uint32_t interval_us, std::uint32_t report_every, bool stop_first = false,
                       std::uint32_t log_check_polls = LOG_CHECK_POLLS)
    {
        const pid_t pid = fork();
        if (pid == 0) {
            if (stop_first) {
                g_stop = 1;
            }
            const daemon_pace pace {interval_us,     report_every, HEARTBEAT_SECONDS,
                                    log_check_polls, false,        WAIT_RETRY_US};
            run_daemon_paced(&w, target.c_str(), log.c_str(), &pace);
            // Ends the child here, without running the exit handlers or flushing the stdio buffers
            // it inherited from the test process.
            _exit(0);
        }
        children.push_back(pid);
        return pid;
    }

    bool log_has(const std::string& message) const
    {
        // The space ends the time stamp and the line feed ends the line, but the tail of a longer
        // message matches too: "b" is found in "12:00:00 a b".
        const std::string text = read_file(log);
        return text.find(" " + message + "\n") != std::string::npos;
    }
};
