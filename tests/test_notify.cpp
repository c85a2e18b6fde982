// Supervisor notification through the real binary and, for the status line,
// through the loop itself: the exact messages, their order, the watchdog's
// rate, and silence without NOTIFY_SOCKET.
#include "daemon.h"
#include "daemon_cli_fixture.h"
#include "daemon_fixture.h"
#include "notify_listener.h"
#include "support.h"

#include <gtest/gtest.h>

namespace {

const std::string READY_HOLDING_40 = "READY=1\nSTATUS=holding duty 40, 1 overwrites";

// The socket names a test may bind: a path and an abstract name.
std::vector<std::string> socket_names(const temp_dir& dir)
{
    return {dir / "notify", "@zorvid-test-" + std::to_string(getpid())};
}

TEST_F(daemon_cli_test, NotifiesReadyOnceHoldingThenStopping)
{
    for (const std::string& name : socket_names(dir)) {
        SCOPED_TRACE(name);
        notify_listener manager(name);
        regs.set(R84, 0);
        write_file(target, "40");
        const pid_t pid = start({"d", target, log}, {"NOTIFY_SOCKET=" + name});
        ASSERT_EQ(manager.next(), READY_HOLDING_40);
        EXPECT_TRUE(holds(40)) << "ready only once the registers hold the duty";
        ASSERT_EQ(kill(pid, SIGTERM), 0);
        EXPECT_EQ(manager.next(), "STOPPING=1");
        EXPECT_EQ(wait_exit(pid), 0);
        EXPECT_EQ(manager.next(200), "") << "nothing after STOPPING=1";
        EXPECT_EQ(log_messages(log).back(), "zorvid daemon stop (total overwrites 1)");
    }
}

TEST_F(daemon_cli_test, ReadyWithAnInvalidTargetSaysSo)
{
    notify_listener manager(dir / "notify");
    write_file(target, "abc");
    const pid_t pid = start({"d", target, log}, {"NOTIFY_SOCKET=" + manager.name});
    EXPECT_EQ(manager.next(), "READY=1\nSTATUS=target file invalid, registers left alone");
    stop(pid);
}

// WATCHDOG=1 comes from the poll loop, never more than once per half the
// interval, and only when the watchdog is meant for this process.
TEST_F(daemon_cli_test, WatchdogPingsAtMostOncePerHalfInterval)
{
    notify_listener manager(dir / "notify");
    write_file(target, "40");
    const pid_t pid = start({"d", target, log}, {"NOTIFY_SOCKET=" + manager.name, "WATCHDOG_USEC=200000"});
    ASSERT_EQ(manager.next(), READY_HOLDING_40);
    std::vector<double> at;
    const double begin = monotonic_seconds();
    double elapsed = 0;
    while (elapsed < 1.5) {
        const std::string m = manager.next(500);
        elapsed = monotonic_seconds() - begin;
        ASSERT_EQ(m, "WATCHDOG=1");
        at.push_back(elapsed);
    }
    stop(pid);
    EXPECT_GE(at.size(), 4U) << "pinged while polling";
    EXPECT_LE(static_cast<double>(at.size()), elapsed / 0.1 + 2);
    for (size_t i = 1; i < at.size(); ++i) {
        EXPECT_GE(at[i] - at[i - 1], 0.08) << "ping " << i;
    }
}

TEST_F(daemon_cli_test, WatchdogOfAnotherProcessIsNotOurs)
{
    notify_listener manager(dir / "notify");
    write_file(target, "40");
    const pid_t pid =
        start({"d", target, log}, {"NOTIFY_SOCKET=" + manager.name, "WATCHDOG_USEC=20000", "WATCHDOG_PID=1"});
    ASSERT_EQ(manager.next(), READY_HOLDING_40);
    wait_polls(pid, 5);
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    EXPECT_EQ(manager.next(), "STOPPING=1");
    EXPECT_EQ(wait_exit(pid), 0);
}

// Without a usable NOTIFY_SOCKET nothing is sent, and enforcement is as usual.
TEST_F(daemon_cli_test, NoMessagesWithoutNotifySocket)
{
    notify_listener manager(dir / "notify");
    write_file(target, "40");
    const std::string too_long = "/" + std::string(200, 'n');
    for (const std::vector<std::string>& env : {std::vector<std::string> {"WATCHDOG_USEC=20000"},
                                                {"NOTIFY_SOCKET=", "WATCHDOG_USEC=20000"},
                                                {"NOTIFY_SOCKET=notify"},
                                                {"NOTIFY_SOCKET=" + too_long},
                                                {"NOTIFY_SOCKET=@"}}) {
        SCOPED_TRACE(env[0].substr(0, 40));
        regs.set(R84, 0);
        const pid_t pid = start({"d", target, log}, env);
        ASSERT_TRUE(wait_until([&] { return holds(40); }));
        wait_polls(pid, 3);
        stop(pid);
    }
    EXPECT_EQ(manager.next(100), "");
}

// Every status line brings a new STATUS=, with the counts of that moment.
TEST_F(daemon_fixture, StatusFollowsEveryStatusLine)
{
    notify_listener manager(dir / "notify");
    write_file(target, "40");
    regs.set(REG84_OFFSET, 0);
    const pid_t pid = fork();
    if (pid == 0) {
        setenv("NOTIFY_SOCKET", manager.name.c_str(), 1);
        const daemon_pace pace {1000, 3};
        run_daemon_paced(&w, target.c_str(), log.c_str(), &pace);
        _exit(0);
    }
    children.push_back(pid);
    ASSERT_EQ(manager.next(), READY_HOLDING_40);
    EXPECT_EQ(manager.next(), "STATUS=holding duty 40, 1 overwrites");
    regs.set(REG84_OFFSET, 0);
    ASSERT_TRUE(wait_until([&] { return reg84() == 0x0028003CU; }));
    std::string m;
    while ((m = manager.next()) == "STATUS=holding duty 40, 1 overwrites") {
    }
    EXPECT_EQ(m, "STATUS=holding duty 40, 2 overwrites");
    write_file(target, "x");
    while ((m = manager.next()) == "STATUS=holding duty 40, 2 overwrites") {
    }
    EXPECT_EQ(m, "STATUS=target file invalid, registers left alone");
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    while ((m = manager.next()) == "STATUS=target file invalid, registers left alone") {
    }
    EXPECT_EQ(m, "STOPPING=1");
}

} // namespace
