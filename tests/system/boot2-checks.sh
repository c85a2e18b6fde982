#!/bin/sh
# Boot 2 of the system test, run once by systemd: the Debian package, the
# hardened unit with its live system-call filter, upgrades and removal.
. /usr/lib/zorvid-test/lib.sh
T=/usr/lib/zorvid-test
LOG=/var/log/zorvid/zorvid.log
DUTY=/etc/zorvid/duty

prop() { systemctl show -p "$1" --value zorvid.service; }
main_pid() { prop MainPID; }
active() { [ "$(prop ActiveState)" = active ]; }
starts() { grep -c 'zorvid daemon v3 start' "$LOG" 2>/dev/null || echo 0; }

step "boot settles"
systemctl is-system-running --wait >/dev/null 2>&1 || true

step "install"
check "dpkg -i installs the package" dpkg -i "$T/zorvid.deb"
check "a first install neither enables nor starts the service" \
    sh -c '! systemctl is-enabled -q zorvid.service && ! systemctl is-active -q zorvid.service'

step "enable and start"
insmod "$T/axi_fpga_sim.ko"
echo 40 >"$DUTY"
check "systemctl enable --now" systemctl enable --now zorvid.service
check "the service holds the duty" wait_for "kernel_holds 40"

step "hardening"
hardening() {
    status=/proc/$(main_pid)/status
    grep -E '^(Seccomp|NoNewPrivs|CapEff|CapPrm|CapBnd):' "$status"
    grep -Eq '^Seccomp:[[:space:]]+2$' "$status" &&
        grep -Eq '^NoNewPrivs:[[:space:]]+1$' "$status" &&
        grep -Eq '^CapEff:[[:space:]]+0+$' "$status" &&
        grep -Eq '^CapPrm:[[:space:]]+0+$' "$status"
}
check "live seccomp filter, no new privileges, no capabilities" hardening

step "repairs"
check "kernel-side clobbers are repaired" sh -c ". $T/lib.sh; echo 0 >$P/reg84 && wait_for 'kernel_holds 40' && echo 0xffffffff >$P/reg84 && wait_for 'kernel_holds 40'"
check "a new target renamed into place is followed" sh -c ". $T/lib.sh; echo 35 >$DUTY.new && mv $DUTY.new $DUTY && wait_for 'kernel_holds 35'"

step "stop"
stopped_cleanly() {
    systemctl stop zorvid.service || return 1
    tail -n 2 "$LOG"
    [ "$(prop Result)" = success ] && last_log_line "$LOG" | grep -q '^zorvid daemon stop (total overwrites [0-9]*)$'
}
check "systemctl stop leaves the stop line and Result=success" stopped_cleanly

step "system-call filter that kills"
mkdir -p /etc/systemd/system/zorvid.service.d
printf '[Service]\nSystemCallErrorNumber=kill\n' >/etc/systemd/system/zorvid.service.d/kill.conf
systemctl daemon-reload
killing_filter() {
    systemctl start zorvid.service || return 1
    wait_for "kernel_holds 35" || return 1
    echo 0 >"$P/reg84"
    wait_for "kernel_holds 35" || return 1
    sleep 1
    active && stopped_cleanly
}
check "no call zorvid makes on ARM is filtered (a filtered call would kill it)" killing_filter
rm -r /etc/systemd/system/zorvid.service.d
systemctl daemon-reload

step "device appears late"
rmmod axi_fpga_sim
late_device() {
    systemctl start zorvid.service
    sleep 4
    insmod "$T/axi_fpga_sim.ko"
    wait_for "active && kernel_holds 35" 30 || return 1
    echo "restarts: $(prop NRestarts)"
    [ "$(prop NRestarts)" -gt 0 ]
}
check "a late device ends with the service running and holding" late_device

step "upgrade"
upgrade() {
    before=$(main_pid) lines=$(starts)
    dpkg -i "$T/zorvid.deb" || return 1
    wait_for "active && [ \$(starts) -gt $lines ]" || return 1
    [ "$(main_pid)" != "$before" ] && wait_for "kernel_holds 35"
}
check "an upgrade restarts the running service" upgrade

step "remove"
check "dpkg -r stops the service and leaves no zorvid process" \
    sh -c ". $T/lib.sh; dpkg -r zorvid && wait_for '! pidof zorvid >/dev/null' 10 && tail -n 1 $LOG | grep -q 'zorvid daemon stop'"
check "dpkg --purge removes the conffile and the log directory" \
    sh -c "dpkg --purge zorvid && [ ! -e $DUTY ] && [ ! -e /var/log/zorvid ]"

finish
