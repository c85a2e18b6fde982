// The daemon follows its node (ZORVID_WAIT_DEVICE=1): what can happen at the
// node's path between two polls, one poll at a time in process against the
// kernel's real file-change events, what those events are taken to mean,
// and the whole daemon through the real binary as a service manager sees it.
#include "daemon.h"
#include "daemon_cli_fixture.h"
#include "daemon_fixture.h"
#include "node_watch.h"
#include "notify_listener.h"
#include "reg_window.h"
#include "support.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <sched.h>
#include <sstream>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <vector>

namespace {

// The node in a directory of its own, as /dev/axi_fpga_dev is in /dev.
class follow_test : public ::testing::Test {
  protected:
    temp_dir dir;
    std::string dev = dir / "dev";
    std::string node = dev + "/regs";
    reg_window w = REG_WINDOW_CLOSED;
    device_state d {};

    void SetUp() override
    {
        ASSERT_EQ(mkdir(dev.c_str(), 0755), 0);
        make_node(node);
        setenv("ZORVID_DEVICE", node.c_str(), 1);
        ASSERT_TRUE(node_watch_open(node.c_str()));
        ASSERT_TRUE(daemon_follow_device(&w, &d, false));
        ASSERT_TRUE(d.open);
        between_polls(); // what the open itself stirred
        node_watch_take_change();
    }

    void TearDown() override
    {
        node_watch_close();
        reg_window_close(&w);
        unsetenv("ZORVID_DEVICE");
    }

    static void make_node(const std::string& path)
    {
        write_file(path, "");
        ASSERT_EQ(truncate(path.c_str(), 8192), 0);
    }

    static ino_t inode(const std::string& path)
    {
        struct stat st {};
        return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
    }

    // The loop's sleep, in which the events are read.
    static void between_polls() { ASSERT_EQ(node_watch_sleep(30000), 0); }
};

// Each row happens between two polls; the next poll then holds the node the
// path names, or waits when it names none, and looks at the path only when
// an event said something happened there.
TEST_F(follow_test, WhatHappensAtThePathBetweenTwoPolls)
{
    enum held { SAME, NEWEST, NONE };
    struct row {
        const char* name;
        std::function<void()> happen;
        bool looked; // the poll had to look at the path
        held after;
    };
    const row rows[] = {
        {"nothing", [] {}, false, SAME},
        {"another file in the directory made and removed",
         [&] {
             make_node(dev + "/other");
             ASSERT_EQ(unlink((dev + "/other").c_str()), 0);
         },
         false, SAME},
        {"a name that begins like the node's", [&] { make_node(node + "2"); }, false, SAME},
        {"the registers written", [&] { reg_file(node).set(0x84, 7); }, false, SAME},
        {"the node removed", [&] { ASSERT_EQ(unlink(node.c_str()), 0); }, true, NONE},
        {"the node renamed away", [&] { ASSERT_EQ(rename(node.c_str(), (dev + "/away").c_str()), 0); }, true,
         NONE},
        {"another node renamed over it",
         [&] {
             make_node(dev + "/next");
             ASSERT_EQ(rename((dev + "/next").c_str(), node.c_str()), 0);
         },
         true, NEWEST},
        {"removed and made again",
         [&] {
             ASSERT_EQ(unlink(node.c_str()), 0);
             make_node(node);
         },
         true, NEWEST},
        {"renamed away and back, the same node",
         [&] {
             ASSERT_EQ(rename(node.c_str(), (dev + "/away").c_str()), 0);
             ASSERT_EQ(rename((dev + "/away").c_str(), node.c_str()), 0);
         },
         true, SAME},
        {"its mode changed (udev giving it the group)", [&] { ASSERT_EQ(chmod(node.c_str(), 0660), 0); },
         true, SAME},
        {"gone and back five times, the events coalesced",
         [&] {
             for (int i = 0; i < 5; ++i) {
                 ASSERT_EQ(unlink(node.c_str()), 0);
                 make_node(node);
             }
         },
         true, NEWEST},
        {"its directory moved away and another made in its place",
         [&] {
             ASSERT_EQ(rename(dev.c_str(), (dir / "old-dev").c_str()), 0);
             ASSERT_EQ(mkdir(dev.c_str(), 0755), 0);
             make_node(node);
         },
         true, NEWEST},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        const ino_t before = w.node.ino;
        r.happen();
        between_polls();
        const bool looked = node_watch_take_change();
        EXPECT_EQ(looked, r.looked);
        ASSERT_TRUE(daemon_follow_device(&w, &d, looked));
        switch (r.after) {
        case SAME:
            EXPECT_TRUE(d.open);
            EXPECT_EQ(w.node.ino, before);
            break;
        case NEWEST:
            EXPECT_TRUE(d.open);
            EXPECT_EQ(w.node.ino, inode(node));
            EXPECT_NE(w.node.ino, before);
            break;
        case NONE:
            EXPECT_FALSE(d.open);
            EXPECT_FALSE(reg_window_is_open(&w));
            EXPECT_STREQ(d.failure.step, "open");
            make_node(node); // the next row starts with a node held
            between_polls();
            ASSERT_TRUE(daemon_follow_device(&w, &d, node_watch_take_change()));
            ASSERT_TRUE(d.open);
            break;
        }
        between_polls();
        node_watch_take_change();
    }
}

// A path that is a symbolic link is looked at every poll: the node its
// target names can change with no event in the watched directory.
TEST_F(follow_test, ALinkIsLookedAtEveryPoll)
{
    make_node(dir / "elsewhere");
    ASSERT_EQ(symlink((dir / "elsewhere").c_str(), (dev + "/link").c_str()), 0);
    node_watch_close();
    ASSERT_TRUE(node_watch_open((dev + "/link").c_str()));
    EXPECT_TRUE(node_watch_take_change());
    for (int i = 0; i < 3; ++i) {
        between_polls();
        EXPECT_TRUE(node_watch_take_change()) << "poll " << i;
    }
}

// The watches the kernel holds for this process's inotify descriptors.
int inotify_watches()
{
    int watches = 0;
    for (int fd = 0; fd < 1024; ++fd) {
        char link[64] = {};
        if (readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), link, sizeof link - 1) <= 0 ||
            std::string(link) != "anon_inode:inotify") {
            continue;
        }
        std::istringstream info(read_file("/proc/self/fdinfo/" + std::to_string(fd)));
        for (std::string line; std::getline(info, line);) {
            watches += line.rfind("inotify wd:", 0) == 0 ? 1 : 0;
        }
    }
    return watches;
}

