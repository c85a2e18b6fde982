# shellcheck shell=sh source=tests/package/lib.sh
. /lib.sh
# An upgrade killed at each of its steps, then completed: the daemon that
# ran before runs after it, on the new executable, and holds. Each step is
# held, not timed: the maintainer script waits at its start or its end for
# the kill (a line put there by this test, in the installed package's
# scripts and in the package it upgrades to), then dpkg and all it runs are
# killed; the unpack is stopped after (dpkg --unpack). The upgrade is then
# completed: dpkg --configure -a (unless the package must be installed
# again first), and the upgrade again. From
# this release to the next (a copy of it with a higher version), and from
# 1.8.0, whose own prerm stops the daemon for an upgrade and leaves a
# marker for the new postinst.
version() { dpkg-query -W -f='${Version}' zorvid; }
state() { dpkg-query -W -f='${db:Status-Abbrev}' zorvid | tr -d ' '; }
# hold_lines FILE NAME: FILE waits at its start and at its end while
# /tmp/hold.NAME.start or /tmp/hold.NAME.end is there, saying so in /tmp/held.
hold_lines() {
    hold='[ ! -e /tmp/hold.'$2'.WHERE ] || { echo '$2'.WHERE >/tmp/held; exec sleep 100000; }'
    awk -v start="$(echo "$hold" | sed 's/WHERE/start/g')" -v end="$(echo "$hold" | sed 's/WHERE/end/g')" '
        NR == 1 { print; print start; next } /^exit 0$/ { print end } { print }' "$1" >"$1.held"
    grep -q "hold.$2.end" "$1.held" || fail "$1 has no exit 0 to hold before"
    cat "$1.held" >"$1" && rm "$1.held"
}
# The package a step upgrades to, with higher version, its scripts held.
dpkg-deb -R /zorvid.deb /tmp/next
sed -i "s/^Version: .*/&+next/" /tmp/next/DEBIAN/control
for s in preinst postinst; do hold_lines /tmp/next/DEBIAN/$s new-$s; done
dpkg-deb --root-owner-group -b /tmp/next /tmp/next.deb >/dev/null
# The same files, its scripts held too, as this release.
dpkg-deb -R /zorvid.deb /tmp/this
for s in preinst postinst; do hold_lines /tmp/this/DEBIAN/$s new-$s; done
dpkg-deb --root-owner-group -b /tmp/this /tmp/this.deb >/dev/null

# runs_new WHAT: the daemon runs the installed version's executable (not a
# replaced one) and holds.
runs_new() {
    [ "$(state)" = ii ] || fail "$1: the package is $(state) $(version)"
    pid=$(zorvid_pids)
    [ -n "$pid" ] || fail "$1: no daemon runs ($(version))"
    ! readlink "/proc/$pid/exe" | grep -q deleted || fail "$1: the daemon runs a replaced executable"
    wait_for holds40
    ZORVID_DEVICE=/tmp/regs zorvid w 70 >/dev/null
    wait_for holds40
    echo "$1: $(version) runs, holds"
}
# step FROM TO POINT: FROM installed and its daemon running, the upgrade to
# TO held at POINT and killed, then completed.
step() {
    dpkg -i "$1" >/dev/null
    start_init_daemon
    case $3 in old-prerm.*) hold_lines /var/lib/dpkg/info/zorvid.prerm old-prerm ;; esac
    rm -f /tmp/held
    if [ "$3" = unpacked ]; then
        dpkg --unpack "$2" >/tmp/dpkg.out 2>&1 || { cat /tmp/dpkg.out; fail "$3: the unpack failed"; }
        [ -n "$(zorvid_pids)" ] || echo "$3: the daemon is not running between the unpack and the postinst"
    else
        touch "/tmp/hold.$3"
        setsid dpkg -i "$2" >/tmp/dpkg.out 2>&1 &
        dpkg_pid=$!
        wait_for '[ -s /tmp/held ] || ! kill -0 $dpkg_pid 2>/dev/null' 60
        [ "$(cat /tmp/held 2>/dev/null)" = "$3" ] || { cat /tmp/dpkg.out; fail "$3: never held there"; }
        # dpkg and all it runs: its session (setsid made one).
        for s in /proc/[0-9]*/stat; do
            [ "$(awk '{ print $6 }' "$s" 2>/dev/null)" != "$dpkg_pid" ] || kill -9 "$(awk '{ print $1 }' "$s")" 2>/dev/null || true
        done
        wait "$dpkg_pid" 2>/dev/null || true
        rm -f "/tmp/hold.$3"
    fi
    echo "$3: killed with the package $(state) $(version), the daemon $( [ -n "$(zorvid_pids)" ] && echo running || echo stopped)"
    # A package left needing its reinstall (R) can only be installed again.
    case $(state) in
        *R*) ;;
        *) dpkg --configure -a >/tmp/dpkg.out 2>&1 || { cat /tmp/dpkg.out; fail "$3: dpkg --configure -a"; } ;;
    esac
    dpkg -i "$2" >/tmp/dpkg.out 2>&1 || { cat /tmp/dpkg.out; fail "$3: the upgrade again"; }
    runs_new "$3, then completed"
    dpkg -P zorvid >/dev/null
}
for point in old-prerm.start old-prerm.end new-preinst.start new-preinst.end unpacked new-postinst.start new-postinst.end; do
    step /tmp/this.deb /tmp/next.deb "$point"
    step /zorvid-1.8.0.deb /tmp/this.deb "$point"
done

# A daemon stopped on purpose stays stopped through an upgrade.
dpkg -i /tmp/this.deb >/dev/null
start_init_daemon
service zorvid stop
dpkg -i /tmp/next.deb >/dev/null
[ -z "$(zorvid_pids)" ] || fail "the upgrade started a daemon stopped on purpose"
echo "a daemon stopped on purpose stayed stopped"
