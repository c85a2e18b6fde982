# shellcheck shell=sh source=tests/package/lib.sh
. /lib.sh
# The README's fleet section on a Debian 12 board, its lines run as a
# script runs them, without a terminal: the key trusted through signed-by,
# apt installing the previous release, then upgrading to this one, whose
# init script's daemon runs again on the new executable; the README's
# checks of what a board runs (the daemon's build, its version and commit,
# dpkg --verify, the SHA256 the repository gives for it, or that it is no
# longer on offer); a rollback to the previous release, held across the
# upgrade line (which fails there, as the README says) until unheld; and a
# repository whose Release was altered after signing fails the update with
# the messages the README quotes.
fleet_board
export DEBIAN_FRONTEND=noninteractive
this=$(dpkg-deb -f /zorvid.deb Version)
previous=$(dpkg-deb -f /zorvid-previous.deb Version)

# A board on the previous release, its daemon running...
sed "s/apt-get install -y zorvid/apt-get install -y zorvid=$previous/" /tmp/install.sh >/tmp/install-previous.sh
grep -q "zorvid=$previous" /tmp/install-previous.sh || fail "the README's install line: $(cat /tmp/install.sh)"
board /tmp/install-previous.sh
[ "$(dpkg-query -W -f='${Version}' zorvid)" = "$previous" ] || fail "$previous not installed"
start_init_daemon
# ... upgraded by the README's line.
board /tmp/upgrade.sh
[ "$(dpkg-query -W -f='${Version}' zorvid)" = "$this" ] || fail "not upgraded to $this"
wait_for '[ -n "$(zorvid_pids)" ] && [ "$(zorvid_pids)" != "$before" ]'
wait_for holds40
echo "upgraded to $this by apt; the daemon holds"

# What the board runs, as the README checks it.
revision=$(dpkg-deb -f /zorvid.deb Zorvid-Revision)
/usr/share/zorvid/zorvid.init status >/tmp/status.out
cat /tmp/status.out
[ "$(sed -n 2p /tmp/status.out)" = "build $this (commit $revision)" ] || fail "the init script's status names no build"
readme_block 'To check which build a board runs' | sed -n 's/^    # //p' >/tmp/check.sh
[ "$(wc -l </tmp/check.sh)" -eq 3 ] || fail "the README's checks are not there"
sed -n 1p /tmp/check.sh >/tmp/which.sh
[ "$(sh /tmp/which.sh)" = "$this $revision" ] || fail "version and commit: $(sh /tmp/which.sh)"
# This root leaves out documentation and man pages on purpose.
sed -n 2p /tmp/check.sh >/tmp/verify.sh
sh /tmp/verify.sh | grep -v -e ' /usr/share/doc/' -e ' /usr/share/man/' >/tmp/verify.out || true
cat /tmp/verify.out
[ "$(cat /tmp/verify.out)" = '??5?????? c /etc/zorvid/duty' ] || fail "dpkg --verify says more than the README"
sed -n 3p /tmp/check.sh >/tmp/sha.sh
[ "$(sh /tmp/sha.sh)" = "SHA256: $(sha256sum </zorvid.deb | cut -d' ' -f1)" ] || fail "the repository's SHA256: $(sh /tmp/sha.sh)"
cmp /zorvid.deb "/srv/zorvid-apt/pool/main/z/zorvid/$(basename "$(dpkg-query -W -f='zorvid_${Version}_${Architecture}.deb' zorvid)")"

# Back to the previous release, as the README rolls back, held there.
readme_block 'To roll a board back' | sed -n 's/^    # //p' | sed "s/<earlier version>/$previous/" >/tmp/rollback.sh
[ "$(wc -l </tmp/rollback.sh)" -eq 2 ] || fail "the README's rollback is not there"
before=$(zorvid_pids)
board /tmp/rollback.sh
[ "$(dpkg-query -W -f='${Version}' zorvid)" = "$previous" ] || fail "not rolled back to $previous"
wait_for '[ -n "$(zorvid_pids)" ] && [ "$(zorvid_pids)" != "$before" ]'
wait_for holds40
status=0
board /tmp/upgrade.sh >/tmp/held.out 2>&1 || status=$?
cat /tmp/held.out
[ "$status" -eq 100 ] && grep -qxF "$(readme_block 'On a held board' | sed 's/^    //')" /tmp/held.out ||
    fail "the upgrade line on a held board exited $status, without what the README quotes"
[ "$(dpkg-query -W -f='${Version}' zorvid)" = "$previous" ] || fail "the held board was upgraded"
apt-mark unhold zorvid
board /tmp/upgrade.sh
[ "$(dpkg-query -W -f='${Version}' zorvid)" = "$this" ] || fail "not upgraded again after unhold"
wait_for holds40
echo "rolled back to $previous and held across the upgrade line; unheld, upgraded to $this again"

# A version no longer on offer (here: a board that no longer has the
# repository's index): the check says so, then the index comes back.
rm -rf /var/lib/apt/lists/* /var/cache/apt/*.bin
[ "$(sh /tmp/sha.sh)" = 'this version is no longer on offer' ] || fail "no longer on offer: $(sh /tmp/sha.sh)"
apt-get update -q --error-on=any </dev/null >/dev/null

tampered_update_says "which it goes on using" "Debian 12's apt,"
