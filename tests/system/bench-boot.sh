#!/bin/sh
# One boot of the boot-to-hold benchmark (scripts/bench board), run once the
# boot has ended. The kernel command line names what is measured:
# zorvid.mode= the unit, "unit" (the package's own), "floor" (the same
# hardened unit that does not wait for the node, started also by a udev rule
# when the node appears) or "none" (neither: a board without zorvid); and
# zorvid.node= "boot" (the FPGA module loaded early at boot) or "late" (not
# loaded: the boot finishes without the node). Prints "bench:" lines on the
# console, then powers off.
P=/sys/module/axi_fpga_sim/parameters
arg() { tr ' ' '\n' </proc/cmdline | sed -n "s/^zorvid\.$1=//p"; }
mode=$(arg mode)
node=$(arg node)
unit=zorvid.service
[ "$mode" = floor ] && unit=zorvid-floor.service
show() { systemctl show -p "$1" --value "$2"; }
held() { [ "$(show ActiveState $unit)" = active ] && [ "$(cat $P/reg84 2>/dev/null)" = 0x0028003c ]; }
failures() { journalctl -u $unit -o cat | grep -c 'Failed with result' || true; }
now_us() { awk '{ printf "%d", $1 * 1000000 }' /proc/uptime; }
# When the unit held the node: the package's unit holds a node that comes
# after its start without a restart, and its journal's "opened" line (after
# the poll that set the registers) tells when; otherwise, and for the floor,
# when the unit became active (ready once the registers are set). In
# microseconds after the kernel's start, the first after $1.
hold_us() {
    if [ "$mode" = unit ]; then
        at=$(journalctl -b -u zorvid.service -o short-monotonic --no-pager |
            sed -n 's/^\[ *\([0-9]*\)\.\([0-9]\{6\}\)\].* zorvid: .* opened$/\1\2/p' |
            awk -v t="$1" '$1 + 0 > t + 0 { print $1 + 0; exit }')
        [ -z "$at" ] || { echo "$at"; return; }
    fi
    show ActiveEnterTimestampMonotonic $unit
}
# Polls until the unit holds, 60 s at the most.
until_held() {
    i=0
    until held || [ $i -ge 600 ]; do
        sleep 0.1
        i=$((i + 1))
    done
}

state=$(systemctl is-system-running --wait 2>&1)
finish_us=$(systemctl show -p FinishTimestampMonotonic --value)
if [ "$node" = boot ]; then
    echo "bench: boot mode=$mode hold_us=$(hold_us 0)" \
        "localfs_us=$(show ActiveEnterTimestampMonotonic local-fs.target) restarts=$(show NRestarts $unit)" \
        "held=$(held && echo yes || echo no)"
else
    echo "bench: finish mode=$mode finish_us=$finish_us state=$state" \
        "status=$(show StatusText zorvid.service | cut -d: -f1 | tr ' ' '_')"
fi
if [ "$mode" != none ]; then
    [ "$node" = late ] || { systemctl stop $unit; rmmod axi_fpga_sim; systemctl start --no-block $unit; }
    for trial in 1 2 3; do
        # The service waits for the node (or, the floor, fails and waits to
        # be restarted): the node comes 5 s after the start.
        sleep 5
        before=$(failures)
        t0=$(now_us)
        insmod /usr/lib/zorvid-test/axi_fpga_sim.ko
        until_held
        echo "bench: late mode=$mode trial=$trial node_to_hold_us=$(($(hold_us "$t0") - t0))" \
            "failed_after_node=$(($(failures) - before)) held=$(held && echo yes || echo no)"
        systemctl stop $unit
        rmmod axi_fpga_sim
        systemctl start --no-block $unit
    done
fi
echo "system test done"
systemctl poweroff --force
