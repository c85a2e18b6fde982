// zorvid-metrics: root's checked copy of zorvid's metrics file, for
// node_exporter's textfile collector (see metrics_copy.h).
//   zorvid-metrics SOURCE COPY            once: 0 copied, 1 refused or not written
//   zorvid-metrics --watch [PIDFILE] SOURCE COPY
//       stays, and copies whenever SOURCE changes: it looks once a second,
//       so that however often the daemon's user replaces the file, root
//       copies it once a second at the most, and the copy follows the file
//       within about a second. The copy is renewed at least every 30 s
//       while the file is taken (its stamp moves), and a copy that could
//       not be written is tried again every second. SIGTERM or SIGINT ends
//       it. Its pid goes to PIDFILE first (the init script's way).
#include "metrics_copy.h"

#include <cstdio>
#include <cstring>
#include <ctime>

static int usage()
{
    fprintf(stderr, "usage: zorvid-metrics SOURCE COPY | zorvid-metrics --watch [PIDFILE] SOURCE COPY\n");
    return 2;
}

static void say(const char* problem)
{
    fprintf(stderr, "zorvid-metrics: %s\n", problem);
}

// A path's directory must be root's alone, or nothing is written there.
static bool dir_checked(const char* path)
{
    char dir[4096];
    if (metrics_dir_of_is_mine(path, dir, sizeof dir)) {
        return true;
    }
    fprintf(stderr, "zorvid-metrics: %s is not root's alone\n", dir);
    return false;
}

int main(int argc, char** argv)
{
    const uid_t owner = metrics_user_uid("/etc/passwd", "zorvid");
    if (argc >= 2 && std::strcmp(argv[1], "--watch") == 0) {
        if (argc != 4 && argc != 5) {
            return usage();
        }
        const char* pidfile = argc == 5 ? argv[2] : nullptr;
        const char* source = argv[argc - 2];
        const char* copy = argv[argc - 1];
        if (!dir_checked(copy) || (pidfile != nullptr && !dir_checked(pidfile))) {
            return 1;
        }
        const copy_pace pace {1000, COPY_RENEW_SECONDS};
        return metrics_watch(&pace, pidfile, source, copy, owner);
    }
    if (argc != 3 || argv[1][0] == '-') {
        return usage();
    }
    if (!dir_checked(argv[2])) {
        return 1;
    }
    char problem[1024];
    if (metrics_copy_once(argv[1], argv[2], owner, time(nullptr), problem, sizeof problem) !=
        copy_result::copied) {
        say(problem);
        return 1;
    }
    return 0;
}
