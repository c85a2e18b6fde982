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
# The hardening's exposure, as systemd rates it, stays at 0.2 or below.
rating=$(systemd-analyze security --offline=true "$stage/check/zorvid.service" | tail -1)
echo "$rating"
exposure=$(echo "$rating" | sed -n 's/.*zorvid.service: \([0-9.]*\) .*/\1/p')
awk -v e="$exposure" 'BEGIN { exit !(e != "" && e <= 0.2) }' || { echo "FAIL: exposure $exposure" >&2; exit 1; }
for setting in Type=notify NotifyAccess=main WatchdogSec=10s User=zorvid Group=zorvid Restart=always \
    DefaultDependencies=no BindsTo=dev-axi_fpga_dev.device "WantedBy=multi-user.target dev-axi_fpga_dev.device"; do
    grep -qx "$setting" "$unit" || { echo "FAIL: $setting missing" >&2; exit 1; }
done
echo "unit verified"
