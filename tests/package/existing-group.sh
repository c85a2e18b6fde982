. /lib.sh
groupadd --system zorvid
gid=$(getent group zorvid | cut -d: -f3)
dpkg -i /zorvid.deb
dpkg-query -W -f='${Status}\n' zorvid | grep -qx 'install ok installed' || fail "not configured"
getent passwd zorvid || fail "no user"
[ "$(id -g zorvid)" = "$gid" ] || fail "the user's group is not the existing one"
[ "$(getent group zorvid | cut -d: -f3)" = "$gid" ] || fail "group changed"
