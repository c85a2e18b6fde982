#!/bin/sh
# Verifies the installed systemd unit with systemd-analyze, its ExecStart
# pointed at the built binary and its man page taken from a staged install.
# usage: check_service.sh BUILD_DIR   (relative or absolute)
set -eu
# shellcheck source=tests/check_lib.sh
. "$(dirname "$0")/check_lib.sh"
build=$(abs_path "$1")
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
DESTDIR="$stage" cmake --install "$build" >/dev/null
unit="$stage/usr/lib/systemd/system/zorvid.service"
mkdir "$stage/check"
sed "s|^ExecStart=[^ ]*/zorvid |ExecStart=$build/zorvid |" "$unit" >"$stage/check/zorvid.service"
grep -q "^ExecStart=$build/zorvid d /etc/zorvid/duty /var/log/zorvid/zorvid.log$" "$stage/check/zorvid.service"
MANPATH="$stage/usr/share/man" systemd-analyze verify "$stage/check/zorvid.service"
# The hardening's exposure, as systemd rates it, stays at 0.4 or below: all
# of it but the host's /dev, which the service needs to see the node as it
# is now (no private /dev, no device list resolved at the start).
rating=$(systemd-analyze security --offline=true "$stage/check/zorvid.service" | tail -1)
echo "$rating"
exposure=$(echo "$rating" | sed -n 's/.*zorvid.service: \([0-9.]*\) .*/\1/p')
awk -v e="$exposure" 'BEGIN { exit !(e != "" && e <= 0.4) }' || { echo "FAIL: exposure $exposure" >&2; exit 1; }
! grep -Eq '^(PrivateDevices|DevicePolicy|DeviceAllow|BindPaths)=' "$unit" ||
    { echo "FAIL: the unit freezes /dev as it was at the start" >&2; exit 1; }
for setting in Type=notify NotifyAccess=main WatchdogSec=10s User=zorvid Group=zorvid Restart=always \
    DefaultDependencies=no Environment=ZORVID_WAIT_DEVICE=1 Environment=ZORVID_SAY_BUILD=1 Environment=ZORVID_METRICS=/run/zorvid/zorvid.prom \
    RuntimeDirectory=zorvid RuntimeDirectoryPreserve=yes WantedBy=multi-user.target; do
    grep -qx "$setting" "$unit" || { echo "FAIL: $setting missing" >&2; exit 1; }
done
# A start never waits on the node: nothing pulls in or orders after its device unit.
! grep -Eq '^(BindsTo|Requires|Requisite|After|Wants)=.*dev-axi_fpga_dev' "$unit" ||
    { echo "FAIL: the unit waits on the node's device unit" >&2; exit 1; }
# Nothing but the service itself follows the node: no helper, no drop-in.
[ ! -e "$stage/usr/lib/systemd/system/zorvid-node.service" ] &&
    [ ! -e "$stage/usr/lib/systemd/system/dev-axi_fpga_dev.device.d" ] ||
    { echo "FAIL: a node helper is installed" >&2; exit 1; }
# The metrics copier: one long-running copier, root without capabilities,
# reading the daemon's file as its group, copying into root's own
# directory, started again whatever ends it, with no start limit; no path
# unit whose start limit a burst of changes could reach.
copier="$stage/usr/lib/systemd/system/zorvid-metrics.service"
for setting in Type=simple Restart=always StartLimitIntervalSec=0 RuntimeDirectory=zorvid-metrics \
    RuntimeDirectoryMode=0755 RuntimeDirectoryPreserve=yes SupplementaryGroups=zorvid CapabilityBoundingSet= \
    NoNewPrivileges=yes WantedBy=multi-user.target; do
    grep -qx "$setting" "$copier" || { echo "FAIL: $setting missing from zorvid-metrics.service" >&2; exit 1; }
done
grep -qx "ExecStart=/usr/libexec/zorvid/zorvid-metrics --watch /run/zorvid/zorvid.prom /run/zorvid-metrics/zorvid.prom" "$copier"
[ ! -e "$stage/usr/lib/systemd/system/zorvid-metrics.path" ] || { echo "FAIL: a path unit is installed" >&2; exit 1; }
sed "s|/usr/libexec/zorvid/zorvid-metrics|$stage/usr/libexec/zorvid/zorvid-metrics|" "$copier" >"$stage/check/zorvid-metrics.service"
MANPATH="$stage/usr/share/man" systemd-analyze verify "$stage/check/zorvid-metrics.service"
rating=$(systemd-analyze security --offline=true "$stage/check/zorvid-metrics.service" | tail -1)
echo "$rating"
echo "units verified"
