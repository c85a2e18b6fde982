// The metrics file through the real binary: its content, outside changes told
// apart from other repairs, its rate bound under an outside writer, its atomic
// replacement, its heartbeat, and a file that cannot be written.
#include "daemon_cli_fixture.h"
#include "daemon_fixture.h"
#include "report.h"
#include "support.h"
#include "version.h"

#include <gtest/gtest.h>
#include <regex>
#include <set>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace {

// Text taken literally inside a regular expression.
std::string literal(const std::string& text)
{
    static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
    return std::regex_replace(text, special, R"(\$&)");
}

const std::regex WHOLE_FILE("(# HELP zorvid_duty_ratio [^\n]+\n"
                            "# TYPE zorvid_duty_ratio gauge\n"
                            "zorvid_duty_ratio (0\\.[0-9]{2}|1\\.00)\n)?"
                            "# HELP zorvid_target_valid [^\n]+\n"
                            "# TYPE zorvid_target_valid gauge\n"
                            "zorvid_target_valid [01]\n"
                            "# HELP zorvid_overwrites_total [^\n]+\n"
                            "# TYPE zorvid_overwrites_total counter\n"
                            "zorvid_overwrites_total [0-9]+\n"
                            "# HELP zorvid_outside_changes_total [^\n]+\n"
                            "# TYPE zorvid_outside_changes_total counter\n"
                            "zorvid_outside_changes_total [0-9]+\n"
                            "# HELP zorvid_register_resets_total [^\n]+\n"
                            "# TYPE zorvid_register_resets_total counter\n"
                            "zorvid_register_resets_total [0-9]+\n"
                            "# HELP zorvid_polls_total [^\n]+\n"
                            "# TYPE zorvid_polls_total counter\n"
                            "zorvid_polls_total [0-9]+\n"
                            "# HELP zorvid_device_open [^\n]+\n"
                            "# TYPE zorvid_device_open gauge\n"
                            "zorvid_device_open 1\n"
                            "# HELP zorvid_run_log_ok [^\n]+\n"
                            "# TYPE zorvid_run_log_ok gauge\n"
                            "zorvid_run_log_ok [01]\n"
                            "# HELP zorvid_start_time_seconds [^\n]+\n"
                            "# TYPE zorvid_start_time_seconds gauge\n"
                            "zorvid_start_time_seconds [0-9]+\n"
                            "# HELP zorvid_heartbeat_timestamp_seconds [^\n]+\n"
                            "# TYPE zorvid_heartbeat_timestamp_seconds gauge\n"
                            "zorvid_heartbeat_timestamp_seconds [0-9]+\n"
                            "# HELP zorvid_build_info [^\n]+\n"
                            "# TYPE zorvid_build_info gauge\n"
                            "zorvid_build_info\\{version=\"" +
                            literal(zorvid_version) + "\",revision=\"" + literal(zorvid_revision) +
                            "\"\\} 1\n");

// The value of one metric in the file's text, or -1.
long long metric(const std::string& text, const std::string& name)
{
    const size_t at = text.find("\n" + name + " ");
    return at == std::string::npos ? -1 : std::stoll(text.substr(at + name.size() + 2));
}

std::string duty_ratio(const std::string& text)
{
    const std::string key = "\nzorvid_duty_ratio ";
    const size_t at = text.find(key);
    return at == std::string::npos ? "" : text.substr(at + key.size(), 4);
}

