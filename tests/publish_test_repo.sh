#!/bin/sh
# The package and system tests' signed repository: scripts/publish of this
# tree as it is (changes not committed included) for the architectures
# named, with a throw-away key made in a keyring of its own and gone
# afterwards (no key is ever kept). The public key is
# OUT/zorvid-archive-keyring.gpg.
# usage: [PHASED_SUITES="SUITE=PERCENT..."] tests/publish_test_repo.sh OUT "ARCH..." [EARLIER.deb...]
#        (from the project root)
set -eu
out=$1 arches=$2
shift 2
scripts/deps --only gnupg apt-utils
GNUPGHOME=$(mktemp -d)
export GNUPGHOME
trap 'rm -rf "$GNUPGHOME"' EXIT
gpg --batch --quiet --passphrase '' --quick-gen-key 'zorvid test repository <test@zorvid.invalid>' ed25519 sign 1d \
    2>/dev/null
fpr=$(gpg --batch --with-colons --list-secret-keys | awk -F: '$1 == "fpr" { print $10; exit }')
rm -rf "$out"
scripts/publish --key "$fpr" --out "$out" --arch "$arches" --snapshot --allow-dirty "$@" >/dev/null
# With PHASED_SUITES="SUITE=PERCENT ...": each suite offers the same
# packages, from the same pool, the newest (this tree's) at that phase.
for s in ${PHASED_SUITES:-}; do
    scripts/publish --key "$fpr" --out "$out" --arch '' --suite "${s%%=*}" --phase "${s#*=}" \
        "$out"/pool/main/z/zorvid/*.deb >/dev/null
done
