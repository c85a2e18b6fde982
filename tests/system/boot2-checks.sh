#!/bin/sh
# The systemd boot of the system test, run by systemd once the boot has
# ended: the Debian package, the hardened unit under its own user and
# namespaces with its live system-call filter and exposure, readiness, the
# status text and the watchdog, a restart after SIGHUP, resets told apart,
# logrotate, the README's metrics setup against the release's
# node_exporter, a second daemon refused, a node that appears late, goes and
# comes back, an upgrade that fails in unpack, upgrades, removal and purge.
# The kernel's command line names the board's further checks
# (zorvid.checks=): apt from the signed repository the host serves over the
# emulated network; a start and an enable by hand long before the node
# appears; a boot with the package enabled and no node.
# shellcheck source=tests/system/lib.sh
. /usr/lib/zorvid-test/lib.sh
T=/usr/lib/zorvid-test
LOG=/var/log/zorvid/zorvid.log
DUTY=/etc/zorvid/duty
NODE=/dev/axi_fpga_dev
arg() { tr ' ' '\n' </proc/cmdline | sed -n "s/^zorvid.$1=//p"; }
RELEASE=$(arg release)
wants() { case ",$(arg checks)," in *",$1,"*) return 0 ;; esac; return 1; }

prop() { systemctl show -p "$1" --value zorvid.service; }
main_pid() { prop MainPID; }
active() { [ "$(prop ActiveState)" = active ]; }
starts() { grep -c 'zorvid daemon v3 start' "$LOG" 2>/dev/null || echo 0; }
failures() { journalctl -b -u zorvid.service -o cat | grep -c 'Failed with result' || true; }
# The node back, whatever a check that failed left: the module loaded, the node there.
node_back() {
    [ -d /sys/module/axi_fpga_sim ] || insmod "$T/axi_fpga_sim.ko"
    echo 1 >"$P/present"
    wait_for "[ -e $NODE ]"
}
waiting() { prop StatusText | grep -q '^waiting for /dev/axi_fpga_dev: '; }

step "boot settles"
state=$(systemctl is-system-running --wait 2>&1) || true
check "booted Linux $(uname -r) on $(uname -m), Debian $RELEASE ($(cat /etc/debian_version)), systemd $(systemctl --version | sed -n '1s/^systemd \([0-9]*\).*/\1/p'): the boot finished ($state)" \
    sh -c "[ '$state' = running ] || [ '$state' = degraded ]"

if wants soak; then
    "$T/soak.sh"
    exit 0
fi

if wants reboot; then
    step "a boot with zorvid enabled and no node"
    # The first boot left the package installed and enabled, and the FPGA
    # module is not loaded at boot: the boot finishes as it would without
    # zorvid (nothing waits on the node), and the service waits for the
    # node, which it holds once it is there.
    boot_without_node() {
        systemctl list-jobs --no-legend
        systemd-analyze time || true
        echo "$(prop ActiveState): $(prop StatusText)"
        [ -z "$(systemctl list-jobs --no-legend)" ] && active && waiting && [ ! -e $NODE ] &&
            [ "$(failures)" -eq 0 ] && systemctl is-enabled -q zorvid.service
    }
    check "the boot with zorvid enabled and no node finished; the service runs and waits for the node" boot_without_node
    node_late() {
        insmod "$T/axi_fpga_sim.ko"
        wait_for "active && kernel_holds 40 && ! waiting" 30 && [ "$(failures)" -eq 0 ]
    }
    check "the node, loaded after that boot, is held with no failed start" node_late
    finish
    exit 0
fi

step "install"
insmod "$T/axi_fpga_sim.ko"
# dpkg -i in its two steps, with udev reading its rules between them, as
# any device event during an unpack may make it do: the rule it reads must
# already name a group that exists (a udev that read it without the group
# keeps the group out of it, reload or not, until a rule file changes).
check "dpkg --unpack puts the package in place with the zorvid user and group already made" \
    sh -c 'dpkg --unpack "$1" && getent passwd zorvid && getent group zorvid' - "$T/zorvid.deb"
check "udev reads the package's rule before the package is configured" udevadm control --reload
check "dpkg --configure zorvid installs the package" dpkg --configure zorvid
check "the existing FPGA node is root:zorvid 0660" node_is 'root:zorvid 660'
check "a first install neither enables nor starts the service" \
    sh -c '! systemctl is-enabled -q zorvid.service && ! systemctl is-active -q zorvid.service'

step "enable and start"
# The board operator's first start, as the page has it: the duty set,
# systemctl enable --now, which returns with reg84 already held, then the
# status text the page shows.
first_start() {
    page_block "drives the FPGA to 50. Set the duty" >/tmp/first.md
    sed -n 's/^    # //p' /tmp/first.md >/tmp/first.sh
    expected=$(sed -n '/^    # systemctl show/{n;s/^    //p}' /tmp/first.md)
    cat /tmp/first.sh
    [ "$(wc -l </tmp/first.sh)" -eq 3 ] && [ -n "$expected" ] || { echo "the page's first start is not there"; return 1; }
    sed -n 1,2p /tmp/first.sh | sh -e || return 1
    kernel_holds 40 || { echo "reg84 is not held once systemctl enable --now returned"; return 1; }
    said=$(sed -n 3p /tmp/first.sh | sh)
    echo "$said"
    [ "$said" = "$expected" ]
}
check "the board operator's first start: enable --now returns with reg84 already held, and the status text is the page's" first_start
# The running daemon names its build where systemctl status shows it.
build_in_status() {
    # shellcheck disable=SC2034 # read by the condition wait_for runs
    said="zorvid: build $(dpkg-query -W -f='${Version} (commit ${Zorvid-Revision})' zorvid)"
    # The journal takes the line from the daemon's stream a moment later.
    wait_for 'systemctl status --no-pager -n 20 zorvid.service | grep -F "$said"' 10 ||
        { systemctl status --no-pager -n 20 zorvid.service; return 1; }
}
check "systemctl status shows the build that runs" build_in_status

