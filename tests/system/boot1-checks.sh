#!/bin/sh
# Boot 1 of the system test, run once by BusyBox init: zorvid on the real
# kernel and the simulated FPGA's device node, a second daemon refused, the
# init script under BusyBox's start-stop-daemon, the project's GoogleTest
# executables, and the README's steps for a board without Debian.
# shellcheck source=tests/system/lib.sh
. /usr/lib/zorvid-test/lib.sh

step "load the simulated FPGA"
check "booted Linux $(uname -r) on $(uname -m)" true
check "module loads and the node appears" sh -c 'insmod /usr/lib/zorvid-test/axi_fpga_sim.ko && [ -c /dev/axi_fpga_dev ]'

step "one-shot commands"
one_shot() {
    echo 0x11112222 >"$P/reg84"
    echo 0x33334444 >"$P/rega0"
    [ "$(zorvid r)" = "reg84=0x11112222 rega0=0x33334444" ] || { zorvid r; return 1; }
    out=$(zorvid w 40) && [ "$out" = "wrote duty=40 val=0x0028003c -> reg84 now 0x0028003c" ] || { echo "$out"; return 1; }
    [ "$(reg84)" = 0x0028003c ] && [ "$(rega0)" = 0x0028003c ]
}
check "r and w agree with the kernel's view of both words" one_shot

step "daemon by hand"
by_hand() {
    echo 55 >/tmp/duty
    zorvid d /tmp/duty /tmp/hand.log &
    pid=$!
    wait_for "kernel_holds 55" || return 1
    for clobber in 0x0 0x00640000 0xffffffff; do
        echo "$clobber" >"$P/reg84"
        wait_for "kernel_holds 55" || return 1
    done
    [ "$(rega0)" = "$(word_of 55)" ] || return 1
    kill -TERM "$pid"
    status=0
    wait "$pid" || status=$?
    cat /tmp/hand.log
    [ $status -eq 0 ] && [ "$(last_log_line /tmp/hand.log)" = "zorvid daemon stop (total overwrites 4)" ]
}
check "daemon repairs kernel-side clobbers, counts them, stops with status 0" by_hand

step "init script"
S90=/etc/init.d/S90zorvid
LOG=/var/log/zorvid/zorvid.log
echo 25 >/etc/zorvid/duty
check "start" $S90 start
check "status while running" sh -c "$S90 status | grep -q 'zorvid is running'"
check "a clobber is repaired" sh -c ". /usr/lib/zorvid-test/lib.sh; wait_for 'kernel_holds 25' && echo 0 >$P/reg84 && wait_for 'kernel_holds 25'"
second_daemon() {
    echo 70 >/tmp/other
    status=0
    zorvid d /tmp/other /tmp/second.log >/tmp/second.out 2>/tmp/second.err || status=$?
    cat /tmp/second.err
    [ $status -eq 1 ] && [ ! -s /tmp/second.out ] && [ ! -e /tmp/second.log ] &&
        [ "$(cat /tmp/second.err)" = "zorvid: /dev/axi_fpga_dev is held by another daemon" ] && kernel_holds 25
}
check "a second daemon on the node is refused, the first keeps holding" second_daemon
check "restart" sh -c "$S90 restart && [ \$(grep -c 'daemon v3 start' $LOG) -eq 2 ]"
# Init reaps the daemon a moment after it exits.
check "stop leaves no process and a stop line" sh -c ". /usr/lib/zorvid-test/lib.sh; $S90 stop && wait_for '! pidof zorvid >/dev/null' 5 && tail -n 1 $LOG | grep -q 'zorvid daemon stop (total overwrites'"
check "status after stop" sh -c "$S90 status; [ \$? -eq 3 ]"

step "init script without the device"
rmmod axi_fpga_sim
late_node() {
    $S90 start && $S90 status | grep -q 'zorvid is running' || return 1
    insmod /usr/lib/zorvid-test/axi_fpga_sim.ko && wait_for 'kernel_holds 25' || return 1
    $S90 stop && wait_for '! pidof zorvid >/dev/null' 5 && rmmod axi_fpga_sim
}
check "start before the node: the daemon waits for it, and holds once it comes" late_node
mkdir -p /etc/default
echo ZORVID_WAIT_DEVICE=0 >/etc/default/zorvid
check "told not to wait, start fails and says why" sh -c "! $S90 start >/tmp/start.out 2>&1 && cat /tmp/start.out && grep -q 'zorvid failed to start: open: No such file or directory' /tmp/start.out"
check "status after the failed start" sh -c "$S90 status; [ \$? -eq 3 ]"
# Whatever those found, no daemon is left for the checks below.
$S90 stop >/dev/null 2>&1 || true
rm -f /etc/default/zorvid
insmod /usr/lib/zorvid-test/axi_fpga_sim.ko

