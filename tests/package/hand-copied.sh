# shellcheck shell=sh source=tests/package/lib.sh
. /lib.sh
# A board whose administrator followed the README of 1.8.0: its init script
# copied by hand, as /etc/init.d/S90zorvid, or as /etc/init.d/zorvid and
# enabled with update-rc.d, and settings of their own in
# /etc/default/zorvid. The upgrade asks nothing (stdin closed), keeps the
# settings as they are, keeps a copy at /etc/init.d/zorvid as .dpkg-old with the
# package's script in its place and its links, says what to do about
# S90zorvid, and the daemon the copy started runs on the new executable.
for name in S90zorvid zorvid; do
    dpkg -i /zorvid-1.8.0.deb >/dev/null
    stand_in
    echo '# the administrator own' >>/etc/default/zorvid
    cp /etc/default/zorvid /tmp/settings
    cp /usr/share/zorvid/zorvid.init "/etc/init.d/$name"
    [ "$name" = S90zorvid ] || update-rc.d zorvid defaults >/dev/null
    "/etc/init.d/$name" start
    wait_for holds40
    before=$(zorvid_pids)
    dpkg -i /zorvid.deb </dev/null >/tmp/upgrade.out 2>&1 || { cat /tmp/upgrade.out; fail "$name: the upgrade failed"; }
    cat /tmp/upgrade.out
    ! grep -q 'Configuration file' /tmp/upgrade.out || fail "$name: dpkg asked about a configuration file"
    cmp -s /etc/default/zorvid /tmp/settings || fail "$name: the settings changed: $(cat /etc/default/zorvid)"
    ! dpkg --verify zorvid | grep -q ' /etc/init.d/zorvid$' || fail "$name: /etc/init.d/zorvid is not the package's"
    if [ "$name" = zorvid ]; then
        [ -f /etc/init.d/zorvid.dpkg-old ] || fail "the copy was not kept as .dpkg-old"
        grep -q 'dpkg-old' /tmp/upgrade.out || fail "the upgrade did not say where the copy went"
        ls /etc/rc2.d/S*zorvid >/dev/null || fail "the links enabling made are gone: $(ls /etc/rc2.d)"
    else
        [ -f /etc/init.d/S90zorvid ] || fail "the administrator's S90zorvid was removed"
        grep -q '/etc/init.d/S90zorvid is a copy' /tmp/upgrade.out || fail "the upgrade did not say what to do about S90zorvid"
    fi
    wait_for '[ -n "$(zorvid_pids)" ] && [ "$(zorvid_pids)" != "$before" ]'
    ! readlink "/proc/$(zorvid_pids)/exe" | grep -q deleted || fail "$name: runs the replaced executable"
    wait_for holds40
    service zorvid status
    echo "$name: the upgrade kept the settings and the daemon, on the new executable"
    dpkg -P zorvid >/dev/null
    rm -f /etc/init.d/S90zorvid
done
