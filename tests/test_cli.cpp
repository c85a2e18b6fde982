// The real binary's one-shot commands, row by row: standard output, standard
// error, exit status and the register file's bytes afterwards.
#include "support.h"

#include <csignal>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr std::uint32_t R84 = 0x84;
constexpr std::uint32_t RA0 = 0xA0;
// The two old values differ, so a report that swapped the registers would not match REGS_LINE.
constexpr std::uint32_t OLD84 = 0xDEADBEEFU;
constexpr std::uint32_t OLDA0 = 0x0BADF00DU;

// The members depend on their order: regs is created inside dir, and device_env takes its path
// from regs. Destruction runs the other way, so the file is unmapped before its directory is
// removed.
class cli_test : public ::testing::Test {
  protected:
    temp_dir dir;
    reg_file regs {dir / "regs"};
    std::string device_env = "ZORVID_DEVICE=" + regs.path;

    void SetUp() override
    {
        // Every byte patterned, so any stray access shows.
        for (std::uint32_t off = 0; off < 8192; off += 4) {
            // Each word carries its own offset, as 0xA5A50100 at 0x100, so a word copied to the
            // wrong place shows as well.
            regs.set(off, 0xA5A50000U | off);
        }
        regs.set(R84, OLD84);
        regs.set(RA0, OLDA0);
    }

    // Builds the expected file bytes by putting the two values into the live registers, reading
    // the file and restoring what was there. Stores through the shared mapping are visible to read
    // at once. Nothing else may write the registers meanwhile; the last check confirms that the
    // restored file equals the one found.
    std::string image_with(std::uint32_t v84, std::uint32_t va0)
    {
        const std::string before = read_file(regs.path);
        const std::uint32_t keep84 = regs.get(R84);
        const std::uint32_t keepa0 = regs.get(RA0);
        regs.set(R84, v84);
        regs.set(RA0, va0);
        std::string image = read_file(regs.path);
        regs.set(R84, keep84);
        regs.set(RA0, keepa0);
        EXPECT_EQ(read_file(regs.path), before);
        return image;
    }
};

std::string usage(const std::string& prog)
{
    return "usage: " + prog + " r | w <duty> | d <targetfile> [logfile]\n";
}

const std::string REGS_LINE = "reg84=0xdeadbeef rega0=0x0badf00d\n";

std::string wrote(int duty, std::uint32_t word)
{
    char buf[80];
    // The word appears twice because a plain file reads back just what was written. Duty 40 gives
    // 0x0028003c: 40 in the upper half and 60 in the lower.
    snprintf(buf, sizeof buf, "wrote duty=%d val=0x%08x -> reg84 now 0x%08x\n", duty, word, word);
    return buf;
}

