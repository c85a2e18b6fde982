// Supervisor notification through the real binary: the exact messages, their
// order and pace, what they say of the run log and the metrics, the
// watchdog's rate, and silence without NOTIFY_SOCKET.
#include "daemon_cli_fixture.h"
#include "notify_listener.h"
#include "support.h"

#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const std::string READY_HOLDING_40 = "READY=1\nSTATUS=holding duty 40, 1 overwrite (0 from outside)";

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
    // The times are when the test read each ping, late by up to a scheduling
    // delay of its own: three intervals, at least 0.3 s when sent, must
    // still span 0.2 s, which pings at twice the rate (0.15 s) never do.
    for (size_t i = 3; i < at.size(); ++i) {
        EXPECT_GE(at[i] - at[i - 3], 0.2) << "pings " << i - 3 << " to " << i;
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

// The next message that differs from the one before it, skipping repeats.
std::string next_change(notify_listener& manager, const std::string& before)
{
    std::string m;
    while ((m = manager.next()) == before) {
    }
    return m;
}

// The status follows what the daemon does within about a second, not at the
// next status line: a new duty, an outside change, resets, an invalid target.
TEST_F(daemon_cli_test, StatusFollowsEveryChangeWithinASecond)
{
    notify_listener manager(dir / "notify");
    write_file(target, "70");
    const pid_t pid = start({"d", target, log}, {"NOTIFY_SOCKET=" + manager.name});
    std::string m = manager.next();
    ASSERT_EQ(m, "READY=1\nSTATUS=holding duty 70, 1 overwrite (0 from outside)");
    write_file(target, "60");
    ASSERT_TRUE(wait_until([&] { return holds(60); }));
    m = next_change(manager, m);
    EXPECT_EQ(m, "STATUS=holding duty 60, 2 overwrites (0 from outside)");
    regs.set(R84, word_of(25)); // another duty word: someone else's write
    m = next_change(manager, m);
    EXPECT_EQ(m, "STATUS=holding duty 60, 3 overwrites (1 from outside)");
    regs.set(R84, 0); // no duty word at all: the FPGA was reset
    m = next_change(manager, m);
    EXPECT_EQ(m, "STATUS=holding duty 60, 4 overwrites (1 from outside, 1 reset)");
    regs.set(R84, 0xFFFFFFFFU);
    m = next_change(manager, m);
    EXPECT_EQ(m, "STATUS=holding duty 60, 5 overwrites (1 from outside, 2 resets)");
    write_file(target, "x");
    m = next_change(manager, m);
    EXPECT_EQ(m, "STATUS=target file invalid, registers left alone");
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    EXPECT_EQ(next_change(manager, m), "STOPPING=1");
    EXPECT_EQ(wait_exit(pid), 0);
}

// Under an outside writer in a tight loop the status is sent at most once a
// second, and the last one sent has the counts of its moment.
TEST_F(daemon_cli_test, StatusAtMostOncePerSecond)
{
    notify_listener manager(dir / "notify");
    write_file(target, "40");
    const pid_t pid = start({"d", target, log}, {"NOTIFY_SOCKET=" + manager.name});
    ASSERT_EQ(manager.next(), READY_HOLDING_40);
    const double begin = monotonic_seconds();
    while (monotonic_seconds() - begin < 3.5) {
        regs.set(R84, 0);
    }
    const double elapsed = monotonic_seconds() - begin;
    std::vector<std::string> statuses;
    for (std::string m; !(m = manager.next(100)).empty();) {
        statuses.push_back(m);
    }
    stop(pid);
    ASSERT_GE(statuses.size(), 3U) << "the changes were told";
    EXPECT_LE(statuses.size(), static_cast<size_t>(elapsed) + 1U) << "at most one a second after READY";
    for (const std::string& m : statuses) {
        EXPECT_EQ(m.rfind("STATUS=holding duty 40, ", 0), 0U) << m;
    }
}

// The status says why there is no run log, with the path and the reason:
// the system's text, or the rule the daemon refuses the log by.
TEST_F(daemon_cli_test, StatusSaysWhyThereIsNoRunLog)
{
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0644), 0);
    write_file(dir / "victim", "keep\n");
    ASSERT_EQ(symlink((dir / "victim").c_str(), (dir / "link").c_str()), 0);
    write_file(dir / "two-names", "");
    ASSERT_EQ(link((dir / "two-names").c_str(), (dir / "other-name").c_str()), 0);
    write_file(target, "40");
    struct row {
        std::string log;
        std::string reason;
    };
    std::vector<row> rows = {
        {dir / "no-such-dir/log", "No such file or directory"},
        {dir / "link", "is a symbolic link"},
        {dir / "fifo", "not a regular file"},
        {dir / "two-names", "has several names"},
    };
    if (geteuid() == 0) {
        write_file(dir / "foreign", "");
        ASSERT_EQ(chown((dir / "foreign").c_str(), 65534, 65534), 0);
        rows.push_back({dir / "foreign", "belongs to another user"});
    }
    for (const row& r : rows) {
        SCOPED_TRACE(r.log);
        notify_listener manager(dir / "notify");
        regs.set(R84, 0);
        const pid_t pid = start({"d", target, r.log}, {"NOTIFY_SOCKET=" + manager.name});
        EXPECT_EQ(manager.next(), READY_HOLDING_40 + "; no run log: " + r.log + ": " + r.reason);
        stop(pid);
    }
    EXPECT_EQ(read_file(dir / "victim"), "keep\n");
}

// A metrics file that cannot be written is told in the status and retried
// every second; once it can be written, the file appears and the status
// drops the complaint, with nothing else changing.
TEST_F(daemon_cli_test, MetricsTroubleIsToldAndRetried)
{
    const std::string prom = dir / "zorvid.prom";
    write_file(target, "40");
    // A directory planted at the file, or at the name it is written under first.
    for (const std::string& planted : {prom, prom + ".tmp"}) {
        SCOPED_TRACE(planted);
        notify_listener manager(dir / "notify");
        regs.set(R84, 0);
        unlink(prom.c_str());
        ASSERT_EQ(mkdir(planted.c_str(), 0755), 0);
        const pid_t pid =
            start({"d", target, log}, {"NOTIFY_SOCKET=" + manager.name, "ZORVID_METRICS=" + prom});
        EXPECT_EQ(manager.next(),
                  READY_HOLDING_40 + "; metrics not written: " + planted + ": Is a directory");
        ASSERT_EQ(rmdir(planted.c_str()), 0);
        EXPECT_EQ(manager.next(), "STATUS=holding duty 40, 1 overwrite (0 from outside)");
        EXPECT_NE(read_file(prom).find("\nzorvid_overwrites_total 1\n"), std::string::npos);
        stop(pid);
    }
}

} // namespace
