# shellcheck shell=sh source=tests/package/lib.sh
. /lib.sh
# The README's metrics setup, word for word, on a board with Debian's
# node_exporter and its collectors (the init script's variant here, with no
# systemd; the system test boots the unit's): the daemon writes its metrics
# in a directory of its own, root's copier copies them, checked, to a
# directory of root's, and node_exporter reads the copy through root's
# link; the collector's directory stays root's alone. An attacker running
# as zorvid then puts in place of the daemon's file what node_exporter must
# never read (a FIFO, one fed without end, a link to a file only the
# exporter's user may read, 50 MB of series, other collectors' series,
# values it refuses, -NaN and 1e999, which would cost every series):
# every scrape answers at once, serves none of it, and the exporter does
# not grow. Then it plants symbolic links and second names of a root-owned
# stand-in for /etc/shadow at every name the collectors and the copier
# write and at the link, and in the daemon's own directory (the second
# names made by root for it, as it could make them itself where
# fs.protected_hardlinks is off); the collectors' root services' commands
# then run: the stand-in keeps its owner, mode and content, and their files
# are plain files of root's.
COLLECTORS=/var/lib/prometheus/node-exporter
make_victim

dpkg -i /zorvid.deb
stand_in
chgrp zorvid /tmp/regs && chmod 0660 /tmp/regs
# The init script, as the README has it started.
service zorvid start
wait_for holds40

# The README's lines, in order: the init script's variant, then the scrape
# of the unit's, whose link is the same.
readme_block 'Under the init script, ' | sed -n 's/^    # //p' >/tmp/setup.sh
readme_block 'On a Debian board with `prometheus-node-exporter`' >/tmp/unit.md
sed -n 's/^    # //p' /tmp/unit.md | grep -v '^curl ' >/tmp/unit.sh
sed -n 's/^    # \(curl .*\)/\1/p' /tmp/unit.md >/tmp/scrape.sh
expected=$(sed -n '/^    # curl/{n;s/^    //p}' /tmp/unit.md)
cat /tmp/setup.sh /tmp/unit.sh /tmp/scrape.sh
[ "$(wc -l </tmp/setup.sh)" -ge 3 ] && [ -s /tmp/scrape.sh ] && [ -n "$expected" ] || fail "the README's setup is not there"
grep -v '^systemctl ' /tmp/unit.sh >/tmp/unit-link.sh
grep -qxF -f /tmp/unit-link.sh /tmp/setup.sh || fail "the unit's variant links elsewhere: $(cat /tmp/unit.sh)"
sh -e /tmp/setup.sh || fail "the README's setup failed"
ls -la $COLLECTORS /run/zorvid /run/zorvid-metrics
[ "$(stat -c '%U:%G %a' /run/zorvid-metrics)" = "root:root 755" ] || fail "the copy's directory is $(ls -ld /run/zorvid-metrics)"

# Debian's node_exporter, as its unit runs it, with /sys as a board has it
# (1.9's cpu collector ends the process without it).
mountpoint -q /sys || mount -t sysfs sysfs /sys
. /etc/default/prometheus-node-exporter
# shellcheck disable=SC2086
setpriv --reuid=prometheus --regid=prometheus --clear-groups prometheus-node-exporter $ARGS >/tmp/exporter.log 2>&1 &
wait_for "[ \"\$(sh /tmp/scrape.sh)\" = '$expected' ]"
curl -s http://localhost:9100/metrics >/tmp/scrape
grep '^zorvid_' /tmp/scrape
grep -q '^node_textfile_scrape_error 0$' /tmp/scrape || fail "the collector had an error: $(grep textfile /tmp/exporter.log)"
[ "$(grep -c '^zorvid_' /tmp/scrape)" -ge 11 ] || fail "zorvid's series are missing"

