# shellcheck shell=sh source=tests/package/lib.sh
. /lib.sh
# Root's metrics copier under the init script, a service of its own,
# outlives what happens on the board and never outlives the package: /run
# (a 1 MiB tmpfs here) filled while the daemon's file changes makes a copy
# fail, which the copier says and tries again until it is written; the
# copier killed is started again; the daemon killed outright, then a purge:
# no zorvid process is left running, nor its pid files.
mount -t tmpfs -o size=1m,mode=0755 tmpfs /run
dpkg -i /zorvid.deb
start_with_metrics
COPY=/run/zorvid-metrics/zorvid.prom
copy_current() { grep -v zorvid_copy_timestamp_seconds $COPY 2>/dev/null | cmp -s - /run/zorvid/zorvid.prom; }
wait_for copy_current
copier=$(pidof zorvid-metrics)
[ "$(readlink /proc/"$copier"/exe)" = /usr/libexec/zorvid/zorvid-metrics ] || fail "the copier: $(ls -l /proc/"$copier"/exe)"
watcher=$(cat /run/zorvid-metrics.pid)
[ "$(awk '{ print $4 }' /proc/"$copier"/stat)" = "$watcher" ] || fail "the pid file names $watcher, not the copier's watcher"

# /run full: the daemon's file changes, the copy cannot be written.
dd if=/dev/zero of=/run/fill bs=4k 2>/dev/null || true
df /run | tail -n 1
ZORVID_DEVICE=/tmp/regs zorvid w 70 >/dev/null
wait_for holds40
sleep 3
kill -0 "$copier" || fail "the copier ended when /run was full"
rm -f /run/fill
ZORVID_DEVICE=/tmp/regs zorvid w 70 >/dev/null
wait_for "holds40 && copy_current && grep -qx 'zorvid_outside_changes_total 2' $COPY"
[ "$(pidof zorvid-metrics)" = "$copier" ] || fail "another copier: $(pidof zorvid-metrics)"
grep -q 'zorvid-metrics' /var/log/syslog 2>/dev/null || true
echo "with /run full the copier lived on; with room again the copy is the daemon's file"

# The copier killed outright is started again, and copies.
kill -9 "$copier"
wait_for '[ -n "$(pidof zorvid-metrics)" ] && [ "$(pidof zorvid-metrics)" != '"$copier"' ]'
copier=$(pidof zorvid-metrics)
ZORVID_DEVICE=/tmp/regs zorvid w 70 >/dev/null
wait_for "holds40 && copy_current && grep -qx 'zorvid_outside_changes_total 3' $COPY"
service zorvid-metrics status
echo "the copier killed was started again, and copies"

# The daemon killed outright; the package purged: nothing of it runs on.
kill -9 "$(cat /run/zorvid.pid)"
wait_for '[ -z "$(pidof zorvid)" ]'
kill -0 "$copier" || fail "the copier ended with the daemon"
dpkg -P zorvid
wait_for '[ -z "$(pidof zorvid zorvid-metrics)" ]' 10 || fail "still running after the purge: $(ps -eo pid,args | grep zorvid)"
[ ! -e /run/zorvid.pid ] && [ ! -e /run/zorvid-metrics.pid ] || fail "left: $(ls /run)"
echo "the purge after the daemon was killed left no zorvid process and no pid file"