step "privileges"
privileges() {
    status=/proc/$(main_pid)/status
    uid=$(id -u zorvid) gid=$(id -g zorvid)
    grep -E '^(Uid|Gid|Seccomp|NoNewPrivs|CapEff|CapPrm):' "$status"
    [ "$uid" -ne 0 ] && [ "$gid" -ne 0 ] &&
        grep -Eq "^Uid:[[:space:]]+${uid}[[:space:]]+${uid}[[:space:]]+${uid}[[:space:]]+${uid}\$" "$status" &&
        grep -Eq "^Gid:[[:space:]]+${gid}[[:space:]]+${gid}[[:space:]]+${gid}[[:space:]]+${gid}\$" "$status" &&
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
    awk -v e="$e" 'BEGIN { exit !(e != "" && e <= 0.4) }'
}
check "the running unit's exposure is 0.4 or below" exposure
check "the service sees its own user namespace and maps the host's node itself" \
    sh -c ". $T/lib.sh; pid=\$(systemctl show -p MainPID --value zorvid.service); cat /proc/\$pid/uid_map; [ \"\$(wc -l </proc/\$pid/uid_map)\" -le 2 ] && maps_current_node \$pid"

step "repairs"
resets() {
    echo 0 >"$P/reg84" && wait_for 'kernel_holds 40' && echo 0xffffffff >"$P/reg84" && wait_for 'kernel_holds 40' || return 1
    wait_for "[ \"\$(prop StatusText)\" = 'holding duty 40, 3 overwrites (0 from outside, 2 resets)' ]" 30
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
    wait_for "systemctl show -p StatusText --value zorvid.service | grep -q ' (1 from outside'" 30 || return 1
    prop StatusText
}
check "an outside change shows in the status" outside_status

