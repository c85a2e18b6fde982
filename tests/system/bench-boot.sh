#!/bin/sh
# One boot of the boot-to-hold benchmark (scripts/bench board), run once the
# boot has ended. zorvid.mode= on the kernel command line names the unit
# measured: "unit", the package's own, or "floor", the same hardened unit
# with no wait for the node's device unit, started also by a udev rule when
# the node appears. Prints "bench:" lines on the console, then powers off.
P=/sys/module/axi_fpga_sim/parameters
mode=$(sed -n 's/.*zorvid\.mode=\([a-z]*\).*/\1/p' /proc/cmdline)
unit=zorvid.service
[ "$mode" = floor ] && unit=zorvid-floor.service
show() { systemctl show -p "$1" --value "$2"; }
held() { [ "$(show ActiveState $unit)" = active ] && [ "$(cat $P/reg84 2>/dev/null)" = 0x0028003c ]; }
failures() { journalctl -u $unit -o cat | grep -c 'Failed with result' || true; }

systemctl is-system-running --wait >/dev/null 2>&1 || true
echo "bench: boot mode=$mode hold_us=$(show ActiveEnterTimestampMonotonic $unit)" \
    "localfs_us=$(show ActiveEnterTimestampMonotonic local-fs.target) restarts=$(show NRestarts $unit)" \
    "held=$(held && echo yes || echo no)"
for trial in 1 2 3; do
    systemctl stop $unit
    rmmod axi_fpga_sim
    systemctl start --no-block $unit
    # The service waits for the node, or fails and waits to be restarted.
    sleep 5
    before=$(failures)
    t0=$(awk '{ printf "%d", $1 * 1000000 }' /proc/uptime)
    insmod /usr/lib/zorvid-test/axi_fpga_sim.ko
    i=0
    until held || [ $i -ge 600 ]; do
        sleep 0.1
        i=$((i + 1))
    done
    echo "bench: late mode=$mode trial=$trial node_to_hold_us=$(($(show ActiveEnterTimestampMonotonic $unit) - t0))" \
        "failed_after_node=$(($(failures) - before)) held=$(held && echo yes || echo no)"
done
echo "system test done"
systemctl poweroff --force