// Each row is one run of the binary, checked for its output, its status and the entire register
// file, so a write outside the two registers fails as well.
TEST_F(cli_test, CommandLineTable)
{
    struct row {
        std::vector<std::string> args;
        std::string out; // "USAGE" for the usage line
        int status;
        int duty; // -1: registers untouched
    };
    const std::string U = "USAGE";
    // Alone, any word beginning with r reads the registers; with further arguments only "r" itself
    // does. w and d must match exactly and need an argument. Numbers follow the atoi manner:
    // leading blanks and a plus sign pass, trailing text is ignored, and no digits mean 0.
    // 4294967396 is 2^32 + 100 and -4294967196 is 100 - 2^32, so both would pass as duty 100 if
    // cut to 32 bits. Usage ends with status 0, a bad duty with 1.
    const row rows[] = {
        {{}, U, 0, -1},
        {{"r"}, REGS_LINE, 0, -1},
        {{"read"}, REGS_LINE, 0, -1},
        {{"rx"}, REGS_LINE, 0, -1},
        {{"w"}, U, 0, -1},
        {{"d"}, U, 0, -1},
        {{""}, U, 0, -1},
        {{"x"}, U, 0, -1},
        {{"r", "x", "y"}, REGS_LINE, 0, -1},
        {{"read", "x"}, U, 0, -1},
        {{"rx", "x"}, U, 0, -1},
        {{"w", "40"}, wrote(40, 0x0028003CU), 0, 40},
        {{"w", "0"}, wrote(0, 0x00000064U), 0, 0},
        {{"w", "100"}, wrote(100, 0x00640000U), 0, 100},
        {{"w", "007"}, wrote(7, 0x0007005DU), 0, 7},
        {{"w", "+50"}, wrote(50, 0x00320032U), 0, 50},
        {{"w", "50abc"}, wrote(50, 0x00320032U), 0, 50},
        {{"w", " \t42"}, wrote(42, 0x002A003AU), 0, 42},
        {{"w", "abc"}, wrote(0, 0x00000064U), 0, 0},
        {{"w", ""}, wrote(0, 0x00000064U), 0, 0},
        {{"w", "0x30"}, wrote(0, 0x00000064U), 0, 0},
        {{"w", "50", "extra", "more"}, wrote(50, 0x00320032U), 0, 50},
        {{"w", "101"}, "bad duty\n", 1, -1},
        {{"w", "-1"}, "bad duty\n", 1, -1},
        {{"w", "4294967396"}, "bad duty\n", 1, -1},
        {{"w", "99999999999"}, "bad duty\n", 1, -1},
        {{"w", "-4294967196"}, "bad duty\n", 1, -1},
        {{"ww", "50"}, U, 0, -1},
        {{"wx", "50"}, U, 0, -1},
        {{"dx", "t"}, U, 0, -1},
        {{"", "50"}, U, 0, -1},
        {{"x", "1", "2"}, U, 0, -1},
    };
    const std::string untouched = read_file(regs.path);
    for (const row& r : rows) {
        std::string shown;
        for (const auto& a : r.args) {
            shown += "[" + a + "]";
        }
        SCOPED_TRACE(shown);
        const run_result res = run_zorvid(r.args, {device_env});
        // run_zorvid was given no argv0 here, so the program sees its own path as its name.
        EXPECT_EQ(res.out, r.out == U ? usage(zorvid_path()) : r.out);
        EXPECT_EQ(res.err, "");
        EXPECT_EQ(res.status, r.status);
        if (r.duty < 0) {
            EXPECT_EQ(read_file(regs.path), untouched);
        } else {
            // The duty goes in the upper half and its complement to 100 in the lower: 7 gives
            // 0x0007005D, with 0x5D being 93.
            const std::uint32_t word =
                (static_cast<std::uint32_t>(r.duty) << 16) | (100U - static_cast<std::uint32_t>(r.duty));
            EXPECT_EQ(read_file(regs.path), image_with(word, word));
        }
        // The next row must start from the old values, which REGS_LINE and the untouched image
        // both assume.
        regs.set(R84, OLD84);
        regs.set(RA0, OLDA0);
    }
}

TEST_F(cli_test, UsageShowsTheProgramNameUnchanged)
{
    // The second name holds conversion specifiers, which would come out altered if the name were
    // used as a printf format.
    for (const char* name : {"zorvid", "./bin/zorvid %s %d"}) {
        const run_result res = run_zorvid({}, {device_env}, name);
        EXPECT_EQ(res.out, usage(name));
        EXPECT_EQ(res.status, 0);
    }
}

TEST_F(cli_test, WithoutZorvidDeviceTheFpgaNodeIsOpened)
{
    // With the node present the runs below would open real hardware, and the expected error would
    // not appear.
    if (file_exists("/dev/axi_fpga_dev")) {
        GTEST_SKIP() << "this machine has the FPGA node";
    }
    // An unset and an empty variable must act alike. build_launch drops an inherited
    // ZORVID_DEVICE, so the empty list really leaves it unset.
    for (const std::vector<std::string>& env : {std::vector<std::string> {}, {"ZORVID_DEVICE="}}) {
        const run_result res = run_zorvid({"r"}, env);
        EXPECT_EQ(res.err, "open: No such file or directory\n");
        EXPECT_EQ(res.out, "");
        EXPECT_EQ(res.status, 1);
    }
}

