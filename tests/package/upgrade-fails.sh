# shellcheck shell=sh source=tests/package/lib.sh
. /lib.sh
# A daemon that ran before an upgrade runs after it, whatever happens in
# between, under the init script: an unpack that fails (a directory made
# immutable), then the retry; from 1.6.1, whose postinst honours only a
# marker naming its own version, from this release to a copy of itself
# with a higher version, a postinst that fails, then the retry; and an
# upgrade killed midway, then completed, or rolled back by installing the
# earlier version again. After each step that ends with the package
# configured, the daemon runs as the version installed, and holds.
MARKER=/run/zorvid.restart-after-upgrade
version() { dpkg-query -W -f='${Version}' zorvid; }
state() { dpkg-query -W -f='${db:Status-Abbrev}' zorvid | tr -d ' '; }
# The daemon runs the installed version's build (the copy with a higher
# version is the same build), and holds.
runs_installed() {
    /usr/share/zorvid/zorvid.init status >/tmp/status.out 2>&1 || { cat /tmp/status.out; fail "$1: not running"; }
    cat /tmp/status.out
    v=$(version)
    sed -n 2p /tmp/status.out | grep -qF "build ${v%+next} " || fail "$1: runs another build than $v"
    wait_for holds40
    ZORVID_DEVICE=/tmp/regs zorvid w 70 >/dev/null
    wait_for holds40
    echo "$1: $(state) $(version), the daemon runs it and holds"
}
# A package of this release with a higher version: the same files and scripts.
dpkg-deb -R /zorvid.deb /tmp/next
sed -i "s/^Version: .*/&+next/" /tmp/next/DEBIAN/control
dpkg-deb --root-owner-group -b /tmp/next /tmp/zorvid-next.deb >/dev/null
# install_fails DEB DIR: an upgrade to DEB whose unpack fails, DIR immutable.
install_fails() {
    chattr +i "$2"
    if dpkg -i "$1" >/tmp/dpkg.out 2>&1; then
        chattr -i "$2"
        cat /tmp/dpkg.out
        fail "the upgrade went through an immutable $2"
    fi
    chattr -i "$2"
    grep -E 'unable to|cannot|error' /tmp/dpkg.out | head -n 3
}

for from in /zorvid-versioned.deb /zorvid.deb; do
    dpkg -i "$from" >/dev/null
    [ "$from" = /zorvid.deb ] && to=/tmp/zorvid-next.deb || to=/zorvid.deb
    start_init_daemon
    before=$(version)
    install_fails "$to" /usr/share/zorvid
    [ "$(state)" = ii ] && [ "$(version)" = "$before" ] || fail "after the failed unpack: $(state) $(version)"
    runs_installed "from $before, the unpack failed"
    [ ! -e $MARKER ] || fail "the failed upgrade left its marker"
    dpkg -i "$to" >/dev/null
    runs_installed "from $before, the retry"
    dpkg -P zorvid >/dev/null
done

# A postinst that fails (the log directory, root's, made immutable): the
# daemon runs all the same, and after the retry.
dpkg -i /zorvid.deb >/dev/null
start_init_daemon
[ "$(stat -c %U /var/log/zorvid)" = root ] || fail "the log directory is not root's: $(ls -ld /var/log/zorvid)"
chattr +i /var/log/zorvid
status=0
dpkg -i /tmp/zorvid-next.deb >/tmp/dpkg.out 2>&1 || status=$?
chattr -i /var/log/zorvid
grep -E 'chown|error' /tmp/dpkg.out | head -n 3
[ "$status" -ne 0 ] && [ "$(state)" = iF ] || fail "the postinst did not fail: $status, $(state)"
runs_installed "the new postinst failed"
dpkg --configure -a >/dev/null
runs_installed "configured again"
dpkg -P zorvid >/dev/null

# An upgrade killed midway (once its preinst has run: killed before, in the
# moment between the old prerm and the new preinst, none of this release's
# scripts has run, and the earlier one's postinst decides), then
# completed, or rolled back by installing the earlier version again.
for then in /zorvid.deb /zorvid-previous.deb; do
    dpkg -i /zorvid-previous.deb >/dev/null
    start_init_daemon
    dpkg -i /zorvid.deb >/tmp/upgrade.out 2>&1 &
    dpkg_pid=$!
    # The new preinst has emptied the old prerm's marker (which is empty for
    # a moment as the prerm writes it, too: empty twice, 20 ms apart).
    marker_emptied() { [ -e $MARKER ] && [ ! -s $MARKER ] && sleep 0.02 && [ -e $MARKER ] && [ ! -s $MARKER ]; }
    while ! marker_emptied && kill -0 $dpkg_pid 2>/dev/null; do :; done
    kill -9 $dpkg_pid 2>/dev/null || true
    wait $dpkg_pid 2>/dev/null || true
    echo "killed: $(state) $(version)"
    dpkg -i "$then" >/dev/null 2>&1 || dpkg -i "$then" >/dev/null
    runs_installed "killed, then $then installed"
    dpkg -P zorvid >/dev/null
done
