#!/bin/sh
# Drives the init script through start, status, restart, try-restart and
# stop with the built binary on a stand-in register file, under Debian's
# start-stop-daemon and, when busybox is there, under BusyBox's: a start
# before the node is there (the daemon waits for it) and, not waiting, a
# failed start, a stale pid file naming another live process, a daemon that
# ignores SIGTERM (stopped), and an error file in a directory others can
# write (refused).
# Nothing it starts outlives it or keeps the caller's output open.
# usage: check_init.sh INIT_SCRIPT ZORVID   (relative or absolute paths)
set -eu
# shellcheck source=tests/check_lib.sh
. "$(dirname "$0")/check_lib.sh"
script=$(abs_path "$1") daemon=$(abs_path "$2")
dir=$(mktemp -d)
impostor=""
trap 'sh "$script" stop >/dev/null 2>&1 || true; [ -n "$impostor" ] && kill "$impostor" 2>/dev/null; rm -rf "$dir"' EXIT
truncate -s 8192 "$dir/regs"
echo 25 >"$dir/duty"
mkdir -m 1777 "$dir/shared"
cat >"$dir/defaults" <<EOD
DAEMON=$daemon
TARGET=$dir/duty
LOGFILE=$dir/log/zorvid.log
PIDFILE=$dir/zorvid.pid
STOP_WAIT=1
EOD
{ cat "$dir/defaults"; echo ZORVID_WAIT_DEVICE=0; } >"$dir/defaults-nowait"
export ZORVID_DEFAULTS="$dir/defaults" ZORVID_DEVICE="$dir/regs"
held() { "$daemon" r | grep -q "reg84=0x0019004b"; }
daemon_pid() { cat "$dir/zorvid.pid"; }

check() {  # flavour: the start-stop-daemon on PATH
    flavour=$1
    log=$dir/log/zorvid.log
    rm -rf "$dir/log" "$dir/zorvid.pid" "$dir/zorvid.err"

    # The FPGA node not there yet: the daemon waits for it, and holds once it
    # is there.
    ZORVID_DEVICE="$dir/late" sh "$script" start >"$dir/out" 2>&1 || fail "$flavour: start before the node: $(cat "$dir/out")"
    ZORVID_DEVICE="$dir/late" sh "$script" status >/dev/null || fail "$flavour: not running while it waits"
    truncate -s 8192 "$dir/late"
    wait_for "ZORVID_DEVICE='$dir/late' '$daemon' r | grep -q reg84=0x0019004b"
    sh "$script" stop >/dev/null
    rm -rf "$dir/late" "$dir/log"
    sh "$script" try-restart >/dev/null
    sh "$script" status >/dev/null && fail "$flavour: try-restart started a stopped daemon"

    # Told not to wait, start must fail, say why, and status agree.
    if ZORVID_DEFAULTS="$dir/defaults-nowait" ZORVID_DEVICE="$dir/no-such-node" sh "$script" start >"$dir/out" 2>&1; then
        fail "$flavour: start succeeded without the device"
    fi
    grep -q "zorvid failed to start: open: No such file or directory" "$dir/out" ||
        fail "$flavour: start said: $(cat "$dir/out")"
    [ ! -e "$dir/zorvid.pid" ] || fail "$flavour: pid file left by a failed start"
    st=0
    sh "$script" status >/dev/null || st=$?
    [ $st -eq 3 ] || fail "$flavour: status after a failed start: $st"

    # A stale pid file naming a live shell script, and an old reason in the
    # error file: this start must start, and not print the old reason.
    printf '#!/bin/sh\nexec sleep 60\n' >"$dir/impostor" && chmod +x "$dir/impostor"
    "$dir/impostor" </dev/null >/dev/null 2>&1 &
    impostor=$!
    echo "$impostor" >"$dir/zorvid.pid"
    echo "open: an earlier run's reason" >"$dir/zorvid.err"
    # An error file where others can make names is refused: root would make
    # and read it by a name they could swap.
    if ERRFILE="$dir/shared/zorvid.err" sh "$script" start >"$dir/out" 2>&1; then
        fail "$flavour: started with the error file in a shared directory"
    fi
    grep -q "zorvid not started: $dir/shared is not .*'s alone" "$dir/out" || fail "$flavour: said: $(cat "$dir/out")"
    [ -z "$(ls -A "$dir/shared")" ] || fail "$flavour: made $(ls -A "$dir/shared")"
    sh "$script" start >"$dir/out" 2>&1 || fail "$flavour: start with a stale pid file: $(cat "$dir/out")"
    # start returns once the daemon holds, not after a fixed wait.
    held || fail "$flavour: start returned before the daemon held"
    [ "$(daemon_pid)" != "$impostor" ] || fail "$flavour: the impostor was taken for the daemon"
    # The error file, made afresh, holds the daemon's build and nothing else.
    build=$(cat "$dir/zorvid.err")
    echo "$build" | grep -qx 'zorvid: build [^ ]* (commit [0-9a-z-]*)' || fail "$flavour: error file: $build"
    kill "$impostor"
    impostor=""
    # status names the pid and the build that runs.
    sh "$script" status >"$dir/out" || fail "$flavour: status: $(cat "$dir/out")"
    [ "$(cat "$dir/out")" = "zorvid is running (pid $(daemon_pid))
${build#zorvid: }" ] || fail "$flavour: status said: $(cat "$dir/out")"

    sh "$script" restart
    wait_for "[ \$(grep -c 'daemon v3 start' $log) -eq 2 ]"
    sh "$script" try-restart
    wait_for "[ \$(grep -c 'daemon v3 start' $log) -eq 3 ]"
    sh "$script" stop
    sh "$script" status && fail "$flavour: still running after stop"
    [ "$(grep -c 'zorvid daemon stop (total overwrites' "$log")" -eq 3 ] || fail "$flavour: stop lines"
    [ ! -e "$dir/zorvid.pid" ] || fail "$flavour: pid file left behind"

    # A daemon that does not end on SIGTERM (stopped): stop ends it for good,
    # so that the next start runs one daemon, not two.
    sh "$script" start
    wait_for held
    stuck=$(daemon_pid)
    kill -STOP "$stuck"
    sh "$script" stop >"$dir/out" 2>&1 || fail "$flavour: stop of a stopped daemon: $(cat "$dir/out")"
    grep -q "did not end on SIGTERM" "$dir/out" || fail "$flavour: stop said: $(cat "$dir/out")"
    wait_for "! kill -0 $stuck 2>/dev/null"
    sh "$script" start
    [ "$(daemon_pid)" != "$stuck" ] || fail "$flavour: pid file"
    sh "$script" stop
    [ "$(grep -c 'daemon v3 start' "$log")" -eq 5 ] || fail "$flavour: start lines"
    echo "init script checked with $flavour's start-stop-daemon"
}

check Debian
if command -v busybox >/dev/null 2>&1; then
    mkdir "$dir/busybox"
    ln -s "$(command -v busybox)" "$dir/busybox/start-stop-daemon"
    PATH="$dir/busybox:$PATH" check BusyBox
fi
