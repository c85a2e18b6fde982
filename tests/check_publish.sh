#!/bin/sh
# scripts/publish as a release engineer meets it, with throw-away keys in a
# keyring of their own, on a clone of this tree (its changes committed
# there, so that the clone is clean): keys by full fingerprint only (a name
# that two keys match, a short id, an expired key, one that cannot sign, an
# encryption subkey, a public key alone, a stub whose secret is elsewhere, a
# wrong passphrase: refused before anything is written), a signing subkey
# signs itself; a tree with changes refused; paths relative to the caller;
# only the packages built and named indexed (not a stray file in the pool);
# only the key's public half exported; Valid-Until; a pool file of the same
# name with other bytes leaves the live repository as it was; two publishes
# at once, again and again, leave a signed index whose every file matches
# it, and of two that publish one name with other bytes one fails; every
# version the live index offers stays on offer unless dropped by name; a board
# (apt itself, and a reader that takes InRelease and then what it names)
# reading all the while sees no mismatch; a publish killed at any moment
# leaves nothing in the repository but the live one; a neighbour (another
# user) gets nothing signed: a parent it may write in is refused, its link
# as OUT is refused, and in a sticky parent nothing it made there is read,
# followed, opened or removed, nor can it rename what publish makes; every
# publish ends, its lock released. Builds the amd64
# package only, and once; the rest publishes packages made here (--arch '').
# usage: tests/check_publish.sh   (needs what scripts/publish needs)
set -eu
# The packages made here are the caller's alone, as publish asks of them.
umask 022
top=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=tests/check_lib.sh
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
publish() { "$src/scripts/publish" --arch amd64 --snapshot "$@"; }

