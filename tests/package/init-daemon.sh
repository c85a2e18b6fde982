# shellcheck shell=sh source=tests/package/lib.sh
. /lib.sh
LOG=/var/log/zorvid/zorvid.log
dpkg -i /zorvid.deb
# A first install registers both scripts with update-rc.d, disabled, and
# starts nothing.
ls /etc/rc2.d/K*zorvid /etc/rc2.d/K*zorvid-metrics >/dev/null || fail "not registered: $(ls /etc/rc2.d)"
! ls /etc/rc2.d/S*zorvid* >/dev/null 2>&1 || fail "enabled by the first install: $(ls /etc/rc2.d)"
[ -z "$(zorvid_pids)" ] || fail "the first install started the daemon"
# The README's steps for Debian without systemd, as written (the stand-in's
# settings first).
stand_in
readme_block 'On Debian without systemd the package installs it' | sed -n 's/^    # //p' >/tmp/steps.sh
cat /tmp/steps.sh
[ "$(wc -l </tmp/steps.sh)" -eq 3 ] && grep -q '^update-rc.d zorvid enable' /tmp/steps.sh || fail "the README's steps are not there"
sh -e /tmp/steps.sh >/tmp/steps.out 2>&1 || { cat /tmp/steps.out; fail "the README's steps failed"; }
cat /tmp/steps.out
grep -q '^zorvid is running (pid [0-9]*)$' /tmp/steps.out || fail "status did not say it runs"
ls /etc/rc2.d/S*zorvid >/dev/null || fail "not enabled: $(ls /etc/rc2.d)"
wait_for holds40
before=$(zorvid_pids)

# An upgrade (the same package again) leaves it running through the unpack,
# then restarts it on the new executable.
dpkg -i /zorvid.deb
wait_for '[ -n "$(zorvid_pids)" ]'
after=$(zorvid_pids)
[ "$after" != "$before" ] || fail "not restarted by the upgrade"
[ "$(grep -c 'zorvid daemon stop' $LOG)" -eq 1 ] || fail "the old daemon did not stop cleanly"
service zorvid status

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
! ls /etc/rc?.d/*zorvid* >/dev/null 2>&1 || fail "rc links left by the purge: $(ls /etc/rc?.d/*zorvid*)"
[ ! -e /etc/init.d/zorvid ] && [ ! -e /etc/default/zorvid ] || fail "the init script or its settings left by the purge"