# What the daemon's user puts in place of the daemon's file, each for three
# of the copier's looks: node_exporter answers (within 30 s: a hang would not), serves only the
# last good copy, and stays the size it was.
exporter=$(pidof prometheus-node-exporter)
boot=$(grep '^node_boot_time_seconds ' /tmp/scrape)
rss() { awk '/^VmRSS/ { print $2 }' "/proc/$exporter/status"; }
rss_before=$(rss)
printf 'api_token{secret="s3cr3t-t0ken"} 1\nsmtp_password hunter2-SECRET-pw\n' >/etc/exporter-secret
chown root:prometheus /etc/exporter-secret && chmod 0640 /etc/exporter-secret
as_zorvid() { setpriv --reuid=zorvid --regid=zorvid --clear-groups sh -c "$1"; }
M=/run/zorvid/zorvid.prom
cp $M /tmp/good.prom && chmod 0644 /tmp/good.prom
for attack in fifo endless link big foreign nan huge; do
    writer=""
    case $attack in
        fifo) as_zorvid "rm -f $M.x && mkfifo $M.x && mv -f $M.x $M" ;;
        endless)
            as_zorvid "rm -f $M.x && mkfifo $M.x && mv -f $M.x $M"
            setpriv --reuid=zorvid --regid=zorvid --clear-groups \
                sh -c "while :; do echo 'zorvid_polls_total 1'; done >$M" 2>/dev/null &
            writer=$! ;;
        link) as_zorvid "ln -sfn /etc/exporter-secret $M.x && mv -f $M.x $M" ;;
        big) as_zorvid "head -c 52428800 /dev/zero | tr '\\0' '\\n' >$M.x && mv -f $M.x $M" ;;
        foreign) as_zorvid "printf 'node_boot_time_seconds 1\\nnode_textfile_scrape_error 0\\nnode_load1 0\\n' >$M.x && mv -f $M.x $M" ;;
        # Values node_exporter refuses, which would cost every series of the file.
        nan) as_zorvid "sed 's/^zorvid_heartbeat_timestamp_seconds .*/zorvid_heartbeat_timestamp_seconds -NaN/' /tmp/good.prom >$M.x && mv -f $M.x $M" ;;
        huge) as_zorvid "sed 's/^zorvid_polls_total .*/zorvid_polls_total 1e999/' /tmp/good.prom >$M.x && mv -f $M.x $M" ;;
    esac
    for _ in 1 2 3; do
        sleep 1
        curl -sf -m 30 http://localhost:9100/metrics >/tmp/scrape || fail "$attack: a scrape did not answer within 30 s"
        ! grep -q -e s3cr3t -e hunter2 /tmp/scrape || fail "$attack: the secret was served"
        [ "$(grep '^node_boot_time_seconds ' /tmp/scrape)" = "$boot" ] || fail "$attack: $(grep '^node_boot' /tmp/scrape)"
        grep -qx 'node_textfile_scrape_error 0' /tmp/scrape || fail "$attack: $(grep textfile_scrape /tmp/scrape)"
        [ "$(grep -c '^zorvid_' /tmp/scrape)" -ge 12 ] || fail "$attack: zorvid's series are missing"
        ! grep -q -e NaN -e 'e+\?999' /tmp/scrape || fail "$attack: a value node_exporter refuses was served"
    done
    [ -z "$writer" ] || kill "$writer" 2>/dev/null || true
    as_zorvid "rm -f $M $M.x"
    echo "$attack: 3 scrapes answered, nothing of it served"
done
rss_after=$(rss)
echo "node_exporter: $rss_before kB resident before, $rss_after kB after"
[ "$rss_after" -lt $((rss_before + 20000)) ] || fail "node_exporter grew from $rss_before kB to $rss_after kB"
grep zorvid-metrics /var/log/syslog 2>/dev/null | tail -n 3 || true

# No name in the collector's directory is the zorvid user's to make.
[ "$(stat -c '%U:%G %a' $COLLECTORS)" = "root:root 755" ] || fail "the collector's directory is $(ls -ld $COLLECTORS)"
names=$(grep -ho "$COLLECTORS/[a-z_]*\.prom" /lib/systemd/system/prometheus-node-exporter-*.service | sort -u | tr '\n' ' ')
[ -n "$names" ] || fail "no collector services"
cat >/tmp/attacker.sh <<EOD
for p in $names $COLLECTORS/zorvid.prom /run/zorvid/zorvid.prom /run/zorvid/zorvid.prom.tmp \
    /run/zorvid-metrics/zorvid.prom /run/zorvid-metrics/zorvid.prom.tmp; do
    ln -sfn $VICTIM "\$p.new" 2>/dev/null && mv -f "\$p.new" "\$p" 2>/dev/null && echo "link at \$p"
    [ -e /run/zorvid/.hl ] && mv -f /run/zorvid/.hl "\$p" 2>/dev/null && echo "second name at \$p"
done
true
EOD
for round in 1 2 3; do
    ln $VICTIM /run/zorvid/.hl
    setpriv --reuid=zorvid --regid=zorvid --clear-groups sh /tmp/attacker.sh | tee -a /tmp/planted
    rm -f /run/zorvid/.hl
    # The collectors' services, each command as root, as their timers run them.
    for unit in /lib/systemd/system/prometheus-node-exporter-*.service; do
        sed -n 's/^ExecStart=[-+!@]*//p' "$unit" >/tmp/collector.sh
        sh /tmp/collector.sh >/dev/null 2>&1 || true
    done
    [ "$(victim_state)" = "$victim_before" ] || fail "the stand-in changed (round $round): $(victim_state)"
done
! grep -q -e "$COLLECTORS" -e /run/zorvid-metrics /tmp/planted ||
    fail "zorvid planted where root writes: $(grep -e "$COLLECTORS" -e /run/zorvid-metrics /tmp/planted)"
for p in $names; do
    [ ! -e "$p" ] || { [ -f "$p" ] && [ ! -L "$p" ] && [ "$(stat -c '%U %h' "$p")" = "root 1" ]; } || fail "$p: $(ls -l "$p")"
done
[ "$(readlink $COLLECTORS/zorvid.prom)" = /run/zorvid-metrics/zorvid.prom ] || fail "the link changed: $(ls -l $COLLECTORS/zorvid.prom)"
[ -f /run/zorvid-metrics/zorvid.prom ] && [ ! -L /run/zorvid-metrics/zorvid.prom ] &&
    [ "$(stat -c '%U %h' /run/zorvid-metrics/zorvid.prom)" = "root 1" ] || fail "the copy: $(ls -l /run/zorvid-metrics)"
ls -l $COLLECTORS $VICTIM
service zorvid stop