// A directory above the node renamed: the watch goes with the directory
// renamed, and a renewal lets it go, whether the path's directory is there
// now or not, so that no watch is left behind however often it happens.
TEST(node_watch, ARenewalLeavesNoWatchBehind)
{
    temp_dir dir;
    ASSERT_EQ(system(("mkdir -p " + (dir / "a/d")).c_str()), 0);
    ASSERT_TRUE(node_watch_open((dir / "a/d/regs").c_str()));
    EXPECT_EQ(inotify_watches(), 1);
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(rename((dir / "a").c_str(), (dir / ("a.old" + std::to_string(i))).c_str()), 0);
        node_watch_renew();
        EXPECT_EQ(inotify_watches(), 0) << "the directory renamed away is still watched";
        ASSERT_EQ(system(("mkdir -p " + (dir / "a/d")).c_str()), 0);
        node_watch_renew();
        EXPECT_EQ(inotify_watches(), 1);
    }
    node_watch_close();
}

// One inotify event as the kernel writes it, with its name padded.
void put_event(std::vector<char>& buffer, std::uint32_t mask, const std::string& name, int wd)
{
    const std::uint32_t len = name.empty() ? 0 : static_cast<std::uint32_t>((name.size() / 16 + 1) * 16);
    inotify_event e {};
    e.wd = wd;
    e.mask = mask;
    e.len = len;
    const size_t at = buffer.size();
    buffer.resize(at + sizeof e + len, '\0');
    std::memcpy(buffer.data() + at, &e, sizeof e);
    std::memcpy(buffer.data() + at + sizeof e, name.data(), name.size());
}

// A row's event from the watch the directory had before its new one (wd 2).
constexpr std::uint32_t WATCH_GIVEN_UP = 0x80000000U;