gen() {  # UID [EXPIRE [ALGO USAGE [GPG OPTION...]]]: a key without a passphrase
    uid=$1 expire=${2:-1d} algo=${3:-ed25519} use=${4:-sign}
    shift $(($# < 4 ? $# : 4))
    gpg --batch --quiet --passphrase '' "$@" --quick-gen-key "$uid" "$algo" "$use" "$expire" 2>/dev/null
    gpg --batch --with-colons --list-keys "=$uid" | awk -F: '$1 == "fpr" { print $10; exit }'
}
# The README's key, made and named by its own lines, beside another of the same name.
other=$(gen "zorvid repository (mirror of a contractor)")
sed -n 's/^    \(gpg --batch --passphrase .* --quick-gen-key .*\)/\1/p' "$top/docs/fleet-operator.md" >"$work/make-key.sh"
sed -n 's/^    \(gpg --list-secret-keys .*\)/\1/p' "$top/docs/fleet-operator.md" >"$work/key-fingerprint.sh"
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
# subkeys FPR: the fingerprints of a key's subkeys, oldest first.
subkeys() { gpg --batch --with-colons --list-keys "$1" | awk -F: '$1 == "sub" { s = 1 } $1 == "fpr" && s { print $10; s = 0 }'; }
# A primary key that only certifies, with an encryption subkey and two
# signing subkeys; the secret of the newer signing subkey is then removed
# (a stub, as when it lives on a card), and of the older one kept.
multi=$(gen "zorvid subkeys" 1d ed25519 cert)
gpg --batch --quiet --passphrase '' --quick-add-key "$multi" cv25519 encr 1d 2>/dev/null
gpg --batch --quiet --passphrase '' --quick-add-key "$multi" ed25519 sign 1d 2>/dev/null
sleep 1 # the newer subkey must be newer: gpg prefers it
gpg --batch --quiet --passphrase '' --quick-add-key "$multi" ed25519 sign 1d 2>/dev/null
encrypting=$(subkeys "$multi" | sed -n 1p)
signing_sub=$(subkeys "$multi" | sed -n 2p)
stub=$(subkeys "$multi" | sed -n 3p)
gpg --batch --quiet --yes --delete-secret-keys "$stub!" 2>/dev/null

# The live repository as a board's server sees it: every file's bytes and
# every link's target.
state() { (cd "$1" && find . \( -type f -exec sha256sum {} + \) -o \( -type l -exec sh -c 'echo "$1 -> $(readlink "$1")"' sh {} \; \) | sort); }

# --- Refused before anything is written ------------------------------------
refused() {  # DESCRIPTION EXPECTED_MESSAGE publish-arguments...
    what=$1 said=$2
    shift 2
    status=0
    publish --out "$work/refused" "$@" >"$work/out" 2>&1 || status=$?
    [ "$status" -ne 0 ] || fail "$what: published: $(cat "$work/out")"
    grep -q "$said" "$work/out" || fail "$what: said: $(tail -n 3 "$work/out")"
    [ ! -e "$work/refused" ] || fail "$what: wrote $(ls -A "$work/refused")"
    [ -z "$(find "$work" -mindepth 1 -maxdepth 1 -name '.refused*')" ] || fail "$what: wrote beside the repository: $(ls -A "$work")"
    ok "$what is refused before anything is written: $(grep 'publish:' "$work/out" | head -n 1)"
}
refused "a name two keys match" "full fingerprint" --key "zorvid repository"
refused "a short key id" "full fingerprint" --key "$(echo "$good" | cut -c 25-40)"
refused "an expired key" "has expired" --key "$expired"
refused "a key that cannot sign" "cannot sign" --key "$certifying"
refused "a public key without its secret" "no secret key" --key "$public_only"
refused "an encryption subkey" "cannot sign" --key "$encrypting"
refused "a signing subkey whose secret is a stub" "not in the keyring" --key "$stub"
refused "a primary key that only certifies, though its subkeys sign" "cannot sign" --key "$multi"
refused "a key whose passphrase is wrong" "cannot sign here" --key "$locked" --passphrase-file "$work/wrong-passphrase"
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
! echo "$listed" | grep -qF _9.9.9_ || fail "the stray package is indexed: $listed"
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

# --- A failure after the build leaves the live repository as it was --------
built=$(cd "$repo/pool/main/z/zorvid" && find . -mindepth 1 -maxdepth 1 ! -name '*_0.9_*' ! -name '*_9.9.9_*' | sed 's|^\./||' | sort)
cp "$work/caller/zorvid_0.9_amd64.deb" "$repo/pool/main/z/zorvid/$built"
before=$(state "$repo")
status=0
(cd "$work/caller" && publish --key "$good" --out repo) >"$work/out" 2>&1 || status=$?
[ "$status" -ne 0 ] || fail "published over a pool file with other bytes"
grep -q "is not what the live index lists" "$work/out" || fail "said: $(tail -n 3 "$work/out")"
[ "$(state "$repo")" = "$before" ] || fail "a refused publish changed the repository"
ok "$built changed in the pool behind publish's back is refused; the repository is as it was"
[ -z "$(find "$work/caller" -mindepth 1 -maxdepth 1 -name '.*')" ] || fail "left beside the repository: $(ls -A "$work/caller")"

# --- Packages made here, published without a build (--arch '') -------------
# fake VERSION [WORD]: zorvid_VERSION_amd64.deb in $work/debs/WORD; another
# WORD gives other bytes under the same name.
fake() {
    rm -rf "$work/fake" && mkdir -p "$work/fake/DEBIAN"
    printf 'Package: zorvid\nVersion: %s\nArchitecture: amd64\nMaintainer: test <test@zorvid.invalid>\nDescription: zorvid %s\n' \
        "$1" "${2:-built here}" >"$work/fake/DEBIAN/control"
    mkdir -p "$work/debs/${2:-here}"
    dpkg-deb --root-owner-group -b "$work/fake" "$work/debs/${2:-here}/zorvid_$1_amd64.deb" >/dev/null
    echo "$work/debs/${2:-here}/zorvid_$1_amd64.deb"
}
a10=$(fake 1.0) a11=$(fake 1.1) x20=$(fake 2.0 x) y20=$(fake 2.0 y)
# consistent REPO: what a board sees there is whole: InRelease verifies,
# every index file it lists is there by its hash (and by its name) with
# those bytes, every package listed is in the pool with its SHA256, and
# nothing is there but the live repository and the index before it.
consistent() {
    r=$1
    gpgv --keyring "$r/zorvid-archive-keyring.gpg" --output "$work/signed" "$r/dists/stable/InRelease" 2>/dev/null ||
        { echo "InRelease does not verify"; return 1; }
    cmp -s "$work/signed" "$r/dists/stable/Release" || { echo "Release is not what InRelease signed"; return 1; }
    awk '/^[^ ]/ { in256 = ($1 == "SHA256:") } in256 && NF == 3 { print $1, $3 }' "$work/signed" >"$work/listed"
    [ -s "$work/listed" ] || { echo "InRelease lists nothing"; return 1; }
    while read -r hash path; do
        for f in "$r/dists/stable/$path" "$r/dists/stable/$(dirname "$path")/by-hash/SHA256/$hash"; do
            [ "$(sha256sum <"$f" 2>/dev/null | cut -d' ' -f1)" = "$hash" ] || { echo "$f is not $hash"; return 1; }
        done
    done <"$work/listed"
    cat "$r"/dists/stable/main/binary-*/Packages |
        awk '/^Filename: / { f = $2 } /^SHA256: / { print $2, f }' | sort -u >"$work/packages"
    while read -r hash f; do
        [ "$(sha256sum <"$r/$f" 2>/dev/null | cut -d' ' -f1)" = "$hash" ] || { echo "$f is not what the index lists"; return 1; }
    done <"$work/packages"
    extra=$( (ls -A "$r" && ls -A "$r/pool/main/z/zorvid") |
        grep -v -x -e dists -e 'dists\.[^/]*' -e pool -e zorvid-archive-keyring.gpg -e 'zorvid_[^/]*\.deb' \
            -e .zorvid-publish.lock || true)
    [ -z "$extra" ] || { echo "in the repository besides: $extra"; return 1; }
    [ "$(ls -d "$r"/dists.* | wc -l)" -le 2 ] || { echo "more than two indexes: $(ls -d "$r"/dists.*)"; return 1; }
}
indexed() { sed -n 's/^Filename: pool\/main\/z\/zorvid\///p' "$1/dists/stable/main/binary-amd64/Packages" | sort | tr '\n' ' '; }

# Two publishes at once, from a commit and the next (two sets of packages),
# each round into a fresh repository: both succeed, one after the other.
for round in 1 2 3 4 5 6; do
    r=$work/rounds/$round
    mkdir -p "$work/rounds"
    publish --key "$good" --out "$r" --arch '' "$a10" >"$work/one" 2>&1 & one=$!
    publish --key "$good" --out "$r" --arch '' "$a10" "$a11" >"$work/two" 2>&1 & two=$!
    wait "$one" || fail "round $round, first: $(cat "$work/one")"
    wait "$two" || fail "round $round, second: $(cat "$work/two")"
    why=$(consistent "$r") || fail "round $round: two publishes at once: $why"
    case $(indexed "$r") in
        "zorvid_1.0_amd64.deb " | "zorvid_1.0_amd64.deb zorvid_1.1_amd64.deb ") ;;
        *) fail "round $round: indexed $(indexed "$r")" ;;
    esac
