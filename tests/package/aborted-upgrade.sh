# shellcheck shell=sh source=tests/package/lib.sh
. /lib.sh
# An upgrade from 1.4.0 whose unpack fails (another package owns a file
# this version brings): dpkg takes it back, the previous version's daemon
# runs again, and nothing is left behind that could start a daemon later:
# one the administrator then stops stays stopped through the next,
# successful upgrade. The marker that 1.4.0's preinst leaves under
# systemd after such a failure is taken away with the failed upgrade.
dpkg -i /zorvid-1.4.0.deb
previous=$(dpkg-query -W -f='${Version}' zorvid)
start_init_daemon
mkdir -p /tmp/conflict/DEBIAN /tmp/conflict/usr/libexec/zorvid
printf 'Package: zorvid-conflict\nVersion: 1\nArchitecture: all\nMaintainer: test <test@zorvid.invalid>\nDescription: owns a file that zorvid brings\n' \
    >/tmp/conflict/DEBIAN/control
echo "not zorvid's" >/tmp/conflict/usr/libexec/zorvid/zorvid-metrics
dpkg-deb --root-owner-group -b /tmp/conflict /tmp/conflict.deb
dpkg -i /tmp/conflict.deb
touch /run/zorvid.active-before-upgrade
if dpkg -i /zorvid.deb >/tmp/dpkg.out 2>&1; then
    cat /tmp/dpkg.out
    fail "upgraded over another package's file"
fi
cat /tmp/dpkg.out
grep -q 'trying to overwrite' /tmp/dpkg.out || fail "the unpack failed for another reason"
[ "$(dpkg-query -W -f='${Version}' zorvid)" = "$previous" ] || fail "not back on $previous"
wait_for '[ -n "$(zorvid_pids)" ]'
wait_for holds40
ls -la /run
for marker in /run/zorvid.active-before-upgrade /run/zorvid.restart-after-upgrade; do
    [ ! -e "$marker" ] || fail "the failed upgrade left $marker"
done

# The administrator stops it; the next upgrade goes through and starts nothing.
/usr/share/zorvid/zorvid.init stop
dpkg -r zorvid-conflict
dpkg -i /zorvid.deb
[ "$(dpkg-query -W -f='${Version}' zorvid)" != "$previous" ] || fail "not upgraded"
[ -z "$(zorvid_pids)" ] || fail "the upgrade started the daemon the administrator stopped: $(zorvid_pids)"
