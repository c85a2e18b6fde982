# shellcheck shell=sh source=tests/package/lib.sh
. /lib.sh
groupadd --system zorvid
gid=$(getent group zorvid | cut -d: -f3)
dpkg -i /zorvid.deb
dpkg-query -W -f='${Status}\n' zorvid | grep -qx 'install ok installed' || fail "not configured"
getent passwd zorvid || fail "no user"
[ "$(id -g zorvid)" = "$gid" ] || fail "the user's group is not the existing one"
[ "$(getent group zorvid | cut -d: -f3)" = "$gid" ] || fail "group changed"
# The package was staged under umask 077: its directories must still let
# the daemon's user reach its target, whoever built it.
setpriv --reuid=zorvid --regid=zorvid --clear-groups cat /etc/zorvid/duty || fail "zorvid cannot read its target"
ls -ld /etc/zorvid /usr/share/zorvid /usr/lib/systemd/system
[ "$(stat -c %a /etc/zorvid)" = 755 ] || fail "/etc/zorvid is $(stat -c %a /etc/zorvid)"
