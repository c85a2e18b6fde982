#!/bin/sh
# Drives the init script through start, status, restart and stop with the
# built binary on a stand-in register file.
set -eu
script=$1 daemon=$2
dir=$(mktemp -d)
trap 'sh "$script" stop >/dev/null 2>&1 || true; rm -rf "$dir"' EXIT
truncate -s 8192 "$dir/regs"
echo 25 >"$dir/duty"
cat >"$dir/defaults" <<EOD
DAEMON=$daemon
TARGET=$dir/duty
LOGFILE=$dir/log/zorvid.log
PIDFILE=$dir/zorvid.pid
EOD
export ZORVID_DEFAULTS="$dir/defaults" ZORVID_DEVICE="$dir/regs"
. "$(dirname "$0")/check_lib.sh"
held() { "$daemon" r | grep -q "reg84=0x0019004b"; }

# The FPGA node not there yet: start must fail, say why, and status agree.
if ZORVID_DEVICE="$dir/no-such-node" sh "$script" start >"$dir/out" 2>&1; then
    fail "start succeeded without the device"
fi
grep -q "zorvid failed to start: open: No such file or directory" "$dir/out" || fail "start said: $(cat "$dir/out")"
[ ! -e "$dir/zorvid.pid" ] || fail "pid file left by a failed start"
st=0
sh "$script" status >/dev/null || st=$?
[ $st -eq 3 ] || fail "status after a failed start: $st"

sh "$script" start
wait_for held
sh "$script" status | grep -q "is running" || fail status
sh "$script" restart
wait_for "[ \$(grep -c 'daemon v3 start' $dir/log/zorvid.log) -eq 2 ]"
sh "$script" stop
sh "$script" status && fail "still running after stop"
[ "$(grep -c 'zorvid daemon stop (total overwrites' "$dir/log/zorvid.log")" -eq 2 ] || fail "stop lines"
[ ! -e "$dir/zorvid.pid" ] || fail "pid file left behind"
echo "init script checked"