TEST_F(cli_test, UnusableDeviceEndsEveryCommandWithTheErrorLine)
{
    const std::string short_file = dir / "short";
    // One byte short of the 8192 bytes of a full register file.
    write_file(short_file, std::string(8191, '\0'));
    write_file(dir / "empty", "");
    ASSERT_EQ(mkdir((dir / "directory").c_str(), 0755), 0);
    struct row {
        std::string device;
        std::string err; // empty: any "mmap: <reason>" line
    };
    // The directory fails at open because it is opened for writing, while /dev/null opens but
    // cannot be mapped.
    const row rows[] = {
        {dir / "missing", "open: No such file or directory\n"},
        {dir / "directory", "open: Is a directory\n"},
        {"/dev/null", "mmap: No such device\n"},
        {short_file, ""},
        {dir / "empty", ""},
    };
    // Waiting for the device is for the daemon alone, and only when asked
    // for with ZORVID_WAIT_DEVICE=1.
    struct command {
        std::vector<std::string> args;
        std::string wait;
    };
    // Only the value 1 asks for waiting, so the daemon rows use 0 and yes; the other commands must
    // fail at once even with 1.
    const command commands[] = {
        {{}, ""},
        {{"r"}, ""},
        {{"w", "50"}, ""},
        {{"d", dir / "t", dir / "l"}, ""},
        {{}, "ZORVID_WAIT_DEVICE=1"},
        {{"r"}, "ZORVID_WAIT_DEVICE=1"},
        {{"w", "50"}, "ZORVID_WAIT_DEVICE=1"},
        {{"d", dir / "t", dir / "l"}, "ZORVID_WAIT_DEVICE=0"},
        {{"d", dir / "t", dir / "l"}, "ZORVID_WAIT_DEVICE=yes"},
    };
    for (const row& r : rows) {
        for (const command& c : commands) {
            const std::vector<std::string>& args = c.args;
            SCOPED_TRACE(r.device + (args.empty() ? "" : " " + args[0]) + " " + c.wait);
            // For the missing path and the directory read_file yields "" both times, so the
            // comparison below also holds for them.
            const std::string before = read_file(r.device);
            std::vector<std::string> env {"ZORVID_DEVICE=" + r.device};
            if (!c.wait.empty()) {
                env.push_back(c.wait);
            }
            const run_result res = run_zorvid(args, env);
            EXPECT_EQ(res.status, 1);
            EXPECT_EQ(res.out, "");
            if (r.err.empty()) {
                // Searching backwards from position 0 can match only at the very start, which
                // makes this a prefix test.
                EXPECT_EQ(res.err.rfind("mmap: ", 0), 0U) << res.err;
                // The prefix and the line feed make 7 characters, so a longer line has some reason
                // in it.
                EXPECT_GT(res.err.size(), 7U);
                EXPECT_EQ(res.err.find('\n'), res.err.size() - 1) << "one line";
            } else {
                EXPECT_EQ(res.err, r.err);
            }
            EXPECT_EQ(read_file(r.device), before);
            EXPECT_FALSE(file_exists(dir / "l")) << "no daemon ran";
        }
    }
}

} // namespace

namespace {

// A closed standard descriptor stands on /dev/null before anything is opened,
// so neither an error line nor a report can land in the register file.
TEST_F(cli_test, ClosedStandardDescriptorsNeverReachTheDevice)
{
    const std::string short_file = dir / "short";
    write_file(short_file, std::string(100, '\0'));
    const std::string untouched = read_file(regs.path);
    struct row {
        std::string device;
        std::vector<std::string> args;
        int closed_fd;
        std::string out;
        std::string err;
        int status;
    };
    // open takes the lowest free number, so with descriptor 1 closed the device itself could
    // become standard output. Closing 0 loses nothing and the run succeeds; closing 2 loses only
    // the error line, and the status still tells of it. "bad duty" goes to standard output, so its
    // loss is reported as a write error.
    const row rows[] = {
        {short_file, {"r"}, 2, "", "", 1},
        {regs.path, {"r"}, 0, REGS_LINE, "", 0},
        {regs.path, {"r"}, 1, "", "zorvid: write error: Bad file descriptor\n", 1},
        {regs.path, {}, 1, "", "zorvid: write error: Bad file descriptor\n", 1},
        {regs.path, {"w", "101"}, 1, "", "zorvid: write error: Bad file descriptor\n", 1},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.device + " fd " + std::to_string(r.closed_fd) +
                     (r.args.empty() ? "" : " " + r.args[0]));
        const std::string before = read_file(r.device);
        const run_result res =
            run_zorvid(r.args, {"ZORVID_DEVICE=" + r.device}, "", [&] { close(r.closed_fd); });
        EXPECT_EQ(res.out, r.out);
        EXPECT_EQ(res.err, r.err);
        EXPECT_EQ(res.status, r.status);
        EXPECT_EQ(read_file(r.device), before);
    }
    EXPECT_EQ(read_file(regs.path), untouched);
}

