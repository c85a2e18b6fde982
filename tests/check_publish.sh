#!/bin/sh
# scripts/publish as a release engineer meets it, with throw-away keys in a
# keyring of their own, on a clone of this tree (its changes committed
# there, so that the clone is clean): keys by full fingerprint only (a name
# that two keys match, a short id, an expired key, one that cannot sign, a
# public key alone: refused before anything is written); a tree with
# changes refused; paths relative to the caller; only the packages built and
# named indexed (not a stray file in the pool); only the key's public half
# exported; Valid-Until; and a failure after the build (a key whose
# passphrase is wrong, a pool file of the same name with other bytes) leaves
# the live repository as it was. Builds the amd64 package only.
# usage: tests/check_publish.sh   (needs what scripts/publish needs)
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
. "$top/tests/check_lib.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export GNUPGHOME="$work/gnupg"
mkdir -m 700 "$GNUPGHOME"
passed=0
ok() { echo "ok - publish: $*"; passed=$((passed + 1)); }

# The tree as it is, committed in a clone.
src=$work/src
git clone -q --no-local "$top" "$src"
(cd "$top" && git ls-files -z --cached --others --exclude-standard | xargs -0 tar -cf -) | tar -xf - -C "$src"
git -C "$src" add -A
git -C "$src" -c user.name=test -c user.email=test@zorvid.invalid commit -q --allow-empty -m "the tree as tested"
publish() { "$src/scripts/publish" --arch amd64 "$@"; }

