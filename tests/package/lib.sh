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
# A root-owned stand-in for /etc/shadow that an attacker aims at, and its
# owner, mode and content, which must never change.
VICTIM=/etc/shadow-standin
victim_state() { echo "$(stat -c '%U:%G %a' $VICTIM) $(md5sum <$VICTIM)"; }
make_victim() {
    printf 'root:$6$SECRETSALT$SECRETHASH:19000:0:99999:7:::\n' >$VICTIM
    chmod 0640 $VICTIM
    victim_before=$(victim_state)
}
# The indented block of README.md that follows the paragraph beginning with $1.
readme_block() {
    awk -v m="$1" '!on && index($0, m) > 0 { on = 1; next } on && /^    / { inb = 1; print; next } on && inb { exit }' /README.md
}
# The case has a network namespace of its own: its loopback, up.
busybox ip link set lo up 2>/dev/null || ip link set lo up 2>/dev/null || true
[ -s /etc/hosts ] || echo '127.0.0.1 localhost' >/etc/hosts
