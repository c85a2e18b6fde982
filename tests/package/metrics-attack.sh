. /lib.sh
# The README's metrics setup, word for word, on a board with Debian's
# node_exporter and its collectors (the init script's variant here, with no
# systemd; the system test boots the unit's): the daemon writes its metrics
# in a directory of its own, node_exporter reads them through root's link,
# and the collector's directory stays root's alone. Then an attacker
# running as zorvid plants symbolic links and second names of a root-owned
# stand-in for /etc/shadow at every name the collectors write and at the
# link, and in the daemon's own directory (the second names made by root
# for it, as it could make them itself where fs.protected_hardlinks is
# off); the collectors' root services' commands then run: the stand-in
# keeps its owner, mode and content, and their files are plain files of
# root's.
COLLECTORS=/var/lib/prometheus/node-exporter
make_victim

dpkg -i /zorvid.deb
stand_in
chgrp zorvid /tmp/regs && chmod 0660 /tmp/regs
# The README's init script, as it says to install it.
cp /usr/share/zorvid/zorvid.init /etc/init.d/S90zorvid
/etc/init.d/S90zorvid start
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
grep -qxF -f /tmp/unit.sh /tmp/setup.sh || fail "the unit's variant does what the init script's does not: $(cat /tmp/unit.sh)"
sh -e /tmp/setup.sh || fail "the README's setup failed"
ls -la $COLLECTORS /run/zorvid

# Debian's node_exporter, as its unit runs it.
. /etc/default/prometheus-node-exporter
# shellcheck disable=SC2086
setpriv --reuid=prometheus --regid=prometheus --clear-groups prometheus-node-exporter $ARGS >/tmp/exporter.log 2>&1 &
wait_for "[ \"\$(sh /tmp/scrape.sh)\" = '$expected' ]"
curl -s http://localhost:9100/metrics >/tmp/scrape
grep '^zorvid_' /tmp/scrape
grep -q '^node_textfile_scrape_error 0$' /tmp/scrape || fail "the collector had an error: $(grep textfile /tmp/exporter.log)"
[ "$(grep -c '^zorvid_' /tmp/scrape)" -ge 11 ] || fail "zorvid's series are missing"

# No name in the collector's directory is the zorvid user's to make.
[ "$(stat -c '%U:%G %a' $COLLECTORS)" = "root:root 755" ] || fail "the collector's directory is $(ls -ld $COLLECTORS)"
names=$(grep -ho "$COLLECTORS/[a-z_]*\.prom" /lib/systemd/system/prometheus-node-exporter-*.service | sort -u | tr '\n' ' ')
[ -n "$names" ] || fail "no collector services"
cat >/tmp/attacker.sh <<EOD
for p in $names $COLLECTORS/zorvid.prom /run/zorvid/zorvid.prom /run/zorvid/zorvid.prom.tmp; do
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
! grep -q "$COLLECTORS" /tmp/planted || fail "zorvid planted in the collector's directory: $(grep "$COLLECTORS" /tmp/planted)"
for p in $names; do
    [ ! -e "$p" ] || { [ -f "$p" ] && [ ! -L "$p" ] && [ "$(stat -c '%U %h' "$p")" = "root 1" ]; } || fail "$p: $(ls -l "$p")"
done
[ "$(readlink $COLLECTORS/zorvid.prom)" = /run/zorvid/zorvid.prom ] || fail "the link changed: $(ls -l $COLLECTORS/zorvid.prom)"
ls -l $COLLECTORS $VICTIM
/etc/init.d/S90zorvid stop
