#!/bin/sh
# Boot 2 of the system test, run by systemd once the boot has ended: the
# Debian package, the hardened unit under its own user and namespaces with
# its live system-call filter and exposure, readiness, the status text and
# the watchdog, a restart after SIGHUP, resets told apart, logrotate, the
# README's metrics setup on a tmpfs, a second daemon refused, a late node
# and one that comes back, upgrades, removal and purge; on one board also
# apt from the signed repository the host serves over the emulated network.
. /usr/lib/zorvid-test/lib.sh
T=/usr/lib/zorvid-test
LOG=/var/log/zorvid/zorvid.log
DUTY=/etc/zorvid/duty
NODE=/dev/axi_fpga_dev

prop() { systemctl show -p "$1" --value zorvid.service; }
main_pid() { prop MainPID; }
active() { [ "$(prop ActiveState)" = active ]; }
starts() { grep -c 'zorvid daemon v3 start' "$LOG" 2>/dev/null || echo 0; }

step "boot settles"
systemctl is-system-running --wait >/dev/null 2>&1 || true

step "install"
check "booted Linux $(uname -r) on $(uname -m)" true
insmod "$T/axi_fpga_sim.ko"
check "dpkg -i installs the package" dpkg -i "$T/zorvid.deb"
check "the zorvid user and group exist" sh -c 'getent passwd zorvid && getent group zorvid'
check "the existing FPGA node is root:zorvid 0660" sh -c "stat -c '%U:%G %a' $NODE; [ \"\$(stat -c '%U:%G %a' $NODE)\" = 'root:zorvid 660' ]"
check "a first install neither enables nor starts the service" \
    sh -c '! systemctl is-enabled -q zorvid.service && ! systemctl is-active -q zorvid.service'

step "enable and start"
echo 40 >"$DUTY"
check "systemctl enable --now returns with reg84 already held" sh -c ". $T/lib.sh; systemctl enable --now zorvid.service && kernel_holds 40"
check "the status text carries the duty and the count" sh -c "systemctl show -p StatusText --value zorvid.service; [ \"\$(systemctl show -p StatusText --value zorvid.service)\" = 'holding duty 40, 1 overwrite (0 from outside)' ]"

step "privileges"
privileges() {
    status=/proc/$(main_pid)/status
    uid=$(id -u zorvid) gid=$(id -g zorvid)
    grep -E '^(Uid|Gid|Seccomp|NoNewPrivs|CapEff|CapPrm):' "$status"
    [ "$uid" -ne 0 ] && [ "$gid" -ne 0 ] &&
        grep -Eq "^Uid:[[:space:]]+$uid[[:space:]]+$uid[[:space:]]+$uid[[:space:]]+$uid\$" "$status" &&
        grep -Eq "^Gid:[[:space:]]+$gid[[:space:]]+$gid[[:space:]]+$gid[[:space:]]+$gid\$" "$status" &&
        grep -Eq '^Seccomp:[[:space:]]+2$' "$status" &&
        grep -Eq '^NoNewPrivs:[[:space:]]+1$' "$status" &&
        grep -Eq '^CapEff:[[:space:]]+0+$' "$status" &&
        grep -Eq '^CapPrm:[[:space:]]+0+$' "$status"
}
check "runs as zorvid, live seccomp filter, no new privileges, no capabilities" privileges
exposure() {
    rating=$(systemd-analyze security zorvid.service | tail -n 1)
    echo "$rating"
    e=$(echo "$rating" | sed -n 's/.*zorvid.service: \([0-9.]*\) .*/\1/p')
    awk -v e="$e" 'BEGIN { exit !(e != "" && e <= 0.2) }'
}
check "the running unit's exposure is 0.2 or below" exposure
check "the service sees its own user namespace and a private /dev with the node" \
    sh -c "pid=\$(systemctl show -p MainPID --value zorvid.service); cat /proc/\$pid/uid_map; ls /proc/\$pid/root/dev; [ \"\$(wc -l </proc/\$pid/uid_map)\" -le 2 ] && [ -c /proc/\$pid/root/dev/axi_fpga_dev ] && [ ! -e /proc/\$pid/root/dev/vda ]"
check "the run log belongs to zorvid" sh -c "stat -c '%U:%G' $LOG; [ \"\$(stat -c '%U' $LOG)\" = zorvid ]"

