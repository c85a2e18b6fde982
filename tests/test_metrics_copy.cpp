// Root's checked copy of the metrics (zorvid-metrics): the filter against
// what the daemon's user can write, the checks on the source, and the
// watcher through its binary, under bursts of changes and failed writes.
#include "metrics.h"
#include "metrics_copy.h"
#include "support.h"

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

const char HEARTBEAT[] = "zorvid_heartbeat_timestamp_seconds 1700000000\n";

// The filter's result, or "refused: <why>".
std::string filtered(const std::string& text, time_t now = 1700000001)
{
    char out[METRICS_COPY_MAX];
    std::size_t length = 0;
    const char* why = nullptr;
    if (!metrics_filter(text.data(), text.size(), now, out, sizeof out, &length, &why)) {
        return std::string("refused: ") + why;
    }
    return std::string(out, length);
}

// What the copy holds of one family: its sample lines.
std::string samples_of(const std::string& copy, const std::string& family)
{
    std::string found;
    size_t at = 0;
    while ((at = copy.find("\n" + family, at)) != std::string::npos) {
        const size_t end = copy.find('\n', at + 1);
        const std::string line = copy.substr(at + 1, end - at - 1);
        if (line[family.size()] == ' ' || line[family.size()] == '{') {
            found += line + "\n";
        }
        at = end;
    }
    return found;
}

// The values node_exporter 1.5 and 1.9 parse pass; those either refuses
// (and with them every series of the file) never do.
TEST(metrics_filter, ValuesNodeExporterParsesAndNoOthers)
{
    struct row {
        const char* value;
        bool passes;
    };
    const row rows[] = {
        {"0", true},      {"42", true},         {"-3", true},
        {"0.40", true},   {"1700000000", true}, {"-NaN", false},
        {"NaN", false},   {"+Inf", false},      {"-Inf", false},
        {"1e999", false}, {"1e3", false},       {"0x10", false},
        {"1_000", false}, {"+1", false},        {"1.", false},
        {".5", false},    {"", false},          {"--1", false},
        {"1\r", false},   {"1.5.2", false},     {"12345678901234567890123456789012345678901", false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.value);
        EXPECT_EQ(metrics_value_ok(r.value, std::strlen(r.value)), r.passes);
        // A value it would refuse is never the daemon's: the whole file is refused.
        const std::string copy = filtered(std::string("zorvid_polls_total ") + r.value + "\n" + HEARTBEAT);
        EXPECT_EQ(r.passes ? samples_of(copy, "zorvid_polls_total") : copy,
                  r.passes ? std::string("zorvid_polls_total ") + r.value + "\n"
                           : "refused: has a value node_exporter would refuse");
    }
    EXPECT_EQ(filtered("zorvid_heartbeat_timestamp_seconds -NaN\n"),
              "refused: has a value node_exporter would refuse");
    EXPECT_EQ(filtered(std::string(HEARTBEAT) + "zorvid_heartbeat_timestamp_seconds 1e999\n"),
              "refused: has a value node_exporter would refuse")
        << "wherever it is";
}

