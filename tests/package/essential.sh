# shellcheck shell=sh source=tests/package/lib.sh
. /lib.sh
! command -v useradd >/dev/null || fail "this root has useradd already"
status=0
dpkg -i /zorvid.deb >/tmp/dpkg.out 2>&1 || status=$?
cat /tmp/dpkg.out
[ $status -ne 0 ] || fail "dpkg -i succeeded without passwd"
grep -q 'depends on passwd' /tmp/dpkg.out || fail "the refusal does not name passwd"
! grep -q 'not found' /tmp/dpkg.out || fail "a maintainer script ran into a missing tool"
# Refused before the unpack: the udev rule never arrives without its group.
[ ! -e /usr/sbin/zorvid ] && [ ! -e /usr/lib/udev/rules.d/60-zorvid.rules ] || fail "unpacked without passwd"
state=$(dpkg-query -W -f='${Status}' zorvid 2>/dev/null) || true
case $state in "" | *" not-installed") ;; *) fail "state: $state" ;; esac