step "GoogleTest executables"
for t in /usr/lib/zorvid-test/gtest/*; do
    name=$(basename "$t")
    step "$name"
    echo "--- $name"
    if (cd /tmp && ZORVID_TEST_BIN=/usr/sbin/zorvid ZORVID_TEST_EMULATOR='' TMPDIR=/tmp "$t" >/tmp/gtest.out 2>&1); then
        result=0
    else
        result=1
    fi
    # Every skip with its reason, every failure with what it says, and the totals.
    awk '/Failure$/ { n = 6 } /^\[  (SKIPPED|FAILED|PASSED) |^\[==========\]|Skipped/ { n = n > 1 ? n : 2 } n > 0 { print; n-- }' /tmp/gtest.out
    check "$name passes on the real kernel" [ $result -eq 0 ]
done

step "the README's steps for a board without Debian"
# The staged files are in place (steps 1 to 3, on the host); a fresh board
# has no log of an earlier root daemon.
S=/usr/sbin/start-stop-daemon
[ -x /sbin/start-stop-daemon ] && S=/sbin/start-stop-daemon
rm -f /var/log/zorvid/zorvid.log
board_setup() {
    if command -v adduser >/dev/null; then
        addgroup -S zorvid && adduser -S -D -H -G zorvid -s /sbin/nologin zorvid || return 1
    else
        echo 'zorvid:x:990:' >>/etc/group
        echo 'zorvid:x:990:990:zorvid:/nonexistent:/sbin/nologin' >>/etc/passwd
    fi
    mkdir -p /var/log/zorvid && chown zorvid:zorvid /var/log/zorvid || return 1
    echo 'axi_fpga_dev root:zorvid 0660' >>/etc/mdev.conf
    mdev -s
    node_is 'root:zorvid 660'
}
check "steps 4 to 6: user and group, log directory, the node by mdev" board_setup
zorvid_pid() { pidof zorvid; }
respawned() {
    echo "::respawn:$S -S -c zorvid:zorvid -x /usr/sbin/zorvid -- d /etc/zorvid/duty /var/log/zorvid/zorvid.log" >>/etc/inittab
    kill -HUP 1
    wait_for "kernel_holds 25" || return 1
    pid=$(zorvid_pid)
    grep -E '^(Uid|Gid):' "/proc/$pid/status"
    grep -Eq "^Uid:[[:space:]]+$(id -u zorvid)[[:space:]]" "/proc/$pid/status" || return 1
    echo 0 >"$P/reg84"
    wait_for "kernel_holds 25" || return 1
    [ "$(stat -c %U /var/log/zorvid/zorvid.log)" = zorvid ] && grep -q 'zorvid daemon v3 start' /var/log/zorvid/zorvid.log
}
check "steps 7 and 8: init respawns the daemon as zorvid, and it holds" respawned
upgrade_by_rename() {
    old=$(zorvid_pid)
    if cp /usr/lib/zorvid-test/zorvid.next /usr/sbin/zorvid 2>/tmp/cp.err; then
        echo "copied over a running executable"; return 1
    fi
    cat /tmp/cp.err
    grep -q 'Text file busy' /tmp/cp.err || return 1
    cp /usr/lib/zorvid-test/zorvid.next /usr/sbin/zorvid.new && mv /usr/sbin/zorvid.new /usr/sbin/zorvid || return 1
    kill -TERM "$(zorvid_pid)"
    wait_for "[ -n \"\$(zorvid_pid)\" ] && [ \"\$(zorvid_pid)\" != $old ]" || return 1
    wait_for "kernel_holds 25" || return 1
    ls -l "/proc/$(zorvid_pid)/exe"
    ! readlink "/proc/$(zorvid_pid)/exe" | grep -q deleted &&
        [ "$(grep -c 'zorvid daemon stop' /var/log/zorvid/zorvid.log)" -eq 1 ] &&
        [ "$(grep -c 'zorvid daemon v3 start' /var/log/zorvid/zorvid.log)" -eq 2 ]
}
check "upgrade without dpkg: cp over it fails (Text file busy); beside and rename, then restart" upgrade_by_rename
remove_by_manifest() {
    sed -i '/::respawn:/d' /etc/inittab
    kill -HUP 1
    kill -TERM "$(zorvid_pid)"
    wait_for '[ -z "$(zorvid_pid)" ]' 10 || return 1
    sleep 1
    [ -z "$(zorvid_pid)" ] || { echo "init started it again"; return 1; }
    xargs rm -f </usr/lib/zorvid-test/install_manifest.txt
    [ ! -e /usr/sbin/zorvid ] && [ ! -e /etc/zorvid/duty ] && [ ! -e /usr/share/zorvid/zorvid.init ] &&
        tail -n 1 /var/log/zorvid/zorvid.log | grep -q 'zorvid daemon stop'
}
check "removal without dpkg: the respawn line gone, the daemon stopped, the manifest's files removed" remove_by_manifest

finish
