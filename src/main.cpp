// zorvid: reads, sets and holds the FPGA's duty registers.
#include "daemon.h"
#include "decimal.h"
#include "reg_window.h"
#include "report.h"

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

// The signal mask the program was started with.
static sigset_t g_inherited_mask;

// A stop request must end a daemon run cleanly whenever it comes, even while
// the device is still being opened: SIGTERM and SIGINT wait from the first
// instruction until the daemon's handlers are in place.
static void hold_stop_signals()
{
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGINT);
    sigprocmask(SIG_BLOCK, &stops, &g_inherited_mask);
}

// Why a report on standard output was lost: 0 while nothing was lost.
static int g_report_errno = 0;

// True when descriptor 1 was closed at start and now stands on /dev/null.
static bool g_stdout_was_closed = false;

// Classic daemon hygiene: a closed standard descriptor is reopened on
// /dev/null before anything else is opened, so that the device, the target
// or the log can never become descriptor 0, 1 or 2 and receive a message.
// False when one cannot be: then nothing else may be opened at all.
static bool open_closed_std_fds()
{
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) {
            continue;
        }
        // open() takes the lowest free descriptor, which is this one.
        const int null_fd = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (null_fd != fd) {
            if (null_fd >= 0) {
                close(null_fd);
            }
            return false;
        }
        if (fd == 1) {
            g_stdout_was_closed = true;
        }
    }
    return true;
}

// Every console line of r and w goes through here, so that a lost report is
// noticed even on a terminal, where each line is written at once.
__attribute__((format(printf, 1, 2))) static void report(const char* fmt, ...)
{
    if (g_stdout_was_closed && g_report_errno == 0) {
        g_report_errno = EBADF;
    }
    va_list args;
    va_start(args, fmt);
    const int n = vprintf(fmt, args);
    va_end(args);
    if (n < 0 && g_report_errno == 0) {
        g_report_errno = errno;
    }
}

// The report must have reached standard output; otherwise the run failed.
static bool report_delivered()
{
    if (fflush(stdout) != 0 && g_report_errno == 0) {
        g_report_errno = errno;
    }
    if (g_report_errno == 0) {
        return true;
    }
    fprintf(stderr, "zorvid: write error: %s\n", strerror(g_report_errno));
    return false;
}

static void print_usage(const char* prog)
{
    report("usage: %s r | w <duty> | d <targetfile> [logfile]\n", prog != nullptr ? prog : "zorvid");
}

static void run_read(const reg_window* w)
{
    const reg_pair p = reg_window_read_both(w);
    report("reg84=0x%08x rega0=0x%08x\n", p.reg84, p.rega0);
}

// False for a bad duty, which touches no register.
static bool run_write(const reg_window* w, const char* text)
{
    const std::int32_t duty = decimal_to_i32_saturating(text);
    if (!duty_is_valid(duty)) {
        report("bad duty\n");
        return false;
    }
    const std::uint32_t now = reg_window_write_duty(w, duty);
    report("wrote duty=%d val=0x%08x -> reg84 now 0x%08x\n", duty, duty_word(duty), now);
    return true;
}

// A daemon under a service manager may be started before the FPGA image is
// loaded, and the node may go and come back (an image reloaded) while it
// runs: with ZORVID_WAIT_DEVICE=1 it waits for the device instead of
// failing, holds from the poll it can open it, and follows the node.
static bool waits_for_device()
{
    const char* wait = secure_getenv("ZORVID_WAIT_DEVICE");
    return wait != nullptr && strcmp(wait, "1") == 0;
}

// One daemon per device: a second one would fight the first for ever. A
// device waited for is locked by the loop once it opens.
static bool run_daemon_alone(reg_window* w, const char* targetfile, const char* logfile)
{
    if (reg_window_is_open(w) && !reg_window_take(w)) {
        return false;
    }
    return run_daemon(w, targetfile, logfile, waits_for_device());
}

static bool is_daemon_command(int argc, char** argv)
{
    return argc > 2 && argv[1][0] == 'd' && argv[1][1] == '\0';
}

// The command words w and d must be exactly one character; with a single
// argument any word beginning with r reads the registers.
static bool dispatch(reg_window* w, int argc, char** argv)
{
    // Only the daemon handles stop signals; every other command runs with
    // the mask it inherited, and so behaves as if nothing had been held.
    const bool daemon = is_daemon_command(argc, argv);
    if (!daemon) {
        sigprocmask(SIG_SETMASK, &g_inherited_mask, nullptr);
    }
    if (argc <= 1) {
        print_usage(argc == 1 ? argv[0] : nullptr);
        return true;
    }
    const char* word = argv[1];
    const bool single = word[0] != '\0' && word[1] == '\0';
    if (word[0] == 'r') {
        if (argc == 2 || single) {
            run_read(w);
        } else {
            print_usage(argv[0]);
        }
    } else if (argc == 2) {
        print_usage(argv[0]);
    } else if (word[0] == 'w' && single) {
        return run_write(w, argv[2]);
    } else if (daemon) {
        return run_daemon_alone(w, argv[2], argc > 3 ? argv[3] : nullptr);
    } else {
        print_usage(argv[0]);
    }
    return true;
}

int main(int argc, char** argv)
{
    hold_stop_signals();
    // Said nowhere: the descriptor a message would go to is the one missing.
    if (!open_closed_std_fds()) {
        return 1;
    }
    if (is_daemon_command(argc, argv)) {
        report_say_build();
    }
    reg_window w = REG_WINDOW_CLOSED;
    reg_open_failure why {};
    if (!reg_window_try_open(&w, &why)) {
        if (!is_daemon_command(argc, argv) || !waits_for_device()) {
            reg_open_failure_say(&why);
            return 1;
        }
        report_device_waiting(&why);
    }
    // A bad duty ends the run at once; the end of the process releases the window.
    const bool done = dispatch(&w, argc, argv);
    if (!report_delivered() || !done) {
        return 1;
    }
    reg_window_close(&w);
    return 0;
}