step "metrics as the README sets them up"
# The README's commands, as they stand there, run one by one; the last
# (curl) must print what the README shows. Every zorvid_ metric is served,
# through the link, by the release's own node_exporter.
readme_metrics() {
    page_block 'On a Debian board with `prometheus-node-exporter`' >/tmp/metrics.md
    sed -n 's/^    # //p' /tmp/metrics.md >/tmp/metrics.sh
    expected=$(sed -n '/^    # curl/{n;s/^    //p}' /tmp/metrics.md)
    cat /tmp/metrics.sh
    [ "$(wc -l </tmp/metrics.sh)" -ge 2 ] && [ -n "$expected" ] || return 1
    head -n -1 /tmp/metrics.sh >/tmp/setup.sh
    tail -n 1 /tmp/metrics.sh >/tmp/scrape.sh
    sh -e /tmp/setup.sh || return 1
    systemctl is-active -q prometheus-node-exporter || systemctl start prometheus-node-exporter
    wait_for "[ \"\$(sh /tmp/scrape.sh)\" = '$expected' ]" 60 || return 1
    prometheus-node-exporter --version 2>&1 | head -n 1
    curl -s http://localhost:9100/metrics >/tmp/scrape
    grep '^zorvid_' /tmp/scrape
    grep -q '^node_textfile_scrape_error 0$' /tmp/scrape || return 1
    for m in duty_ratio target_valid overwrites_total outside_changes_total register_resets_total polls_total \
        device_open run_log_ok start_time_seconds heartbeat_timestamp_seconds build_info; do
        grep -q "^zorvid_${m}[ {]" /tmp/scrape || { echo "zorvid_$m is missing"; return 1; }
    done
    ls -ld /var/lib/prometheus/node-exporter /run/zorvid /run/zorvid-metrics
    stat -c '%U %a' /run/zorvid/zorvid.prom /run/zorvid-metrics/zorvid.prom
    [ "$(stat -c '%U:%G %a' /var/lib/prometheus/node-exporter)" = "root:root 755" ] &&
        [ "$(stat -c %U /run/zorvid)" = zorvid ] &&
        [ "$(stat -c '%U:%G %a' /run/zorvid-metrics)" = "root:root 755" ]
}
check "the README's metrics setup: the service writes them, root's copier copies them, node_exporter serves every one through root's link" readme_metrics
# The daemon's user puts a FIFO in place of the daemon's file: root's
# copier refuses it at once (and says so), and node_exporter, which reads
# root's copy, answers with zorvid's series as they were. The file is then
# put back as the daemon's user could, and copied again.
M=/run/zorvid/zorvid.prom
COPY=/run/zorvid-metrics/zorvid.prom
# The copy holds the daemon's file, then the copier's own stamp.
copy_current() { grep -v 'zorvid_copy_timestamp_seconds' $COPY | cmp -s - $M; }
no_failed_unit() {
    failed_units=$(systemctl list-units --all --failed --no-legend 'zorvid*')
    [ -z "$failed_units" ] || { echo "$failed_units"; return 1; }
}
cpu_ns() { systemctl show -p CPUUsageNSec --value "$1"; }
metrics_fifo() {
    cp $M /tmp/good.prom && chmod 0644 /tmp/good.prom
    setpriv --reuid=zorvid --regid=zorvid --clear-groups sh -c "rm -f $M.x && mkfifo $M.x && mv -f $M.x $M" ||
        return 1
    wait_for "journalctl -b -u zorvid-metrics.service -o cat | grep -q 'is not a regular file'" 20 || return 1
    journalctl -b -u zorvid-metrics.service -o cat | grep 'is not a regular file' | tail -n 1
    curl -sf -m 30 http://localhost:9100/metrics >/tmp/scrape || { echo "the scrape did not answer within 30 s"; return 1; }
    grep -qx 'node_textfile_scrape_error 0' /tmp/scrape && [ "$(grep -c '^zorvid_' /tmp/scrape)" -ge 12 ] || return 1
    stat -c '%U:%G %a %h' /run/zorvid-metrics $COPY
    setpriv --reuid=zorvid --regid=zorvid --clear-groups sh -c "cat /tmp/good.prom >$M.x && mv -f $M.x $M" &&
        wait_for copy_current 20 && no_failed_unit
}
check "a FIFO the daemon's user puts in place of the metrics is refused by root's copier; every scrape answers" metrics_fifo
# Someone fights the registers for 20 s, a change every 0.3 s: the daemon
# rewrites its file once a second, and root's copier keeps up with it,
# failing nothing; once the fight is over the copy is the daemon's file.
# What each unit spent of the board's CPU meanwhile is shown.
metrics_fight() {
    # First 30 s with nothing happening: what each unit costs the board idle.
    copier=$(cpu_ns zorvid-metrics.service) daemon=$(cpu_ns zorvid.service)
    sleep 30
    awk -v c0="$copier" -v c1="$(cpu_ns zorvid-metrics.service)" -v d0="$daemon" -v d1="$(cpu_ns zorvid.service)" \
        'BEGIN { printf "figure: cpu over 30 s idle: copier %.3f s, daemon %.3f s\n", (c1 - c0) / 1e9, (d1 - d0) / 1e9 }'
    copier=$(cpu_ns zorvid-metrics.service) daemon=$(cpu_ns zorvid.service) restarts=$(systemctl show -p NRestarts --value zorvid-metrics.service)
    t0=$(cut -d' ' -f1 /proc/uptime)
    i=0
    while [ "$i" -lt 67 ]; do
        zorvid w 70 >/dev/null && sleep 0.3 || return 1
        i=$((i + 1))
    done
    t1=$(cut -d' ' -f1 /proc/uptime)
    wait_for "kernel_holds 35 && copy_current" 10 || { diff $M $COPY; return 1; }
    grep '^zorvid_outside_changes_total' $COPY
    awk -v s="$t0" -v e="$t1" -v c0="$copier" -v c1="$(cpu_ns zorvid-metrics.service)" -v d0="$daemon" \
        -v d1="$(cpu_ns zorvid.service)" 'BEGIN { printf "figure: cpu over the %.1f s fight: copier %.3f s, daemon %.3f s\n", e - s, (c1 - c0) / 1e9, (d1 - d0) / 1e9 }'
    no_failed_unit && [ "$(systemctl show -p NRestarts --value zorvid-metrics.service)" = "$restarts" ]
}
check "idle 30 s, then an outside writer every 0.3 s for 20 s: root's copy follows, then equals the daemon's file; no zorvid unit failed" metrics_fight
# The daemon's user renames files over its metrics file as fast as it can
# for 10 s: root copies once a second at the most (the copy's inode, looked
# at ten times a second, changes no faster), fails nothing, and once the
# daemon next writes its file the copy is the daemon's again.
rename_storm() {
    copier=$(cpu_ns zorvid-metrics.service)
    cp $M /tmp/good.prom && chmod 0644 /tmp/good.prom
    # perl (perl-base, on every Debian system) renames without a process a
    # file: a shell loop of cp and mv made only a few renames a second here.
    # shellcheck disable=SC2016
    setpriv --reuid=zorvid --regid=zorvid --clear-groups perl -e '
        sub uptime { open(my $u, "<", "/proc/uptime") or die; my ($s) = split(" ", <$u>); return $s }
        my ($m) = @ARGV;
        open(my $g, "<", "/tmp/good.prom") or die "/tmp/good.prom: $!";
        my $good = do { local $/; <$g> };
        my ($n, $end) = (0, uptime() + 10);
        while ($n % 64 != 0 || uptime() < $end) {
            open(my $f, ">", "$m.x") or die "$m.x: $!";
            print $f $good;
            close($f) or die "$m.x: $!";
            rename("$m.x", $m) or die "$m: $!";
            $n++;
        }
        open(my $o, ">", "/tmp/renames") or die;
        print $o "$n\n";' "$M" &
    storm=$!
    : >/tmp/inodes
    while kill -0 "$storm" 2>/dev/null; do
        stat -c %i $COPY >>/tmp/inodes 2>/dev/null
        sleep 0.1
    done
    wait "$storm"
    copies=$(uniq /tmp/inodes | wc -l)
    echo "figure: $(cat /tmp/renames) renames in 10 s; the copy replaced $copies times; the copier used $(awk -v a="$copier" -v b="$(cpu_ns zorvid-metrics.service)" 'BEGIN { printf "%.3f", (b - a) / 1e9 }') s of CPU"
    [ "$copies" -le 16 ] || return 1
    # The daemon's next file (its heartbeat, within 30 s) is copied.
    zorvid w 70 >/dev/null
    wait_for "kernel_holds 35 && copy_current" 40 && no_failed_unit
}
check "a 10 s rename storm by the daemon's user: root copies once a second at the most, then the daemon's file again" rename_storm