// What a buffer of events is taken to mean: lost events and a watch that
// ended count as a change, since any of them may have been the node's; the
// events of a watch given up mean nothing.
TEST(node_events, WhatTheEventsMean)
{
    struct row {
        const char* name;
        std::vector<std::pair<std::uint32_t, std::string>> events;
        bool touched;
        bool gone;
        size_t cut; // bytes taken off the end
    };
    const row rows[] = {
        {"none", {}, false, false, 0},
        {"another name", {{IN_CREATE, "ttyS0"}, {IN_ATTRIB, "ttyS0"}}, false, false, 0},
        {"a longer name", {{IN_CREATE, "axi_fpga_dev2"}}, false, false, 0},
        {"a shorter name", {{IN_CREATE, "axi_fpga"}}, false, false, 0},
        {"made", {{IN_CREATE, "axi_fpga_dev"}}, true, false, 0},
        {"removed", {{IN_DELETE, "axi_fpga_dev"}}, true, false, 0},
        {"renamed away", {{IN_MOVED_FROM, "axi_fpga_dev"}}, true, false, 0},
        {"renamed in", {{IN_MOVED_TO, "axi_fpga_dev"}}, true, false, 0},
        {"its group changed", {{IN_ATTRIB, "axi_fpga_dev"}}, true, false, 0},
        {"after others", {{IN_CREATE, "a"}, {IN_DELETE, "b"}, {IN_ATTRIB, "axi_fpga_dev"}}, true, false, 0},
        {"events lost", {{IN_Q_OVERFLOW, ""}}, true, false, 0},
        {"the watch ended", {{IN_IGNORED, ""}}, true, true, 0},
        {"the directory moved", {{IN_MOVE_SELF, ""}}, true, true, 0},
        {"an event cut short is not read", {{IN_CREATE, "axi_fpga_dev"}}, false, false, 4},
        {"a watch given up",
         {{IN_CREATE | WATCH_GIVEN_UP, "axi_fpga_dev"}, {IN_IGNORED | WATCH_GIVEN_UP, ""}},
         false,
         false,
         0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        std::vector<char> buffer;
        for (const auto& [mask, name] : r.events) {
            put_event(buffer, mask & ~WATCH_GIVEN_UP, name, (mask & WATCH_GIVEN_UP) != 0 ? 2 : 1);
        }
        bool gone = false;
        EXPECT_EQ(node_events_touch(buffer.data(), buffer.size() - r.cut, 1, "axi_fpga_dev", &gone),
                  r.touched);
        EXPECT_EQ(gone, r.gone);
    }
}

const std::string HOLDING_40 = "STATUS=holding duty 40, 1 overwrite (0 from outside)";

// The next message that differs from the one before it, skipping repeats.
std::string next_change(notify_listener& manager, const std::string& before)
{
    std::string m;
    while ((m = manager.next()) == before) {
    }
    return m;
}

// The real binary in wait mode, as the unit runs it.
class follow_cli_test : public daemon_cli_test {
  protected:
    std::string prom = dir / "zorvid.prom";
    notify_listener manager {dir / "notify"};

    pid_t start_waiting(const notify_listener& m)
    {
        write_file(target, "40");
        return start({"d", target, log},
                     {"NOTIFY_SOCKET=" + m.name, "ZORVID_WAIT_DEVICE=1", "ZORVID_METRICS=" + prom});
    }
    pid_t start_waiting() { return start_waiting(manager); }

    // A register as the file holds it, read without mapping (or changing) it.
    static std::uint32_t word_in(const std::string& path, std::uint32_t offset)
    {
        const std::string bytes = read_file(path);
        std::uint32_t word = 0;
        if (bytes.size() >= offset + 4) {
            std::memcpy(&word, bytes.data() + offset, 4);
        }
        return word;
    }

    // Which file a path names: its device and inode.
    static std::pair<dev_t, ino_t> file_of(const std::string& path)
    {
        struct stat st {};
        return stat(path.c_str(), &st) == 0 ? std::make_pair(st.st_dev, st.st_ino)
                                            : std::make_pair(dev_t {}, ino_t {});
    }

    // Whether the process maps that file (under an emulator the emulator's
    // process maps what the program maps).
    static bool maps(pid_t pid, std::pair<dev_t, ino_t> file)
    {
        std::istringstream lines(read_file("/proc/" + std::to_string(pid) + "/maps"));
        std::string line;
        while (std::getline(lines, line)) {
            std::istringstream fields(line);
            std::string range, perms, offset, device;
            unsigned long long inode = 0;
            fields >> range >> perms >> offset >> device >> inode;
            unsigned major = 0, minor = 0;
            if (std::sscanf(device.c_str(), "%x:%x", &major, &minor) == 2 && inode == file.second &&
                makedev(major, minor) == file.first) {
                return true;
            }
        }
        return false;
    }

    bool metrics_say(const std::string& line) const
    {
        return read_file(prom).find("\n" + line + "\n") != std::string::npos;
    }

    // Stops the daemon; its journal lines, each as written.
    std::string stop_and_say(pid_t pid)
    {
        EXPECT_EQ(kill(pid, SIGTERM), 0);
        EXPECT_EQ(wait_exit(pid), 0);
        return read_file(dir / "stderr");
    }
};

// A daemon whose device is not usable yet (the FPGA image not loaded, the
// node not given to its group) is ready at once and says what it waits
// for; it tries the device at every poll and holds from the poll it opens.
TEST_F(follow_cli_test, WaitsForTheDeviceAndHoldsOnceItOpens)
{
    const std::string late = dir / "late-regs";
    device_env = "ZORVID_DEVICE=" + late;
    struct row {
        const char* name;
        std::function<void()> not_yet;
        std::string reason;
    };
    const row rows[] = {
        {"missing", [] {}, "No such file or directory"},
        {"a directory", [&] { ASSERT_EQ(mkdir(late.c_str(), 0755), 0); }, "Is a directory"},
        {"short", [&] { write_file(late, std::string(100, '\0')); },
         "register file is shorter than 8192 bytes"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        unlink(late.c_str());
        rmdir(late.c_str());
        unlink(log.c_str());
        r.not_yet();
        notify_listener each(dir / "notify-each");
        const pid_t pid = start_waiting(each);
        const std::string waiting = "STATUS=waiting for " + late + ": " + r.reason;
        ASSERT_EQ(each.next(), "READY=1\n" + waiting);
        ASSERT_TRUE(wait_until([&] { return metrics_say("zorvid_device_open 0"); }));
        EXPECT_EQ(log_messages(log).size(), 1U) << "the start line";

        rmdir(late.c_str());
        write_file(late + ".new", "");
        ASSERT_EQ(truncate((late + ".new").c_str(), 8192), 0);
        ASSERT_EQ(rename((late + ".new").c_str(), late.c_str()), 0);
        // The directory's removal may be seen on its own first: waiting, for
        // another reason, until the file is renamed in.
        std::string m;
        while ((m = each.next()).rfind("STATUS=waiting for ", 0) == 0) {
        }
        EXPECT_EQ(m, HOLDING_40);
        EXPECT_EQ(word_in(late, R84), word_of(40));
        EXPECT_EQ(word_in(late, RA0), word_of(40));
        ASSERT_TRUE(wait_until([&] { return metrics_say("zorvid_device_open 1"); }));
        EXPECT_EQ(stop_and_say(pid),
                  "zorvid: waiting for " + late + ": " + r.reason + "\nzorvid: " + late + " opened\n");
        EXPECT_EQ(log_messages(log).back(), "zorvid daemon stop (total overwrites 1)");
    }
}

// A node that goes away sends the daemon back to waiting: the status and
// the metrics say so, the journal too.
TEST_F(follow_cli_test, NodeThatGoesIsLetGo)
{
    const pid_t pid = start_waiting();
    ASSERT_EQ(manager.next(), "READY=1\n" + HOLDING_40);
    ASSERT_EQ(rename(regs.path.c_str(), (dir / "gone").c_str()), 0);
    EXPECT_EQ(next_change(manager, HOLDING_40),
              "STATUS=waiting for " + regs.path + ": No such file or directory");
    ASSERT_TRUE(wait_until([&] { return metrics_say("zorvid_device_open 0"); }));
    EXPECT_FALSE(maps(pid, file_of(dir / "gone"))) << "the node the host no longer has is let go";
    EXPECT_EQ(stop_and_say(pid), "zorvid: " + regs.path + " went away or was replaced; waiting for it\n");
}

// The path comes to name another node with no event in the directory
// watched: an ancestor renamed away and another made in its place (the
// watch goes with the one renamed). The daemon looks at the path once a
// second whatever the events say, moves to the new node, and leaves the
// one it held alone when the duty changes.
TEST_F(follow_cli_test, AnAncestorRenamedIsFollowed)
{
    ASSERT_EQ(mkdir((dir / "a").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir / "a/d").c_str(), 0755), 0);
    const std::string path = dir / "a/d/regs";
    const reg_file first(path);
    device_env = "ZORVID_DEVICE=" + path;
    const pid_t pid = start_waiting();
    ASSERT_EQ(manager.next(), "READY=1\n" + HOLDING_40);
    ASSERT_EQ(rename((dir / "a").c_str(), (dir / "a.old").c_str()), 0);
    ASSERT_EQ(mkdir((dir / "a").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir / "a/d").c_str(), 0755), 0);
    const reg_file second(path);
    EXPECT_EQ(next_change(manager, HOLDING_40),
              "STATUS=holding duty 40, 2 overwrites (0 from outside, 1 reset)");
    EXPECT_EQ(second.get(R84), word_of(40));
    EXPECT_EQ(second.get(RA0), word_of(40));
    EXPECT_FALSE(maps(pid, file_of(dir / "a.old/d/regs")));
    write_file(target, "60");
    ASSERT_TRUE(wait_until([&] { return second.get(R84) == word_of(60) && second.get(RA0) == word_of(60); }));
    EXPECT_EQ(first.get(R84), word_of(40)) << "the node renamed away is not written";
    EXPECT_EQ(stop_and_say(pid), "zorvid: " + path + " went away or was replaced; waiting for it\nzorvid: " +
                                     path + " opened\n");
}