step "repairs"
resets() {
    echo 0 >"$P/reg84" && wait_for 'kernel_holds 40' && echo 0xffffffff >"$P/reg84" && wait_for 'kernel_holds 40' || return 1
    wait_for "[ \"\$(prop StatusText)\" = 'holding duty 40, 3 overwrites (0 from outside, 2 resets)' ]" 5
    prop StatusText
}
check "kernel-side clobbers (an FPGA reset, unconfigured fabric) are repaired and told as resets" resets
check "a new target renamed into place is followed" sh -c ". $T/lib.sh; echo 35 >$DUTY.new && mv $DUTY.new $DUTY && wait_for 'kernel_holds 35'"

step "watchdog"
watchdog() {
    restarts=$(prop NRestarts) lines=$(starts) pid=$(main_pid)
    kill -STOP "$pid"
    wait_for "[ \$(prop NRestarts) -gt $restarts ] && active && [ \$(main_pid) != $pid ]" 60 || return 1
    echo "restarts: $restarts -> $(prop NRestarts), result: $(journalctl -u zorvid.service -o cat | grep -i watchdog | tail -n 1)"
    [ "$(starts)" -gt "$lines" ] && log_whole "$LOG" && wait_for "kernel_holds 35"
}
check "a stalled daemon is killed by the watchdog and restarted, the log whole" watchdog

step "a signal that ends the daemon"
# SIGHUP ends the daemon without its stop line; the unit starts it again
# (Restart=always), so the hold never ends for good.
after_hup() {
    restarts=$(prop NRestarts) pid=$(main_pid)
    kill -HUP "$pid"
    wait_for "[ \$(prop NRestarts) -gt $restarts ] && active && [ \$(main_pid) != $pid ]" 30 || return 1
    echo 0 >"$P/reg84"
    wait_for "kernel_holds 35" || return 1
    echo "restarts: $restarts -> $(prop NRestarts)"
}
check "kill -HUP: systemd starts the daemon again and it holds the duty" after_hup

step "outside changes in the status"
outside_status() {
    echo 0x0019004b >"$P/reg84"
    wait_for "kernel_holds 35" || return 1
    wait_for "systemctl show -p StatusText --value zorvid.service | grep -q ' (1 from outside'" 5 || return 1
    prop StatusText
}
check "an outside change shows in the status within a second or two" outside_status

step "metrics as the README sets them up"
# The README's commands, as they stand there, run one by one; the last
# (curl) must print what the README shows.
readme_metrics() {
    sed -n '/^Setting it up on a Debian board/,/^(The unit also/p' "$T/README.md" >/tmp/metrics.md
    sed -n 's/^    # //p' /tmp/metrics.md >/tmp/metrics.sh
    expected=$(sed -n '/^    # curl/{n;s/^    //p}' /tmp/metrics.md)
    cat /tmp/metrics.sh
    [ "$(wc -l </tmp/metrics.sh)" -ge 5 ] && [ -n "$expected" ] || return 1
    head -n -1 /tmp/metrics.sh >/tmp/setup.sh
    tail -n 1 /tmp/metrics.sh >/tmp/scrape.sh
    sh -e /tmp/setup.sh || return 1
    systemctl is-active -q prometheus-node-exporter || systemctl start prometheus-node-exporter
    wait_for "[ \"\$(sh /tmp/scrape.sh)\" = '$expected' ]" 60 || return 1
    curl -s http://localhost:9100/metrics | grep '^zorvid_'
    stat -c '%U %a' /var/lib/prometheus/node-exporter/zorvid.prom
}
check "the README's metrics setup: the service writes them, the real node_exporter serves them" readme_metrics

step "a second daemon by hand"
second_daemon() {
    status=0
    zorvid d "$DUTY" /tmp/second.log 2>/tmp/second.err || status=$?
    cat /tmp/second.err
    [ $status -eq 1 ] && [ ! -e /tmp/second.log ] && active &&
        [ "$(cat /tmp/second.err)" = "zorvid: /dev/axi_fpga_dev is held by another daemon" ]
}
check "a second daemon is refused while the service holds the node" second_daemon