gen() {  # UID [EXPIRE [ALGO USAGE [GPG OPTION...]]]: a key without a passphrase
    uid=$1 expire=${2:-1d} algo=${3:-ed25519} use=${4:-sign}
    shift $(($# < 4 ? $# : 4))
    gpg --batch --quiet --passphrase '' "$@" --quick-gen-key "$uid" "$algo" "$use" "$expire" 2>/dev/null
    gpg --batch --with-colons --list-keys "=$uid" | awk -F: '$1 == "fpr" { print $10; exit }'
}
# The README's key, made and named by its own lines, beside another of the same name.
other=$(gen "zorvid repository (mirror of a contractor)")
sed -n 's/^    \(gpg --batch --passphrase .* --quick-gen-key .*\)/\1/p' "$top/README.md" >"$work/make-key.sh"
sed -n 's/^    \(gpg --list-secret-keys .*\)/\1/p' "$top/README.md" >"$work/key-fingerprint.sh"
[ -s "$work/make-key.sh" ] && [ -s "$work/key-fingerprint.sh" ] || fail "the README's key lines are not there"
sh -e "$work/make-key.sh" 2>/dev/null
good=$(sh "$work/key-fingerprint.sh")
[ "$(gpg --batch --with-colons --list-keys "$good" | awk -F: '$1 == "uid" { print $10 }')" = "zorvid repository" ] ||
    fail "the README's lines do not name the README's key: $good"
expired=$(gen "zorvid expired" 1y ed25519 sign --faked-system-time 20200101T000000)
certifying=$(gen "zorvid certifying only" 1d ed25519 cert)
public_only=$(gen "zorvid public only")
gpg --batch --quiet --yes --delete-secret-keys "$public_only" 2>/dev/null
gpg --batch --quiet --passphrase 'right' --pinentry-mode loopback --quick-gen-key "zorvid locked" ed25519 sign 1d \
    2>/dev/null
locked=$(gpg --batch --with-colons --list-keys "=zorvid locked" | awk -F: '$1 == "fpr" { print $10; exit }')
echo wrong >"$work/wrong-passphrase"

# The live repository as a board's server sees it: every file's bytes and
# every link's target.
state() { (cd "$1" && find . \( -type f -exec sha256sum {} + \) -o \( -type l -exec sh -c 'echo "$1 -> $(readlink "$1")"' sh {} \; \) | sort); }

# --- Refused before anything is written ------------------------------------
refused() {  # DESCRIPTION EXPECTED_MESSAGE publish-arguments...
    what=$1 said=$2
    shift 2
    status=0
    publish "$@" --out "$work/refused" >"$work/out" 2>&1 || status=$?
    [ "$status" -ne 0 ] || fail "$what: published: $(cat "$work/out")"
    grep -q "$said" "$work/out" || fail "$what: said: $(tail -n 3 "$work/out")"
    [ ! -e "$work/refused" ] || fail "$what: wrote $(ls -A "$work/refused")"
    ok "$what is refused before anything is written: $(grep 'publish:' "$work/out" | head -n 1)"
}
refused "a name two keys match" "full fingerprint" --key "zorvid repository"
refused "a short key id" "full fingerprint" --key "$(echo "$good" | cut -c 25-40)"
refused "an expired key" "has expired" --key "$expired"
refused "a key that cannot sign" "cannot sign" --key "$certifying"
refused "a public key without its secret" "no secret key" --key "$public_only"
echo "# changed" >>"$src/README.md"
refused "a tree with changes not committed" "changes not committed" --key "$good"
git -C "$src" checkout -q README.md

# --- A publish, from another directory, with relative paths ----------------
# An earlier package named, and a stray one put in the pool by someone else.
mkdir -p "$work/old/DEBIAN" "$work/caller/repo/pool/main/z/zorvid"
printf 'Package: zorvid\nVersion: 0.9\nArchitecture: amd64\nMaintainer: test <test@zorvid.invalid>\nDescription: an earlier zorvid\n' \
    >"$work/old/DEBIAN/control"
dpkg-deb --root-owner-group -b "$work/old" "$work/caller/zorvid_0.9_amd64.deb" >/dev/null
sed 's/0\.9/9.9.9/' "$work/old/DEBIAN/control" >"$work/old/DEBIAN/control.new" && mv "$work/old/DEBIAN/control.new" "$work/old/DEBIAN/control"
dpkg-deb --root-owner-group -b "$work/old" "$work/caller/repo/pool/main/z/zorvid/zorvid_9.9.9_amd64.deb" >/dev/null
(cd "$work/caller" && publish --key "$good" --out repo --valid-days 7 zorvid_0.9_amd64.deb) >"$work/out" 2>&1 ||
    fail "publish: $(tail -n 5 "$work/out")"
repo=$work/caller/repo
[ -L "$repo/dists" ] && [ -f "$repo/dists/stable/InRelease" ] || fail "no index in the caller's repo: $(ls -la "$repo")"
[ ! -e "$src/repo" ] || fail "--out repo landed in the source tree"
listed=$(sed -n 's/^Filename: //p' "$repo/dists/stable/main/binary-amd64/Packages" | sort)
echo "$listed" | grep -qx "pool/main/z/zorvid/zorvid_0.9_amd64.deb" || fail "the named package is not indexed: $listed"
! echo "$listed" | grep -q 9.9.9 || fail "the stray package is indexed: $listed"
[ "$(echo "$listed" | wc -l)" -eq 2 ] || fail "indexed: $listed"
ok "run from another directory, --out and the earlier package are the caller's; the index lists what was built and named, not the stray file"
grep -q '^Valid-Until: ' "$repo/dists/stable/Release" || fail "no Valid-Until"
ok "--valid-days 7 writes $(grep '^Valid-Until: ' "$repo/dists/stable/Release")"
# Only this key's public half: the contractor's signature does not verify.
[ "$(gpg --batch --with-colons --show-keys "$repo/zorvid-archive-keyring.gpg" | grep -c '^pub:')" -eq 1 ] ||
    fail "the exported keyring holds more than one key"
gpgv --keyring "$repo/zorvid-archive-keyring.gpg" "$repo/dists/stable/InRelease" 2>/dev/null ||
    fail "InRelease does not verify against the exported key"
gpg --batch --yes --local-user "$other" --clearsign -o "$work/InRelease.other" "$repo/dists/stable/Release" 2>/dev/null
! gpgv --keyring "$repo/zorvid-archive-keyring.gpg" "$work/InRelease.other" 2>/dev/null ||
    fail "a Release signed by the other key verifies against the exported keyring"
ok "the exported keyring holds the one key: its InRelease verifies, one signed by a key of the same name does not"

# --- Failures after the build leave the live repository as it was ----------
before=$(state "$repo")
status=0
(cd "$work/caller" && publish --key "$locked" --passphrase-file "$work/wrong-passphrase" --out repo) >"$work/out" 2>&1 ||
    status=$?
[ "$status" -ne 0 ] || fail "signed with a wrong passphrase"
[ "$(state "$repo")" = "$before" ] || fail "a failed signature changed the repository"
ok "a key that cannot sign after the build (wrong passphrase): $(grep 'publish:' "$work/out" | tail -n 1)"

built=$(cd "$repo" && ls pool/main/z/zorvid/ | grep -v -e _0.9_ -e _9.9.9_)
cp "$work/caller/zorvid_0.9_amd64.deb" "$repo/pool/main/z/zorvid/$built"
before=$(state "$repo")
status=0
(cd "$work/caller" && publish --key "$good" --out repo) >"$work/out" 2>&1 || status=$?
[ "$status" -ne 0 ] || fail "published over a pool file with other bytes"
grep -q "already published with other bytes" "$work/out" || fail "said: $(tail -n 3 "$work/out")"
[ "$(state "$repo")" = "$before" ] || fail "a refused publish changed the repository"
ok "$built again with other bytes is refused; the repository is as it was"
echo "check_publish: $passed passed"
