#!/bin/sh
# Debian's own package tester on this package, in fresh Debian 12 and 13
# roots made from cached base roots (PIUPARTS_BASES, made by package-test
# --roots): installed, removed, purged, installed again and purged, with
# adequate's checks (failing on anything it finds) and piuparts' test of
# the package's logrotate file. The bases hold logrotate, as a board with
# logrotate does; what piuparts then reports that is the tool's own and not
# the package's is named below, with the reason, and nothing else is
# ignored. Run on the host, as root.
# usage: tests/package/piuparts.sh DEB BASE_DIR
set -eu
deb=$1 bases=$2
status=0
for suite in bookworm trixie; do
    # Left by the tool, not the package: piuparts runs logrotate on the
    # package's rotation file, and logrotate keeps its state of every file
    # it rotated in a file of its own, which stays when the package goes, as
    # it does for any package's; on Debian 13 debconf's temporary directory
    # stays after piuparts' own purge, as it does for Debian's hello.
    timeout -k 10 900 piuparts --distribution="$suite" --basetgz="$bases/piuparts-$suite.tar.gz" \
        --mirror=http://deb.debian.org/debian --no-upgrade-test --install-purge-install --fail-if-inadequate \
        --ignore=/var/lib/logrotate/status --ignore=/var/cache/debconf/tmp.ci/ "$deb" \
        >"$bases/piuparts-$suite.log" 2>&1 || status=$?
    if [ "$status" -eq 0 ]; then
        echo "ok - piuparts on Debian $suite: $(grep -c 'INFO: PASS' "$bases/piuparts-$suite.log") tests passed"
    else
        echo "not ok - piuparts on Debian $suite (status $status)"
        grep -E 'ERROR|FAIL' "$bases/piuparts-$suite.log" | head -n 20
        grep -A8 'FAIL:' "$bases/piuparts-$suite.log" | head -n 30
        exit 1
    fi
done