TEST_F(daemon_cli_test, MetricsFollowTheDaemon)
{
    const std::string prom = dir / "zorvid.prom";
    write_file(target, "40");
    const time_t before = time(nullptr);
    // The packaged service's mask; the collector must still read the file.
    const pid_t pid = start({"d", target, log}, {"ZORVID_METRICS=" + prom}, [] { umask(027); });
    ASSERT_TRUE(wait_until([&] { return file_exists(prom); }));
    struct stat st {};
    ASSERT_EQ(stat(prom.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644U);
    std::string text = read_file(prom);
    EXPECT_TRUE(std::regex_match(text, WHOLE_FILE)) << text;
    EXPECT_EQ(duty_ratio(text), "0.40");
    EXPECT_EQ(metric(text, "zorvid_target_valid"), 1);
    EXPECT_EQ(metric(text, "zorvid_overwrites_total"), 1) << "the first hold";
    EXPECT_EQ(metric(text, "zorvid_outside_changes_total"), 0) << "the first hold is no outside change";
    EXPECT_EQ(metric(text, "zorvid_run_log_ok"), 1);
    EXPECT_GE(metric(text, "zorvid_polls_total"), 1);
    EXPECT_GE(metric(text, "zorvid_start_time_seconds"), before);
    EXPECT_LE(metric(text, "zorvid_start_time_seconds"), time(nullptr));
    EXPECT_GE(metric(text, "zorvid_heartbeat_timestamp_seconds"), metric(text, "zorvid_start_time_seconds"));

    regs.set(R84, word_of(70));
    ASSERT_TRUE(wait_until([&] { return metric(read_file(prom), "zorvid_overwrites_total") == 2; }));
    EXPECT_EQ(metric(read_file(prom), "zorvid_outside_changes_total"), 1);
    EXPECT_EQ(metric(read_file(prom), "zorvid_register_resets_total"), 0);
    // An FPGA reload zeroes the registers: a reset, not an outside change.
    regs.set(R84, 0);
    ASSERT_TRUE(wait_until([&] { return metric(read_file(prom), "zorvid_register_resets_total") == 1; }));
    EXPECT_EQ(metric(read_file(prom), "zorvid_outside_changes_total"), 1);
    // Three new duties renamed into place, nobody else writing: repairs, but
    // none of them an outside change.
    for (const char* duty : {"7", "8", "9"}) {
        write_file(target, duty);
        ASSERT_TRUE(wait_until([&] { return duty_ratio(read_file(prom)) == std::string("0.0") + duty; }));
    }
    text = read_file(prom);
    EXPECT_EQ(metric(text, "zorvid_overwrites_total"), 6);
    EXPECT_EQ(metric(text, "zorvid_outside_changes_total"), 1);
    write_file(target, "junk");
    ASSERT_TRUE(wait_until([&] { return metric(read_file(prom), "zorvid_target_valid") == 0; }));
    text = read_file(prom);
    EXPECT_EQ(duty_ratio(text), "0.09") << "the duty in force stays";
    const long long polls = metric(text, "zorvid_polls_total");
    wait_polls(pid, 3);
    stop(pid);
    text = read_file(prom);
    EXPECT_TRUE(std::regex_match(text, WHOLE_FILE)) << text;
    EXPECT_EQ(metric(text, "zorvid_overwrites_total"), 6);
    EXPECT_GT(metric(text, "zorvid_polls_total"), polls) << "written again at stop";
    EXPECT_FALSE(file_exists(prom + ".tmp"));
}

// Before any valid duty there is no duty ratio at all (never 0.00 for
// "nothing known"), and a missing run log shows.
TEST_F(daemon_cli_test, MetricsBeforeAnyValidDutyAndWithoutALog)
{
    const std::string prom = dir / "zorvid.prom";
    write_file(target, "abc");
    const pid_t pid = start({"d", target, dir / "no-such-dir/log"}, {"ZORVID_METRICS=" + prom});
    ASSERT_TRUE(wait_until([&] { return file_exists(prom); }));
    const std::string text = read_file(prom);
    stop(pid);
    EXPECT_TRUE(std::regex_match(text, WHOLE_FILE)) << text;
    EXPECT_EQ(text.find("zorvid_duty_ratio"), std::string::npos) << text;
    EXPECT_EQ(metric(text, "zorvid_target_valid"), 0);
    EXPECT_EQ(metric(text, "zorvid_run_log_ok"), 0);
}

// An outside writer fighting the daemon in a tight loop: the file is replaced
// at most once a second, and a reader never sees part of one. Each
// replacement is a new file, so the reader counts the files it has seen.
TEST_F(daemon_cli_test, MetricsRewrittenAtMostOncePerSecondAndNeverSeenHalfWritten)
{
    const std::string prom = dir / "zorvid.prom";
    write_file(target, "40");
    const pid_t pid = start({"d", target, log}, {"ZORVID_METRICS=" + prom});
    ASSERT_TRUE(wait_until([&] { return file_exists(prom); }));
    const double begin = monotonic_seconds();
    double elapsed = 0;
    unsigned reads = 0;
    std::set<ino_t> files;
    while (elapsed < 3.5) {
        regs.set(R84, 0);
        struct stat st {};
        ASSERT_EQ(stat(prom.c_str(), &st), 0);
        files.insert(st.st_ino);
        if (reads % 16 == 0) {
            const std::string text = read_file(prom);
            ASSERT_TRUE(std::regex_match(text, WHOLE_FILE)) << text;
        }
        ++reads;
        elapsed = monotonic_seconds() - begin;
    }
    stop(pid);
    EXPECT_GT(reads, 1000U);
    EXPECT_GE(files.size(), 3U) << "the counter's changes were published";
    EXPECT_LE(files.size(), static_cast<unsigned>(elapsed) + 2U)
        << "the first file, then at most one a second";
}

// A metrics file that cannot be written never stops enforcement nor shows on
// the console; a link planted at the temporary name is never followed.
TEST_F(daemon_cli_test, MetricsThatCannotBeWrittenChangeNothing)
{
    write_file(dir / "victim", "keep\n");
    ASSERT_EQ(symlink((dir / "victim").c_str(), (dir / "zorvid.prom.tmp").c_str()), 0);
    write_file(target, "40");
    for (const std::string& prom : {dir / "missing-dir/zorvid.prom", dir / "zorvid.prom"}) {
        SCOPED_TRACE(prom);
        regs.set(R84, 0);
        const pid_t pid = start({"d", target, log}, {"ZORVID_METRICS=" + prom});
        ASSERT_TRUE(wait_until([&] { return holds(40); }));
        wait_polls(pid, 3);
        stop(pid);
    }
    EXPECT_EQ(read_file(dir / "victim"), "keep\n");
    EXPECT_TRUE(std::regex_match(read_file(dir / "zorvid.prom"), WHOLE_FILE));
}

} // namespace

