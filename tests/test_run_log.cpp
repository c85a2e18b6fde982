// The run log: emptying at start, appending across runs, and the paths it refuses.
#include "daemon_fixture.h"

#include <fcntl.h>
#include <sys/stat.h>

namespace {

class run_log_test : public ::testing::Test {
  protected:
    temp_dir dir;
    std::string log = dir / "log";

    void TearDown() override { log_close(); }

    // One run's worth of logging.
    void run(const char* message)
    {
        log_open(log.c_str());
        logf_("%s", message);
        log_close();
    }
};

TEST_F(run_log_test, EmptiedOnlyWhenLargerThanTheLimit)
{
    struct row {
        off_t size;
        bool emptied;
    };
    for (const row r : {row {0, false}, row {131072, false}, row {131073, true}}) {
        SCOPED_TRACE(r.size);
        const std::string old(static_cast<size_t>(r.size), 'x');
        write_file(log, old);
        run("new run");
        const std::string text = read_file(log);
        const std::string kept = r.emptied ? "" : old;
        ASSERT_EQ(text.substr(0, kept.size()), kept);
        EXPECT_EQ(text.size(), kept.size() + 9 + 8) << "one stamped line follows";
        EXPECT_EQ(text.substr(text.size() - 8), "new run\n");
    }
}

TEST_F(run_log_test, LogOfTwoGibibytesOrMoreIsStillEmptied)
{
    const int fd = open(log.c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, (off_t {1} << 31) + 1), 0); // sparse
    close(fd);
    run("fresh");
    EXPECT_EQ(log_messages(log), std::vector<std::string> {"fresh"});
}

TEST_F(run_log_test, RunsAppendInOrder)
{
    run("first");
    run("second");
    EXPECT_EQ(log_messages(log), (std::vector<std::string> {"first", "second"}));
}

TEST_F(run_log_test, UnusablePathsMeanNoLogAndNoTrace)
{
    const std::string victim = dir / "victim";
    write_file(victim, "precious\n");
    ASSERT_EQ(symlink(victim.c_str(), (dir / "symlink").c_str()), 0);
    ASSERT_EQ(link(victim.c_str(), (dir / "hardlink").c_str()), 0);
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0644), 0);
    ASSERT_EQ(mkdir((dir / "directory").c_str(), 0755), 0);

    for (const char* name : {"missing-directory/log", "symlink", "hardlink", "fifo", "directory"}) {
        SCOPED_TRACE(name);
        log_open((dir / name).c_str());
        EXPECT_EQ(g_log, nullptr);
        logf_("must not appear");
        log_close();
    }
    EXPECT_EQ(read_file(victim), "precious\n");
    EXPECT_FALSE(file_exists(dir / "missing-directory"));

    // A FIFO with a reader waiting is refused all the same.
    const int reader = open((dir / "fifo").c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    log_open((dir / "fifo").c_str());
    EXPECT_EQ(g_log, nullptr);
    close(reader);

    log_open("");
    EXPECT_EQ(g_log, nullptr);
}

// A log that is removed, renamed or replaced under the daemon is noticed at
// the next check or line: the path is opened afresh and the lines go on
// there, never into a file nobody can find.
TEST_F(run_log_test, PathOpenedAfreshWhenItNoLongerNamesTheLog)
{
    log_open(log.c_str());
    logf_("one");
    ASSERT_EQ(rename(log.c_str(), (log + ".1").c_str()), 0);
    log_check();
    EXPECT_TRUE(file_exists(log)) << "renamed: a new log at the path";
    logf_("two");
    ASSERT_EQ(unlink(log.c_str()), 0);
    logf_("three"); // checked before the line
    write_file(log + ".new", "old lines\n");
    ASSERT_EQ(rename((log + ".new").c_str(), log.c_str()), 0);
    logf_("four");
    EXPECT_TRUE(log_ok());
    const std::string victim = dir / "victim";
    write_file(victim, "precious\n");
    ASSERT_EQ(unlink(log.c_str()), 0);
    ASSERT_EQ(symlink(victim.c_str(), log.c_str()), 0);
    logf_("never written");
    EXPECT_FALSE(log_ok());
    EXPECT_EQ(std::string(log_problem()), log + ": is a symbolic link");
    ASSERT_EQ(unlink(log.c_str()), 0);
    log_check();
    EXPECT_TRUE(log_ok()) << "the path can be opened again";
    logf_("five");
    log_close();
    log_check(); // after the close, nothing is opened again
    logf_("after the close");
    EXPECT_EQ(log_messages(log + ".1"), std::vector<std::string> {"one"});
    EXPECT_EQ(log_messages(log), std::vector<std::string> {"five"});
    EXPECT_EQ(read_file(victim), "precious\n");
}

// Emptying is for the start alone: a large log moved back over the path
// while the daemon runs (an operator restoring it) keeps every line.
TEST_F(run_log_test, LogReopenedWhileRunningIsNeverEmptied)
{
    log_open(log.c_str());
    logf_("one");
    const std::string big(LOG_TRUNCATE_BYTES * 2, 'x');
    write_file(log + ".old", big);
    ASSERT_EQ(rename((log + ".old").c_str(), log.c_str()), 0);
    logf_("two");
    EXPECT_TRUE(log_ok());
    log_close();
    const std::string text = read_file(log);
    ASSERT_EQ(text.substr(0, big.size()), big);
    EXPECT_EQ(text.size(), big.size() + 9 + 4);
    EXPECT_EQ(text.substr(text.size() - 4), "two\n");
}

// A log that could not be opened at start (its directory missing) is opened
// once it can be, at the next check.
TEST_F(run_log_test, LogThatCouldNotBeOpenedIsTriedAgain)
{
    const std::string later = dir / "later/log";
    log_open(later.c_str());
    EXPECT_FALSE(log_ok());
    EXPECT_EQ(std::string(log_problem()), later + ": No such file or directory");
    logf_("lost");
    ASSERT_EQ(mkdir((dir / "later").c_str(), 0755), 0);
    log_check();
    EXPECT_TRUE(log_ok());
    logf_("kept");
    log_close();
    EXPECT_EQ(log_messages(later), std::vector<std::string> {"kept"});
}

} // namespace