step "a second daemon by hand"
second_daemon() {
    status=0
    # Refused at once; bounded, so that a daemon that was not refused
    # fails this check rather than the board's whole time.
    timeout 10 zorvid d "$DUTY" /tmp/second.log 2>/tmp/second.err || status=$?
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
# A node that is there but not the group's: the service says so and tries
# the node at every poll, holding as soon as udev has given it the group,
# with no restart.
no_rule() {
    chgrp root "$NODE" && chmod 0600 "$NODE"
    restarts=$(prop NRestarts)
    systemctl start zorvid.service || return 1
    prop StatusText
    [ "$(prop StatusText)" = "waiting for /dev/axi_fpga_dev: Permission denied" ] || return 1
    journalctl -u zorvid.service -o cat | grep 'waiting for' | tail -n 1
    udevadm trigger --action=change --sysname-match=axi_fpga_dev && udevadm settle
    wait_for "active && kernel_holds 35" 30 || return 1
    [ "$(prop NRestarts)" -eq "$restarts" ]
}
check "a node the daemon may not open: the status says why, and it holds once it may, with no restart" no_rule
systemctl stop zorvid.service

step "device appears late"
# A start before the node is there returns at once, the service waiting for
# it; when the node appears, the daemon holds it from its next poll, with no
# restart and no failed start.
late_device() {
    systemctl stop zorvid.service
    rmmod axi_fpga_sim || return 1
    before=$(failures)
    timeout 60 systemctl start zorvid.service || return 1
    echo "$(prop ActiveState): $(prop StatusText)"
    active && waiting || return 1
    [ -z "$(systemctl list-jobs --no-legend | grep 'zorvid\.service')" ] || { systemctl list-jobs --no-legend; return 1; }
    pid=$(main_pid)
    insmod "$T/axi_fpga_sim.ko"
    if ! wait_for "active && kernel_holds 35 && ! waiting" 30; then
        journalctl -o short-monotonic --no-pager -u zorvid.service | tail -n 15
        return 1
    fi
    echo "failed starts: $before before the node appeared, $(failures) now; main pid $pid, now $(main_pid)"
    node_is 'root:zorvid 660' && [ "$(failures)" -eq "$before" ] && [ "$(main_pid)" = "$pid" ]
}
check "a start before the node returns at once and waits; the node, once there, is held with no failed start and no restart" late_device
node_back
# The node goes away while the daemon holds it (an FPGA image reloaded): the
# daemon goes back to waiting; when it comes back it is held again, by the
# same process.
node_returns() {
    pid=$(main_pid) before=$(failures)
    echo 0 >"$P/present"
    if ! wait_for "[ ! -e $NODE ] && active && waiting" 30; then
        journalctl -o short-monotonic --no-pager -u zorvid.service | tail -n 15
        return 1
    fi
    echo "with the node gone: $(prop StatusText)"
    echo 1 >"$P/present"
    wait_for "active && kernel_holds 35 && ! waiting" 30 || return 1
    echo 0 >"$P/reg84"
    wait_for "kernel_holds 35" || return 1
    echo "failed starts: $before before, $(failures) now; main pid $pid, now $(main_pid)"
    [ "$(failures)" -eq "$before" ] && [ "$(main_pid)" = "$pid" ] && maps_current_node "$pid"
}
check "a node that goes away sends the service back to waiting; when it comes back it is held again" node_returns
node_back
# An FPGA reload that resets the registers: the node comes back on new,
# zeroed pages. The daemon counts a reset and holds the new registers.
resets_told() { prop StatusText | sed -n 's/.*, \([0-9]*\) resets\{0,1\})$/\1/p'; }
reloaded() {
    echo "before: $(prop StatusText)"
    # shellcheck disable=SC2034 # read by the condition wait_for runs
    want=$(($(resets_told | grep . || echo 0) + 1))
    echo 1 >"$P/fresh" && echo 0 >"$P/present" && wait_for "[ ! -e $NODE ]" && echo 1 >"$P/present" || return 1
    wait_for "kernel_holds 35 && ! waiting" 30 || return 1
    wait_for '[ "$(resets_told)" = "$want" ]' 30 || { prop StatusText; return 1; }
    echo "after: $(prop StatusText)"
    maps_current_node "$(main_pid)"
}
check "a node that comes back with its registers reset is held again, the reset counted" reloaded
# The node flaps, at a human's pace and faster than any restart, its
# registers new each time: once it settles, the service holds the node the
# host has now (its mapping, the kernel's view of the new registers),
# repairs it, restarted by nothing and with no zorvid unit failed.
flaps() {  # COUNT INTERVAL
    pid=$(main_pid) restarts=$(prop NRestarts)
    i=0
    while [ "$i" -lt "$1" ]; do
        echo 0 >"$P/present" && sleep "$2" && echo 1 >"$P/present" && sleep "$2" || return 1
        i=$((i + 1))
    done
    wait_for "active && kernel_holds 35 && ! waiting" 30 || { prop StatusText; return 1; }
    maps_current_node "$pid" || return 1
    echo 0 >"$P/reg84" && wait_for "kernel_holds 35" 10 || return 1
    systemctl list-units --failed --no-legend 'zorvid*'
    echo "main pid $pid, now $(main_pid); restarts $restarts, now $(prop NRestarts)"
    # Root's copy followed the daemon's file through it all.
    wait_for copy_current 10 || { diff $M $COPY; return 1; }
    [ -z "$(systemctl list-units --all --failed --no-legend 'zorvid*')" ] &&
        [ "$(main_pid)" = "$pid" ] && [ "$(prop NRestarts)" = "$restarts" ]
}
check "a node that flaps 50 times 0.2 s apart is held as it is now, with no restart and no failed unit; root's copy follows" flaps 50 0.2
check "a node that flaps 20 times 0.02 s apart is held as it is now, with no restart and no failed unit" flaps 20 0.02
echo 0 >"$P/fresh"
node_back
# Stopped is stopped for good: a node that comes back starts nothing.
stopped_stays() {
    systemctl stop zorvid.service || return 1
    echo 0 >"$P/present" && sleep 1 && echo 1 >"$P/present" || return 1
    wait_for "[ -e $NODE ]" || return 1
    udevadm settle
    sleep 2
    ! active
}
check "a stopped service is not started by a node that comes back" stopped_stays
node_back
systemctl start zorvid.service
wait_for "active && kernel_holds 35"

if wants late; then
    step "a start and an enable long before the node"
    # The common case on FPGA boards: the image is loaded long after the
    # service was started, past any device timeout (90 s). Watched, not timed.
    long_before() {
        systemctl stop zorvid.service
        systemctl disable zorvid.service 2>/dev/null
        rmmod axi_fpga_sim || return 1
        before=$(failures) restarts=$(prop NRestarts)
        timeout 60 systemctl start zorvid.service || return 1
        t0=$(cut -d. -f1 /proc/uptime)
        while [ $(($(cut -d. -f1 /proc/uptime) - t0)) -lt 95 ]; do
            active && waiting || { echo "not waiting after $(($(cut -d. -f1 /proc/uptime) - t0)) s: $(prop ActiveState) $(prop StatusText)"; return 1; }
            [ -z "$(systemctl list-jobs --no-legend | grep 'zorvid\.service')" ] || { systemctl list-jobs --no-legend; return 1; }
            sleep 5
        done
        insmod "$T/axi_fpga_sim.ko"
        wait_for "active && kernel_holds 35 && ! waiting" 30 || return 1
        echo "failed starts: $before before, $(failures) now; restarts: $restarts, $(prop NRestarts)"
        [ "$(failures)" -eq "$before" ] && [ "$(prop NRestarts)" -eq "$restarts" ]
    }
    check "started by hand 95 s before the node: it waits, then holds, with no failed start" long_before
    node_back
    enable_now() {
        systemctl stop zorvid.service
        rmmod axi_fpga_sim || return 1
        before=$(failures)
        timeout 60 systemctl enable --now zorvid.service || return 1
        active && waiting || return 1
        insmod "$T/axi_fpga_sim.ko"
        wait_for "active && kernel_holds 35 && ! waiting" 30 || return 1
        [ "$(failures)" -eq "$before" ]
    }
    check "systemctl enable --now before the node returns at once; the node, once there, is held" enable_now
    node_back
fi

step "an upgrade that fails in unpack"
# Another package owns a file this version brings: dpkg takes the upgrade
# back, the service runs on; the administrator stops it, and the next
# upgrade, which goes through, leaves it stopped.
aborted_upgrade() {
    mkdir -p /tmp/conflict/DEBIAN /tmp/conflict/usr/share/zorvid
    printf 'Package: zorvid-conflict\nVersion: 1\nArchitecture: all\nMaintainer: test <test@zorvid.invalid>\nDescription: owns a file of zorvid\n' \
        >/tmp/conflict/DEBIAN/control
    cp /usr/share/zorvid/zorvid.rules.yml /tmp/conflict/usr/share/zorvid/zorvid.rules.yml
    dpkg-deb --root-owner-group -b /tmp/conflict /tmp/conflict.deb >/dev/null || return 1
    dpkg -i --force-overwrite /tmp/conflict.deb >/dev/null 2>&1 || return 1
    active || return 1
    if dpkg -i "$T/zorvid.deb" >/tmp/dpkg.out 2>&1; then
        echo "no conflict"
        return 1
    fi
    grep 'trying to overwrite' /tmp/dpkg.out || return 1
    find /run -maxdepth 1 -name '*zorvid*'
    [ ! -e /run/zorvid.active-before-upgrade ] && active && kernel_holds 35 || return 1
    systemctl stop zorvid.service
    dpkg -r zorvid-conflict >/dev/null && dpkg -i "$T/zorvid.deb" >/dev/null || return 1
    [ -s /usr/share/zorvid/zorvid.rules.yml ] || return 1
    sleep 2
    ! active
}
check "an upgrade that fails in unpack leaves nothing behind: a service stopped then stays stopped through the next upgrade" aborted_upgrade
systemctl start zorvid.service
wait_for "active && kernel_holds 35"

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
check "dpkg --purge removes the conffile, the log directory, the metrics and the collector's link, keeps the user" \
    sh -c "ls -l /var/lib/prometheus/node-exporter; dpkg --purge zorvid && [ ! -e $DUTY ] && [ ! -e /var/log/zorvid ] && [ ! -e /run/zorvid ] && [ ! -e /run/zorvid-metrics ] && [ ! -L /var/lib/prometheus/node-exporter/zorvid.prom ] && getent passwd zorvid"
check "the purge removes the links systemctl enable made" \
    sh -c "ls -l /etc/systemd/system/multi-user.target.wants/; for w in multi-user.target.wants/zorvid.service multi-user.target.wants/zorvid-metrics.service dev-axi_fpga_dev.device.wants/zorvid.service paths.target.wants/zorvid-metrics.path; do [ ! -e /etc/systemd/system/\$w ] && [ ! -L /etc/systemd/system/\$w ] || exit 1; done"

if wants noded; then
    step "installed and enabled for a boot without the node"
    # The next boot of this disk (the host boots it again) starts with the
    # package enabled and the FPGA module not loaded.
    check "the package installed and enabled again for the next boot" \
        sh -c "dpkg -i $T/zorvid.deb && echo 40 >$DUTY && systemctl enable zorvid.service && rmmod axi_fpga_sim"
fi

if wants apt; then
    step "apt from the signed repository"
    LIST=/etc/apt/sources.list.d/zorvid.list
    # machine_id, when set, stands for the board's own machine id.
    machine_id=""
    apt_zorvid() {
        DEBIAN_FRONTEND=noninteractive apt-get -o Dir::Etc::sourcelist="$LIST" -o Dir::Etc::sourceparts=- \
            -o APT::Get::List-Cleanup=0 ${machine_id:+-o APT::Machine-ID="$machine_id"} "$@"
    }
    version() { dpkg-query -W -f='${Version}' zorvid; }
    # The emulated network reaches the host's repository and nothing else.
    network_up() {
        for m in $(cat "$T/net/modules"); do
            insmod "$T/net/$m.ko" || return 1
        done
        wait_for "ls /sys/class/net | grep -qv '^lo\$'" || return 1
        dev=$(find /sys/class/net -mindepth 1 -maxdepth 1 ! -name lo -printf '%f\n' | sort | head -n 1)
        mkdir -p /etc/systemd/network
        printf '[Match]\nName=%s\n[Network]\nAddress=10.0.2.15/24\n' "$dev" >/etc/systemd/network/10-board.network
        systemctl start systemd-networkd || return 1
        wait_for "curl -sf -o /dev/null http://10.0.2.100/dists/stable/InRelease" 60
    }
    check "the board reaches the repository over the emulated network" network_up
    from_repo() {
        install -m 0644 "$T/repo-key.gpg" /usr/share/keyrings/zorvid-archive-keyring.gpg
        echo "deb [signed-by=/usr/share/keyrings/zorvid-archive-keyring.gpg] http://10.0.2.100/ stable main" >"$LIST"
        apt_zorvid update --error-on=any || return 1
        apt-cache policy zorvid
        # The earlier release this board upgrades from (zorvid.from=).
        from=$(arg from)
        apt-cache madison zorvid | awk '{ print $3 }' | grep -qx "$from" || return 1
        apt_zorvid install -y "zorvid=$from" || return 1
        [ "$(version)" = "$from" ] || return 1
        echo 40 >"$DUTY"
        systemctl enable --now zorvid.service && kernel_holds 40
    }
    check "apt installs $(arg from) from the repository, trusted through signed-by; enabled, it holds" from_repo
    # A release whose metrics copier ran from a path unit (1.6.0 to 1.7.0),
    # set up as its README said: the upgrade must leave the copier that
    # replaces it enabled and running, and the path unit gone.
    copier_path_unit() {
        systemctl enable --now zorvid-metrics.path && systemctl start zorvid-metrics.service &&
            wait_for "[ -f /run/zorvid-metrics/zorvid.prom ]"
    }
    if [ -f /lib/systemd/system/zorvid-metrics.path ]; then
        check "$(arg from)'s metrics copier set up through its path unit" copier_path_unit
    fi
    # What a first install could leave where udev read the rule before the
    # group existed (1.5.0 on Debian 13, whose udev then kept the rule so
    # through the postinst's reload): a node udev gives no group. Made here
    # by hiding the group while udev reads its rules again; the upgrade
    # must mend it. Only for a release whose service waits for the node
    # (an earlier one fails its starts instead).
    group_lost() {
        rule=$(dpkg -L zorvid | grep '/rules\.d/.*zorvid\.rules$')
        groupmod -n zorvid-hidden zorvid || return 1
        touch "$rule" && udevadm control --reload || return 1
        echo 0 >"$P/present" && wait_for "[ ! -e $NODE ]" || return 1
        echo 1 >"$P/present" && wait_for "[ -e $NODE ]" && udevadm settle
        groupmod -n zorvid zorvid-hidden || return 1
        echo "$(prop ActiveState): $(prop StatusText)"
        node_is 'root:root 660' && wait_for "active && waiting" 30
    }
    if prop Environment | grep -q 'ZORVID_WAIT_DEVICE=1'; then
        check "a node udev gave no group, its rule read while the group was missing: $(arg from) waits" group_lost
    fi
    # apt's own staged rollout, through the suites the host published from
    # the same pool with this version phased. At 0 %: apt-get upgrade, and
    # the README's line that upgrades zorvid only when apt's upgrade would,
    # keep the board's version; an explicit install would take it; and
    # unattended-upgrades, allowed the repository by the README's line,
    # would take it all the same, on Debian 12 and 13, as the README says
    # (asked by a dry run, so that the upgrade below still starts from the
    # earlier release). At 50 %: two machine ids on either side of
    # the line, found by asking apt, split as apt says. The upgrade below,
    # from stable, where this version is not phased, is the 100 %.
    follow_suite() { sed -i "s| [a-z0-9-]* main\$| $1 main|" "$LIST" && apt_zorvid update --error-on=any >/dev/null; }
    readme_line() { sed -n "s/^    # \($1.*\)/\1/p" "$T/pages.md"; }
    phased() {
        phased_steps
        phased_status=$?
        machine_id=""
        follow_suite stable || return 1
        return $phased_status
    }
    phased_steps() {
        from=$(version) new=$(dpkg-deb -f "$T/zorvid.deb" Version)
        # Nothing of apt's own timers runs meanwhile.
        systemctl stop apt-daily.timer apt-daily-upgrade.timer apt-daily.service apt-daily-upgrade.service 2>/dev/null
        follow_suite phase0 || return 1
        apt-cache policy zorvid
        # apt draws a board's share as a whole number from 0 to 100 and
        # holds the version back where the share is above the percentage
        # (apt_preferences(5)): a machine id that draws 0, about one in a
        # hundred, takes a version phased at 0 %. On such a board the
        # checks at 0 % stand in another machine id, one that draws more.
        if apt_zorvid -s upgrade | grep -q "^Inst zorvid .*($new "; then
            m=1
            while [ "$m" -le 64 ] && apt_zorvid -o APT::Machine-ID="$(printf '%032x' "$m")" -s upgrade |
                grep -q "^Inst zorvid .*($new "; do
                m=$((m + 1))
            done
            machine_id=$(printf '%032x' "$m")
            echo "figure: this board's machine id draws 0, and apt would take $new at 0 %; the checks at 0 % use the machine id $machine_id"
        fi
        apt_zorvid upgrade -y >/tmp/phased.out 2>&1 || { cat /tmp/phased.out; return 1; }
        grep -i -e 'kept back' -e 'phasing' /tmp/phased.out
        [ "$(version)" = "$from" ] || { echo "at 0 %, apt-get upgrade took $(version)"; return 1; }
        # The README's phased upgrade line, on this board's sources alone.
        line=$(readme_line "apt-get update --error-on=any && if apt-get -s upgrade")
        echo "$line"
        [ -n "$line" ] && eval "$(echo "$line" | sed 's/apt-get /apt_zorvid /g')" || return 1
        [ "$(version)" = "$from" ] || { echo "at 0 %, the README's phased upgrade line took $(version)"; return 1; }
        apt_zorvid -s install zorvid | grep "^Inst zorvid .*($new " || { echo "an explicit install would not take $new"; return 1; }
        allow=$(readme_line "echo 'Unattended-Upgrade::Origins-Pattern")
        echo "$allow"
        [ -n "$allow" ] && sh -ec "$allow" || return 1
        unattended-upgrade -v --dry-run >/tmp/unattended.out 2>&1 || { cat /tmp/unattended.out; return 1; }
        grep -e 'should be upgraded' -e 'will be upgraded' -e 'No packages found' /tmp/unattended.out
        took=no
        ! grep -Eq '(should|will) be upgraded:.* zorvid( |$)' /tmp/unattended.out || took=yes
        echo "at 0 %, unattended-upgrades would take $new: $took"
        [ "$took" = yes ] || { echo "not as the README says of Debian $RELEASE: it honours the phase"; return 1; }
        [ "$(version)" = "$from" ] || return 1
        machine_id=""
        follow_suite phase50 || return 1
        taker="" keeper="" m=1
        while [ "$m" -le 64 ] && { [ -z "$taker" ] || [ -z "$keeper" ]; }; do
            id=$(printf '%032x' "$m")
            if apt_zorvid -o APT::Machine-ID="$id" -s upgrade | grep -q "^Inst zorvid .*($new "; then
                taker=${taker:-$id}
            else
                keeper=${keeper:-$id}
            fi
            m=$((m + 1))
        done
        echo "at 50 %: the machine id $taker takes $new, $keeper keeps $from"
        [ -n "$taker" ] && [ -n "$keeper" ] || return 1
        apt_zorvid -o APT::Machine-ID="$keeper" upgrade -y >/dev/null && [ "$(version)" = "$from" ]
    }
    check "apt's phasing: at 0 % $(arg from) stays through apt-get upgrade and the README's phased upgrade line, an explicit install and unattended-upgrades would take this version, as the README says; at 50 % two machine ids split as apt says" phased
    upgrade_from_repo() {
        pid=$(main_pid) from=$(version)
        apt_zorvid upgrade -y >/tmp/upgrade.out 2>&1 || { cat /tmp/upgrade.out; return 1; }
        echo "upgraded from $from to $(version)"
        [ "$(version)" = "$(dpkg-deb -f "$T/zorvid.deb" Version)" ] ||
            { echo "not this version: $(dpkg-deb -f "$T/zorvid.deb" Version)"; return 1; }
        if ! wait_for "active && [ \$(main_pid) != $pid ] && kernel_holds 40"; then
            systemctl show -p ActiveState -p SubState -p Result -p MainPID zorvid.service dev-axi_fpga_dev.device
            journalctl -o short-monotonic -n 12 --no-pager -u zorvid.service -u dev-axi_fpga_dev.device
            return 1
        fi
        node_is 'root:zorvid 660' || return 1
        # Enabled, it is wanted by multi-user.target alone: the node never
        # starts a stopped service.
        ls -l /etc/systemd/system/*.wants/zorvid.service
        [ -L /etc/systemd/system/multi-user.target.wants/zorvid.service ] &&
            [ ! -e /etc/systemd/system/dev-axi_fpga_dev.device.wants/zorvid.service ] || return 1
        dpkg --verify zorvid | tee /tmp/verify.out
        ! grep -q ' /usr/sbin/zorvid$' /tmp/verify.out || return 1
        dpkg-query -W -f='${Version} ${Zorvid-Revision}\n' zorvid
        [ "$(dpkg-query -W -f='${Zorvid-Revision}' zorvid)" = "$(dpkg-deb -f "$T/zorvid.deb" Zorvid-Revision)" ] || return 1
        # What the repository served is what this test built: the same bytes.
        cmp "/var/cache/apt/archives/zorvid_$(version | sed 's/:/%3a/')_$(dpkg --print-architecture).deb" "$T/zorvid.deb"
    }
    check "apt-get upgrade brings this version from the repository; the node is the group's, the daemon holds again" upgrade_from_repo
    # The node's helper an earlier release ran is gone with it: a node that
    # goes and comes back after the upgrade fails no unit and is held.
    helper_gone() {
        systemctl show -p LoadState -p ActiveState zorvid-node.service
        [ "$(systemctl show -p ActiveState --value zorvid-node.service)" = inactive ] || return 1
        echo 0 >"$P/present" && wait_for "[ ! -e $NODE ] && waiting" 30 && echo 1 >"$P/present" || return 1
        wait_for "active && kernel_holds 40 && ! waiting" 30 || return 1
        failed_units=$(systemctl list-units --all --failed --no-legend 'zorvid*')
        if [ -n "$failed_units" ]; then
            echo "$failed_units"
            journalctl -b -o short-monotonic --no-pager -u zorvid-metrics.service | tail -n 25
            return 1
        fi
        maps_current_node "$(main_pid)"
    }
    check "after the upgrade no node helper is left to fail; the node that goes and comes back is held" helper_gone
    copier_after_upgrade() {
        systemctl show -p UnitFileState -p ActiveState zorvid-metrics.service zorvid-metrics.path
        [ "$(systemctl is-enabled zorvid-metrics.service)" = enabled ] &&
            systemctl -q is-active zorvid-metrics.service &&
            [ ! -e /etc/systemd/system/paths.target.wants/zorvid-metrics.path ] &&
            [ "$(systemctl show -p ActiveState --value zorvid-metrics.path)" = inactive ] || return 1
        zorvid w 70 >/dev/null
        wait_for "kernel_holds 40 && grep -v zorvid_copy_timestamp_seconds /run/zorvid-metrics/zorvid.prom | cmp -s - /run/zorvid/zorvid.prom" 30 &&
            grep -q '^zorvid_copy_timestamp_seconds ' /run/zorvid-metrics/zorvid.prom
    }
    if [ -n "$(ls /etc/systemd/system/*.wants/zorvid-metrics.* 2>/dev/null)" ] || systemctl -q is-enabled zorvid-metrics.service 2>/dev/null; then
        check "the upgrade enabled and started the copier that replaces the path unit; the copy follows the daemon's file" copier_after_upgrade
    fi
    bad_signature() {
        sed -i 's|http://10.0.2.100/|http://10.0.2.101/|' "$LIST"
        rm -rf /var/lib/apt/lists/*
        if apt_zorvid update --error-on=any >/tmp/update.out 2>&1; then
            cat /tmp/update.out
            return 1
        fi
        cat /tmp/update.out
        # apt 2.6 (Debian 12), and apt 3 (Debian 13), which checks with sqv.
        grep -Eq 'signatures were invalid|OpenPGP signature verification failed' /tmp/update.out
    }
    check "a repository whose Release was altered after signing fails the update" bad_signature
fi

finish
