/*
 * Copies the daemon's metrics file to a second place, passing on only samples of the known
 * families, once or in a watch loop. A copy checks the file it has opened, reads it, rebuilds the
 * text from METRIC_FAMILIES, adds its own time stamp and renames a finished temporary file over
 * the old copy. A source that is refused leaves the old copy as it was. The loop compares the
 * source's identity with the last look, weighs the previous outcome, and ends once a signal
 * handler sets the stop flag. A copy's buffers are static, so two copies must not run at once.
 */
#include "metrics_copy.h"

#include "metrics.h"

#include <cerrno>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// Characters of a build label's value: a version or a commit's name.
static bool label_char(char c)
{
    // None of these needs escaping between quotes, so a label can be copied byte for byte; a
    // quote, a backslash or a space ends the value.
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '.' ||
           c == '+' || c == '~' || c == ':' || c == '_' || c == '-';
}

// Takes an optional minus, at least one digit and, after a point, at least one more, in 40
// characters at most. "-3" and "0.75" pass; "", "+1", ".5", "5.", "1e5" and "NaN" do not.
bool metrics_value_ok(const char* value, std::size_t length)
{
    if (length == 0 || length > 40) {
        return false;
    }
    std::size_t i = value[0] == '-' ? 1 : 0;
    std::size_t digits = 0;
    while (i < length && value[i] >= '0' && value[i] <= '9') {
        ++i;
        ++digits;
    }
    if (digits == 0) {
        return false;
    }
    if (i < length && value[i] == '.') {
        ++i;
        std::size_t fraction = 0;
        while (i < length && value[i] >= '0' && value[i] <= '9') {
            ++i;
            ++fraction;
        }
        if (fraction == 0) {
            return false;
        }
    }
    return i == length;
}

// The length of a label's quoted value starting at p ("name=\"" already
// taken), up to its closing quote, or 0 when it is not 1 to 80 label
// characters followed by a quote.
static std::size_t label_value(const char* p, const char* end)
{
    std::size_t n = 0;
    // The count may reach 81, which tells a value that is too long from one of exactly 80
    // characters.
    while (p + n < end && n <= 80 && label_char(p[n])) {
        ++n;
    }
    return (n >= 1 && n <= 80 && p + n < end && p[n] == '"') ? n : 0;
}

// The text has no terminating null, so the bytes left are counted before they are compared.
static bool starts_with(const char* p, const char* end, const char* prefix)
{
    const std::size_t n = std::strlen(prefix);
    return static_cast<std::size_t>(end - p) >= n && std::memcmp(p, prefix, n) == 0;
}

// What a line (without its line feed) is to family f.
enum class sample_kind {
    other,     // not a sample of f: another series, a comment, malformed labels
    taken,     // "name value", or for the build's family "name{version=\"V\",revision=\"R\"} value"
    dropped,   // a sample of f with more after its value (a client's time stamp)
    bad_value, // a sample of f whose value node_exporter would refuse
};

// Walks the line from left to right and answers for this one family. A line counts as a sample of
// it only once the name, any labels and the space after them have matched; from there on a fault
// lies in the value, not in the name.
static sample_kind sample_of(const char* line, const char* end, const metric_family& f)
{
    const char* p = line;
    if (!starts_with(p, end, f.name)) {
        return sample_kind::other;
    }
    p += std::strlen(f.name);
    // Only this family may carry labels, exactly these two in this order; on another family a
    // brace fails the test for a space below.
    if (std::strcmp(f.name, BUILD_INFO_FAMILY) == 0) {
        if (!starts_with(p, end, "{version=\"")) {
            return sample_kind::other;
        }
        p += std::strlen("{version=\"");
        std::size_t n = label_value(p, end);
        if (n == 0) {
            return sample_kind::other;
        }
        // One more than the value's length, to step over its closing quote.
        p += n + 1;
        if (!starts_with(p, end, ",revision=\"")) {
            return sample_kind::other;
        }
        p += std::strlen(",revision=\"");
        n = label_value(p, end);
        if (n == 0) {
            return sample_kind::other;
        }
        p += n + 1;
        if (!starts_with(p, end, "}")) {
            return sample_kind::other;
        }
        ++p;
    }
    // The space also keeps a longer name from matching its prefix: "zorvid_polls_total_x 1" is not
    // a sample of zorvid_polls_total.
    if (p >= end || *p != ' ') {
        return sample_kind::other;
    }
    ++p;
    // In "zorvid_polls_total 12 1700000000000" the value is "12" and the rest makes the line
    // dropped. A second space straight after the name leaves an empty value, which is a bad one.
    const char* space = static_cast<const char*>(std::memchr(p, ' ', static_cast<std::size_t>(end - p)));
    const char* value_end = space != nullptr ? space : end;
    if (!metrics_value_ok(p, static_cast<std::size_t>(value_end - p))) {
        return sample_kind::bad_value;
    }
    return space != nullptr ? sample_kind::dropped : sample_kind::taken;
}

