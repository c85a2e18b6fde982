#!/bin/sh
# One boot of the boot-to-hold benchmark (scripts/bench board), run once the
# boot has ended. The kernel command line names what is measured:
# zorvid.mode= the unit, "unit" (the package's own), "floor" (the same
# hardened unit that does not wait for the node, started also by a udev rule
# when the node appears) or "none" (neither: a board without zorvid); and
# zorvid.node= "boot" (the FPGA module loaded early at boot) or "late" (not
# loaded: the boot finishes without the node). Prints "bench:" lines on the
# console, then powers off. zorvid.mode=probe instead starts units of its
# own after the boot, with parts of the unit's sandbox, and the unit
# itself, and prints the CPU each start used ("probe:" lines).
P=/sys/module/axi_fpga_sim/parameters
arg() { tr ' ' '\n' </proc/cmdline | sed -n "s/^zorvid\.$1=//p"; }
mode=$(arg mode)
node=$(arg node)
# zorvid.trials= late-node trials (3 by default).
trials=$(arg trials)
trials=${trials:-3}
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
# All the CPU the board has used so far, busy, in seconds: before anything
# below adds to it.
busy_s=$(awk '$1 == "cpu" { printf "%.2f", ($2 + $3 + $4 + $7 + $8) / 100 }' /proc/stat)
if [ "$mode" = probe ]; then
    # What the unit's sandbox costs to set up: a trivial command started by
    # systemd with none of it, with all of it, and with all but one part, each
    # 3 times; the CPU each start used, as systemd counts it.
    SECCOMP="SystemCallArchitectures=native SystemCallFilter=@system-service SystemCallFilter=~@privileged SystemCallFilter=~@resources SystemCallErrorNumber=EPERM RestrictAddressFamilies=AF_UNIX RestrictNamespaces=yes RestrictRealtime=yes LockPersonality=yes MemoryDenyWriteExecute=yes RestrictSUIDSGID=yes"
    FILTER="SystemCallArchitectures=native SystemCallFilter=@system-service SystemCallFilter=~@privileged SystemCallFilter=~@resources SystemCallErrorNumber=EPERM"
    MOUNTS="ProtectSystem=strict ProtectHome=yes ProtectKernelTunables=yes ProtectKernelModules=yes ProtectKernelLogs=yes ProtectControlGroups=yes ProtectProc=invisible ProcSubset=pid PrivateMounts=yes"
    USERS="PrivateUsers=yes User=zorvid Group=zorvid"
    OTHER="NoNewPrivileges=yes CapabilityBoundingSet= PrivateNetwork=yes IPAddressDeny=any ProtectClock=yes ProtectHostname=yes RemoveIPC=yes"
    n=0
    probe() {  # NAME SETTINGS...
        name=$1
        shift
        for i in 1 2 3; do
            n=$((n + 1))
            {
                printf '[Service]\nType=oneshot\nRemainAfterExit=yes\nCPUAccounting=yes\nExecStart=/bin/true\n'
                for setting in "$@"; do echo "$setting"; done
            } >/run/systemd/system/probe-$n.service
            systemctl daemon-reload
            systemctl start probe-$n.service
            echo "probe: $name $(systemctl show -p CPUUsageNSec --value probe-$n.service) ns $(systemctl show -p Result --value probe-$n.service)"
            systemctl stop probe-$n.service
        done
    }
    probe none
    probe all $SECCOMP $MOUNTS $USERS $OTHER
    # shellcheck disable=SC2046 # one argument per line kept
    probe all-but-filter $(echo "$SECCOMP" | tr ' ' '\n' | grep -v -e '^SystemCallFilter' -e '^SystemCallArchitectures' -e '^SystemCallErrorNumber') $MOUNTS $USERS $OTHER
    probe all-but-seccomp $MOUNTS $USERS $OTHER
    probe all-but-mounts $SECCOMP $USERS $OTHER
    probe all-but-users $SECCOMP $MOUNTS $OTHER
    probe all-but-other $SECCOMP $MOUNTS $USERS
    probe filter-only $FILTER
    probe seccomp-only $SECCOMP
    probe mounts-only $MOUNTS
    # The package's unit itself, warm: the daemon waiting for the node, to
    # ready and 10 s later.
    mkdir -p /run/systemd/system/zorvid.service.d
    printf '[Unit]\nConditionKernelCommandLine=\n' >/run/systemd/system/zorvid.service.d/probe.conf
    systemctl daemon-reload
    for i in 1 2 3; do
        systemctl start zorvid.service
        echo "probe: unit-ready $(systemctl show -p CPUUsageNSec --value zorvid.service) ns"
        sleep 10
        echo "probe: unit-after-10s $(systemctl show -p CPUUsageNSec --value zorvid.service) ns"
        systemctl stop zorvid.service
    done
    echo "system test done"
    systemctl poweroff --force
    exit 0