// A closed standard descriptor that cannot be put on /dev/null (a private,
// empty /dev) ends the run with status 1 before the device is opened: the
// report can never land in the register space at offset 0.
TEST_F(cli_test, ClosedDescriptorWithoutDevNullEndsTheRunFirst)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root for an empty /dev of its own";
    }
    for (const std::vector<std::string>& args : {std::vector<std::string> {"r"}, {"w", "40"}, {}}) {
        SCOPED_TRACE(args.empty() ? "usage" : args[0]);
        regs.set(R84, OLD84);
        regs.set(RA0, OLDA0);
        const std::string before = read_file(regs.path);
        const run_result res = run_zorvid(args, {device_env}, "", [] {
            // The mounts are made private first, so that the empty tmpfs over /dev stays in this
            // child's namespace and does not spread to the host.
            if (unshare(CLONE_NEWNS) != 0 ||
                mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                mount("none", "/dev", "tmpfs", 0, nullptr) != 0) {
                // 77 marks a failed setup and cannot be confused with the status 1 under test; the
                // parent turns it into a skip.
                _exit(77);
            }
            // Closed only after the mounts, so the binary starts with both descriptors missing and
            // no /dev/null to put there. With standard error gone too, the status is the only sign
            // of failure.
            close(1);
            close(2);
        });
        if (res.status == 77) {
            GTEST_SKIP() << "no mount namespace of its own here";
        }
        EXPECT_EQ(res.status, 1);
        EXPECT_EQ(res.out, "");
        EXPECT_EQ(res.err, "");
        EXPECT_EQ(read_file(regs.path), before);
    }
}

// A report that cannot be delivered is a failure: a line on standard error and
// status 1. The register write of w has happened all the same, once.
TEST_F(cli_test, LostReportFailsTheRun)
{
    struct sink {
        const char* name;
        std::function<void()> setup;
        std::string err; // empty: killed by SIGPIPE
    };
    // Puts the write end of a pipe on standard output with no reader left, so a write raises
    // SIGPIPE or, where that is ignored, fails with EPIPE.
    const auto closed_pipe = [] {
        int p[2];
        if (pipe(p) == 0) {
            close(p[0]);
            dup2(p[1], 1);
            close(p[1]);
        }
    };
    const sink sinks[] = {
        {"full device",
         [] {
             // Writes to /dev/full fail with ENOSPC, as on a full disk.
             const int fd = open("/dev/full", O_WRONLY);
             dup2(fd, 1);
             close(fd);
         },
         "zorvid: write error: No space left on device\n"},
        {"closed", [] { close(1); }, "zorvid: write error: Bad file descriptor\n"},
        {"pipe without reader, SIGPIPE ignored",
         [&] {
             // An ignored signal stays ignored across exec, so this setting reaches the binary.
             signal(SIGPIPE, SIG_IGN);
             closed_pipe();
         },
         "zorvid: write error: Broken pipe\n"},
        {"pipe without reader, SIGPIPE default",
         [&] {
             // Set explicitly, because the test runner may itself have inherited an ignored
             // SIGPIPE.
             signal(SIGPIPE, SIG_DFL);
             closed_pipe();
         },
         ""},
    };
    for (const sink& s : sinks) {
        // The three commands deliver three kinds of report: register values, the result of a
        // write, and the usage line.
        for (const std::vector<std::string>& args : {std::vector<std::string> {"r"}, {"w", "40"}, {"x"}}) {
            SCOPED_TRACE(std::string(s.name) + " " + args[0]);
            regs.set(R84, OLD84);
            regs.set(RA0, OLDA0);
            const run_result res = run_zorvid(args, {device_env}, "", s.setup);
            EXPECT_EQ(res.out, "");
            if (s.err.empty()) {
                // The signal ends the process within the write, before an error line can be
                // printed: 128 + 13 gives 141.
                EXPECT_EQ(res.status, 128 + SIGPIPE);
                EXPECT_EQ(res.err, "");
            } else {
                EXPECT_EQ(res.status, 1);
                EXPECT_EQ(res.err, s.err);
            }
            // The registers are written before the report, so a lost report does not undo them:
            // both hold 40 and 60 after w, and the old values after the others.
            const bool wrote = args[0] == "w";
            EXPECT_EQ(regs.get(R84), wrote ? 0x0028003CU : OLD84);
            EXPECT_EQ(regs.get(RA0), wrote ? 0x0028003CU : OLDA0);
        }
    }
}

} // namespace
