/*
 * Gives tests their surroundings: scratch directories, a register file mapped into memory, child
 * processes running the binary, and waits with a time limit. Both ways of starting a child prepare
 * the arguments and environment before fork, so the child only connects its descriptors, runs the
 * caller's hook and execs. run_zorvid gathers output through pipes until both end, while
 * spawn_zorvid returns a pid at once, for wait_exit to reap later.
 */
#include "support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <regex>
#include <sstream>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

temp_dir::temp_dir()
{
    const char* base = getenv("TMPDIR");
    std::string tmpl =
        std::string(base != nullptr && base[0] != '\0' ? base : "/tmp") + "/zorvid-test.XXXXXX";
    // mkdtemp replaces the X's in place, so tmpl holds the real directory name only after this
    // call.
    if (mkdtemp(tmpl.data()) == nullptr) {
        ADD_FAILURE() << "mkdtemp: " << strerror(errno);
    }
    path = tmpl;
}

temp_dir::~temp_dir()
{
    // FTW_DEPTH visits contents before their directory, so remove meets directories already
    // emptied; FTW_PHYS keeps the walk from following symbolic links out of the tree.
    nftw(
        path.c_str(), [](const char* p, const struct stat*, int, struct FTW*) { return remove(p); }, 16,
        FTW_DEPTH | FTW_PHYS);
}

void write_file(const std::string& path, const std::string& content)
{
    // Written beside and renamed, as a careful writer replaces a target file.
    const std::string tmp = path + ".new";
    const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0) << tmp << ": " << strerror(errno);
    ASSERT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    close(fd);
    // Both names lie in one directory, so the rename is atomic: a daemon polling the path reads
    // the old content or the whole new one, never a part.
    ASSERT_EQ(rename(tmp.c_str(), path.c_str()), 0);
}

std::string read_file(const std::string& path)
{
    std::string s;
    // Without O_NONBLOCK, opening a FIFO that has no writer would hang. A missing file, a
    // directory and an empty file all yield "".
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK);
    if (fd < 0) {
        return s;
    }
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) {
        s.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return s;
}

bool file_exists(const std::string& path)
{
    struct stat st {};
    // lstat does not follow links, so a dangling symbolic link counts as existing.
    return lstat(path.c_str(), &st) == 0;
}

reg_file::reg_file(const std::string& p) : path(p), words(nullptr)
{
    const int fd = open(p.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    // Growing the truncated file fills it with zeros, so each register starts at 0.
    if (fd < 0 || ftruncate(fd, 8192) != 0) {
        ADD_FAILURE() << p << ": " << strerror(errno);
        return;
    }
    void* m = mmap(nullptr, 8192, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    // The mapping keeps its own reference to the file, so the descriptor is no longer needed.
    close(fd);
    if (m == MAP_FAILED) {
        ADD_FAILURE() << "mmap: " << strerror(errno);
        return;
    }
    words = static_cast<volatile std::uint32_t*>(m);
}

reg_file::~reg_file()
{
    if (words != nullptr) {
        munmap(const_cast<std::uint32_t*>(words), 8192);
    }
}

std::uint32_t reg_file::get(std::uint32_t offset) const
{
    // Offsets are in bytes and must stay below 8192: 0x84 is word 33.
    return words[offset / 4];
}

void reg_file::set(std::uint32_t offset, std::uint32_t value)
{
    words[offset / 4] = value;
}

// The build tree's binary and emulator, unless the run names others: on a
// board or a full-system guest the binary lies elsewhere and runs natively.
std::string zorvid_path()
{
    const char* bin = getenv("ZORVID_TEST_BIN");
    return bin != nullptr && bin[0] != '\0' ? bin : ZORVID_BIN;
}

static std::string test_emulator()
{
    const char* emulator = getenv("ZORVID_TEST_EMULATOR");
    // Unlike ZORVID_TEST_BIN, a variable set to the empty string counts here: it selects a native
    // run even where the build names an emulator.
    return emulator != nullptr ? emulator : ZORVID_EMULATOR;
}

namespace {

std::vector<std::string> split_words(const std::string& s)
{
    std::vector<std::string> out;
    std::istringstream in(s);
    std::string w;
    while (in >> w) {
        out.push_back(w);
    }
    return out;
}

// The command and environment for one run, built before fork.
struct launch {
    std::vector<std::string> argv;
    std::vector<std::string> envv;
    // argp and envp point into the strings of argv and envv, so those must not change once the
    // pointers are taken.
    std::vector<char*> argp;
    std::vector<char*> envp;
};

void build_launch(launch* l, const std::vector<std::string>& args, const std::vector<std::string>& env,
                  const std::string& argv0)
{
    const std::string name = argv0.empty() ? zorvid_path() : argv0;
    const std::vector<std::string> emulator = split_words(test_emulator());
    if (emulator.empty()) {
        l->argv.push_back(name);
    } else {
        l->argv = emulator;
        // With an emulator "emu -x" and the argument "r", argv becomes emu, -x, -0, name, binary
        // path, r.
        l->argv.insert(l->argv.end(), {"-0", name, zorvid_path()});
    }
    l->argv.insert(l->argv.end(), args.begin(), args.end());
    for (char** e = environ; *e != nullptr; ++e) {
        // These settings are dropped so that the tester's shell cannot alter a run; the lengths
        // include the '=', so longer variable names survive.
        if (strncmp(*e, "ZORVID_DEVICE=", 14) != 0 && strncmp(*e, "ZORVID_WAIT_DEVICE=", 19) != 0 &&
            strncmp(*e, "TZ=", 3) != 0) {
            l->envv.emplace_back(*e);
        }
    }
    l->envv.insert(l->envv.end(), env.begin(), env.end());
    for (auto& s : l->argv) {
        l->argp.push_back(s.data());
    }
    l->argp.push_back(nullptr);
    for (auto& s : l->envv) {
        l->envp.push_back(s.data());
    }
    l->envp.push_back(nullptr);
}

[[noreturn]] void exec_launch(launch* l)
{
    const std::vector<std::string> emulator = split_words(test_emulator());
    const std::string file = emulator.empty() ? zorvid_path() : emulator[0];
    execve(file.c_str(), l->argp.data(), l->envp.data());
    // _exit leaves the parent's copied stdio buffers and exit handlers alone, which exit would run
    // a second time.
    _exit(127);
}

int decode_status(int st)
{
    // A child killed by SIGKILL, signal 9, yields 137.
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

} // namespace

run_result run_zorvid(const std::vector<std::string>& args, const std::vector<std::string>& env,
                      const std::string& argv0, const std::function<void()>& in_child)
{
    launch l;
    build_launch(&l, args, env, argv0);
    int out[2];
    int err[2];
    run_result r {"", "", -1};
    if (pipe(out) != 0 || pipe(err) != 0) {
        ADD_FAILURE() << "pipe: " << strerror(errno);
        return r;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        dup2(err[1], 2);
        close(out[0]);
        close(err[0]);
        // A spare write end would survive exec, and a hook that closes descriptor 1 would then not
        // end the pipe.
        close(out[1]);
        close(err[1]);
        if (in_child) {
            in_child();
        }
        exec_launch(&l);
    }
    // The parent's write ends must go, or read would never report end of file.
    close(out[1]);
    close(err[1]);
    // Both pipes are drained together, since a child blocked on one full pipe would never finish
    // the other.
    struct pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* sinks[2] = {&r.out, &r.err};
    int open_count = 2;
    while (open_count > 0) {
        // The limit applies to each wait for output, not to the whole run.
        if (poll(fds, 2, 60000) <= 0) {
            ADD_FAILURE() << "zorvid did not finish";
            kill(pid, SIGKILL);
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) {
                continue;
            }
            char buf[4096];
            const ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, static_cast<size_t>(n));
            } else {
                close(fds[i].fd);
                // poll ignores a negative descriptor and reports no events for it, so the finished
                // pipe is skipped from now on.
                fds[i].fd = -1;
                --open_count;
            }
        }
    }
    int st = 0;
    waitpid(pid, &st, 0);
    r.status = decode_status(st);
    return r;
}