// A mount namespace of the test's own (root's, or in a user namespace of
// its own otherwise), its mounts not seen outside: false when the system
// gives neither.
bool own_mount_namespace()
{
    if (unshare(CLONE_NEWNS) != 0) {
        const std::string uid = std::to_string(getuid());
        const std::string gid = std::to_string(getgid());
        if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
            return false;
        }
        // The test's user stands as root in it, its files still its own.
        const auto put = [](const char* file, const std::string& text) {
            const int fd = open(file, O_WRONLY);
            const bool ok =
                fd >= 0 && write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
            if (fd >= 0) {
                close(fd);
            }
            return ok;
        };
        if (!put("/proc/self/setgroups", "deny") || !put("/proc/self/uid_map", "0 " + uid + " 1") ||
            !put("/proc/self/gid_map", "0 " + gid + " 1")) {
            return false;
        }
    }
    return mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

// A file system mounted over the node's directory, or over a directory
// above it (for the real node, a new /dev over the old one): the path now
// names a node on it, and the daemon follows it there.
TEST_F(follow_cli_test, AFileSystemMountedOverThePathIsFollowed)
{
    if (!own_mount_namespace()) {
        GTEST_SKIP() << "no mount namespace of the test's own to be had here";
    }
    struct row {
        const char* name;
        const char* mounted_on; // below the scratch directory
    };
    const row rows[] = {{"over the directory", "a/d"}, {"over a directory above it", "a"}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        ASSERT_EQ(system(("mkdir -p " + (dir / "a/d")).c_str()), 0);
        const std::string path = dir / "a/d/regs";
        const reg_file first(path);
        const auto first_file = file_of(path);
        device_env = "ZORVID_DEVICE=" + path;
        notify_listener each(dir / "notify-each");
        const pid_t pid = start_waiting(each);
        ASSERT_EQ(each.next(), "READY=1\n" + HOLDING_40);
        const std::string on = dir / r.mounted_on;
        ASSERT_EQ(mount("none", on.c_str(), "tmpfs", 0, nullptr), 0) << strerror(errno);
        ASSERT_EQ(system(("mkdir -p " + (dir / "a/d")).c_str()), 0);
        {
            const reg_file second(path);
            EXPECT_EQ(next_change(each, HOLDING_40),
                      "STATUS=holding duty 40, 2 overwrites (0 from outside, 1 reset)");
            EXPECT_EQ(second.get(R84), word_of(40));
            EXPECT_EQ(second.get(RA0), word_of(40));
            EXPECT_FALSE(maps(pid, first_file));
            EXPECT_EQ(stop_and_say(pid), "zorvid: " + path +
                                             " went away or was replaced; waiting for it\nzorvid: " + path +
                                             " opened\n");
        }
        ASSERT_EQ(umount2(on.c_str(), MNT_DETACH), 0);
        unlink(path.c_str());
    }
}

