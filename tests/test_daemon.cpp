// The enforcement loop: one poll at a time, and whole runs in a child process.
#include "daemon_fixture.h"

#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using daemon_poll_test = daemon_fixture;
using daemon_run_test = daemon_fixture;

// Neither value is a duty word, since the halves do not add up to 100, and the two differ, so any
// write by a poll shows.
constexpr std::uint32_t UNTOUCHED84 = 0xFFFFFFFFU;
constexpr std::uint32_t UNTOUCHED_A0 = 0xEEEEEEEEU;

// Runs one poll on each kind of target. A valid duty must reach both registers and count as one
// overwrite; an invalid target must leave registers and counts alone, though the poll itself is
// still counted.
TEST_F(daemon_poll_test, TargetFileTable)
{
    enum kind { FILE_, MISSING, DIRECTORY, FIFO };
    struct row {
        const char* name;
        kind k;
        std::string content;
        std::int32_t duty; // -1: invalid
    };
    // The number must be seen to end within the first 65536 bytes, either by a byte after it or by
    // the end of the file. 65534 blanks and "42" fill the limit exactly and are valid; one more
    // line feed puts the byte that ends the number beyond it, so the target is invalid. 4294967396
    // is 2^32 + 100 and would pass as 100 if cut to 32 bits.
    const row rows[] = {
        {"missing", MISSING, "", -1},
        {"empty", FILE_, "", -1},
        {"line feed only", FILE_, "\n", -1},
        {"letters", FILE_, "abc", -1},
        {"minus five", FILE_, "-5", -1},
        {"101", FILE_, "101", -1},
        {"beyond 32 bits", FILE_, "4294967396", -1},
        {"far beyond", FILE_, "99999999999999999999999", -1},
        {"zero", FILE_, "0", 0},
        {"hundred", FILE_, "100\n", 100},
        {"trailing text", FILE_, "42abc", 42},
        {"leading white space", FILE_, "  \n42", 42},
        {"plus sign", FILE_, "+42", 42},
        {"hex prefix", FILE_, "0x30", 0},
        {"two numbers", FILE_, "7 8", 7},
        {"4095 blanks", FILE_, std::string(4095, ' ') + "40", 40},
        {"the number ends with the file at 64 KiB", FILE_, std::string(65534, ' ') + "42", 42},
        {"the byte after the number is the last of 64 KiB", FILE_, std::string(65533, ' ') + "42\n", 42},
        {"the number reaches 64 KiB and the file goes on", FILE_, std::string(65534, ' ') + "42\n", -1},
        {"a sign within 64 KiB", FILE_, std::string(65533, ' ') + "+42", 42},
        {"the number starts just beyond 64 KiB", FILE_, std::string(65536, ' ') + "42", -1},
        {"its sign ends the first 64 KiB", FILE_, std::string(65535, ' ') + "+42", -1},
        {"leading zeros within 64 KiB", FILE_, std::string(60000, '0') + "42\n", 42},
        {"leading zeros beyond 64 KiB", FILE_, std::string(70000, '0') + "42\n", -1},
        {"blanks, then leading zeros beyond 64 KiB", FILE_,
         std::string(65534, ' ') + std::string(70000, '0') + "42", -1},
        {"directory", DIRECTORY, "", -1},
        {"fifo", FIFO, "", -1},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        // One of these two calls clears whatever the last row left and the other fails without
        // effect. A leftover directory would defeat the rename in write_file, and any leftover
        // would defeat mkdir and mkfifo.
        unlink(target.c_str());
        rmdir(target.c_str());
        switch (r.k) {
        case FILE_: write_file(target, r.content); break;
        case DIRECTORY: ASSERT_EQ(mkdir(target.c_str(), 0755), 0); break;
        // No writer ever opens this FIFO, so a poll that opened it in blocking mode would hang
        // here.
        case FIFO: ASSERT_EQ(mkfifo(target.c_str(), 0644), 0); break;
        case MISSING: break;
        }
        regs.set(REG84_OFFSET, UNTOUCHED84);
        regs.set(REGA0_OFFSET, UNTOUCHED_A0);
        daemon_counts c {};
        daemon_poll(&w, target.c_str(), &c, REPORT_EVERY_POLLS);
        EXPECT_EQ(c.period_polls, 1U);
        if (r.duty < 0) {
            EXPECT_EQ(reg84(), UNTOUCHED84);
            EXPECT_EQ(rega0(), UNTOUCHED_A0);
            EXPECT_EQ(c.total_overwrites, 0U);
            EXPECT_EQ(c.last_duty, 0U);
        } else {
            EXPECT_EQ(reg84(), duty_word(r.duty));
            EXPECT_EQ(rega0(), duty_word(r.duty));
            // Both registers were written, yet this is one overwrite: repairs are counted, not
            // register writes.
            EXPECT_EQ(c.total_overwrites, 1U);
            EXPECT_EQ(c.period_overwrites, 1U);
            EXPECT_EQ(c.last_duty, static_cast<std::uint32_t>(r.duty));
        }
    }
}