namespace {

// The run log's directory taken away under the daemon: found at the next check
// of its path, told as run_log_ok 0, and the log opened afresh once the
// directory is back.
TEST_F(daemon_fixture, RemovedLogIsNoticedAndOpenedAfresh)
{
    const std::string prom = dir / "zorvid.prom";
    const std::string logs = dir / "logs";
    const std::string in_dir = logs + "/run.log";
    ASSERT_EQ(mkdir(logs.c_str(), 0755), 0);
    write_file(target, "40");
    const pid_t pid = fork();
    if (pid == 0) {
        setenv("ZORVID_METRICS", prom.c_str(), 1);
        const daemon_pace pace {1000, REPORT_EVERY_POLLS, HEARTBEAT_SECONDS, 20, false, WAIT_RETRY_US};
        run_daemon_paced(&w, target.c_str(), in_dir.c_str(), &pace);
        _exit(0);
    }
    children.push_back(pid);
    ASSERT_TRUE(wait_until([&] { return metric(read_file(prom), "zorvid_run_log_ok") == 1; }));
    // Taken away in one step, so that no check can fall between two.
    ASSERT_EQ(rename(logs.c_str(), (logs + ".gone").c_str()), 0);
    ASSERT_TRUE(wait_until([&] { return metric(read_file(prom), "zorvid_run_log_ok") == 0; }));
    ASSERT_EQ(mkdir(logs.c_str(), 0755), 0);
    ASSERT_TRUE(wait_until([&] { return metric(read_file(prom), "zorvid_run_log_ok") == 1; }));
    EXPECT_TRUE(file_exists(in_dir));
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    EXPECT_EQ(wait_exit(pid), 0);
    EXPECT_EQ(log_messages(in_dir), std::vector<std::string> {"zorvid daemon stop (total overwrites 1)"});
}

// With nothing changing, the file is still rewritten at the heartbeat, each
// time with a later stamp, so that its age tells a live daemon from a dead one.
TEST_F(daemon_fixture, MetricsHeartbeatWithNothingChanging)
{
    const std::string prom = dir / "zorvid.prom";
    write_file(target, "40");
    const pid_t pid = fork();
    if (pid == 0) {
        setenv("ZORVID_METRICS", prom.c_str(), 1);
        const daemon_pace pace {1000, REPORT_EVERY_POLLS, 1, LOG_CHECK_POLLS, false, WAIT_RETRY_US};
        run_daemon_paced(&w, target.c_str(), log.c_str(), &pace);
        _exit(0);
    }
    children.push_back(pid);
    ASSERT_TRUE(wait_until([&] { return file_exists(prom); }));
    std::set<long long> beats;
    // Each new file is made while the one it replaces is still there, so
    // two files in a row never share an inode (a later one may reuse it).
    ino_t seen = 0;
    int replaced = 0;
    ASSERT_TRUE(wait_until([&] {
        struct stat st {};
        if (stat(prom.c_str(), &st) == 0) {
            replaced += seen != 0 && st.st_ino != seen ? 1 : 0;
            seen = st.st_ino;
        }
        const long long beat = metric(read_file(prom), "zorvid_heartbeat_timestamp_seconds");
        if (beat > 0) {
            beats.insert(beat);
        }
        return beats.size() >= 3;
    }));
    EXPECT_GE(replaced, 2) << "the file is replaced, not rewritten in place";
    EXPECT_EQ(metric(read_file(prom), "zorvid_overwrites_total"), 1) << "nothing else changed";
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    EXPECT_EQ(wait_exit(pid), 0);
}

} // namespace