step "stop"
stopped_cleanly() {
    systemctl stop zorvid.service || return 1
    tail -n 2 "$LOG"
    [ "$(prop Result)" = success ] && last_log_line "$LOG" | grep -q '^zorvid daemon stop (total overwrites [0-9]*)$'
}
# logrotate copies the log and empties it in place, signalling nobody: the
# daemon's next line (here the stop line) starts the emptied file.
rotation() {
    before=$(grep -c . "$LOG")
    logrotate -f /etc/logrotate.d/zorvid || return 1
    [ -f "$LOG.1" ] && [ "$(grep -c . "$LOG.1")" -eq "$before" ] || { ls -l /var/log/zorvid; return 1; }
    [ ! -s "$LOG" ] || { echo "not emptied"; return 1; }
    stopped_cleanly || return 1
    ls -l /var/log/zorvid
    [ "$(wc -l <"$LOG")" -eq 1 ] && [ "$(tr -d '\000' <"$LOG" | wc -c)" -eq "$(wc -c <"$LOG")" ] &&
        [ "$(stat -c %U "$LOG.1")" = zorvid ] && grep -q 'zorvid daemon v3 start' "$LOG.1"
}
check "forced logrotate while running: the stop line starts the emptied log, the copy keeps the rest" rotation

step "system-call filter that kills"
mkdir -p /etc/systemd/system/zorvid.service.d
printf '[Service]\nSystemCallErrorNumber=kill\n' >/etc/systemd/system/zorvid.service.d/kill.conf
systemctl daemon-reload
killing_filter() {
    systemctl start zorvid.service || return 1
    kernel_holds 35 || return 1
    echo 0 >"$P/reg84"
    wait_for "kernel_holds 35" || return 1
    sleep 1
    active && stopped_cleanly
}
check "no call zorvid makes on ARM is filtered (a filtered call would kill it)" killing_filter
rm -r /etc/systemd/system/zorvid.service.d
systemctl daemon-reload

step "node without the rule"
no_rule() {
    chgrp root "$NODE" && chmod 0600 "$NODE"
    systemctl start zorvid.service
    wait_for "journalctl -u zorvid.service -o cat | grep -q 'open: Permission denied'" || return 1
    wait_for "[ \$(prop NRestarts) -gt 0 ]" || return 1
    udevadm trigger --action=change --sysname-match=axi_fpga_dev && udevadm settle
    wait_for "active && kernel_holds 35" 30
}
check "a node the daemon may not open: the reason in the journal, retries until it may" no_rule
systemctl stop zorvid.service

step "device appears late"
failures() { journalctl -u zorvid.service -o cat | grep -c 'Failed with result' || true; }
# The service started before the node is there waits for it, without a
# failed start: the node's device unit starts it once udev has given the
# node its group.
late_device() {
    systemctl stop zorvid.service
    rmmod axi_fpga_sim || return 1
    systemctl start --no-block zorvid.service
    wait_for "systemctl list-jobs --no-legend | grep -q 'zorvid.service.*start.*waiting'" || return 1
    systemctl list-jobs --no-legend
    before=$(failures)
    insmod "$T/axi_fpga_sim.ko"
    wait_for "active && kernel_holds 35" 30 || return 1
    stat -c '%U:%G %a' "$NODE"
    echo "failed starts: $before before the node appeared, $(failures) now"
    [ "$(stat -c '%U:%G %a' "$NODE")" = 'root:zorvid 660' ] && [ "$(failures)" -eq "$before" ]
}
check "a late node: the waiting service holds once udev has given it the group, with no failed start" late_device
# A node that goes away stops the service; when it comes back the enabled
# service is started by it, again with no failed start.
node_returns() {
    pid=$(main_pid) before=$(failures)
    rmmod axi_fpga_sim 2>/dev/null || { systemctl stop zorvid.service; rmmod axi_fpga_sim; } || return 1
    wait_for "[ \"\$(prop ActiveState)\" = inactive ]" || return 1
    echo "after the node went: $(prop ActiveState)/$(prop SubState)"
    insmod "$T/axi_fpga_sim.ko"
    wait_for "active && kernel_holds 35" 30 || return 1
    echo "failed starts: $before before, $(failures) now; pid $pid, then $(main_pid)"
    [ "$(main_pid)" != "$pid" ] && [ "$(failures)" -eq "$before" ]
}
check "a node that goes away and comes back is held again, started by the node" node_returns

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
check "dpkg --purge removes the conffile, the log directory and the metrics file, keeps the user" \
    sh -c "ls -l /var/lib/prometheus/node-exporter; dpkg --purge zorvid && [ ! -e $DUTY ] && [ ! -e /var/log/zorvid ] && [ ! -e /var/lib/prometheus/node-exporter/zorvid.prom ] && getent passwd zorvid"