// A node that comes back as another file, its registers reset (an FPGA
// image reloaded), is held again, and the reset counted.
TEST_F(follow_cli_test, NodeBackWithItsRegistersResetIsHeldAndCounted)
{
    const pid_t pid = start_waiting();
    ASSERT_EQ(manager.next(), "READY=1\n" + HOLDING_40);
    ASSERT_EQ(rename(regs.path.c_str(), (dir / "gone").c_str()), 0);
    const std::string waiting = "STATUS=waiting for " + regs.path + ": No such file or directory";
    ASSERT_EQ(next_change(manager, HOLDING_40), waiting);
    reg_file second {dir / "second"};
    ASSERT_EQ(rename(second.path.c_str(), regs.path.c_str()), 0);
    EXPECT_EQ(next_change(manager, waiting),
              "STATUS=holding duty 40, 2 overwrites (0 from outside, 1 reset)");
    EXPECT_EQ(second.get(R84), word_of(40));
    EXPECT_EQ(second.get(RA0), word_of(40));
    const std::string path = regs.path;
    EXPECT_EQ(stop_and_say(pid), "zorvid: " + path + " went away or was replaced; waiting for it\nzorvid: " +
                                     path + " opened\n");
    EXPECT_EQ(log_messages(log).back(), "zorvid daemon stop (total overwrites 2)");
}

