# shellcheck shell=sh source=tests/package/lib.sh
. /lib.sh
useradd --system --no-user-group --gid nogroup --no-create-home zorvid
dpkg -i /zorvid.deb
dpkg-query -W -f='${Status}\n' zorvid | grep -qx 'install ok installed' || fail "not configured"
getent group zorvid || fail "no group zorvid for the udev rule"
getent passwd zorvid
