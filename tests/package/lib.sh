# Shared by the package test cases, which run as root inside a throw-away
# Debian root: a failure message, a bounded wait, and a stand-in FPGA.
set -eu
export PATH=/usr/sbin:/usr/bin:/sbin:/bin
fail() { echo "FAIL: $*"; exit 1; }
wait_for() {  # a shell condition, polled every 0.1 s for up to $2 s (default 20)
    i=0
    until eval "$1"; do
        i=$((i + 1)); [ $i -lt $((${2:-20} * 10)) ] || fail "timed out: $1"; sleep 0.1
    done
}
# The init script runs the daemon on a stand-in register file.
stand_in() {
    truncate -s 8192 /tmp/regs
    echo 'export ZORVID_DEVICE=/tmp/regs' >/etc/default/zorvid
    echo 40 >/etc/zorvid/duty
}
holds40() { ZORVID_DEVICE=/tmp/regs zorvid r | grep -q 'reg84=0x0028003c'; }
zorvid_pids() { pidof zorvid || true; }