done
ok "two publishes at once, 6 rounds: both succeed in turn, and leave a signed index whose every file matches it"
# Two that publish one version with other bytes: one of them, never both.
for round in 1 2 3 4 5 6; do
    r=$work/conflicts/$round
    mkdir -p "$work/conflicts"
    publish --key "$good" --out "$r" --arch '' "$x20" >"$work/one" 2>&1 & one=$!
    publish --key "$good" --out "$r" --arch '' "$y20" >"$work/two" 2>&1 & two=$!
    s1=0 s2=0
    wait "$one" || s1=$?
    wait "$two" || s2=$?
    [ $((s1 == 0)) -ne $((s2 == 0)) ] || fail "round $round: exits $s1 and $s2: $(cat "$work/one" "$work/two")"
    grep -q "already published with other bytes" "$work/one" "$work/two" || fail "round $round: $(cat "$work/one" "$work/two")"
    why=$(consistent "$r") || fail "round $round: a conflict: $why"
    winner=$x20
    [ "$s1" -eq 0 ] || winner=$y20
    cmp -s "$winner" "$r/pool/main/z/zorvid/zorvid_2.0_amd64.deb" || fail "round $round: the pool holds the loser's bytes"
done
ok "two publishes of one version with other bytes at once, 6 rounds: one succeeds, the other refuses, the index matches the pool"

# What the live index offers stays on offer: a publish that names nothing
# signs it again whole, one that names a new version adds it; a version
# goes only when dropped by name, which is said, its pool file left; a
# drop of a version not on offer, and a live list that is not the one its
# Release names, are refused with the repository as it was.
keep=$work/keep
publish --key "$good" --out "$keep" --arch '' "$a10" "$a11" >/dev/null 2>&1 || fail "the first publish into $keep"
publish --key "$good" --out "$keep" --arch '' >"$work/out" 2>&1 || fail "publish naming nothing: $(tail -n 3 "$work/out")"
[ "$(indexed "$keep")" = "zorvid_1.0_amd64.deb zorvid_1.1_amd64.deb " ] || fail "naming nothing indexed: $(indexed "$keep")"
grep -qx "kept from the live index: zorvid_1.0_amd64.deb" "$work/out" || fail "said: $(cat "$work/out")"
publish --key "$good" --out "$keep" --arch '' "$x20" >"$work/out" 2>&1 || fail "publish of 2.0: $(tail -n 3 "$work/out")"
[ "$(indexed "$keep")" = "zorvid_1.0_amd64.deb zorvid_1.1_amd64.deb zorvid_2.0_amd64.deb " ] ||
    fail "a new version named: $(indexed "$keep")"
why=$(consistent "$keep") || fail "kept: $why"
ok "a publish keeps every version the live index offers: naming nothing signs it again whole, naming 2.0 adds it to 1.0 and 1.1"
publish --key "$good" --out "$keep" --arch '' --drop 1.0 >"$work/out" 2>&1 || fail "publish --drop 1.0: $(tail -n 3 "$work/out")"
[ "$(indexed "$keep")" = "zorvid_1.1_amd64.deb zorvid_2.0_amd64.deb " ] || fail "after --drop 1.0: $(indexed "$keep")"
grep -q "^dropped from the index: zorvid_1.0_amd64.deb" "$work/out" || fail "the drop was not said: $(cat "$work/out")"
[ -f "$keep/pool/main/z/zorvid/zorvid_1.0_amd64.deb" ] || fail "the dropped version's pool file went"
why=$(consistent "$keep") || fail "after a drop: $why"
ok "--drop 1.0 takes that version out of the index, says so, and leaves its pool file"
before=$(state "$keep")
status=0
publish --key "$good" --out "$keep" --arch '' --drop 1.0 >"$work/out" 2>&1 || status=$?
[ "$status" -ne 0 ] && grep -q "lists no version 1.0" "$work/out" || fail "a drop of a version not on offer: $status $(cat "$work/out")"
[ "$(state "$keep")" = "$before" ] || fail "a refused drop changed the repository"
list=$keep/dists/stable/main/binary-amd64/Packages
cp "$list" "$work/Packages.live"
sed 's/^Version: 1.1$/Version: 1.1.1/' "$work/Packages.live" >"$list"
status=0
publish --key "$good" --out "$keep" --arch '' >"$work/out" 2>&1 || status=$?
cp "$work/Packages.live" "$list"
[ "$status" -ne 0 ] && grep -q "is not the one its Release lists" "$work/out" || fail "a changed live list: $status $(cat "$work/out")"
[ "$(state "$keep")" = "$before" ] || fail "a refused publish changed the repository"
ok "a drop of a version not on offer, and a live package list other than its Release lists, are refused; the repository is as it was"

