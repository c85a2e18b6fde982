# shellcheck shell=sh source=tests/package/lib.sh
. /lib.sh
# A board upgraded from the previous release with its metrics set up under
# the init script, node_exporter still linked to the daemon's own file as
# 1.5's README said: the upgrade points the link at root's checked copy,
# the earlier release's copier gives way to this one's service, and
# node_exporter serves zorvid's series from the copy, with the copier's
# stamp.
COLLECTORS=/var/lib/prometheus/node-exporter
dpkg -i /zorvid-previous.deb
start_with_metrics
ln -s /run/zorvid/zorvid.prom $COLLECTORS/zorvid.prom
dpkg -i /zorvid.deb
[ "$(readlink $COLLECTORS/zorvid.prom)" = /run/zorvid-metrics/zorvid.prom ] ||
    fail "the link was not moved: $(ls -l $COLLECTORS/zorvid.prom)"
wait_for '[ -f /run/zorvid-metrics/zorvid.prom ]'
[ "$(stat -c '%U:%G %a' /run/zorvid-metrics)" = "root:root 755" ] || fail "$(ls -ld /run/zorvid-metrics)"
# The copier's service now: its pid file names the shell that watches it.
wait_for '[ -n "$(pidof zorvid-metrics)" ]'
[ "$(cat /run/zorvid-metrics.pid 2>/dev/null)" = "$(awk '{ print $4 }' /proc/"$(pidof zorvid-metrics)"/stat)" ] ||
    fail "the copier: $(cat /run/zorvid-metrics.pid 2>/dev/null) is not the watcher of $(pidof zorvid-metrics)"
[ "$(readlink /proc/"$(pidof -x zorvid-metrics)"/exe)" = /usr/libexec/zorvid/zorvid-metrics ] ||
    fail "the copier runs from $(readlink /proc/"$(pidof -x zorvid-metrics)"/exe)"
. /etc/default/prometheus-node-exporter
# shellcheck disable=SC2086
setpriv --reuid=prometheus --regid=prometheus --clear-groups prometheus-node-exporter $ARGS >/tmp/exporter.log 2>&1 &
wait_for "curl -s http://localhost:9100/metrics | grep -qx 'zorvid_target_valid 1'"
curl -s http://localhost:9100/metrics | grep -q '^zorvid_copy_timestamp_seconds ' || fail "no stamp of the copier's"
curl -s http://localhost:9100/metrics | grep -e '^zorvid_' -e '^node_textfile_scrape_error'
# The board's own start-up still names the old path, which stops the
# copier with the daemon, as the old script did.
/usr/share/zorvid/zorvid.init stop
[ -z "$(pidof -x zorvid-metrics)" ] || fail "the copier runs on after stop"
dpkg --purge zorvid
[ ! -e /run/zorvid-metrics ] && [ ! -L $COLLECTORS/zorvid.prom ] && [ ! -e /run/zorvid-metrics.pid ] ||
    fail "the purge left $(ls -la /run/zorvid-metrics $COLLECTORS 2>&1)"
echo "upgraded: the link points at the copy, node_exporter serves it; the purge removed both"
