. /lib.sh
# A board upgraded from the previous release with its metrics set up as
# that release's README said (node_exporter linked to the daemon's own
# file, the init script's daemon writing it): the upgrade points the link
# at root's checked copy, the copier runs, and node_exporter serves
# zorvid's series from the copy.
COLLECTORS=/var/lib/prometheus/node-exporter
dpkg -i /zorvid-previous.deb
stand_in
chgrp zorvid /tmp/regs && chmod 0660 /tmp/regs
echo 'export ZORVID_METRICS=/run/zorvid/zorvid.prom' >>/etc/default/zorvid
/usr/share/zorvid/zorvid.init start
wait_for holds40
ln -s /run/zorvid/zorvid.prom $COLLECTORS/zorvid.prom
dpkg -i /zorvid.deb
[ "$(readlink $COLLECTORS/zorvid.prom)" = /run/zorvid-metrics/zorvid.prom ] ||
    fail "the link was not moved: $(ls -l $COLLECTORS/zorvid.prom)"
wait_for '[ -f /run/zorvid-metrics/zorvid.prom ]'
[ "$(stat -c '%U:%G %a' /run/zorvid-metrics)" = "root:root 755" ] || fail "$(ls -ld /run/zorvid-metrics)"
[ "$(cat /run/zorvid-metrics.pid 2>/dev/null)" = "$(pidof -x zorvid-metrics)" ] ||
    fail "the copier: $(cat /run/zorvid-metrics.pid 2>/dev/null) vs $(pidof -x zorvid-metrics)"
. /etc/default/prometheus-node-exporter
# shellcheck disable=SC2086
setpriv --reuid=prometheus --regid=prometheus --clear-groups prometheus-node-exporter $ARGS >/tmp/exporter.log 2>&1 &
wait_for "curl -s http://localhost:9100/metrics | grep -qx 'zorvid_target_valid 1'"
curl -s http://localhost:9100/metrics | grep -e '^zorvid_' -e '^node_textfile_scrape_error'
/usr/share/zorvid/zorvid.init stop
[ -z "$(pidof -x zorvid-metrics)" ] || fail "the copier runs on after stop"
dpkg --purge zorvid
[ ! -e /run/zorvid-metrics ] && [ ! -L $COLLECTORS/zorvid.prom ] && [ ! -e /run/zorvid-metrics.pid ] ||
    fail "the purge left $(ls -la /run/zorvid-metrics $COLLECTORS 2>&1)"
echo "upgraded: the link points at the copy, node_exporter serves it; the purge removed both"