check "the purge removes the links systemctl enable made" \
    sh -c "ls -l /etc/systemd/system/multi-user.target.wants/; for w in multi-user.target.wants dev-axi_fpga_dev.device.wants; do [ ! -e /etc/systemd/system/\$w/zorvid.service ] && [ ! -L /etc/systemd/system/\$w/zorvid.service ] || exit 1; done"

if [ -s "$T/repo-key.gpg" ]; then
    step "apt from the signed repository"
    LIST=/etc/apt/sources.list.d/zorvid.list
    apt_zorvid() {
        DEBIAN_FRONTEND=noninteractive apt-get -o Dir::Etc::sourcelist="$LIST" -o Dir::Etc::sourceparts=- \
            -o APT::Get::List-Cleanup=0 "$@"
    }
    version() { dpkg-query -W -f='${Version}' zorvid; }
    # The emulated network reaches the host's repository and nothing else.
    network_up() {
        for m in $(cat "$T/net/modules"); do
            insmod "$T/net/$m.ko" || return 1
        done
        wait_for "ls /sys/class/net | grep -qv '^lo\$'" || return 1
        dev=$(ls /sys/class/net | grep -v '^lo$' | head -n 1)
        mkdir -p /etc/systemd/network
        printf '[Match]\nName=%s\n[Network]\nAddress=10.0.2.15/24\n' "$dev" >/etc/systemd/network/10-board.network
        systemctl start systemd-networkd || return 1
        wait_for "curl -sf -o /dev/null http://10.0.2.100/dists/stable/InRelease" 60
    }
    check "the board reaches the repository over the emulated network" network_up
    from_repo() {
        install -m 0644 "$T/repo-key.gpg" /usr/share/keyrings/zorvid-archive-keyring.gpg
        echo "deb [signed-by=/usr/share/keyrings/zorvid-archive-keyring.gpg] http://10.0.2.100/ stable main" >"$LIST"
        apt_zorvid update && apt_zorvid install -y zorvid=1.3.0 || return 1
        apt-cache policy zorvid
        [ "$(version)" = 1.3.0 ] || return 1
        echo 40 >"$DUTY"
        systemctl enable --now zorvid.service && kernel_holds 40
    }
    check "apt installs 1.3.0 from the repository, trusted through signed-by; enabled, it holds" from_repo
    upgrade_from_repo() {
        pid=$(main_pid)
        apt_zorvid upgrade -y >/tmp/upgrade.out 2>&1 || { cat /tmp/upgrade.out; return 1; }
        echo "upgraded to $(version)"
        [ "$(version)" = "$(dpkg-deb -f "$T/zorvid.deb" Version)" ] || return 1
        if ! wait_for "active && [ \$(main_pid) != $pid ] && kernel_holds 40"; then
            systemctl show -p ActiveState -p SubState -p Result -p MainPID zorvid.service dev-axi_fpga_dev.device
            journalctl -o short-monotonic -n 12 --no-pager -u zorvid.service -u dev-axi_fpga_dev.device
            return 1
        fi
        # Enabled before, it is now wanted by the node too.
        ls -l /etc/systemd/system/dev-axi_fpga_dev.device.wants/
        [ -L /etc/systemd/system/dev-axi_fpga_dev.device.wants/zorvid.service ] || return 1
        dpkg --verify zorvid | tee /tmp/verify.out
        ! grep -q ' /usr/sbin/zorvid$' /tmp/verify.out || return 1
        # What the repository served is what this test built: the same bytes.
        cmp "/var/cache/apt/archives/zorvid_$(version)_$(dpkg --print-architecture).deb" "$T/zorvid.deb"
    }
    check "apt-get upgrade brings this version from the repository; the daemon holds again" upgrade_from_repo
    bad_signature() {
        sed -i 's|http://10.0.2.100/|http://10.0.2.101/|' "$LIST"
        rm -rf /var/lib/apt/lists/*
        if apt_zorvid update >/tmp/update.out 2>&1; then
            cat /tmp/update.out
            return 1
        fi
        cat /tmp/update.out
        grep -q 'signatures were invalid' /tmp/update.out
    }
    check "a repository whose Release was altered after signing is refused" bad_signature
fi

finish
