#!/bin/sh
# Verifies the installed systemd unit with systemd-analyze, its ExecStart
# pointed at the built binary and its man page taken from a staged install.
set -eu
build=$1
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
DESTDIR="$stage" cmake --install "$build" >/dev/null
unit="$stage/usr/lib/systemd/system/zorvid.service"
mkdir "$stage/check"
sed "s|^ExecStart=[^ ]*/zorvid |ExecStart=$build/zorvid |" "$unit" >"$stage/check/zorvid.service"
grep -q "^ExecStart=$build/zorvid d /etc/zorvid/duty /var/log/zorvid/zorvid.log$" "$stage/check/zorvid.service"
MANPATH="$stage/usr/share/man" systemd-analyze verify "$stage/check/zorvid.service"
systemd-analyze security --offline=true --threshold=20 "$stage/check/zorvid.service" | tail -1
echo "unit verified"