// Only zorvid's own series, each once (the first that passes), with the
// type and help of the table, in its order; then the copier's stamp.
TEST(metrics_filter, OnlyZorvidsOwnSeriesEachOnce)
{
    const std::string text = std::string("node_boot_time_seconds 1\n"
                                         "api_token{secret=\"s3cr3t\"} 1\n"
                                         "# TYPE zorvid_polls_total gauge\n"
                                         "# HELP zorvid_polls_total planted \\x help\n"
                                         "zorvid_polls_total 7 1700000000000\n"
                                         "zorvid_polls_total{instance=\"other\"} 9\n"
                                         "zorvid_polls_total_extra 3\n"
                                         "zorvid_unknown_total 1\n"
                                         "zorvid_build_info{version=\"1\\\"\",revision=\"x\"} 1\n"
                                         "zorvid_build_info{revision=\"x\",version=\"1\"} 1\n"
                                         "zorvid_build_info{version=\"1.8.0\",revision=\"0123abc\"} 1\n"
                                         "zorvid_polls_total 12\n"
                                         "zorvid_polls_total 99\n") +
                             HEARTBEAT + "zorvid_heartbeat_timestamp_seconds 5\n";
    const std::string copy = filtered(text, 1700000009);
    EXPECT_EQ(copy,
              "# HELP zorvid_polls_total Polls of the target file.\n"
              "# TYPE zorvid_polls_total counter\n"
              "zorvid_polls_total 12\n"
              "# HELP zorvid_heartbeat_timestamp_seconds When the daemon wrote this file, since the Unix "
              "epoch.\n"
              "# TYPE zorvid_heartbeat_timestamp_seconds gauge\n"
              "zorvid_heartbeat_timestamp_seconds 1700000000\n"
              "# HELP zorvid_build_info The version of zorvid that wrote this file, and the commit it was "
              "built from.\n"
              "# TYPE zorvid_build_info gauge\n"
              "zorvid_build_info{version=\"1.8.0\",revision=\"0123abc\"} 1\n"
              "# HELP zorvid_copy_timestamp_seconds When root's copier last took zorvid's metrics file and "
              "wrote this copy, since the Unix epoch.\n"
              "# TYPE zorvid_copy_timestamp_seconds gauge\n"
              "zorvid_copy_timestamp_seconds 1700000009\n");
    EXPECT_EQ(filtered("zorvid_polls_total 1\n"), "refused: has no zorvid heartbeat");
    EXPECT_EQ(filtered(""), "refused: has no zorvid heartbeat");
    // A label value beyond 80 characters, or with characters not of a version.
    for (const std::string& label : {std::string(81, 'a'), std::string("a b"), std::string("a\\n")}) {
        EXPECT_EQ(samples_of(
                      filtered("zorvid_build_info{version=\"" + label + "\",revision=\"x\"} 1\n" + HEARTBEAT),
                      "zorvid_build_info"),
                  "");
    }
}

// The daemon's own file passes whole: every family the daemon writes is
// one the copier takes, with the same help and type.
TEST(metrics_filter, TheDaemonsOwnFilePassesWhole)
{
    temp_dir dir;
    const std::string prom = dir / "zorvid.prom";
    setenv("ZORVID_METRICS", prom.c_str(), 1);
    metrics_open(1700000000);
    const metrics_sample s {true, 40, true, 5, 3, 1, 123456789012ULL, true, true};
    ASSERT_TRUE(metrics_write(&s, 1700000100));
    metrics_close();
    unsetenv("ZORVID_METRICS");
    const std::string daemon = read_file(prom);
    const std::string copy = filtered(daemon, 1700000101);
    EXPECT_EQ(copy, daemon + "# HELP zorvid_copy_timestamp_seconds When root's copier last took zorvid's "
                             "metrics file and wrote this copy, since the Unix epoch.\n"
                             "# TYPE zorvid_copy_timestamp_seconds gauge\n"
                             "zorvid_copy_timestamp_seconds 1700000101\n");
    for (const metric_family& f : METRIC_FAMILIES) {
        EXPECT_NE(samples_of(copy, f.name), "") << f.name;
    }
}

class metrics_copy_test : public ::testing::Test {
  protected:
    temp_dir dir;
    std::string source = dir / "zorvid.prom";
    std::string copy;
    char problem[1024] {};

    void SetUp() override
    {
        const std::string copies = dir / "copy";
        ASSERT_EQ(mkdir(copies.c_str(), 0755), 0);
        copy = copies + "/zorvid.prom";
    }

    copy_result copy_now()
    {
        return metrics_copy_once(source.c_str(), copy.c_str(), geteuid(), 1, problem, sizeof problem);
    }
};

