// zorvid: reads, sets and holds the FPGA's duty registers.
#include "daemon.h"
#include "decimal.h"
#include "reg_window.h"

#include <cstdio>

static void print_usage(const char* prog)
{
    printf("usage: %s r | w <duty> | d <targetfile> [logfile]\n", prog != nullptr ? prog : "zorvid");
}

static void run_read(const reg_window* w)
{
    const reg_pair p = reg_window_read_both(w);
    printf("reg84=0x%08x rega0=0x%08x\n", p.reg84, p.rega0);
}

// False for a bad duty, which touches no register.
static bool run_write(const reg_window* w, const char* text)
{
    const std::int32_t duty = decimal_to_i32_saturating(text);
    if (!duty_is_valid(duty)) {
        puts("bad duty");
        return false;
    }
    const std::uint32_t now = reg_window_write_duty(w, duty);
    printf("wrote duty=%d val=0x%08x -> reg84 now 0x%08x\n", duty, duty_word(duty), now);
    return true;
}

// The command words w and d must be exactly one character; with a single
// argument any word beginning with r reads the registers.
static bool dispatch(const reg_window* w, int argc, char** argv)
{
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
    } else if (word[0] == 'd' && single) {
        run_daemon(w, argv[2], argc > 3 ? argv[3] : nullptr);
    } else {
        print_usage(argv[0]);
    }
    return true;
}

int main(int argc, char** argv)
{
    reg_window w {};
    if (!reg_window_open(&w)) {
        return 1;
    }
    // A bad duty ends the run at once; the end of the process releases the window.
    if (!dispatch(&w, argc, argv)) {
        return 1;
    }
    reg_window_close(&w);
    return 0;
}
