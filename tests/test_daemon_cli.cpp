// The daemon through the real binary: start and stop lines, repairs after
// outside writes, signals, log paths and time stamps.
#include "daemon_cli_fixture.h"
#include "support.h"
#include "version.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sched.h>
#include <set>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

TEST_F(daemon_cli_test, RepairsOutsideWritesAndCountsThem)
{
    const std::string odd_target = dir / "duty 50% %s %n";
    write_file(odd_target, "40\n");
    const pid_t pid = start({"d", odd_target, log});
    ASSERT_TRUE(wait_until([&] { return holds(40); }));
    for (const char* duty : {"70", "0", "100"}) {
        const run_result w = run_zorvid({"w", duty}, {device_env});
        ASSERT_EQ(w.status, 0);
        ASSERT_TRUE(wait_until([&] { return holds(40); })) << "repaired after w " << duty;
    }
    // A change to rega0 alone is left alone.
    regs.set(RA0, 0x12345678U);
    write_file(odd_target, "41");
    ASSERT_TRUE(wait_until([&] { return holds(41); }));
    EXPECT_EQ(regs.get(RA0), word_of(41));
    stop(pid);
    const auto lines = log_messages(log);
    ASSERT_EQ(lines.size(), 2U);
    EXPECT_EQ(lines[0], "zorvid daemon v3 start (pid " + std::to_string(pid) + ", target " + odd_target +
                            ", poll 50ms)");
    EXPECT_EQ(lines[1], "zorvid daemon stop (total overwrites 5)");
}

TEST_F(daemon_cli_test, SigintStopsLikeSigterm)
{
    write_file(target, "10");
    const pid_t pid = start({"d", target, log, dir / "ignored"});
    ASSERT_TRUE(wait_until([&] { return holds(10); }));
    stop(pid, SIGINT);
    EXPECT_EQ(log_messages(log).back(), "zorvid daemon stop (total overwrites 1)");
    EXPECT_FALSE(file_exists(dir / "ignored"));
}

// Told to, the daemon names its build on standard error as it starts, the
// device there or not, and its run log stays as it always was; the one-shot
// commands never do.
TEST_F(daemon_cli_test, SaysItsBuildOnlyWhenToldTo)
{
    const std::string build =
        std::string("zorvid: build ") + zorvid_version + " (commit " + zorvid_revision + ")\n";
    write_file(target, "30");
    pid_t pid = start({"d", target, log}, {"ZORVID_SAY_BUILD=1"});
    ASSERT_TRUE(wait_until([&] { return holds(30); }));
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    EXPECT_EQ(wait_exit(pid), 0);
    EXPECT_EQ(read_file(dir / "stderr"), build);
    const auto lines = log_messages(log);
    ASSERT_EQ(lines.size(), 2U);
    EXPECT_EQ(lines[0].rfind("zorvid daemon v3 start (pid ", 0), 0U) << lines[0];

    const std::string missing = "ZORVID_DEVICE=" + (dir / "no-device");
    const run_result failed = run_zorvid({"d", target, log}, {missing, "ZORVID_SAY_BUILD=1"});
    EXPECT_EQ(failed.status, 1);
    EXPECT_EQ(failed.err, build + "open: No such file or directory\n");

    // Each run holds before it is stopped: a stop signal that came before
    // the program started would end it under an emulator.
    for (const char* other : {"0", "yes", ""}) {
        regs.set(R84, 0);
        pid = start({"d", target, log}, {std::string("ZORVID_SAY_BUILD=") + other});
        ASSERT_TRUE(wait_until([&] { return holds(30); }));
        stop(pid);
    }
    const run_result read = run_zorvid({"r"}, {device_env, "ZORVID_SAY_BUILD=1"});
    EXPECT_EQ(read.status, 0);
    EXPECT_EQ(read.err, "");
}

TEST_F(daemon_cli_test, TwoRunsAppendToOneLog)
{
    write_file(target, "20");
    for (int run = 0; run < 2; ++run) {
        regs.set(R84, 0);
        const pid_t pid = start({"d", target, log});
        ASSERT_TRUE(wait_until([&] { return holds(20); }));
        stop(pid);
    }
    const auto lines = log_messages(log);
    ASSERT_EQ(lines.size(), 4U);
    EXPECT_EQ(lines[1], "zorvid daemon stop (total overwrites 1)");
    EXPECT_EQ(lines[2].rfind("zorvid daemon v3 start (pid ", 0), 0U);
    EXPECT_EQ(lines[3], "zorvid daemon stop (total overwrites 1)");
}

