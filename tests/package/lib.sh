# Shared by the package test cases, which run as root inside a throw-away
# Debian root: the shell checks' failure message and bounded wait, and a
# stand-in FPGA.
set -eu
export PATH=/usr/sbin:/usr/bin:/sbin:/bin
. /check_lib.sh
# The init script runs the daemon on a stand-in register file.
stand_in() {
    truncate -s 8192 /tmp/regs
    echo 'export ZORVID_DEVICE=/tmp/regs' >/etc/default/zorvid
    echo 40 >/etc/zorvid/duty
}
holds40() { ZORVID_DEVICE=/tmp/regs zorvid r | grep -q 'reg84=0x0028003c'; }
zorvid_pids() { pidof zorvid || true; }
# Starts the init script's daemon on the stand-in and waits until it holds;
# its pid is left in $before.
start_init_daemon() {
    stand_in
    /usr/share/zorvid/zorvid.init start
    wait_for holds40
    before=$(zorvid_pids)
    [ -n "$before" ] || fail "no daemon"
}
