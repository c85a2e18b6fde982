#!/bin/sh
# Run-log faults through the real binary, in a private mount namespace:
# a log on a file system that fills up part-way through a line, a log in a
# read-only directory, and a full file system under the run log and the
# metrics file. The daemon must go on enforcing, exit 0 on SIGTERM, leave only
# whole lines in the log, tell the trouble in its metrics, and write the
# metrics file once there is room again.
# usage: fault_log_fs.sh ZORVID [EMULATOR...]   (needs root; exits 77 to skip; ZORVID relative or absolute)
set -eu
if [ "${ZORVID_IN_NAMESPACE:-}" != 1 ]; then
    [ "$(id -u)" -eq 0 ] || { echo "needs root"; exit 77; }
    ZORVID_IN_NAMESPACE=1 exec unshare -m sh "$0" "$@" || { echo "no mount namespace"; exit 77; }
fi
mount --make-rprivate / 2>/dev/null || true

zorvid=$(case $1 in /*) echo "$1" ;; *) echo "$PWD/$1" ;; esac)
shift
emulator="$*"
dir=$(mktemp -d)
daemon=""
daemon_b=""
trap '[ -n "$daemon" ] && kill -9 "$daemon" 2>/dev/null; [ -n "$daemon_b" ] && kill -9 "$daemon_b" 2>/dev/null; umount "$dir/full" "$dir/ro" 2>/dev/null; rm -rf "$dir"' EXIT
export ZORVID_DEVICE="$dir/regs"
truncate -s 8192 "$ZORVID_DEVICE"
echo 40 >"$dir/duty"

fail() { echo "FAIL: $*" >&2; exit 1; }
# shellcheck disable=SC2086
zorvid_cmd() { $emulator "$zorvid" "$@"; }
wait_for() {
    i=0
    until eval "$1"; do
        i=$((i + 1)); [ $i -lt 1000 ] || fail "timed out: $1"; sleep 0.02
    done
}
holds() { zorvid_cmd r | grep -q "reg84=$1"; }
size_of() { wc -c <"$1" | tr -d ' '; }

# 1. The file system fills up: the log's last page has room for only part of
# the stop line.
mkdir "$dir/full"
mount -t tmpfs -o size=64k tmpfs "$dir/full"
log="$dir/full/run.log"
$emulator "$zorvid" d "$dir/duty" "$log" &
daemon=$!
wait_for "holds 0x0028003c"
wait_for "[ -s '$log' ]"
start_size=$(size_of "$log")
# Pad the log from outside with whole lines so that 10 bytes of its page stay free.
pad=$((4096 - start_size % 4096 - 10))
head -c $((pad - 1)) /dev/zero | tr '\0' '#' >>"$log"
echo >>"$log"
dd if=/dev/zero of="$dir/full/filler" bs=4k 2>/dev/null || true
padded_size=$(size_of "$log")
zorvid_cmd w 70 >/dev/null
wait_for "holds 0x0028003c"  # still enforcing
kill -TERM "$daemon"
status=0
wait "$daemon" || status=$?
daemon=""
[ $status -eq 0 ] || fail "exit status $status with a full log"
[ "$(size_of "$log")" -eq "$padded_size" ] || fail "a partial stop line was left: $(tail -c 20 "$log" | od -c)"
# With room again, the next run's lines follow whole.
rm "$dir/full/filler"
$emulator "$zorvid" d "$dir/duty" "$log" &
daemon=$!
wait_for "grep -c 'daemon v3 start' '$log' | grep -qx 2"
kill -TERM "$daemon"
wait "$daemon"
daemon=""
tail -n 1 "$log" | grep -Eq '^[0-2][0-9]:[0-5][0-9]:[0-5][0-9] zorvid daemon stop \(total overwrites 0\)$' ||
    fail "last line: $(tail -n 1 "$log")"
tail -n 3 "$log" | head -n 1 | grep -q '^#*$' || fail "pad line damaged"

# 2. A read-only log directory: no log, enforcement as usual.
mkdir "$dir/ro"
mount -t tmpfs -o ro tmpfs "$dir/ro"
zorvid_cmd w 5 >/dev/null
$emulator "$zorvid" d "$dir/duty" "$dir/ro/run.log" >"$dir/out" 2>&1 &
daemon=$!
wait_for "holds 0x0028003c"
kill -TERM "$daemon"
status=0
wait "$daemon" || status=$?
daemon=""
[ $status -eq 0 ] || fail "exit status $status with a read-only log directory"
[ ! -e "$dir/ro/run.log" ] || fail "log appeared on a read-only file system"
[ ! -s "$dir/out" ] || fail "console output: $(cat "$dir/out")"
# 3. Log and metrics on a full file system: the metrics (written elsewhere)
# say there is no run log; metrics that could not be written are retried
# every second and appear once there is room, with nothing else changing.
rm -f "$dir/full/run.log"
dd if=/dev/zero of="$dir/full/filler" bs=4k 2>/dev/null || true
mkdir "$dir/prom"
ZORVID_METRICS="$dir/prom/a.prom" $emulator "$zorvid" d "$dir/duty" "$dir/full/run.log" &
daemon=$!
truncate -s 8192 "$dir/regs-b"
ZORVID_DEVICE="$dir/regs-b" ZORVID_METRICS="$dir/full/b.prom" $emulator "$zorvid" d "$dir/duty" "$dir/run-b.log" &
daemon_b=$!
wait_for "[ -s '$dir/prom/a.prom' ]"
grep -qx 'zorvid_run_log_ok 0' "$dir/prom/a.prom" || fail "a.prom: $(cat "$dir/prom/a.prom")"
wait_for "grep -q 'daemon v3 start' '$dir/run-b.log'"
[ ! -e "$dir/full/b.prom" ] || fail "metrics written on a full file system"
rm "$dir/full/filler"
wait_for "[ -s '$dir/full/b.prom' ]"
grep -qx 'zorvid_run_log_ok 1' "$dir/full/b.prom" || fail "b.prom: $(cat "$dir/full/b.prom")"
kill -TERM "$daemon" "$daemon_b"
wait "$daemon"
daemon=""
wait "$daemon_b"
daemon_b=""
echo "log faults checked"
