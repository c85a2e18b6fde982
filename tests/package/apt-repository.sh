. /lib.sh
# The README's fleet section on a board. The repository scripts/publish
# made (the previous release and this tree's package, signed with a
# throw-away key) is served by the README's BusyBox command; repo.example is
# this root's loopback. The board's lines run as the README has them: the
# key trusted through signed-by, apt installing, then upgrading a board on
# the previous release, whose init script's daemon runs again on the new
# executable; the README's checks of what a board runs (its version and
# commit, dpkg --verify, the SHA256 the repository gives for it); and a
# repository whose Release was altered after signing fails the update.
echo '127.0.0.1 repo.example' >>/etc/hosts
# This board reaches the repository and nothing else: Debian's sources go.
rm -f /etc/apt/sources.list /etc/apt/sources.list.d/*
mkdir -p /srv
mv /repo /srv/zorvid-apt
serve=$(sed -n 's/^    \(busybox httpd .*\)/\1/p' /README.md)
[ -n "$serve" ] || fail "no serving command in the README"
sh -c "$serve" &
wait_for "busybox wget -q -O /dev/null http://repo.example:8080/dists/stable/InRelease"
readme_block 'Then, on the board' | sed -n 's/^    # //p' >/tmp/board.sh
cat /tmp/board.sh
[ "$(wc -l </tmp/board.sh)" -eq 3 ] || fail "the README's lines for a board are not there"
export DEBIAN_FRONTEND=noninteractive
echo 'APT::Get::Assume-Yes "true";' >/etc/apt/apt.conf.d/90zorvid-test
this=$(dpkg-deb -f /zorvid.deb Version)
previous=$(dpkg-deb -f /zorvid-previous.deb Version)

# A board on the previous release, its daemon running...
cd /
head -n 2 /tmp/board.sh >/tmp/trust.sh
sh -e /tmp/trust.sh
apt-get update --error-on=any
apt-get install "zorvid=$previous"
[ "$(dpkg-query -W -f='${Version}' zorvid)" = "$previous" ] || fail "$previous not installed"
start_init_daemon
# ... upgraded by the README's line.
tail -n 1 /tmp/board.sh >/tmp/upgrade.sh
sh -e /tmp/upgrade.sh
[ "$(dpkg-query -W -f='${Version}' zorvid)" = "$this" ] || fail "not upgraded to $this"
wait_for '[ -n "$(zorvid_pids)" ] && [ "$(zorvid_pids)" != "$before" ]'
wait_for holds40
echo "upgraded to $this by apt; the daemon holds"

# What the board runs, as the README checks it.
readme_block 'To check that a board runs a published build' | sed -n 's/^    # //p' >/tmp/check.sh
[ "$(wc -l </tmp/check.sh)" -eq 3 ] || fail "the README's checks are not there"
sed -n 1p /tmp/check.sh >/tmp/which.sh
[ "$(sh /tmp/which.sh)" = "$this $(dpkg-deb -f /zorvid.deb Zorvid-Revision)" ] || fail "version and commit: $(sh /tmp/which.sh)"
# This root leaves out documentation and man pages on purpose.
sed -n 2p /tmp/check.sh >/tmp/verify.sh
sh /tmp/verify.sh | grep -v -e ' /usr/share/doc/' -e ' /usr/share/man/' >/tmp/verify.out || true
cat /tmp/verify.out
[ "$(cat /tmp/verify.out)" = '??5?????? c /etc/zorvid/duty' ] || fail "dpkg --verify says more than the README"
sed -n 3p /tmp/check.sh >/tmp/sha.sh
[ "$(sh /tmp/sha.sh)" = "SHA256: $(sha256sum </zorvid.deb | cut -d' ' -f1)" ] || fail "the repository's SHA256: $(sh /tmp/sha.sh)"
cmp /zorvid.deb "/srv/zorvid-apt/pool/main/z/zorvid/$(basename "$(dpkg-query -W -f='zorvid_${Version}_${Architecture}.deb' zorvid)")"

# The published Release altered after signing: the README's update fails.
sed -i 's/^Date: .*/Date: Thu, 01 Jan 2026 00:00:00 +0000/' /srv/zorvid-apt/dists/stable/Release /srv/zorvid-apt/dists/stable/InRelease
rm -rf /var/lib/apt/lists/*
if sh -e /tmp/upgrade.sh >/tmp/update.out 2>&1; then
    cat /tmp/update.out
    fail "apt accepted a repository whose signature does not match"
fi
cat /tmp/update.out
grep -q 'signatures were invalid' /tmp/update.out || fail "apt did not refuse it for its signature"
! grep -q '^Setting up zorvid' /tmp/update.out || fail "the install went on"