// What the daemon's user can put at the source is refused at once, the
// last copy left as it was, with the reason.
TEST_F(metrics_copy_test, RefusesWhatIsNotTheDaemonsFile)
{
    const std::string good = std::string("zorvid_polls_total 1\n") + HEARTBEAT;
    write_file(source, good);
    ASSERT_EQ(copy_now(), copy_result::copied) << problem;
    const std::string first = read_file(copy);
    write_file(dir / "secret", std::string("api_token 1\n") + HEARTBEAT);
    struct row {
        const char* name;
        std::function<void()> plant;
        std::string reason;
    };
    const row rows[] = {
        {"missing", [] {}, "cannot open " + source + ": No such file or directory"},
        {"a FIFO", [&] { ASSERT_EQ(mkfifo(source.c_str(), 0644), 0); }, source + " is not a regular file"},
        {"a directory", [&] { ASSERT_EQ(mkdir(source.c_str(), 0755), 0); },
         source + " is not a regular file"},
        {"a link to another file", [&] { ASSERT_EQ(symlink((dir / "secret").c_str(), source.c_str()), 0); },
         "cannot open " + source + ": Too many levels of symbolic links"},
        {"a second name of another file",
         [&] { ASSERT_EQ(link((dir / "secret").c_str(), source.c_str()), 0); },
         source + " has 2 names: a second name of another file"},
        {"more than 64 KiB", [&] { write_file(source, good + std::string(65536, '\n')); },
         source + " has " + std::to_string(good.size() + 65536) + " bytes, more than 65536"},
        {"no heartbeat", [&] { write_file(source, "zorvid_polls_total 1\n"); },
         source + " has no zorvid heartbeat"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        unlink(source.c_str());
        rmdir(source.c_str());
        r.plant();
        EXPECT_EQ(copy_now(), copy_result::refused);
        EXPECT_EQ(std::string(problem), r.reason + "; " + copy + " left as it was");
        EXPECT_EQ(read_file(copy), first);
    }
    unlink(source.c_str());
    if (geteuid() == 0) {
        write_file(source, good);
        ASSERT_EQ(chown(source.c_str(), 65534, 65534), 0);
        EXPECT_EQ(copy_now(), copy_result::refused);
        EXPECT_EQ(std::string(problem),
                  source + " belongs to uid 65534, neither zorvid nor root; " + copy + " left as it was");
    }
}

// A copy's directory that others can change is not written.
TEST_F(metrics_copy_test, WritesOnlyInADirectoryOfItsOwnUserAlone)
{
    write_file(source, HEARTBEAT);
    ASSERT_EQ(chmod((dir / "copy").c_str(), 0775), 0);
    EXPECT_EQ(copy_now(), copy_result::not_written);
    EXPECT_EQ(std::string(problem), dir / "copy" + " is not root's alone; " + copy + " left as it was");
    EXPECT_FALSE(file_exists(copy));
    ASSERT_EQ(chmod((dir / "copy").c_str(), 0755), 0);
    EXPECT_EQ(copy_now(), copy_result::copied);
    struct stat st {};
    ASSERT_EQ(stat(copy.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644U);
}

// The watcher in a child process, looking every 20 ms and renewing an
// unchanged copy every second, its standard error in a file.
class metrics_watch_test : public metrics_copy_test {
  protected:
    pid_t watcher = -1;
    std::string said = dir / "said";

    void TearDown() override
    {
        if (watcher > 0) {
            kill(watcher, SIGKILL);
            waitpid(watcher, nullptr, 0);
        }
    }

    void start_watching(const std::string& pidfile = "")
    {
        watcher = fork();
        if (watcher == 0) {
            const int fd = open(said.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(fd, 2);
            const copy_pace pace {20, 1};
            _exit(metrics_watch(&pace, pidfile.empty() ? nullptr : pidfile.c_str(), source.c_str(),
                                copy.c_str(), geteuid()));
        }
        ASSERT_GT(watcher, 0);
    }

    // Waits until the watcher has looked n more times (it sleeps once a look).
    void wait_looks(long n)
    {
        const long start = voluntary_switches(watcher);
        ASSERT_TRUE(wait_until([&] { return voluntary_switches(watcher) >= start + n; }));
    }

    std::string polls_in_copy() const { return samples_of(read_file(copy), "zorvid_polls_total"); }

    int stop_watching()
    {
        kill(watcher, SIGTERM);
        const int status = wait_exit(watcher);
        watcher = -1;
        return status;
    }
};

std::string source_with_polls(int n)
{
    return "zorvid_polls_total " + std::to_string(n) + "\n" + HEARTBEAT;
}

// However fast the source is replaced, the copy follows it: once the burst
// is over, the copy holds the last file, by itself.
TEST_F(metrics_watch_test, CopyFollowsABurstOfChanges)
{
    const std::string pidfile = dir / "copy/watch.pid";
    write_file(source, source_with_polls(0));
    start_watching(pidfile);
    ASSERT_TRUE(wait_until([&] { return read_file(pidfile) == std::to_string(watcher) + "\n"; }));
    ASSERT_TRUE(wait_until([&] { return polls_in_copy() == "zorvid_polls_total 0\n"; }));
    int n = 0;
    const double begin = monotonic_seconds();
    while (monotonic_seconds() - begin < 1.0) {
        write_file(source, source_with_polls(++n));
    }
    ASSERT_TRUE(
        wait_until([&] { return polls_in_copy() == "zorvid_polls_total " + std::to_string(n) + "\n"; }));
    EXPECT_EQ(stop_watching(), 0);
    EXPECT_EQ(read_file(said), "");
    EXPECT_FALSE(file_exists(pidfile));
}

// An unchanged source that is taken is copied again with a new stamp; one
// that is refused is not, so that the stamp stops moving.
TEST_F(metrics_watch_test, TheStampMovesOnlyWhileTheSourceIsTaken)
{
    write_file(source, source_with_polls(1));
    start_watching();
    ASSERT_TRUE(wait_until([&] { return file_exists(copy); }));
    const std::string first = samples_of(read_file(copy), COPY_STAMP_FAMILY);
    ASSERT_NE(first, "");
    ASSERT_TRUE(wait_until([&] { return samples_of(read_file(copy), COPY_STAMP_FAMILY) != first; }));
    write_file(source, "zorvid_polls_total 2\n"); // no heartbeat: refused
    ASSERT_TRUE(
        wait_until([&] { return read_file(said).find("has no zorvid heartbeat") != std::string::npos; }));
    const std::string refused = read_file(copy);
    wait_looks(150); // three renewals' time
    EXPECT_EQ(read_file(copy), refused);
    EXPECT_EQ(read_file(said),
              "zorvid-metrics: " + source + " has no zorvid heartbeat; " + copy + " left as it was\n")
        << "said once";
    EXPECT_EQ(stop_watching(), 0);
}

// A copy that cannot be written is said once, tried again at every look,
// and written as soon as it can be.
TEST_F(metrics_watch_test, AFailedWriteIsSaidAndRetried)
{
    write_file(source, source_with_polls(1));
    ASSERT_EQ(chmod((dir / "copy").c_str(), 0775), 0);
    start_watching();
    ASSERT_TRUE(wait_until([&] { return !read_file(said).empty(); }));
    wait_looks(10);
    EXPECT_FALSE(file_exists(copy));
    ASSERT_EQ(chmod((dir / "copy").c_str(), 0755), 0);
    // The copier says it wrote again once the copy is in place: both are waited for.
    ASSERT_TRUE(wait_until([&] {
        return polls_in_copy() == "zorvid_polls_total 1\n" &&
               read_file(said).find(" written again\n") != std::string::npos;
    }));
    EXPECT_EQ(read_file(said), "zorvid-metrics: " + dir / "copy" + " is not root's alone; " + copy +
                                   " left as it was\nzorvid-metrics: " + copy + " written again\n");
    EXPECT_EQ(stop_watching(), 0);
}

TEST(metrics_user_uid, ReadsThePasswdFile)
{
    temp_dir dir;
    write_file(dir / "passwd", "root:x:0:0:root:/root:/bin/sh\nzorvidx:x:5:5::/:/bin/false\n"
                               "zorvid:x:990:990:zorvid:/nonexistent:/usr/sbin/nologin\n");
    EXPECT_EQ(metrics_user_uid((dir / "passwd").c_str(), "zorvid"), 990U);
    EXPECT_EQ(metrics_user_uid((dir / "passwd").c_str(), "nobody"), static_cast<uid_t>(-1));
    EXPECT_EQ(metrics_user_uid((dir / "missing").c_str(), "zorvid"), static_cast<uid_t>(-1));
}

} // namespace
