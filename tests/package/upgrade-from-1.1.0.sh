# shellcheck shell=sh source=tests/package/lib.sh
. /lib.sh
# 1.1.0's prerm leaves the init script's daemon running across an upgrade:
# the new postinst must start it again on the new executable.
LOG=/var/log/zorvid/zorvid.log
dpkg -i /zorvid-old.deb
[ "$(dpkg-query -W -f='${Version}' zorvid)" = 1.1.0 ] || fail "1.1.0 not installed"
start_init_daemon

dpkg -i /zorvid.deb
[ "$(dpkg-query -W -f='${Version}' zorvid)" != 1.1.0 ] || fail "not upgraded"
wait_for '[ -n "$(zorvid_pids)" ] && [ "$(zorvid_pids)" != "$before" ]'
after=$(zorvid_pids)
[ "$(echo "$after" | wc -w)" -eq 1 ] || fail "not one daemon: $after"
ls -l "/proc/$after/exe"
! readlink "/proc/$after/exe" | grep -q deleted || fail "runs from the replaced executable"
/usr/share/zorvid/zorvid.init status
wait_for holds40
cat $LOG
[ "$(grep -c 'zorvid daemon v3 start' $LOG)" -eq 2 ] || fail "start lines"
tail -n 2 $LOG | head -n 1 | grep -q 'zorvid daemon stop (total overwrites 1)' || fail "no stop line before the new start"
tail -n 1 $LOG | grep -q "zorvid daemon v3 start (pid $after," || fail "the last line is not the new daemon's start"
