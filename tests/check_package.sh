#!/bin/sh
# Builds the Debian package and checks its metadata, contents and maintainer
# scripts, and that lintian finds no error or warning in it nor in the
# source package.
# usage: check_package.sh BUILD_DIR ARCH FILE_PATTERN   (BUILD_DIR relative or absolute)
set -eu
# shellcheck source=tests/check_lib.sh
. "$(dirname "$0")/check_lib.sh"
build=$(abs_path "$1") arch=$2 pattern=$3
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
"$(dirname "$0")/../scripts/deb" "$build" "$out"
deb=$(ls "$out"/zorvid_*_"$arch".deb)

[ "$(dpkg-deb -f "$deb" Architecture)" = "$arch" ] || fail "architecture is not $arch"
[ "$(dpkg-deb -f "$deb" Package)" = "zorvid" ] || fail "package name"
# passwd's useradd runs before the unpack; update-rc.d's defaults-disabled
# needs init-system-helpers 1.51 (Debian 12 has 1.65).
[ "$(dpkg-deb -f "$deb" Pre-Depends)" = "passwd" ] && [ "$(dpkg-deb -f "$deb" Depends)" = "init-system-helpers (>= 1.51)" ] ||
    fail "pre-depends on '$(dpkg-deb -f "$deb" Pre-Depends)' and depends on '$(dpkg-deb -f "$deb" Depends)'"
contents=$(dpkg-deb -c "$deb")
for f in ./usr/sbin/zorvid ./usr/share/man/man8/zorvid.8.gz ./usr/lib/systemd/system/zorvid.service \
         ./etc/init.d/zorvid ./etc/init.d/zorvid-metrics ./usr/share/zorvid/default ./etc/zorvid/duty ./usr/share/doc/zorvid/copyright \
         ./usr/share/doc/zorvid/changelog.gz ./usr/share/lintian/overrides/zorvid \
         ./etc/logrotate.d/zorvid ./usr/share/zorvid/zorvid.rules.yml \
         ./usr/libexec/zorvid/zorvid-metrics ./usr/lib/systemd/system/zorvid-metrics.service; do
    echo "$contents" | grep -q " $f\$" || fail "$f missing"
done
[ "$(dpkg-deb -I "$deb" conffiles | sort)" = "/etc/init.d/zorvid
/etc/init.d/zorvid-metrics
/etc/logrotate.d/zorvid
/etc/zorvid/duty" ] || fail "conffiles: $(dpkg-deb -I "$deb" conffiles)"
[ "$(wc -l <"$build/zorvid.init")" -le 150 ] || fail "the init script has grown past 150 lines"
for script in preinst postinst prerm postrm; do
    dpkg-deb -I "$deb" "$script" >"$out/$script" && sh -n "$out/$script" || fail "$script"
done
lintian --allow-root --fail-on error,warning "$deb" || fail "lintian"

dpkg-deb -x "$deb" "$out/root"
for exe in usr/sbin/zorvid usr/libexec/zorvid/zorvid-metrics; do
    description=$(file -b "$out/root/$exe")
    echo "$description" | grep -Eq "$pattern" || fail "$exe is: $description"
    echo "$description" | grep -q ", stripped" || fail "$exe is not stripped"
done
! echo "$contents" | grep -q 'zorvid-metrics.path$' || fail "a path unit for the copier"
description=$(file -b "$out/root/usr/sbin/zorvid")
grep -qx "50" "$out/root/etc/zorvid/duty" || fail "example target file"
# A plain install carries what a board needs, without the Debian-only files.
DESTDIR="$out/plain" cmake --install "$build" --strip >/dev/null
[ -x "$out/plain/usr/sbin/zorvid" ] && [ -x "$out/plain/usr/libexec/zorvid/zorvid-metrics" ] ||
    fail "plain install: no executable"
file -b "$out/plain/usr/sbin/zorvid" | grep -q ", stripped" || fail "plain install: binary is not stripped"
[ ! -e "$out/plain/usr/share/lintian" ] && [ ! -e "$out/plain/usr/share/doc/zorvid/changelog.gz" ] ||
    fail "plain install carries Debian-only files"
# The source package: the tree as git has it, debian/ and all, with the
# changelog the binary package carries.
top=$(cd "$(dirname "$0")/.." && pwd)
mkdir "$out/source" "$out/source/zorvid"
(cd "$top" && git ls-files -z --cached --others --exclude-standard | xargs -0 tar -cf -) | tar -xf - -C "$out/source/zorvid"
cp "$build/changelog" "$out/source/zorvid/debian/changelog"
(cd "$out/source/zorvid" && dpkg-source -b . >/dev/null) || fail "dpkg-source"
lintian --allow-root --fail-on error,warning "$out"/source/zorvid_*.dsc || fail "lintian (source)"
echo "package $(basename "$deb") and its source checked: $description"