TEST_F(daemon_poll_test, StatusLineEndsEveryReportWindow)
{
    log_open(log.c_str());
    write_file(target, "40\n");
    daemon_counts c {};
    // Each poll passes 3 as the report interval, so a status line is due after polls 3, 6 and 9.
    auto polls = [&](int n) {
        for (int i = 0; i < n; ++i) {
            daemon_poll(&w, target.c_str(), &c, 3);
        }
    };
    polls(2);
    EXPECT_EQ(read_file(log), "") << "no status line before the end of poll 3";
    polls(1);
    // Poll 4 repairs this, which makes the second window show 1 and the total 2; in the third
    // window nothing changes, so it shows 0 while the total stays.
    regs.set(REG84_OFFSET, 0); // one outside change
    polls(3);
    polls(3);
    EXPECT_EQ(log_messages(log), (std::vector<std::string> {
                                     "duty=40 overwrites=1 (window 1)",
                                     "duty=40 overwrites=2 (window 1)",
                                     "duty=40 overwrites=2 (window 0)",
                                 }));
    EXPECT_EQ(c.period_polls, 0U);
}

TEST_F(daemon_poll_test, MissingTargetStillReportsOnCadence)
{
    log_open(log.c_str());
    regs.set(REG84_OFFSET, UNTOUCHED84);
    daemon_counts c {};
    // Four polls at an interval of 2 give two lines: an invalid target stops the enforcement but
    // not the reporting.
    for (int i = 0; i < 4; ++i) {
        daemon_poll(&w, target.c_str(), &c, 2);
    }
    EXPECT_EQ(log_messages(log), (std::vector<std::string> {"duty=0 overwrites=0 (window 0)",
                                                            "duty=0 overwrites=0 (window 0)"}));
    EXPECT_EQ(reg84(), UNTOUCHED84);
}

TEST_F(daemon_poll_test, OverwriteAccounting)
{
    log_open(log.c_str());
    write_file(target, "40");
    const std::uint32_t word = duty_word(40);
    daemon_counts c {};
    // With an interval of 0 no window closes, so period_overwrites keeps growing along with the
    // total until the last poll of this test.
    daemon_poll(&w, target.c_str(), &c, 0);
    ASSERT_EQ(c.total_overwrites, 1U);

    // rega0 alone changed: not repaired, not counted.
    regs.set(REGA0_OFFSET, 0x12345678U);
    daemon_poll(&w, target.c_str(), &c, 0);
    // reg84 alone decides whether a repair is due; rega0 is rewritten only along with it, as the
    // loop below shows.
    EXPECT_EQ(rega0(), 0x12345678U);
    EXPECT_EQ(c.total_overwrites, 1U);

    // A reg84 that never keeps the word: one overwrite every poll.
    for (int i = 0; i < 5; ++i) {
        // Flipping the lowest bit turns 0x0028003C into 0x0028003D, a near miss that must still be
        // repaired.
        regs.set(REG84_OFFSET, word ^ 1U);
        daemon_poll(&w, target.c_str(), &c, 0);
        EXPECT_EQ(reg84(), word);
        EXPECT_EQ(rega0(), word);
    }
    // One first hold and five repairs.
    EXPECT_EQ(c.total_overwrites, 6U);
    EXPECT_EQ(c.period_overwrites, 6U);

    // After invalid reads the registers are no longer held, but the last
    // valid duty is still reported.
    write_file(target, "abc");
    // This is the duty word for 0, a value the daemon would replace if it still held the earlier
    // duty of 40.
    regs.set(REG84_OFFSET, 0x00000064U);
    // Starting the count afresh makes the next poll the first of its window, so an interval of 1
    // reports at once.
    c.period_polls = 0;
    daemon_poll(&w, target.c_str(), &c, 1);
    EXPECT_EQ(reg84(), 0x00000064U);
    EXPECT_EQ(log_messages(log).back(), "duty=40 overwrites=6 (window 6)");
}

