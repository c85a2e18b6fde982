#include "run_log.h"

#include <cstdarg>
#include <ctime>
#include <fcntl.h>
#include <stdio_ext.h>
#include <sys/stat.h>
#include <unistd.h>

FILE* g_log = nullptr;

// The stream's buffer lives here rather than on the heap.
static char g_log_buffer[1024];

// The daemon usually runs as root and the default log lies in world-writable
// /tmp: never follow a link planted at the path, never reach a file through a
// second name or a file another user owns (and may rewrite), and never wait on
// a FIFO there.
static int open_log_fd(const char* path)
{
    const int fd =
        open(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0666);
    if (fd < 0) {
        return -1;
    }
    struct stat st {};
    const int flags = fcntl(fd, F_GETFL);
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 || st.st_uid != geteuid() ||
        flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        close(fd);
        return -1;
    }
    // Empty an oversized log through this descriptor, never by reopening the
    // path. A log that cannot be emptied (made append-only on purpose) is
    // still appended to.
    const off_t size = lseek(fd, 0, SEEK_END);
    if (size > LOG_TRUNCATE_BYTES && ftruncate(fd, 0) != 0) {
        // Kept as it is.
    }
    return fd;
}

void log_open(const char* logfile)
{
    const int fd = open_log_fd(logfile != nullptr ? logfile : DEFAULT_LOG_PATH);
    if (fd < 0) {
        return;
    }
    FILE* f = fdopen(fd, "a");
    if (f == nullptr) {
        close(fd);
        return;
    }
    setvbuf(f, g_log_buffer, _IOFBF, sizeof g_log_buffer);
    g_log = f;
}

void logf_(const char* fmt, ...)
{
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
    if (fflush(g_log) != 0) {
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
}