TEST_F(daemon_cli_test, UnusableLogStillEnforces)
{
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0644), 0);
    write_file(dir / "victim", "keep\n");
    ASSERT_EQ(symlink((dir / "victim").c_str(), (dir / "link").c_str()), 0);
    write_file(target, "30");
    for (const std::string& logfile :
         std::vector<std::string> {dir / "no-such-dir/log", dir / "fifo", dir / "link"}) {
        SCOPED_TRACE(logfile);
        regs.set(R84, 0);
        const pid_t pid = start({"d", target, logfile});
        ASSERT_TRUE(wait_until([&] { return holds(30); }));
        stop(pid);
    }
    EXPECT_FALSE(file_exists(dir / "no-such-dir"));
    EXPECT_EQ(read_file(dir / "victim"), "keep\n");
}

TEST_F(daemon_cli_test, OversizedLogIsEmptiedAtStart)
{
    write_file(log, std::string(131073, 'x'));
    write_file(target, "1");
    const pid_t pid = start({"d", target, log});
    ASSERT_TRUE(wait_until([&] { return holds(1); }));
    stop(pid);
    const auto lines = log_messages(log);
    ASSERT_EQ(lines.size(), 2U);
    EXPECT_EQ(lines[0].rfind("zorvid daemon v3 start", 0), 0U);
}

// Without a logfile the log is /tmp/ostra-tirvane.log. The daemon runs with
// the scratch directory bound over /tmp in a mount namespace of its own, so
// that the machine's real file at that path is never touched by a test. An
// executable that itself lies below /tmp (a build tree there) is bound in
// at the same path.
TEST_F(daemon_cli_test, DefaultLogPath)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root for a /tmp of its own";
    }
    write_file(dir / "duty", "2");
    const std::string scratch = dir.path;
    const std::string bin = zorvid_path();
    std::string bin_in_scratch;
    if (bin.rfind("/tmp/", 0) == 0) {
        bin_in_scratch = scratch + bin.substr(4);
        for (size_t at = scratch.size() + 1; (at = bin_in_scratch.find('/', at)) != std::string::npos; ++at) {
            mkdir(bin_in_scratch.substr(0, at).c_str(), 0755);
        }
        write_file(bin_in_scratch, "");
    }
    const pid_t pid =
        spawn_zorvid({"d", "/tmp/duty"}, {"ZORVID_DEVICE=/tmp/regs"}, dir / "stdout", dir / "stderr", [&] {
            if (unshare(CLONE_NEWNS) != 0 ||
                mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                (!bin_in_scratch.empty() &&
                 mount(bin.c_str(), bin_in_scratch.c_str(), nullptr, MS_BIND, nullptr) != 0) ||
                mount(scratch.c_str(), "/tmp", nullptr, MS_BIND | MS_REC, nullptr) != 0) {
                _exit(77);
            }
        });
    children.push_back(pid);
    ASSERT_TRUE(wait_until([&] { return holds(2) || waitpid(pid, nullptr, WNOHANG) != 0; }));
    ASSERT_TRUE(holds(2)) << "the daemon did not start in its own namespace: " << read_file(dir / "stderr");
    stop(pid);
    const auto lines = log_messages(dir / "ostra-tirvane.log");
    ASSERT_EQ(lines.size(), 2U);
    EXPECT_EQ(lines[0],
              "zorvid daemon v3 start (pid " + std::to_string(pid) + ", target /tmp/duty, poll 50ms)");
}

TEST_F(daemon_cli_test, TargetReplacedByRenameEveryMillisecond)
{
    write_file(target, "30");
    const pid_t pid = start({"d", target, log});
    ASSERT_TRUE(wait_until([&] { return holds(30); }));
    const std::string a = dir / "a";
    const std::string b = dir / "b";
    struct timespec begin {};
    clock_gettime(CLOCK_MONOTONIC, &begin);
    unsigned renames = 0;
    std::set<std::uint32_t> seen;
    for (;;) {
        struct timespec now {};
        clock_gettime(CLOCK_MONOTONIC, &now);
        if (now.tv_sec - begin.tv_sec >= 3) {
            break;
        }
        const std::string& next = renames % 2 == 0 ? a : b;
        write_file(next, renames % 2 == 0 ? "70\n" : "30\n");
        ASSERT_EQ(rename(next.c_str(), target.c_str()), 0);
        ++renames;
        for (const std::uint32_t off : {R84, RA0}) {
            const std::uint32_t v = regs.get(off);
            ASSERT_TRUE(v == word_of(30) || v == word_of(70)) << std::hex << v;
            seen.insert(v);
        }
        const struct timespec ms {
            0, 1000000
        };
        nanosleep(&ms, nullptr);
    }
    stop(pid);
    EXPECT_EQ(seen.size(), 2U) << "both duties were held at some point";
    EXPECT_EQ(log_messages(log).size(), 2U);
}