# Boards reading while the index changes, 12 publishes: apt itself, and a
# reader that takes InRelease, waits as a slow network would, then takes
# the package list it names.
live=$work/live
publish --key "$good" --out "$live" --arch '' "$a10" >/dev/null 2>&1 || fail "the first publish into $live"
mkdir -p "$work/apt/lists/partial" "$work/apt/cache/archives/partial" "$work/apt/etc/preferences.d"
# The board's copy of the key, as the README installs it.
cp "$live/zorvid-archive-keyring.gpg" "$work/board.gpg"
echo "deb [signed-by=$work/board.gpg] file:$live stable main" >"$work/apt/etc/sources.list"
apt_update() {
    apt-get -q -o Dir::Etc="$work/apt/etc" -o Dir::Etc::SourceParts=- -o Dir::State::Lists="$work/apt/lists" \
        -o Dir::Cache="$work/apt/cache" -o Dir::State::status=/dev/null -o Debug::NoLocking=1 \
        -o APT::Sandbox::User=root -o APT::Architecture=amd64 update --error-on=any
}
apt_update >"$work/apt.out" 2>&1 || fail "apt-get update before the publishes: $(cat "$work/apt.out")"
apt_board() {
    n=0 bad=0
    while [ ! -e "$work/stop" ]; do
        apt_update >"$work/apt.out" 2>&1 || { bad=$((bad + 1)); cat "$work/apt.out" >>"$work/apt.failed"; }
        n=$((n + 1))
    done
    echo "$n $bad" >"$work/apt.count"
}
reading_board() {
    n=0 bad=0
    while [ ! -e "$work/stop" ]; do
        if gpgv --keyring "$work/board.gpg" --output "$work/read" "$live/dists/stable/InRelease" \
            2>/dev/null; then
            hash=$(awk '/^[^ ]/ { in256 = ($1 == "SHA256:") } in256 && $3 == "main/binary-amd64/Packages" { print $1 }' \
                "$work/read")
            list=$live/dists/stable/main/binary-amd64/Packages
            ! grep -q '^Acquire-By-Hash: yes' "$work/read" || list=$live/dists/stable/main/binary-amd64/by-hash/SHA256/$hash
            sleep 0.02
            [ "$(sha256sum <"$list" 2>/dev/null | cut -d' ' -f1)" = "$hash" ] || bad=$((bad + 1))
        else
            bad=$((bad + 1))
        fi
        n=$((n + 1))
    done
    echo "$n $bad" >"$work/read.count"
}
rm -f "$work/stop"
apt_board & apt_pid=$!
reading_board & read_pid=$!
i=0
while [ $i -lt 12 ]; do
    if [ $((i % 2)) -eq 0 ]; then set -- "$a10" "$a11"; else set -- "$a10"; fi
    publish --key "$good" --out "$live" --arch '' "$@" >"$work/out" 2>&1 || fail "publish $i: $(cat "$work/out")"
    i=$((i + 1))
done
touch "$work/stop"
wait "$apt_pid" "$read_pid"
read -r apt_n apt_bad <"$work/apt.count"
read -r read_n read_bad <"$work/read.count"
[ "$apt_bad" -eq 0 ] || fail "$apt_bad of $apt_n updates failed: $(cat "$work/apt.failed")"
[ "$read_bad" -eq 0 ] || fail "$read_bad of $read_n reads got a list that is not the one InRelease names"
[ "$apt_n" -ge 3 ] && [ "$read_n" -ge 20 ] || fail "too few reads to tell: $apt_n updates, $read_n reads"
why=$(consistent "$live") || fail "after 12 publishes: $why"
ok "12 publishes while boards read: $apt_n apt-get updates and $read_n reads, none failed or mismatched"

# A publish killed at any moment, by TERM or by KILL, leaves the live
# repository whole and nothing else in it; TERM leaves nothing beside it
# either, and what KILL leaves beside it the next publish removes.
i=1
while [ $i -le 12 ]; do
    if [ $((i % 2)) -eq 0 ]; then set -- "$a10" "$a11"; sig=TERM; else set -- "$a10"; sig=KILL; fi
    "$src/scripts/publish" --key "$good" --out "$live" --arch '' "$@" >/dev/null 2>&1 & pid=$!
    sleep "0.$(printf '%02d' $((i * 7)))"
    kill -s "$sig" "$pid" 2>/dev/null || true
    wait "$pid" || true
    # What it started may still be ending; the lock says when it has.
    flock -w 20 "$live/.zorvid-publish.lock" true || fail "the lock on $live is still held after kill $i"
    why=$(consistent "$live") || fail "killed by $sig after 0.$(printf '%02d' $((i * 7))) s: $why"
    if [ "$sig" = TERM ]; then
        [ -z "$(find "$work" -mindepth 1 -maxdepth 1 -name '.live.publish*')" ] || fail "TERM left $(find "$work" -mindepth 1 -maxdepth 1 -name '.live*')"
    fi
    i=$((i + 1))
done
publish --key "$good" --out "$live" --arch '' "$a10" >/dev/null 2>&1 || fail "the publish after the kills"
[ -z "$(find "$work" -mindepth 1 -maxdepth 1 -name '.live.publish*')" ] || fail "left beside the repository: $(find "$work" -mindepth 1 -maxdepth 1 -name '.live*')"
ok "12 publishes killed by TERM or KILL at 0.07 to 0.84 s: the live repository is whole each time, nothing else in it; the next publish leaves nothing beside it"

# The README's key rotation, on that board: a keyring of both keys, then
# the new key signs, then the board has the new key alone, and an index
# the old key signs is refused.
next=$(gen "zorvid repository 2028")
sed -n 's/^    \(gpg --export <old fingerprint> <new fingerprint> .*\)/\1/p' "$top/docs/fleet-operator.md" |
    sed -e "s/<old fingerprint>/$good/" -e "s/<new fingerprint>/$next/" >"$work/rotate.sh"