fi
# Where the boot's time went, by systemd's own account: the slowest units,
# the chain that ended it, and the unit's own part (its start job, from the
# job's start to the unit's readiness, and the CPU it used, sandbox set-up
# included). Shown on the console; "bench: cost" sums the unit's part.
systemd-analyze blame --no-pager 2>/dev/null | head -n 12 | sed 's/^/bench-detail: blame /'
systemd-analyze critical-chain --no-pager 2>/dev/null | sed 's/^/bench-detail: chain /'
if [ "$mode" != none ]; then
    systemd-analyze critical-chain --no-pager $unit 2>/dev/null | sed 's/^/bench-detail: unit-chain /'
    echo "bench: cost mode=$mode node=$node start_us=$(show InactiveExitTimestampMonotonic $unit)" \
        "exec_us=$(show ExecMainStartTimestampMonotonic $unit) ready_us=$(show ActiveEnterTimestampMonotonic $unit)" \
        "cpu_ns=$(show CPUUsageNSec $unit)"
fi
if [ "$node" = boot ]; then
    echo "bench: boot mode=$mode hold_us=$(hold_us 0)" \
        "localfs_us=$(show ActiveEnterTimestampMonotonic local-fs.target) restarts=$(show NRestarts $unit)" \
        "held=$(held && echo yes || echo no)"
else
    echo "bench: finish mode=$mode finish_us=$finish_us userspace_us=$(systemctl show -p UserspaceTimestampMonotonic --value)" \
        "state=$state busy_s=$busy_s" \
        "status=$(show StatusText zorvid.service | cut -d: -f1 | tr ' ' '_')"
fi
if [ "$mode" != none ] && [ "$trials" -gt 0 ]; then
    [ "$node" = late ] || { systemctl stop $unit; rmmod axi_fpga_sim; systemctl start --no-block $unit; }
    for trial in $(seq "$trials"); do
        # The service waits for the node (or, the floor, fails and waits to
        # be restarted): the node comes 5 s after the start.
        sleep 5
        before=$(failures)
        t0=$(now_us)
        insmod /usr/lib/zorvid-test/axi_fpga_sim.ko
        until_held
        hold=$(hold_us "$t0")
        # When the node became openable for the daemon: its last change of
        # owner or mode (udev giving it the group), its ctime, on the
        # monotonic clock (the journal gives both clocks of one moment).
        offset=$(journalctl -b -n 1 -o export --no-pager | awk -F= '
            $1 == "__REALTIME_TIMESTAMP" { r = $2 } $1 == "__MONOTONIC_TIMESTAMP" { m = $2 } END { print r - m }')
        ctime_us=$(($(date -d "$(stat -c %z /dev/axi_fpga_dev)" +%s%6N) - offset))
        echo "bench: late mode=$mode trial=$trial node_to_hold_us=$((hold - t0))" \
            "udev_us=$((ctime_us - t0)) openable_to_hold_us=$((hold - ctime_us))" \
            "failed_after_node=$(($(failures) - before)) held=$(held && echo yes || echo no)"
        systemctl stop $unit
        rmmod axi_fpga_sim
        systemctl start --no-block $unit
    done
fi
echo "system test done"
systemctl poweroff --force
