# shellcheck shell=sh source=tests/package/lib.sh
. /lib.sh
# An upgrade killed midway, then a purge: the marker the old prerm left for
# that upgrade must not start the daemon on the next first install. The
# previous release runs under the init script; dpkg installing this one is
# killed as soon as the old prerm has stopped the daemon and left its
# marker; the half-installed package is purged; this release installed
# afresh starts nothing, while a plain upgrade still restarts the daemon.
dpkg -i /zorvid-previous.deb
start_init_daemon
MARKER=/run/zorvid.restart-after-upgrade
dpkg -i /zorvid.deb >/tmp/upgrade.out 2>&1 &
dpkg_pid=$!
while [ ! -e $MARKER ] && kill -0 $dpkg_pid 2>/dev/null; do :; done
kill -9 $dpkg_pid 2>/dev/null || true
wait $dpkg_pid 2>/dev/null || true
[ -e $MARKER ] || fail "no marker at the kill: $(cat /tmp/upgrade.out)"
dpkg -l zorvid | tail -n 1
dpkg -P --force-remove-reinstreq zorvid
dpkg -i /zorvid.deb >/tmp/install.out 2>&1
cat /tmp/install.out
grep -q 'Selecting previously unselected package zorvid' /tmp/install.out || fail "not a first install"
! grep -q 'Starting zorvid' /tmp/install.out || fail "the first install started the daemon"
[ -z "$(zorvid_pids)" ] || fail "a daemon runs after a first install: $(zorvid_pids)"
[ ! -e $MARKER ] || fail "the marker is still there"
echo "the first install after the killed upgrade and the purge started nothing"
