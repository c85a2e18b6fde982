. /lib.sh
! command -v useradd >/dev/null || fail "this root has useradd already"
status=0
dpkg -i /zorvid.deb >/tmp/dpkg.out 2>&1 || status=$?
cat /tmp/dpkg.out
[ $status -ne 0 ] || fail "dpkg -i succeeded without passwd"
grep -q 'depends on passwd' /tmp/dpkg.out || fail "the refusal does not name passwd"
! grep -q 'not found' /tmp/dpkg.out || fail "a maintainer script ran into a missing tool"
dpkg-query -W -f='${Status}\n' zorvid | grep -qx 'install ok unpacked' || fail "state: $(dpkg-query -W -f='${Status}' zorvid)"
dpkg --purge zorvid