[ "$(wc -l <"$work/rotate.sh")" -eq 1 ] || fail "the README's rotation line is not there"
(cd "$work" && sh -e rotate.sh) && cp "$work/zorvid-archive-keyring.gpg" "$work/board.gpg"
apt_update >"$work/apt.out" 2>&1 || fail "the board trusting both keys, the old key's index: $(cat "$work/apt.out")"
publish --key "$next" --out "$live" --arch '' "$a10" >/dev/null 2>&1 || fail "publish with the new key"
apt_update >"$work/apt.out" 2>&1 || fail "the board trusting both keys, the new key's index: $(cat "$work/apt.out")"
cp "$live/zorvid-archive-keyring.gpg" "$work/board.gpg"
apt_update >"$work/apt.out" 2>&1 || fail "the board trusting the new key alone: $(cat "$work/apt.out")"
publish --key "$good" --out "$live" --arch '' "$a10" >/dev/null 2>&1 || fail "publish with the old key"
! apt_update >"$work/apt.out" 2>&1 || fail "the board that no longer trusts the old key took its index"
ok "the README's key rotation: a board trusting both keys takes either's index, then the new key's alone; the old key's is refused"
# The README's renewal: a key near its end (and its subkey) extended by
# its two lines; the next publish exports the new expiry.
ending=$(gen "zorvid repository ending" 1d ed25519 cert)
gpg --batch --quiet --passphrase '' --quick-add-key "$ending" ed25519 sign 1d 2>/dev/null
ending_sub=$(subkeys "$ending")
sed -n 's/^    \(gpg --quick-set-expire <fingerprint> .*\)/\1/p' "$top/docs/fleet-operator.md" |
    sed "s/<fingerprint>/$ending/" >"$work/renew.sh"
[ "$(wc -l <"$work/renew.sh")" -eq 2 ] || fail "the README's renewal lines are not there"
sh -e "$work/renew.sh" 2>/dev/null
publish --key "$ending_sub" --out "$work/renewed" --arch '' "$a10" >/dev/null 2>&1 || fail "publish after the renewal"
year=$(($(date +%s) + 365 * 86400))
gpg --batch --with-colons --show-keys "$work/renewed/zorvid-archive-keyring.gpg" |
    awk -F: -v y="$year" '$1 == "pub" || $1 == "sub" { n++; if ($7 == "" || $7 < y) bad = 1 } END { exit bad || n != 2 }' ||
    fail "the exported key is not extended: $(gpg --batch --with-colons --show-keys "$work/renewed/zorvid-archive-keyring.gpg")"
ok "the README's renewal extends the key and its signing subkey past a year; publish exports the new expiry"

# A signing subkey named signs itself, though gpg would pick the newer one.
publish --key "$signing_sub" --out "$work/subkey" --arch '' "$a10" >"$work/out" 2>&1 ||
    fail "publish with a signing subkey: $(cat "$work/out")"
by=$(gpg --batch --status-fd 1 --verify "$work/subkey/dists/stable/InRelease" 2>/dev/null |
    awk '$2 == "VALIDSIG" { print $3 }')