// Replaced at once by another node, without a moment of absence: the daemon
// moves to it, and leaves the one before alone.
TEST_F(follow_cli_test, NodeReplacedWithoutAGapIsFollowed)
{
    const pid_t pid = start_waiting();
    ASSERT_EQ(manager.next(), "READY=1\n" + HOLDING_40);
    reg_file next {dir / "next"};
    next.set(R84, word_of(40));
    next.set(RA0, word_of(40));
    ASSERT_EQ(rename(next.path.c_str(), regs.path.c_str()), 0);
    next.set(R84, word_of(70));
    EXPECT_EQ(next_change(manager, HOLDING_40), "STATUS=holding duty 40, 2 overwrites (1 from outside)");
    EXPECT_EQ(next.get(R84), word_of(40));
    const std::string path = regs.path;
    EXPECT_EQ(stop_and_say(pid), "zorvid: " + path + " went away or was replaced; waiting for it\nzorvid: " +
                                     path + " opened\n");
}

// Without the variable, the file opened at the start stays held whatever
// happens at its path.
TEST_F(daemon_cli_test, WithoutWaitModeTheOpenedFileStaysHeld)
{
    write_file(target, "40");
    const pid_t pid = start({"d", target, log});
    ASSERT_TRUE(wait_until([&] { return holds(40); }));
    ASSERT_EQ(rename(regs.path.c_str(), (dir / "moved").c_str()), 0);
    reg_file moved(dir / "moved");
    moved.set(R84, 0);
    ASSERT_TRUE(wait_until([&] { return moved.get(R84) == word_of(40); }));
    stop(pid);
}

// A daemon that waits, with the kernel's events to go by, sleeps until the
// node's directory changes rather than poll 20 times a second, and other
// files coming and going there do not make it poll: over a few seconds of
// such churn it polls about once a second (at 50 ms, 20 times as often).
TEST_F(follow_cli_test, AWaitingDaemonSleepsUntilTheNodeComes)
{
    device_env = "ZORVID_DEVICE=" + (dir / "late-regs");
    const pid_t pid = start_waiting();
    ASSERT_EQ(manager.next(),
              "READY=1\nSTATUS=waiting for " + (dir / "late-regs") + ": No such file or directory");
    const double begin = monotonic_seconds();
    for (int i = 0; monotonic_seconds() - begin < 3.0; ++i) {
        write_file(dir / "other", std::to_string(i));
        usleep(10000);
    }
    const double elapsed = monotonic_seconds() - begin;
    EXPECT_EQ(stop_and_say(pid),
              "zorvid: waiting for " + (dir / "late-regs") + ": No such file or directory\n");
    const std::string text = read_file(prom);
    const size_t at = text.find("\nzorvid_polls_total ");
    ASSERT_NE(at, std::string::npos);
    const long polls = std::stol(text.substr(at + 20));
    EXPECT_GE(polls, 1);
    EXPECT_LE(polls, static_cast<long>(elapsed) + 3) << "polled " << polls << " times in " << elapsed << " s";
}