// Every repair is an overwrite. A repair at a poll whose duty equals that of
// the previous valid poll is an outside change when reg84 held another duty
// word, and a reset when it held no duty word at all.
TEST_F(daemon_poll_test, OutsideChangesCountedApart)
{
    struct row {
        const char* what;
        const char* target;
        // 64 bits wide so that the marker -1 stays distinct from 0xFFFFFFFF, which is a real
        // register value in this table.
        std::int64_t reg84_before; // -1: left as it is
        std::uint32_t overwrites;
        std::uint32_t outside;
        std::uint32_t resets;
    };
    // The rows build on each other and the numbers are running totals. The first hold has no
    // earlier valid poll to compare with, so it counts as neither kind. A new duty hides what
    // happened to the register: going from 50 to 55 over a zeroed reg84 adds an overwrite but no
    // reset. The invalid row keeps 55 as the last valid duty, so the poll after it finds the word
    // for 1 and counts an outside change. With 60 already in place nothing is written at all.
    const row rows[] = {
        {"first hold, registers fresh from a reset", "40", 0, 1, 0, 0},
        {"nothing changed", "40", -1, 1, 0, 0},
        {"outside write of another duty", "40", duty_word(70), 2, 1, 0},
        {"FPGA reset to zero", "40", 0, 3, 1, 1},
        {"unconfigured fabric", "40", 0xFFFFFFFF, 4, 1, 2},
        {"garbage whose halves do not add up to 100", "40", 0x12345678, 5, 1, 3},
        {"new target duty", "50", -1, 6, 1, 3},
        {"new target duty over a reset", "55", 0, 7, 1, 3},
        {"invalid target, outside write left alone", "x", duty_word(1), 7, 1, 3},
        {"valid again, same duty as the last valid poll", "55", -1, 8, 2, 3},
        {"new duty already in the registers", "60", duty_word(60), 8, 2, 3},
        {"back to an earlier duty", "40", -1, 9, 2, 3},
    };
    // One set of counts serves all rows; resetting it would lose the previous duty that the
    // comparison needs.
    daemon_counts c {};
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        write_file(target, r.target);
        if (r.reg84_before >= 0) {
            regs.set(REG84_OFFSET, static_cast<std::uint32_t>(r.reg84_before));
        }
        daemon_poll(&w, target.c_str(), &c, REPORT_EVERY_POLLS);
        EXPECT_EQ(c.total_overwrites, r.overwrites);
        EXPECT_EQ(c.outside_changes, r.outside);
        EXPECT_EQ(c.register_resets, r.resets);
    }
}

// Bytes this process has read so far, as the kernel counts them.
long long bytes_read()
{
    const std::string io = read_file("/proc/self/io");
    const size_t at = io.find("rchar: ");
    // The key is 7 characters long, and stoll stops at the line feed after the digits. -1 means
    // the figure could not be found, which the caller asserts against.
    return at == std::string::npos ? -1 : std::stoll(io.substr(at + 7));
}

// No poll reads more than 64 KiB of the target, whatever comes before its
// number: blanks, or leading zeros, which never reach the 32-bit cap.
TEST_F(daemon_poll_test, LongTargetIsReadOnlyAsFarAsTheLimit)
{
    for (const char filler : {' ', '0'}) {
        SCOPED_TRACE(filler == ' ' ? "blanks" : "zeros");
        {
            const int fd = open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ASSERT_GE(fd, 0);
            // Sixteen runs of 1 MiB put the number 16 MiB into the file, so a poll that read on
            // past the limit would stand out clearly in the byte count.
            const std::string run(1 << 20, filler);
            for (int i = 0; i < 16; ++i) {
                ASSERT_EQ(write(fd, run.data(), run.size()), static_cast<ssize_t>(run.size()));
            }
            ASSERT_EQ(write(fd, "40\n", 3), 3);
            close(fd);
        }
        regs.set(REG84_OFFSET, UNTOUCHED84);
        daemon_counts c {};
        const long long before = bytes_read();
        ASSERT_GE(before, 0);
        // The poll runs in this process, so its reads appear in the process's own counter.
        ASSERT_TRUE(daemon_poll(&w, target.c_str(), &c, REPORT_EVERY_POLLS));
        const long long read = bytes_read() - before;
        EXPECT_EQ(reg84(), UNTOUCHED84) << "invalid: the number does not end within 64 KiB";
        // The lower bound shows that the poll did look through the whole 64 KiB before giving up.
        EXPECT_GE(read, 65536);
        EXPECT_LE(read, 65536 + 1024) << "no more than the limit (and this test's own look at /proc/self/io)";
    }
}

