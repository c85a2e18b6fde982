// Root's checked copy of the daemon's metrics, for node_exporter. The
// daemon's user writes the daemon's file, and so can put anything in its
// place: a link, a FIFO, a second name of another file, an endless or huge
// file, other collectors' series, values node_exporter refuses. The copy
// holds only zorvid's own series (METRIC_FAMILIES), from a file that passed
// the checks, with values node_exporter takes, and the copier's own stamp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <sys/types.h>

// The largest daemon's file taken: the daemon's own is under 4 KiB.
inline constexpr std::size_t METRICS_SOURCE_MAX = 65536;
// Room for the copy: every family's help, type and sample, and the stamp.
inline constexpr std::size_t METRICS_COPY_MAX = 8192;

// The copier's own series: when it last took the daemon's file and wrote
// the copy, by the board's clock. It moves at least every
// COPY_RENEW_SECONDS while the copier runs and takes the file, so that a
// copy no longer renewed is told apart from a daemon that stopped.
inline constexpr const char* COPY_STAMP_FAMILY = "zorvid_copy_timestamp_seconds";
inline constexpr std::uint32_t COPY_RENEW_SECONDS = 30;

// Filters the daemon's file (length bytes) into out: of each of zorvid's
// families, the first sample whose name and labels are its own, with no
// time stamp, in the table's order, each with the table's HELP and TYPE;
// then the stamp, now. Anything else in the file is left out. False, with
// *why, when a sample of zorvid's has a value node_exporter would refuse
// (the daemon writes plain decimals alone) or no heartbeat passed: then
// this is not the daemon's file, and the last copy stays.
bool metrics_filter(const char* text, std::size_t length, time_t now, char* out, std::size_t out_size,
                    std::size_t* out_length, const char** why);

// Whether a sample's value is one node_exporter 1.5 and later takes: an
// optional minus and decimal digits, with a fraction or not; no sign of
// plus, exponent, NaN, infinity or hexadecimal, and no more than 40
// characters, so that it is always finite.
bool metrics_value_ok(const char* value, std::size_t length);

// replaced: the source was renamed over each time it was opened (a storm of
// renames), which says nothing against the file that is there now.
enum class copy_result { copied, refused, not_written, replaced };

// Copies source to copy once: the source opened without following a link
// and without waiting, taken only as a regular file with one name, owned by
// root or owner (the daemon's user, or -1 for none), of METRICS_SOURCE_MAX
// bytes at the most, read once; the copy written beside its place and
// renamed over it, in a directory of this process's user alone. On anything
// but copied, problem holds why ("... ; COPY left as it was").
copy_result metrics_copy_once(const char* source, const char* copy, uid_t owner, time_t now, char* problem,
                              std::size_t problem_size);

// Whether dir is a directory of this process's user alone: none but its
// owner may add, remove or rename a name in it.
bool metrics_dir_is_mine(const char* dir);
// The same of path's directory, which goes to dir.
bool metrics_dir_of_is_mine(const char* path, char* dir, std::size_t dir_size);

// How often the watcher looks at the source, and renews an unchanged copy.
struct copy_pace {
    std::uint32_t look_ms;
    std::uint32_t renew_seconds;
};

// Stays until SIGTERM or SIGINT, and copies the source whenever it changes:
// it looks at it once every look_ms, so that however often the daemon's user
// replaces it, root copies it once a look at the most, and the copy follows
// it within a look. A copy of a source that is taken is renewed at least
// every renew_seconds (its stamp moves while the copier runs); a copy that
// could not be written is tried again at every look. Each trouble is said
// once on standard error, and its end too. The pid goes to pidfile first,
// when one is named. Returns the exit status.
int metrics_watch(const copy_pace* pace, const char* pidfile, const char* source, const char* copy,
                  uid_t owner);

// The uid of user in /etc/passwd, or -1: read directly, so that a static
// executable needs no name service of the C library.
uid_t metrics_user_uid(const char* passwd_path, const char* user);