// While it waits, the status lines keep their pace of one every so many
// poll periods, though the daemon polls far less often.
TEST_F(daemon_fixture, StatusLinesKeepTheirPaceWhileWaiting)
{
    reg_window_close(&w);
    setenv("ZORVID_DEVICE", (dir / "late-regs").c_str(), 1);
    write_file(target, "40");
    const pid_t pid = fork();
    if (pid == 0) {
        // 1 ms poll periods, a status line every 100, and a wait of 50 ms.
        const daemon_pace pace {1000, 100, HEARTBEAT_SECONDS, LOG_CHECK_POLLS, true, 50000};
        run_daemon_paced(&w, target.c_str(), log.c_str(), &pace);
        _exit(0);
    }
    children.push_back(pid);
    ASSERT_TRUE(wait_until([&] { return log_messages(log).size() >= 4; }));
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    EXPECT_EQ(wait_exit(pid), 0);
    const auto lines = log_messages(log);
    EXPECT_EQ(lines[1], "duty=0 overwrites=0 (window 0)");
    EXPECT_EQ(lines.back(), "zorvid daemon stop (total overwrites 0)");
}

// A terminal put at the device's path never becomes the daemon's
// controlling terminal (whose hang-up would end it without a stop line):
// the daemon, in a session of its own without one, opens it and still has
// none.
TEST_F(daemon_cli_test, ATerminalAtTheDevicePathIsNotTakenForOurs)
{
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    const std::string terminal = ptsname(master);
    write_file(target, "40");
    device_env = "ZORVID_DEVICE=" + terminal;
    const pid_t pid = start({"d", target, log}, {"ZORVID_WAIT_DEVICE=1"}, [] { setsid(); });
    // The start line comes after the first try to open the device.
    ASSERT_TRUE(wait_until([&] { return log_messages(log).size() == 1; }));
    // The seventh field of /proc/PID/stat: the controlling terminal, 0 for none.
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string state, ppid, pgrp, session, tty;
    fields >> state >> ppid >> pgrp >> session >> tty;
    EXPECT_EQ(tty, "0") << "the daemon took " << terminal << " for its controlling terminal";
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    EXPECT_EQ(wait_exit(pid), 0);
    close(master);
}

// A stop while the device is waited for ends the run as any stop does.
TEST_F(daemon_cli_test, WaitingDaemonStopsCleanly)
{
    write_file(target, "40");
    device_env = "ZORVID_DEVICE=" + (dir / "late-regs");
    const pid_t pid = start({"d", target, log}, {"ZORVID_WAIT_DEVICE=1"});
    ASSERT_TRUE(wait_until([&] { return log_messages(log).size() == 1; }));
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    EXPECT_EQ(wait_exit(pid), 0);
    EXPECT_EQ(log_messages(log).back(), "zorvid daemon stop (total overwrites 0)");
}

// A device that turns up held by another daemon ends the waiting one with
// status 1, its registers untouched.
TEST_F(daemon_cli_test, WaitingDaemonFindsTheDeviceTaken)
{
    const std::string late = dir / "late-regs";
    write_file(target, "40");
    const pid_t waiting = spawn_zorvid({"d", target, log}, {"ZORVID_DEVICE=" + late, "ZORVID_WAIT_DEVICE=1"},
                                       dir / "stdout", dir / "stderr");
    children.push_back(waiting);
    ASSERT_TRUE(wait_until([&] { return log_messages(log).size() == 1; }));
    write_file(dir / "other", "70");
    const pid_t holder = spawn_zorvid({"d", dir / "other", dir / "holder.log"},
                                      {"ZORVID_DEVICE=" + regs.path}, dir / "stdout3", dir / "stderr3");
    children.push_back(holder);
    ASSERT_TRUE(wait_until([&] { return holds(70); }));
    ASSERT_EQ(rename(regs.path.c_str(), late.c_str()), 0);
    EXPECT_EQ(wait_exit(waiting), 1);
    EXPECT_EQ(read_file(dir / "stderr"), "zorvid: waiting for " + late +
                                             ": No such file or directory\nzorvid: " + late +
                                             " is held by another daemon\n");
    EXPECT_EQ(log_messages(log).back(), "zorvid daemon stop (total overwrites 0)");
    EXPECT_TRUE(holds(70)) << "the holder's duty, untouched";
    ASSERT_EQ(kill(holder, SIGTERM), 0);
    EXPECT_EQ(wait_exit(holder), 0);
}

} // namespace
