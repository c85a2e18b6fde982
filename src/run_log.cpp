#include "run_log.h"

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <stdio_ext.h>
#include <sys/stat.h>
#include <unistd.h>

FILE* g_log = nullptr;

// The stream's buffer lives here rather than on the heap.
static char g_log_buffer[1024];

static const char* g_log_path = nullptr;
// "<path>: <reason>" while the log is missing or its last line was lost.
static char g_log_problem[512] = "no run log opened";

static void set_problem(const char* reason)
{
    snprintf(g_log_problem, sizeof g_log_problem, "%s: %s", g_log_path, reason);
}

// The daemon may run as root and the default log lies in world-writable /tmp:
// never follow a link planted at the path, never reach a file through a
// second name or a file another user owns (and may rewrite), and never wait on
// a FIFO there. A file of the daemon's own group (not root's) is its own: the
// init script runs the daemon as its user or as root in that user's group,
// and each must go on with the log the other left.
static bool own_file(const struct stat& st)
{
    return st.st_uid == geteuid() || (st.st_gid == getegid() && getegid() != 0);
}

// at_start: an oversized log is emptied only when the daemon starts; a log
// reopened while it runs (renamed back, restored) is appended to.
static int open_log_fd(const char* path, bool at_start)
{
    const int fd =
        open(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0666);
    if (fd < 0) {
        const int err = errno;
        // A link or a FIFO at the path is refused by rule, whatever the
        // system's word for it.
        struct stat there {};
        const bool found = lstat(path, &there) == 0;
        if (found && S_ISLNK(there.st_mode)) {
            set_problem("is a symbolic link");
        } else if (found && !S_ISREG(there.st_mode)) {
            set_problem("not a regular file");
        } else {
            set_problem(strerror(err));
        }
        return -1;
    }
    struct stat st {};
    const char* refused = nullptr;
    if (fstat(fd, &st) != 0) {
        refused = strerror(errno);
    } else if (!S_ISREG(st.st_mode)) {
        refused = "not a regular file";
    } else if (st.st_nlink != 1) {
        refused = "has several names";
    } else if (!own_file(st)) {
        refused = "belongs to another user";
    }
    if (refused == nullptr) {
        const int flags = fcntl(fd, F_GETFL);
        if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
            refused = strerror(errno);
        }
    }
    if (refused != nullptr) {
        set_problem(refused);
        close(fd);
        return -1;
    }
    // Empty an oversized log through this descriptor, never by reopening the
    // path. A log that cannot be emptied (made append-only on purpose) is
    // still appended to.
    const off_t size = at_start ? lseek(fd, 0, SEEK_END) : 0;
    if (size > LOG_TRUNCATE_BYTES && ftruncate(fd, 0) != 0) {
        // Kept as it is.
    }
    return fd;
}

// Which file the open log is, to tell whether its path still names it.
static dev_t g_log_dev = 0;
static ino_t g_log_ino = 0;

// Opens the path by the rules above and makes it the log.
static void open_at_path(bool at_start)
{
    const int fd = open_log_fd(g_log_path, at_start);
    if (fd < 0) {
        return;
    }
    struct stat st {};
    FILE* f = fstat(fd, &st) == 0 ? fdopen(fd, "a") : nullptr;
    if (f == nullptr) {
        set_problem(strerror(errno));
        close(fd);
        return;
    }
    setvbuf(f, g_log_buffer, _IOFBF, sizeof g_log_buffer);
    g_log = f;
    g_log_dev = st.st_dev;
    g_log_ino = st.st_ino;
    g_log_problem[0] = '\0';
}

void log_open(const char* logfile)
{
    g_log_path = logfile != nullptr ? logfile : DEFAULT_LOG_PATH;
    open_at_path(true);
}

void log_check()
{
    if (g_log_path == nullptr) {
        return;
    }
    struct stat st {};
    if (g_log != nullptr && lstat(g_log_path, &st) == 0 && st.st_dev == g_log_dev && st.st_ino == g_log_ino) {
        return;
    }
    // Removed, renamed or replaced, or never opened: never write on into a
    // file nobody can find (its space would stay taken), but open the path
    // afresh and go on there.
    if (g_log != nullptr) {
        fclose(g_log);
        g_log = nullptr;
    }
    open_at_path(false);
}

void logf_(const char* fmt, ...)
{
    log_check();
    if (g_log == nullptr) {
        return;
    }
    // Where this line begins, so that a line cut short by a full file system
    // can be taken back whole instead of running into the next one.
    const off_t line_start = lseek(fileno(g_log), 0, SEEK_END);
    const time_t now = time(nullptr);
    struct tm local {};
    localtime_r(&now, &local);
    fprintf(g_log, "%02d:%02d:%02d ", local.tm_hour, local.tm_min, local.tm_sec);
    va_list args;
    va_start(args, fmt);
    vfprintf(g_log, fmt, args);
    va_end(args);
    fputc('\n', g_log);
    // On the disk before the daemon goes on: a power cut must not take a
    // line that was written. Lines are rare, so this costs nothing per poll.
    if (fflush(g_log) == 0 && fdatasync(fileno(g_log)) == 0) {
        g_log_problem[0] = '\0';
    } else if (ferror(g_log) == 0) {
        // Written but not synced: the line stays, the log is not ok.
        set_problem(strerror(errno));
    } else {
        set_problem(strerror(errno));
        // The line is lost: drop what is still buffered so that it is not
        // written later in the middle of another, and cut off any part of it
        // that reached the file.
        __fpurge(g_log);
        clearerr(g_log);
        if (line_start >= 0 && ftruncate(fileno(g_log), line_start) != 0) {
            // Nothing more can be done; the next line tries again.
        }
    }
}

void log_close()
{
    if (g_log != nullptr) {
        fclose(g_log);
        g_log = nullptr;
    }
    snprintf(g_log_problem, sizeof g_log_problem, "%s", "no run log opened");
    g_log_path = nullptr;
}

bool log_ok()
{
    return g_log != nullptr && g_log_problem[0] == '\0';
}

const char* log_problem()
{
    return g_log_problem;
}