TEST_F(daemon_cli_test, TargetDeletedThenRecreated)
{
    write_file(target, "30");
    const pid_t pid = start({"d", target, log});
    ASSERT_TRUE(wait_until([&] { return holds(30); }));
    ASSERT_EQ(unlink(target.c_str()), 0);
    regs.set(R84, 0x00BADBADU);
    wait_polls(pid, 4);
    EXPECT_EQ(regs.get(R84), 0x00BADBADU) << "no longer held without a target";
    write_file(target, "70");
    ASSERT_TRUE(wait_until([&] { return holds(70); }));
    stop(pid);
    EXPECT_EQ(log_messages(log).back(), "zorvid daemon stop (total overwrites 2)");
}

TEST_F(daemon_cli_test, SighupEndsTheProcessWithTheLogIntact)
{
    write_file(target, "30");
    const pid_t pid = start({"d", target, log});
    ASSERT_TRUE(wait_until([&] { return holds(30); }));
    ASSERT_EQ(kill(pid, SIGHUP), 0);
    EXPECT_EQ(wait_exit(pid), 128 + SIGHUP);
    const auto lines = log_messages(log);
    ASSERT_EQ(lines.size(), 1U);
    EXPECT_EQ(lines[0].rfind("zorvid daemon v3 start (pid ", 0), 0U);
}

// The stamp is the local time of day in the zone TZ names, taken at the line.
TEST_F(daemon_cli_test, StampsFollowTz)
{
    struct row {
        const char* tz;
        int offset_s;
    };
    write_file(target, "3");
    for (const row r : {row {"UTC0", 0}, row {"ZZZ-5:30", 5 * 3600 + 1800}, row {"YYY+11", -11 * 3600}}) {
        SCOPED_TRACE(r.tz);
        unlink(log.c_str());
        const time_t before = time(nullptr);
        const pid_t pid = start({"d", target, log}, {std::string("TZ=") + r.tz});
        ASSERT_TRUE(wait_until([&] { return !read_file(log).empty(); }));
        const time_t after = time(nullptr);
        stop(pid);
        std::set<std::string> expected;
        for (time_t t = before; t <= after; ++t) {
            const time_t local = t + r.offset_s;
            struct tm tm {};
            gmtime_r(&local, &tm);
            char stamp[16];
            snprintf(stamp, sizeof stamp, "%02d:%02d:%02d ", tm.tm_hour, tm.tm_min, tm.tm_sec);
            expected.insert(stamp);
        }
        const std::string text = read_file(log);
        EXPECT_EQ(expected.count(text.substr(0, 9)), 1U) << text;
    }
}

} // namespace

namespace {

// A log planted by another user in a shared directory is refused like a
// link: the daemon's lines never go into a file that user can rewrite.
TEST_F(daemon_cli_test, LogOwnedByAnotherUserIsRefused)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to give the log to another user";
    }
    write_file(log, "forged\n");
    ASSERT_EQ(chown(log.c_str(), 65534, 65534), 0);
    write_file(target, "30");
    const pid_t pid = start({"d", target, log});
    ASSERT_TRUE(wait_until([&] { return holds(30); }));
    stop(pid);
    EXPECT_EQ(read_file(log), "forged\n");
}

// A file-size limit makes the log write fail instead of killing the daemon;
// the cut line is taken back and enforcement goes on.
TEST_F(daemon_cli_test, FileSizeLimitNeverEndsTheDaemon)
{
    const std::string old(2000, '#');
    write_file(log, old);
    write_file(target, "30");
    const pid_t pid = start({"d", target, log}, {}, [] {
        const struct rlimit lim {
            2048, 2048
        };
        setrlimit(RLIMIT_FSIZE, &lim);
    });
    ASSERT_TRUE(wait_until([&] { return holds(30); }));
    ASSERT_EQ(run_zorvid({"w", "70"}, {device_env}).status, 0);
    ASSERT_TRUE(wait_until([&] { return holds(30); })) << "still enforcing";
    stop(pid);
    EXPECT_EQ(read_file(log), old);
}

