# shellcheck shell=sh source=tests/package/lib.sh
. /lib.sh
LOG=/var/log/zorvid/zorvid.log
dpkg -i /zorvid.deb
start_init_daemon

# An upgrade (the same package again) stops it before the files are replaced
# and starts it again afterwards.
dpkg -i /zorvid.deb
wait_for '[ -n "$(zorvid_pids)" ]'
after=$(zorvid_pids)
[ "$after" != "$before" ] || fail "not restarted by the upgrade"
[ "$(grep -c 'zorvid daemon stop' $LOG)" -eq 1 ] || fail "the old daemon did not stop cleanly"
/usr/share/zorvid/zorvid.init status

# Removal stops it: nothing left running from a deleted executable.
cp $LOG /tmp/log.before-remove
dpkg -r zorvid
[ -z "$(zorvid_pids)" ] || fail "still running after dpkg -r: $(zorvid_pids)"
tail -n 1 $LOG | grep -q 'zorvid daemon stop' || fail "no stop line"

# Purge removes the log, a rotated copy and the error file, then the directory.
echo old >$LOG.1
dpkg --purge zorvid
[ ! -e /var/log/zorvid ] || { ls -la /var/log/zorvid; fail "log directory left"; }
[ ! -e /etc/zorvid/duty ] || fail "conffile left"
getent passwd zorvid >/dev/null || fail "the user is kept"