// Works in two passes: the first finds one sample for each family, the second writes them in the
// table's order with the table's own help and type, so no comment line of the source reaches the
// copy. The pointers lead into text, which must stay unchanged until the end. out_length is set
// only on success; on failure out may hold part of a copy.
bool metrics_filter(const char* text, std::size_t length, time_t now, char* out, std::size_t out_size,
                    std::size_t* out_length, const char** why)
{
    // The first passing sample of each family: where it starts and ends.
    const char* sample[METRIC_FAMILY_COUNT] {};
    const char* sample_end[METRIC_FAMILY_COUNT] {};
    const char* end = text + length;
    for (const char* line = text; line < end;) {
        const char* nl =
            static_cast<const char*>(std::memchr(line, '\n', static_cast<std::size_t>(end - line)));
        const char* line_end = nl != nullptr ? nl : end;
        for (std::size_t i = 0; i < METRIC_FAMILY_COUNT; ++i) {
            const sample_kind k = sample_of(line, line_end, METRIC_FAMILIES[i]);
            if (k == sample_kind::bad_value) {
                // Never the daemon's: it writes plain decimals alone.
                *why = "has a value node_exporter would refuse";
                return false;
            }
            // The first sample wins; a repeated one would give the copy the same series twice. A
            // later line with a bad value still refuses the whole file.
            if (k == sample_kind::taken && sample[i] == nullptr) {
                sample[i] = line;
                sample_end[i] = line_end;
            }
            // A line belongs to one family at most, so the others need not be tried.
            if (k != sample_kind::other) {
                break;
            }
        }
        line = nl != nullptr ? nl + 1 : end;
    }
    std::size_t at = 0;
    bool heartbeat = false;
    for (std::size_t i = 0; i < METRIC_FAMILY_COUNT; ++i) {
        if (sample[i] == nullptr) {
            continue;
        }
        const metric_family& f = METRIC_FAMILIES[i];
        heartbeat = heartbeat || std::strcmp(f.name, "zorvid_heartbeat_timestamp_seconds") == 0;
        const int n =
            std::snprintf(out + at, out_size - at, "# HELP %s %s\n# TYPE %s %s\n%.*s\n", f.name, f.help,
                          f.name, f.type, static_cast<int>(sample_end[i] - sample[i]), sample[i]);
        // snprintf returns the length it wanted, so a result equal to the room left is already cut
        // short by the terminating null. Passing this test keeps at below out_size, and the
        // subtraction above cannot wrap.
        if (n < 0 || static_cast<std::size_t>(n) >= out_size - at) {
            *why = "the copy does not fit";
            return false;
        }
        at += static_cast<std::size_t>(n);
    }
    // The daemon writes its heartbeat every time: without one, this is not its file.
    if (!heartbeat) {
        *why = "has no zorvid heartbeat";
        return false;
    }
    const int n = std::snprintf(
        out + at, out_size - at,
        "# HELP %s When root's copier last took zorvid's metrics file and wrote this copy, "
        "since the Unix epoch.\n# TYPE %s gauge\n%s %" PRId64 "\n",
        COPY_STAMP_FAMILY, COPY_STAMP_FAMILY, COPY_STAMP_FAMILY, static_cast<std::int64_t>(now));
    if (n < 0 || static_cast<std::size_t>(n) >= out_size - at) {
        *why = "the copy does not fit";
        return false;
    }
    *out_length = at + static_cast<std::size_t>(n);
    return true;
}