// An oversized log that cannot be emptied (append-only) is still appended to.
TEST_F(daemon_cli_test, AppendOnlyOversizedLogIsKept)
{
    const std::string old = std::string(139999, 'x') + "\n";
    write_file(log, old);
    const int fd = open(log.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    int attr = 0;
    const bool got = ioctl(fd, FS_IOC_GETFLAGS, &attr) == 0;
    attr |= FS_APPEND_FL;
    if (!got || ioctl(fd, FS_IOC_SETFLAGS, &attr) != 0) {
        close(fd);
        GTEST_SKIP() << "cannot make the log append-only here: " << strerror(errno);
    }
    write_file(target, "30");
    const pid_t pid = start({"d", target, log});
    ASSERT_TRUE(wait_until([&] { return holds(30); }));
    stop(pid);
    attr &= ~FS_APPEND_FL;
    EXPECT_EQ(ioctl(fd, FS_IOC_SETFLAGS, &attr), 0);
    close(fd);
    const std::string text = read_file(log);
    ASSERT_EQ(text.substr(0, old.size()), old);
    write_file(dir / "tail", text.substr(old.size()));
    const auto added = log_messages(dir / "tail");
    ASSERT_EQ(added.size(), 2U);
    EXPECT_EQ(added[0].rfind("zorvid daemon v3 start (pid ", 0), 0U);
    EXPECT_EQ(added[1], "zorvid daemon stop (total overwrites 1)");
}

// A supervisor that starts the daemon with the stop signals blocked must not
// make it deaf to them.
TEST_F(daemon_cli_test, StopSignalsBlockedAtStartStillStopIt)
{
    write_file(target, "30");
    for (const int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(sig);
        const pid_t pid = start({"d", target, log}, {}, [] {
            sigset_t set;
            sigemptyset(&set);
            sigaddset(&set, SIGTERM);
            sigaddset(&set, SIGINT);
            sigprocmask(SIG_BLOCK, &set, nullptr);
        });
        ASSERT_TRUE(wait_until([&] { return holds(30); }));
        stop(pid, sig);
        EXPECT_EQ(log_messages(log).back().rfind("zorvid daemon stop (total overwrites ", 0), 0U);
        regs.set(R84, 0);
    }
}

// A stop request ends a poll stuck reading a long number (160 MiB of leading
// zeros, which start within the scan limit and so are read whole): the poll
// is dropped whole, so the duty at the end is never acted on.
TEST_F(daemon_cli_test, StopCutsALongTargetScanShort)
{
    {
        const std::string blanks(1 << 20, '0');
        const std::string big = dir / "big";
        const int fd = open(big.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        for (int i = 0; i < 160; ++i) {
            ASSERT_EQ(write(fd, blanks.data(), blanks.size()), static_cast<ssize_t>(blanks.size()));
        }
        ASSERT_EQ(write(fd, "40\n", 3), 3);
        close(fd);
        ASSERT_EQ(rename(big.c_str(), target.c_str()), 0);
    }
    regs.set(R84, 0x00BADBADU);
    const pid_t pid = start({"d", target, log});
    // The start line comes just before the first poll begins its scan.
    ASSERT_TRUE(wait_until([&] { return !read_file(log).empty(); }));
    stop(pid);
    EXPECT_EQ(regs.get(R84), 0x00BADBADU);
    const auto lines = log_messages(log);
    ASSERT_EQ(lines.size(), 2U);
    EXPECT_EQ(lines[1], "zorvid daemon stop (total overwrites 0)");
}

} // namespace

namespace {

// A second daemon on the same device would fight the first for ever: it is
// refused before it opens a log or touches a register. r and w still work.
TEST_F(daemon_cli_test, OneDaemonPerDevice)
{
    write_file(target, "40");
    const pid_t first = start({"d", target, log});
    ASSERT_TRUE(wait_until([&] { return holds(40); }));
    write_file(dir / "other", "70");
    regs.set(RA0, 0x00BADBADU);
    const run_result second = run_zorvid({"d", dir / "other", dir / "second.log"}, {device_env});
    EXPECT_EQ(second.status, 1);
    EXPECT_EQ(second.out, "");
    EXPECT_EQ(second.err, "zorvid: " + regs.path + " is held by another daemon\n");
    EXPECT_FALSE(file_exists(dir / "second.log"));
    EXPECT_EQ(regs.get(RA0), 0x00BADBADU) << "no register touched";

    const run_result r = run_zorvid({"r"}, {device_env});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "reg84=0x0028003c rega0=0x00badbad\n");
    EXPECT_EQ(run_zorvid({"w", "70"}, {device_env}).status, 0);
    ASSERT_TRUE(wait_until([&] { return holds(40); }));
    stop(first);

    // The lock ends with the process that held it, however it ends.
    const pid_t killed = start({"d", target, log});
    ASSERT_TRUE(wait_until([&] { return log_messages(log).size() == 3; }));
    ASSERT_EQ(kill(killed, SIGKILL), 0);
    EXPECT_EQ(wait_exit(killed), 128 + SIGKILL);
    const pid_t next = start({"d", dir / "other", dir / "second.log"});
    ASSERT_TRUE(wait_until([&] { return holds(70); }));
    stop(next);
}

// A stop signal that comes while main is still opening the device, before
// the daemon has a handler, still ends the run cleanly. A read lease on the
// stand-in holds the daemon inside its read-write open of it until the test
// has sent the signal; the one-shot commands, in the same spot, keep the
// inherited default and end by the signal before touching a register.
TEST_F(daemon_cli_test, StopWhileTheDeviceIsStillBeingOpened)
{
    const std::string held = dir / "held-regs";
    write_file(held, std::string(8192, '\0'));
    write_file(target, "40");
    struct sigaction ignore {};
    struct sigaction old {};
    ignore.sa_handler = SIG_IGN; // the lease breaker's notice; the test polls instead
    sigaction(SIGIO, &ignore, &old);
    struct row {
        std::vector<std::string> args;
        int sig;
        int status;
    };
    const row rows[] = {
        {{"d", target, log}, SIGTERM, 0},
        {{"d", target, log}, SIGINT, 0},
        {{"w", "40"}, SIGTERM, 128 + SIGTERM},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.args[0] + " " + std::to_string(r.sig));
        unlink(log.c_str());
        const int fd = open(held.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        if (fcntl(fd, F_SETLEASE, F_RDLCK) != 0) {
            close(fd);
            sigaction(SIGIO, &old, nullptr);
            GTEST_SKIP() << "no lease on this file system: " << strerror(errno);
        }
        const pid_t pid = spawn_zorvid(r.args, {"ZORVID_DEVICE=" + held}, dir / "stdout", dir / "stderr");
        children.push_back(pid);
        // The lease is being broken: the program is in its open of the device.
        ASSERT_TRUE(wait_until([&] { return fcntl(fd, F_GETLEASE) == F_UNLCK; }));
        ASSERT_EQ(kill(pid, r.sig), 0);
        ASSERT_EQ(fcntl(fd, F_SETLEASE, F_UNLCK), 0);
        close(fd);
        EXPECT_EQ(wait_exit(pid), r.status);
        EXPECT_EQ(read_file(dir / "stdout"), "");
        EXPECT_EQ(read_file(dir / "stderr"), "");
        EXPECT_EQ(read_file(held), std::string(8192, '\0')) << "no register touched";
        if (r.args[0] == "d") {
            const auto lines = log_messages(log);
            ASSERT_EQ(lines.size(), 2U);
            EXPECT_EQ(lines[0], "zorvid daemon v3 start (pid " + std::to_string(pid) + ", target " + target +
                                    ", poll 50ms)");
            EXPECT_EQ(lines[1], "zorvid daemon stop (total overwrites 0)");
        }
    }
    sigaction(SIGIO, &old, nullptr);
}

// Rotation by copy and truncate, as logrotate's copytruncate does it, with
// the daemon running and never signalled: its next line lands at the start
// of the emptied file, with no hole of NUL bytes before it.
TEST_F(daemon_cli_test, LogEmptiedUnderTheDaemonIsWrittenFromItsStart)
{
    write_file(target, "40");
    const pid_t pid = start({"d", target, log});
    ASSERT_TRUE(wait_until([&] { return holds(40) && !read_file(log).empty(); }));
    const std::string before = read_file(log);
    write_file(log + ".1", before);
    ASSERT_EQ(truncate(log.c_str(), 0), 0);
    stop(pid);
    const std::string text = read_file(log);
    EXPECT_EQ(text.find('\0'), std::string::npos);
    EXPECT_EQ(log_messages(log), std::vector<std::string> {"zorvid daemon stop (total overwrites 1)"});
    EXPECT_EQ(log_messages(log + ".1").size(), 1U);
}

// A log removed under the running daemon takes no more lines: its next line
// (here the stop line) goes into a new file at the path, and the removed
// file's space is given back once nothing holds it open.
TEST_F(daemon_cli_test, RemovedLogIsNotWrittenOn)
{
    write_file(target, "40");
    const pid_t pid = start({"d", target, log});
    ASSERT_TRUE(wait_until([&] { return holds(40) && !read_file(log).empty(); }));
    ASSERT_EQ(unlink(log.c_str()), 0);
    stop(pid);
    EXPECT_EQ(log_messages(log), std::vector<std::string> {"zorvid daemon stop (total overwrites 1)"});
}

} // namespace