pid_t spawn_zorvid(const std::vector<std::string>& args, const std::vector<std::string>& env,
                   const std::string& out_path, const std::string& err_path,
                   const std::function<void()>& in_child)
{
    launch l;
    build_launch(&l, args, env, "");
    const pid_t pid = fork();
    if (pid == 0) {
        const int o = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int e = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (o < 0 || e < 0) {
            _exit(126);
        }
        dup2(o, 1);
        dup2(e, 2);
        for (const int fd : {o, e}) {
            // A number of 2 or below is itself a standard descriptor and has to stay open.
            if (fd > 2) {
                close(fd);
            }
        }
        if (in_child) {
            in_child();
        }
        exec_launch(&l);
    }
    return pid;
}

double monotonic_seconds()
{
    struct timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

bool wait_until(const std::function<bool()>& pred, int timeout_ms)
{
    const double start = monotonic_seconds();
    for (;;) {
        if (pred()) {
            return true;
        }
        if ((monotonic_seconds() - start) * 1000.0 > timeout_ms) {
            // One last look after the deadline, in case the condition came true while this process
            // was not scheduled.
            return pred();
        }
        const struct timespec pause {
            0, 2000000
        };
        nanosleep(&pause, nullptr);
    }
}

int wait_exit(pid_t pid, int timeout_ms)
{
    int st = 0;
    // waitpid returns 0 while the child runs. wait_until stops at the first success, so the child
    // is not waited for again after it is reaped.
    const bool done = wait_until([&] { return waitpid(pid, &st, WNOHANG) == pid; }, timeout_ms);
    if (!done) {
        kill(pid, SIGKILL);
        waitpid(pid, &st, 0);
        return -1;
    }
    return decode_status(st);
}

long voluntary_switches(pid_t pid)
{
    const std::string status = read_file("/proc/" + std::to_string(pid) + "/status");
    const std::string key = "voluntary_ctxt_switches:";
    // The line feed is part of the search because "nonvoluntary_ctxt_switches:" ends in the same
    // key.
    const size_t at = status.find("\n" + key);
    return at == std::string::npos ? -1 : atol(status.c_str() + at + 1 + key.size());
}

bool process_sleeping(pid_t pid)
{
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    // The command name in parentheses may itself contain ')', so the last one is sought; the state
    // letter stands two characters after it, as in "12 (zorvid) S".
    const size_t paren = stat.rfind(')');
    return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'S';
}

std::vector<std::string> log_messages(const std::string& path)
{
    static const std::regex stamp("^([01][0-9]|2[0-3]):[0-5][0-9]:[0-5][0-9] ");
    std::vector<std::string> out;
    const std::string text = read_file(path);
    size_t pos = 0;
    while (pos < text.size()) {
        const size_t nl = text.find('\n', pos);
        if (nl == std::string::npos) {
            ADD_FAILURE() << "unterminated log line: " << text.substr(pos);
            break;
        }
        const std::string line = text.substr(pos, nl - pos);
        EXPECT_TRUE(std::regex_search(line, stamp)) << "bad stamp: " << line;
        // The stamp takes 9 characters. A shorter line has already failed the check and is kept
        // whole, since substr(9) would throw on it.
        out.push_back(line.size() >= 9 ? line.substr(9) : line);
        pos = nl + 1;
    }
    return out;
}