TEST_F(daemon_poll_test, TotalWrapsAtThirtyTwoBits)
{
    log_open(log.c_str());
    write_file(target, "5");
    daemon_counts c {};
    // One overwrite from the highest 32-bit value wraps the total to 0, while the window, counted
    // separately, shows 1.
    c.total_overwrites = 0xFFFFFFFFU;
    daemon_poll(&w, target.c_str(), &c, 1);
    EXPECT_EQ(log_messages(log).back(), "duty=5 overwrites=0 (window 1)");
}

TEST_F(daemon_run_test, StopDuringTheSleepEndsTheLoopAtOnce)
{
    write_file(target, "40");
    const pid_t pid = start_daemon(120U * 1000000U, REPORT_EVERY_POLLS); // one poll, then a long sleep
    // The register shows that the poll has done its work, and the sleeping state then shows that
    // the signal will arrive during the pause; without both waits it could come earlier.
    ASSERT_TRUE(wait_until([&] { return reg84() == duty_word(40); }));
    ASSERT_TRUE(wait_until([&] { return process_sleeping(pid); }));
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    // This limit has to stay shorter than the sleep, or a daemon that slept to the end before
    // stopping would pass.
    EXPECT_EQ(wait_exit(pid, 60000), 0);
    const auto lines = log_messages(log);
    ASSERT_EQ(lines.size(), 2U);
    EXPECT_EQ(lines[1], "zorvid daemon stop (total overwrites 1)");
}

TEST_F(daemon_run_test, StopBeforeTheFirstPollLogsStartThenStop)
{
    write_file(target, "40");
    const pid_t pid = start_daemon(1000, REPORT_EVERY_POLLS, true);
    EXPECT_EQ(wait_exit(pid), 0);
    const auto lines = log_messages(log);
    ASSERT_EQ(lines.size(), 2U);
    // The line names a poll of 50ms although this run was started with another interval, so that
    // part of the text does not follow the argument.
    EXPECT_EQ(lines[0],
              "zorvid daemon v3 start (pid " + std::to_string(pid) + ", target " + target + ", poll 50ms)");
    EXPECT_EQ(lines[1], "zorvid daemon stop (total overwrites 0)");
    EXPECT_EQ(reg84(), 0U) << "no poll ran";
}

TEST_F(daemon_run_test, SigpipeFromOutsideChangesNothing)
{
    write_file(target, "60");
    const pid_t pid = start_daemon(2000, REPORT_EVERY_POLLS);
    ASSERT_TRUE(wait_until([&] { return reg84() == duty_word(60); }));
    ASSERT_EQ(kill(pid, SIGPIPE), 0);
    // Changed only after the signal was sent, so the repair proves that the loop outlived it. With
    // the first hold this makes the total of 2 checked at the end.
    regs.set(REG84_OFFSET, 0);
    ASSERT_TRUE(wait_until([&] { return reg84() == duty_word(60); })) << "still enforcing after SIGPIPE";
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    EXPECT_EQ(wait_exit(pid), 0);
    EXPECT_EQ(log_messages(log).back(), "zorvid daemon stop (total overwrites 2)");
}

TEST_F(daemon_run_test, FifoTargetNeverHoldsUpThePolls)
{
    ASSERT_EQ(mkfifo(target.c_str(), 0644), 0);
    const pid_t pid = start_daemon(1000, 3);
    // The start line comes first, so lines[2] is the second status line, and at an interval of 3
    // it takes six polls to appear. Reading the log while the daemon runs relies on whole lines
    // being written at once, as log_messages fails the test on an unterminated one.
    ASSERT_TRUE(wait_until([&] {
        const auto lines = log_messages(log);
        return lines.size() >= 3 && lines[2] == "duty=0 overwrites=0 (window 0)";
    })) << "polls kept coming";
    // SIGINT must end the loop as SIGTERM does in the tests above, with status 0 and a stop line.
    ASSERT_EQ(kill(pid, SIGINT), 0);
    EXPECT_EQ(wait_exit(pid), 0);
    EXPECT_EQ(log_messages(log).back(), "zorvid daemon stop (total overwrites 0)");
}

} // namespace