[ "$by" = "$signing_sub" ] || fail "signed by $by, not the subkey named, $signing_sub"
ok "a signing subkey named by its fingerprint signs the index itself"
# --- A release by its version ----------------------------------------------
# A build named neither as a release nor as a snapshot, and a version that
# is no release, are refused (a release built by its version is the
# README's rollout, below).
for try in "no build named:name what to build:" "9.9.9:is not a release:--release 9.9.9"; do
    what=${try%%:*} rest=${try#*:}
    said=${rest%%:*} args=${rest#*:}
    status=0
    # shellcheck disable=SC2086
    "$src/scripts/publish" --key "$good" --out "$work/refused" --arch amd64 $args >"$work/out" 2>&1 || status=$?
    [ "$status" -ne 0 ] && grep -q "$said" "$work/out" && [ ! -e "$work/refused" ] ||
        fail "$what: $status $(cat "$work/out")"
done
ok "a build named neither as a release nor as a snapshot, and --release 9.9.9, are refused before anything is written"

# --- The README's staged rollout, its commands as they stand ----------------
# Into a repository whose stable offers 1.0, the release 1.7.0 (by its
# version, built from its commit in a clone checked out elsewhere; amd64
# alone here) goes to canary, then to stable at 10 %, 50 %, a stop at 0 %
# and 100 %. A board of the host's apt, zorvid 1.0 installed (a status file
# says so), reads the suite named; APT::Machine-ID stands for the board's
# identity.
rollout=$work/rollout
awk '/^### Rolling a release out in stages$/ { on = 1; next } on && /^#/ { exit }
     on && /^        scripts\/publish / { sub(/^ +/, ""); print }' "$top/docs/fleet-operator.md" |
    sed -e "s|<fingerprint>|$good|" -e "s|/srv/zorvid-apt|$rollout|g" -e "s|<version>|1.7.0|g" >"$work/rollout.sh"
[ "$(wc -l <"$work/rollout.sh")" -eq 4 ] || fail "the README's rollout lines are not there: $(cat "$work/rollout.sh")"
step() { sed -n "$1p" "$work/rollout.sh"; }
run_step() {  # N [EXTRA ARGUMENT]: the README's Nth publish line, from the clone
    (cd "$src" && eval "$(step "$1") ${2:-}") >"$work/out" 2>&1 || fail "the README's line $(step "$1"): $(tail -n 5 "$work/out")"
}
publish --key "$good" --out "$rollout" --arch '' "$a10" >/dev/null 2>&1 || fail "the first publish into $rollout"
mkdir -p "$work/pboard/lists/partial" "$work/pboard/cache/archives/partial" "$work/pboard/etc/preferences.d"
# (and passwd, which the release pre-depends on)
printf 'Package: zorvid\nStatus: install ok installed\nVersion: 1.0\nArchitecture: amd64\nMaintainer: test <test@zorvid.invalid>\nDescription: zorvid\n\nPackage: passwd\nStatus: install ok installed\nVersion: 1:4.13\nArchitecture: amd64\nMaintainer: test <test@zorvid.invalid>\nDescription: passwd\n\n' \
    >"$work/pboard/status"
pboard() {  # SUITE MACHINE-ID apt-get ARGUMENTS...
    echo "deb [signed-by=$rollout/zorvid-archive-keyring.gpg] file:$rollout $1 main" >"$work/pboard/etc/sources.list"
    id=$(printf '%032x' "$2")
    shift 2
    apt-get -q -o Dir::Etc="$work/pboard/etc" -o Dir::Etc::SourceParts=- -o Dir::State::Lists="$work/pboard/lists" \
        -o Dir::Cache="$work/pboard/cache" -o Dir::State::status="$work/pboard/status" -o Debug::NoLocking=1 \
        -o APT::Sandbox::User=root -o APT::Architecture=amd64 -o APT::Machine-ID="$id" "$@"
}
takes() {  # SUITE MACHINE-ID: whether apt-get upgrade there takes 1.7.0
    pboard "$1" "$2" update --error-on=any >/dev/null 2>&1 && pboard "$1" "$2" -s upgrade 2>&1 | grep -q '^Inst zorvid \[1.0\] (1.7.0 '
}
stable_index() { cat "$rollout/dists/stable/InRelease"; }
pool_state() { (cd "$rollout/pool" && sha256sum ./*/*/*/*); }
stable_before=$(stable_index)
release170=$(cd "$top" && sh tests/release_deb.sh 1.7.0 native "$top/build/pkgtest/release-1.7.0")
run_step 1 "--arch amd64"
cmp -s "$release170" "$rollout/pool/main/z/zorvid/zorvid_1.7.0_amd64.deb" ||
    fail "--release 1.7.0 did not build the release's bytes: $(ls "$rollout/pool/main/z/zorvid/")"
! grep -q snapshot "$work/out" || fail "a release said to be a snapshot: $(cat "$work/out")"
[ "$(stable_index)" = "$stable_before" ] || fail "publishing canary changed stable's index"
pboard canary 1 update --error-on=any >/dev/null 2>&1 && pboard canary 1 -s upgrade 2>&1 | grep -q '^Inst zorvid \[1.0\] (1.7.0 ' ||
    fail "a board on canary does not take 1.7.0: $(pboard canary 1 -s upgrade 2>&1 | tail -n 3)"
! takes stable 1 || fail "a board on stable takes 1.7.0 from canary"
ok "the README's first step: --release 1.7.0 builds that release's commit from a clone checked out elsewhere, to the release's own bytes, into canary, whose boards take it; stable's index is left byte for byte"
run_step 2
grep -qx "phased: zorvid 1.7.0 at 10 % in stable (a board whose share is above it keeps the version it has)" "$work/out" ||
    fail "said: $(cat "$work/out")"
awk '/^Version: 1.7.0$/ { v = 1 } v && /^Phased-Update-Percentage: 10$/ { found = 1 } /^$/ { v = 0 } END { exit !found }' \
    "$rollout/dists/stable/main/binary-amd64/Packages" || fail "no Phased-Update-Percentage: 10 for 1.7.0"
before=$(pool_state)
run_step 3
[ "$(pool_state)" = "$before" ] || fail "--phase 50 changed the pool"
taker="" keeper=""
m=1
while [ "$m" -le 64 ] && { [ -z "$taker" ] || [ -z "$keeper" ]; }; do
    if takes stable "$m"; then taker=${taker:-$m}; else keeper=${keeper:-$m}; fi
    m=$((m + 1))
done
[ -n "$taker" ] && [ -n "$keeper" ] || fail "at 50 % no two machine ids of 64 split: taking '$taker', keeping '$keeper'"
ok "the README's next steps: 1.7.0 to stable at 10 % from the pool, then 50 %, the pool untouched: the board of machine id $taker takes it, that of $keeper keeps 1.0"
(cd "$src" && eval "$(step 3 | sed 's/--phase 50/--phase 0/')") >"$work/out" 2>&1 || fail "--phase 0: $(tail -n 3 "$work/out")"
for m in 1 2 3 4 5 6 7 8 "$taker"; do
    ! takes stable "$m" || fail "at 0 % the board of machine id $m upgrades"
done
pboard stable "$keeper" -s install zorvid 2>&1 | grep -q '^Inst zorvid \[1.0\] (1.7.0 ' || fail "at 0 % an explicit install does not take 1.7.0"
ok "--phase 0 stops the rollout: 9 boards of other machine ids keep 1.0 through apt-get upgrade; apt-get install zorvid takes 1.7.0 all the same"
run_step 4
! grep -q '^Phased-Update-Percentage' "$rollout/dists/stable/main/binary-amd64/Packages" || fail "--phase 100 left the field"
takes stable "$keeper" || fail "at 100 % the board of machine id $keeper keeps 1.0"
[ "$(sed -n 's/^Version: //p' "$rollout/dists/stable/main/binary-amd64/Packages" | sort | tr '\n' ' ')" = "1.0 1.7.0 " ] ||
    fail "stable offers: $(sed -n 's/^Version: //p' "$rollout/dists/stable/main/binary-amd64/Packages")"
ok "the README's last step, --phase 100, removes the field: the board of machine id $keeper takes 1.7.0 too, and 1.0 stays on offer"

# An earlier package named under another file name is taken by its
# package, version and architecture; a file that is no package is refused.
cp "$a11" "$work/debs/earlier.deb"
publish --key "$good" --out "$work/renamed" --arch '' "$a10" "$work/debs/earlier.deb" >"$work/out" 2>&1 ||
    fail "publish of a package under another name: $(tail -n 3 "$work/out")"
grep -qF "earlier.deb is taken as zorvid_1.1_amd64.deb" "$work/out" || fail "said: $(cat "$work/out")"
[ "$(indexed "$work/renamed")" = "zorvid_1.0_amd64.deb zorvid_1.1_amd64.deb " ] ||
    fail "indexed: $(indexed "$work/renamed")"
cmp -s "$a11" "$work/renamed/pool/main/z/zorvid/zorvid_1.1_amd64.deb" || fail "the pool's zorvid_1.1_amd64.deb is not earlier.deb"
why=$(consistent "$work/renamed") || fail "a package under another name: $why"
ok "a package named as earlier.deb is taken as zorvid_1.1_amd64.deb, its package, version and architecture, and said so"
echo "not a package" >"$work/debs/junk.deb"
refused "a file that is no package" "is not a Debian package" --key "$good" --arch '' "$work/debs/junk.deb"
cp "$x20" "$work/debs/other-2.0.deb"
refused "two packages named alike with other bytes" "both zorvid_2.0_amd64.deb" --key "$good" --arch '' "$work/debs/other-2.0.deb" "$y20"

# --- A neighbour: another user on the publishing host -------------------------
# The attacker runs as nobody; the directories it can reach are made so.
chmod 0755 "$work"
as_nobody() { setpriv --reuid=nobody --regid=nogroup --clear-groups "$@"; }
fake 9.9.9 planted >/dev/null
cp "$work/debs/planted/zorvid_9.9.9_amd64.deb" "$work/planted.deb" && chmod 0644 "$work/planted.deb"
# A parent others may write in (no sticky bit): a planter renames the
# staging directory aside and makes its own with a package of its own. It
# never gets the chance: publish refuses before it makes anything.
mkdir -m 0777 "$work/pubparent"
cat >"$work/planter.sh" <<'EOD'
while [ ! -e "$1/stop" ]; do
    for d in "$1"/.repo.publish.*; do
        case $d in *'*' | *.aside) continue ;; esac
        mv "$d" "$d.aside" 2>/dev/null && mkdir -p "$d/stage/pool/main/z/zorvid" &&
            cp "$2" "$d/stage/pool/main/z/zorvid/" && chmod -R 0777 "$d" && echo planted >>"$1/planted.log"
    done
done
EOD
as_nobody sh "$work/planter.sh" "$work/pubparent" "$work/planted.deb" &
planter=$!
status=0
publish --key "$good" --out "$work/pubparent/repo" --arch '' "$a10" >"$work/out" 2>&1 || status=$?
touch "$work/pubparent/stop"
wait "$planter" || true
[ "$status" -ne 0 ] || fail "published into a parent others may write in: $(tail -n 3 "$work/out")"
grep -q "$work/pubparent can be written by others (mode 777)" "$work/out" || fail "said: $(tail -n 3 "$work/out")"
[ ! -e "$work/pubparent/repo" ] && [ -z "$(find "$work/pubparent" -mindepth 1 -maxdepth 1 -name '*publish*')" ] ||
    fail "written there: $(ls -A "$work/pubparent")"
ok "a parent others may write in is refused before anything is written, a planter running as nobody: $(grep 'publish:' "$work/out")"
# OUT given as another user's link: nothing is written through it; the
# caller's own link to a directory of its own is followed.
mkdir -m 0777 "$work/attdir" && chown nobody "$work/attdir"
ln -s "$work/attdir" "$work/repo2" && chown -h nobody "$work/repo2"
status=0
publish --key "$good" --out "$work/repo2" --arch '' "$a10" >"$work/out" 2>&1 || status=$?
[ "$status" -ne 0 ] && grep -q "is a link of nobody's" "$work/out" || fail "through nobody's link: $status $(tail -n 3 "$work/out")"
[ -z "$(ls -A "$work/attdir")" ] || fail "written through the link: $(ls -A "$work/attdir")"
mkdir "$work/mine" && ln -s "$work/mine" "$work/mylink"
publish --key "$good" --out "$work/mylink" --arch '' "$a10" >"$work/out" 2>&1 || fail "through the caller's link: $(tail -n 3 "$work/out")"
[ -f "$work/mine/dists/stable/InRelease" ] && [ -L "$work/mylink" ] || fail "not in the link's directory: $(ls -la "$work/mine")"
ok "OUT as nobody's link to nobody's directory is refused, nothing written through it; the caller's own link is followed"
# A parent like /tmp (root's, sticky): the neighbour cannot rename what
# publish makes there, and what it makes itself (a staging directory of its
# own with its package, swapped again and again with a FIFO) is never read,
# followed, opened or removed: every publish ends, the lock released, the
# index never lists the planted package.
mkdir -m 1777 "$work/sticky"
case $(uname -m) in x86_64) renameat2=316 ;; aarch64) renameat2=276 ;; *) renameat2="" ;; esac
cat >"$work/swapper.sh" <<'EOD'
cd "$1"
mkdir -p .repo.publish.AAAAAA/stage/pool/main/z/zorvid && cp "$2" .repo.publish.AAAAAA/stage/pool/main/z/zorvid/
mkfifo fifo
while [ ! -e stop ]; do
    if [ -n "$3" ]; then
        # The stale name a directory one moment, a FIFO the next.
        perl -e 'syscall($ARGV[0], -100, $ARGV[1], -100, $ARGV[2], 2)' "$3" .repo.publish.AAAAAA fifo
    fi
    # What publish made there: never its to rename.
    for d in $(find . -mindepth 1 -maxdepth 1 -name '.repo.publish.*' ! -user nobody); do
        mv "$d" "$d.aside" 2>/dev/null && echo "renamed $d" >>swapper.log
    done
done
EOD
as_nobody sh "$work/swapper.sh" "$work/sticky" "$work/planted.deb" "$renameat2" &
swapper=$!
i=1
while [ $i -le 12 ]; do
    status=0
    timeout -k 5 300 "$src/scripts/publish" --key "$good" --out "$work/sticky/repo" --arch '' "$a10" >"$work/out" 2>&1 ||
        status=$?
    [ "$status" -ne 124 ] && [ "$status" -ne 137 ] || fail "publish $i into the sticky parent hung"
    [ "$status" -eq 0 ] || fail "publish $i into the sticky parent: $(tail -n 3 "$work/out")"
    flock -n "$work/sticky/repo/.zorvid-publish.lock" true || fail "the lock on the repository is held after publish $i"
    ! grep -qxF "Version: 9.9.9" "$work/sticky/repo/dists/stable/main/binary-amd64/Packages" || fail "the planted package is indexed"
    i=$((i + 1))
done
touch "$work/sticky/stop"
wait "$swapper" || true
[ ! -e "$work/sticky/swapper.log" ] || fail "the neighbour renamed what publish made: $(sort -u "$work/sticky/swapper.log")"
[ -e "$work/sticky/.repo.publish.AAAAAA" ] && [ -p "$work/sticky/fifo" ] || [ -p "$work/sticky/.repo.publish.AAAAAA" ] ||
    fail "the neighbour's entries were touched: $(ls -la "$work/sticky")"
ok "12 publishes into a sticky parent of root's while nobody swaps its own stale staging with a FIFO${renameat2:+ (renameat2)} and renames what it can: each ended, the lock released, nothing of its indexed, nothing of publish's renamed"
# The neighbour locks the repository (readable by all, as served) and
# would lock publish's lock if it could open it: publish neither waits nor
# stalls.
as_nobody flock "$live" sleep 300 &
holder=$!
wait_for "! flock -n '$live' true"
! as_nobody sh -c "exec 3<'$live/.zorvid-publish.lock'" 2>/dev/null || fail "nobody can open publish's lock"
status=0
timeout -k 5 300 "$src/scripts/publish" --key "$good" --out "$live" --arch '' "$a10" >"$work/out" 2>&1 || status=$?
kill "$holder" 2>/dev/null || true
wait "$holder" 2>/dev/null || true
[ "$status" -eq 0 ] || fail "publish while nobody locks the repository: $status $(tail -n 3 "$work/out")"
! grep -q "waiting for it" "$work/out" || fail "publish waited for nobody's lock: $(cat "$work/out")"
[ "$(stat -c '%U %a' "$live/.zorvid-publish.lock")" = "$(id -un) 600" ] ||
    fail "the lock is $(stat -c '%U %a' "$live/.zorvid-publish.lock")"
ok "nobody holding a lock on the repository, and unable to open publish's own (0600), makes no publish wait"
# An earlier package another user could swap is refused before anything
# is written: nobody's file in a sticky drop, the caller's file in a
# directory anyone may write in, the caller's file anyone may write.
mkdir -m 1777 "$work/drop" && mkdir -m 0777 "$work/open"
cp "$a11" "$work/drop/nobodys.deb" && chown nobody "$work/drop/nobodys.deb"
cp "$a11" "$work/open/mine.deb"
cp "$a11" "$work/drop/writable.deb" && chmod 0666 "$work/drop/writable.deb"
refused "an earlier package of nobody's in a sticky drop" "belongs to nobody, neither you nor root" --key "$good" --arch '' "$work/drop/nobodys.deb"
refused "an earlier package in a directory anyone may write in" "$work/open can be written by others" --key "$good" --arch '' "$work/open/mine.deb"
refused "an earlier package anyone may write" "can be written by others (mode 666)" --key "$good" --arch '' "$work/drop/writable.deb"
cp "$a11" "$work/drop/mine.deb"
publish --key "$good" --out "$work/fromdrop" --arch '' "$work/drop/mine.deb" >"$work/out" 2>&1 ||
    fail "the caller's own package in a sticky drop: $(tail -n 3 "$work/out")"
ok "the caller's own package in a sticky drop is taken"
echo "check_publish: $passed passed"