// True for a directory owned by the effective user that neither its group nor others may write to.
// stat follows a link, so the directory it leads to is the one judged.
bool metrics_dir_is_mine(const char* dir)
{
    struct stat st {};
    return stat(dir, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 022) == 0;
}

// Looks the name up in a file of passwd form and returns (uid_t)-1 when the file cannot be opened,
// the name is absent or its uid field is malformed. The first line with the name decides, even
// when its uid is bad.
uid_t metrics_user_uid(const char* passwd_path, const char* user)
{
    FILE* f = std::fopen(passwd_path, "re");
    if (f == nullptr) {
        return static_cast<uid_t>(-1);
    }
    char line[1024];
    const std::size_t n = std::strlen(user);
    uid_t uid = static_cast<uid_t>(-1);
    while (std::fgets(line, sizeof line, f) != nullptr) {
        // name:password:uid:...
        if (std::strncmp(line, user, n) != 0 || line[n] != ':') {
            continue;
        }
        const char* p = std::strchr(line + n + 1, ':');
        if (p == nullptr) {
            break;
        }
        char* rest = nullptr;
        errno = 0;
        const unsigned long v = std::strtoul(p + 1, &rest, 10);
        // 4294967295 is (uid_t)-1, the value that means failure here, so it cannot be returned as
        // a user.
        if (errno == 0 && rest != p + 1 && *rest == ':' && v < 4294967295UL) {
            uid = static_cast<uid_t>(v);
        }
        break;
    }
    std::fclose(f);
    return uid;
}

// The source's bytes into buffer, or false with problem set; *replaced
// when the file opened was renamed over (its last name gone) before it was
// looked at: the daemon's next file is there already.
static bool read_source(const char* source, uid_t owner, char* buffer, std::size_t* length, char* problem,
                        std::size_t problem_size, bool* replaced)
{
    // O_NOFOLLOW refuses a link as the last part of the path, and O_NONBLOCK keeps the open from
    // hanging on a FIFO that has no writer.
    const int fd = open(source, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        std::snprintf(problem, problem_size, "cannot open %s: %s", source, std::strerror(errno));
        return false;
    }
    struct stat st {};
    bool ok = false;
    // The checks look at the open descriptor, not at the path, so they hold for the very file that
    // is read even if the name is given to another one meanwhile.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        std::snprintf(problem, problem_size, "%s is not a regular file", source);
    } else if (st.st_nlink == 0) {
        std::snprintf(problem, problem_size, "%s was replaced as it was read", source);
        *replaced = true;
    } else if (st.st_nlink != 1) {
        std::snprintf(problem, problem_size, "%s has %ju names: a second name of another file", source,
                      static_cast<std::uintmax_t>(st.st_nlink));
    } else if (st.st_uid != 0 && st.st_uid != owner) {
        std::snprintf(problem, problem_size, "%s belongs to uid %ju, neither zorvid nor root", source,
                      static_cast<std::uintmax_t>(st.st_uid));
    } else if (st.st_size > static_cast<off_t>(METRICS_SOURCE_MAX)) {
        std::snprintf(problem, problem_size, "%s has %jd bytes, more than %zu", source,
                      static_cast<std::intmax_t>(st.st_size), METRICS_SOURCE_MAX);
    } else {
        // Read once, and one byte more than is taken, to see a file that grew.
        std::size_t got = 0;
        ok = true;
        // The buffer must hold METRICS_SOURCE_MAX + 1 bytes. A file of exactly the maximum ends
        // with a read of 0 and is taken; one byte more ends the loop and is refused below.
        while (got <= METRICS_SOURCE_MAX) {
            const ssize_t n = read(fd, buffer + got, METRICS_SOURCE_MAX + 1 - got);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0) {
                std::snprintf(problem, problem_size, "cannot read %s: %s", source, std::strerror(errno));
                ok = false;
                break;
            }
            if (n == 0) {
                break;
            }
            got += static_cast<std::size_t>(n);
        }
        if (ok && got > METRICS_SOURCE_MAX) {
            std::snprintf(problem, problem_size, "%s grew past %zu bytes", source, METRICS_SOURCE_MAX);
            ok = false;
        }
        *length = got;
    }
    close(fd);
    return ok;
}

