. /lib.sh
# The signed repository scripts/publish made (at /repo, its key at
# /repo-key.gpg): a board that trusts it through signed-by installs the
# earlier release and upgrades to this one with apt, the daemon holding
# before and after; a repository whose signature does not match is refused.
LIST=/etc/apt/sources.list.d/zorvid.list
apt_zorvid() {
    apt-get -o Dir::Etc::sourcelist="$LIST" -o Dir::Etc::sourceparts=- -o APT::Get::List-Cleanup=0 "$@"
}
install -m 0644 /repo-key.gpg /usr/share/keyrings/zorvid-archive-keyring.gpg
echo "deb [signed-by=/usr/share/keyrings/zorvid-archive-keyring.gpg] file:/repo stable main" >$LIST
apt_zorvid update
apt-cache policy zorvid
export DEBIAN_FRONTEND=noninteractive
apt_zorvid install -y zorvid=1.1.0
[ "$(dpkg-query -W -f='${Version}' zorvid)" = 1.1.0 ] || fail "1.1.0 not installed"
start_init_daemon
apt_zorvid upgrade -y
version=$(dpkg-query -W -f='${Version}' zorvid)
[ "$version" != 1.1.0 ] || fail "not upgraded"
wait_for '[ -n "$(zorvid_pids)" ] && [ "$(zorvid_pids)" != "$before" ]'
wait_for holds40
echo "upgraded to $version by apt; the daemon holds"
# What the board runs is what was published: the executable and the unit
# match the package's checksums (this root leaves out docs and man pages;
# the target file was changed on purpose).
dpkg --verify zorvid | tee /tmp/verify.out
! grep -Eq ' /usr/(sbin/zorvid|lib/systemd/system/zorvid.service)$' /tmp/verify.out || fail "dpkg --verify"

# The published Release altered after signing: apt refuses the repository.
sed -i 's/^Date: .*/Date: Thu, 01 Jan 2026 00:00:00 +0000/' /repo/dists/stable/Release /repo/dists/stable/InRelease
rm -rf /var/lib/apt/lists/*
if apt_zorvid update >/tmp/update.out 2>&1; then
    cat /tmp/update.out
    fail "apt accepted a repository whose signature does not match"
fi
cat /tmp/update.out
grep -q 'signature' /tmp/update.out || fail "apt did not refuse it for its signature"
