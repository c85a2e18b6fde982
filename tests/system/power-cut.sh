#!/bin/sh
# A power cut on the BusyBox board, in two boots of the same ext4 disk.
#   cut:   the daemon starts with its target and run log on the disk, as a
#          board runs it; once its start line is in the log, and a given
#          delay later, the board says "power cut now" and the host kills
#          the emulator at once. Cuts can follow one another on one disk.
#   after: the disk is mounted again (the kernel replays its journal), and
#          the cut run's start line must be there, every line whole, no NUL
#          byte; the daemon started again holds the duty; then the disk is
#          unmounted cleanly for the host's e2fsck.
# shellcheck source=tests/system/lib.sh
. /usr/lib/zorvid-test/lib.sh
T=/usr/lib/zorvid-test
D=/board
LOG=$D/zorvid.log

step "power cut: the disk"
for m in $(cat $T/disk/modules); do
    insmod "$T/disk/$m.ko" 2>/dev/null || true
done
insmod $T/axi_fpga_sim.ko
wait_for '[ -b /dev/vda ]' 10
mkdir -p $D
mount -t ext4 /dev/vda $D || { echo "not ok - power cut: the disk cannot be mounted"; exit 1; }

# The cut's number (from 1, on the same disk) and how long after the start
# line it comes, from the kernel's command line.
arg() { tr ' ' '\n' </proc/cmdline | sed -n "s/^zorvid.$1=//p"; }
cycle=$(arg cycle)
delay=$(arg cut_delay)

case "$1" in
cut)
    if [ "$cycle" -eq 1 ]; then
        echo 45 >$D/duty.new && sync $D/duty.new && mv $D/duty.new $D/duty && sync $D
    fi
    zorvid d $D/duty $LOG &
    check "power cut: the daemon starts and holds, its log on the disk" \
        sh -c ". $T/lib.sh; wait_for 'kernel_holds 45' && [ \$(grep -c 'zorvid daemon v3 start' $LOG) -eq $((2 * cycle - 1)) ]"
    sleep "$delay"
    echo "power cut now"
    sleep 600
    ;;
after)
    started_at=$(cut -d ' ' -f 1 /proc/uptime)
    # Every run before the cut stopped cleanly (its stop line is there); the
    # cut run's start line is the last line.
    log_after_cut() {
        cat $LOG
        [ "$(grep -c 'zorvid daemon v3 start' $LOG)" -eq $((2 * cycle - 1)) ] &&
            [ "$(grep -c 'zorvid daemon stop' $LOG)" -eq $((cycle - 1)) ] &&
            tail -n 1 $LOG | grep -q 'zorvid daemon v3 start'
    }
    check "power cut: the start line written just before the cut is in the log" log_after_cut
    check "power cut: every line of the log whole, no NUL byte" log_whole $LOG
    check "power cut: the target file is whole" sh -c "cat $D/duty; [ \"\$(cat $D/duty)\" = 45 ]"
    holds_again() {
        echo 0 >"$P/reg84"
        zorvid d $D/duty $LOG &
        pid=$!
        wait_for "kernel_holds 45" || return 1
        echo "holding $(awk -v t0="$started_at" '{ printf "%.1f", $1 - t0 }' /proc/uptime) s after the checks began, $(cut -d ' ' -f 1 /proc/uptime) s after the kernel started" >/tmp/held
        kill -TERM $pid && wait $pid
        [ "$(last_log_line $LOG)" = "zorvid daemon stop (total overwrites 1)" ]
    }
    check "power cut: the daemon started again holds the duty" holds_again
    echo "power cut: $(cat /tmp/held 2>/dev/null)"
    umount $D
    ;;
esac
finish