// The copy's directory, as the part of copy before its last slash.
static void dir_of(const char* path, char* dir, std::size_t size)
{
    // "/run/z/a.prom" gives "/run/z", "/a.prom" gives "/" and "a.prom" gives ".".
    const char* slash = std::strrchr(path, '/');
    if (slash == nullptr) {
        std::snprintf(dir, size, ".");
    } else if (slash == path) {
        std::snprintf(dir, size, "/");
    } else {
        std::snprintf(dir, size, "%.*s", static_cast<int>(slash - path), path);
    }
}

bool metrics_dir_of_is_mine(const char* path, char* dir, std::size_t dir_size)
{
    dir_of(path, dir, dir_size);
    return metrics_dir_is_mine(dir);
}

// Writes text beside copy, then renames it over copy.
static bool write_copy(const char* copy, const char* text, std::size_t length, char* problem,
                       std::size_t problem_size)
{
    char dir[4096];
    char tmp[4096 + 8];
    if (!metrics_dir_of_is_mine(copy, dir, sizeof dir)) {
        std::snprintf(problem, problem_size, "%s is not root's alone; %s left as it was", dir, copy);
        return false;
    }
    // Beside the copy, as rename works only within one file system.
    std::snprintf(tmp, sizeof tmp, "%s.tmp", copy);
    // Left by a copy cut short: the name goes, never what a link there names.
    unlink(tmp);
    const int fd = open(tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0644);
    bool ok = fd >= 0 && fchmod(fd, 0644) == 0 && metrics_write_all(fd, text, length);
    // Kept now, because close and unlink below may change errno before the message is made.
    int err = errno;
    if (fd >= 0 && close(fd) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (ok && rename(tmp, copy) != 0) {
        ok = false;
        err = errno;
    }
    if (!ok) {
        unlink(tmp);
        std::snprintf(problem, problem_size, "cannot write %s: %s", copy, std::strerror(err));
    }
    return ok;
}

// Reads, filters and writes, in that order, so the copy is touched only when the whole new text is
// ready. The result tells the caller what to do next: refused is the source's fault, not_written
// is the destination's, and replaced means that each try met a file already renamed over. problem
// is emptied on success.
copy_result metrics_copy_once(const char* source, const char* copy, uid_t owner, time_t now, char* problem,
                              std::size_t problem_size)
{
    static char data[METRICS_SOURCE_MAX + 1];
    static char text[METRICS_COPY_MAX];
    std::size_t length = 0;
    char why[512];
    bool replaced = true;
    bool read = false;
    // A file replaced just as it was opened: the next one, which is there.
    for (int tries = 0; !read && replaced && tries < 3; ++tries) {
        // Cleared before each try, so that only a replacement seen in this one allows another; any
        // other failure ends the loop at once.
        replaced = false;
        read = read_source(source, owner, data, &length, why, sizeof why, &replaced);
    }
    if (!read) {
        std::snprintf(problem, problem_size, "%s; %s left as it was", why, copy);
        return replaced ? copy_result::replaced : copy_result::refused;
    }
    std::size_t text_length = 0;
    const char* reason = nullptr;
    if (!metrics_filter(data, length, now, text, sizeof text, &text_length, &reason)) {
        std::snprintf(problem, problem_size, "%s %s; %s left as it was", source, reason, copy);
        return copy_result::refused;
    }
    if (!write_copy(copy, text, text_length, problem, problem_size)) {
        return copy_result::not_written;
    }
    problem[0] = '\0';
    return copy_result::copied;
}

// Set by the handler and read by the loop; nothing clears it, so a signal that comes before the
// first look also ends the watch.
static volatile sig_atomic_t g_copy_stop = 0;

static void on_copy_term(int /*signo*/)
{
    g_copy_stop = 1;
}

// The number is written to a temporary file and renamed, so a reader of pidfile never finds it
// empty or half written.
static bool write_pid(const char* pidfile)
{
    char tmp[4096 + 8];
    std::snprintf(tmp, sizeof tmp, "%s.tmp", pidfile);
    unlink(tmp);
    const int fd = open(tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    char line[32];
    const int n = std::snprintf(line, sizeof line, "%ld\n", static_cast<long>(getpid()));
    bool ok = fd >= 0 && write(fd, line, static_cast<std::size_t>(n)) == n;
    // close stands before ok, so that the descriptor is released even after a failed write.
    ok = fd >= 0 && close(fd) == 0 && ok;
    if (!ok || rename(tmp, pidfile) != 0) {
        fprintf(stderr, "zorvid-metrics: cannot write %s: %s\n", pidfile, std::strerror(errno));
        unlink(tmp);
        return false;
    }
    return true;
}

// What identifies one version of the source: a replaced or rewritten file
// differs in one of these.
struct source_id {
    bool present;
    dev_t dev;
    ino_t ino;
    off_t size;
    std::int64_t mtime_ns;
    // Changes with content, owner, mode and link count too, so a file refused for its owner is
    // looked at again after a chown, and a rewrite is noticed even if the modification time was
    // set back.
    std::int64_t ctime_ns;
    bool operator==(const source_id&) const = default;
};

// lstat describes a link itself, in line with read_source, which will not follow one. Any failure
// counts as an absent source.
static source_id look_at(const char* source)
{
    struct stat st {};
    if (lstat(source, &st) != 0) {
        return source_id {};
    }
    return source_id {true,
                      st.st_dev,
                      st.st_ino,
                      st.st_size,
                      static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
                      static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec};
}

// For measuring intervals only: setting the wall clock neither hastens nor delays a renewal.
static std::int64_t monotonic_s()
{
    struct timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec);
}

int metrics_watch(const copy_pace* pace, const char* pidfile, const char* source, const char* copy,
                  uid_t owner)
{
    struct sigaction sa {};
    sa.sa_handler = on_copy_term;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    sa.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &sa, nullptr);
    // The handlers are in place before the pid can be read, so a stop sent to it ends the loop and
    // does not kill the process outright.
    if (pidfile != nullptr && !write_pid(pidfile)) {
        return 1;
    }
    source_id seen {};
    bool retry = false; // the last copy could not be written
    bool taken = false; // the source as seen was taken
    std::int64_t copied_at = 0;
    char problem[1024];
    char said[1024] = "";
    // nanosleep needs nanoseconds below one second: 1500 ms becomes 1 s and 500000000 ns.
    const struct timespec look {
        static_cast<time_t>(pace->look_ms / 1000U), static_cast<long>(pace->look_ms % 1000U) * 1000000L
    };
    while (g_copy_stop == 0) {
        const source_id now = look_at(source);
        const bool changed = !(now == seen);
        // An unchanged source is copied again after renew_seconds, so that the time stamp in the
        // copy goes on moving; a refused source is not renewed.
        const bool renew =
            taken && monotonic_s() - copied_at >= static_cast<std::int64_t>(pace->renew_seconds);
        // Taken before the copy is made: a file replaced between this look and the open differs at
        // the next look and is copied again.
        seen = now;
        if (now.present && (changed || retry || renew)) {
            const copy_result r =
                metrics_copy_once(source, copy, owner, time(nullptr), problem, sizeof problem);
            // Only a failed write is worth repeating with the same source; a refused one has to
            // change first.
            retry = r == copy_result::not_written;
            // A replaced file says nothing about the source, so the earlier answer stands.
            taken = r == copy_result::replaced ? taken : r != copy_result::refused;
            if (r == copy_result::replaced) {
                // Nothing to say: the next look takes the file there then.
                seen = source_id {};
            } else if (r == copy_result::copied) {
                copied_at = monotonic_s();
                // Reported only after a problem was, so normal copies stay silent.
                if (said[0] != '\0') {
                    fprintf(stderr, "zorvid-metrics: %s written again\n", copy);
                }
                said[0] = '\0';
            } else if (std::strcmp(problem, said) != 0) {
                // Said once; a write is tried again every second meanwhile.
                fprintf(stderr, "zorvid-metrics: %s\n", problem);
                std::snprintf(said, sizeof said, "%s", problem);
            }
        } else if (!now.present) {
            // The copy stays, but its stamp is no longer renewed. When the source returns it
            // differs from the absent one in seen, and is copied at once.
            taken = false;
            retry = false;
        }
        // A stop signal interrupts the sleep, so the loop ends without waiting out the pace.
        nanosleep(&look, nullptr);
    }
    if (pidfile != nullptr) {
        unlink(pidfile);
    }
    return 0;
}
