#!/bin/sh
# The metrics file as the fleet's tools see it: promtool accepts it, and
# node_exporter's textfile collector, on a loopback port, serves its series.
# usage: check_metrics_scrape.sh ZORVID   (relative or absolute)
set -eu
# shellcheck source=tests/check_lib.sh
. "$(dirname "$0")/check_lib.sh"
zorvid=$(abs_path "$1")
dir=$(mktemp -d)
daemon="" exporter=""
trap '[ -n "$daemon" ] && kill -9 $daemon 2>/dev/null; [ -n "$exporter" ] && kill -9 $exporter 2>/dev/null; rm -rf "$dir"' EXIT
export ZORVID_DEVICE="$dir/regs"
truncate -s 8192 "$ZORVID_DEVICE"
mkdir "$dir/textfile"
echo 40 >"$dir/duty"
ZORVID_METRICS="$dir/textfile/zorvid.prom" "$zorvid" d "$dir/duty" "$dir/log" &
daemon=$!
wait_for "[ -s '$dir/textfile/zorvid.prom' ]"
"$zorvid" w 70 >/dev/null
wait_for "grep -qx 'zorvid_overwrites_total 2' '$dir/textfile/zorvid.prom'"

promtool check metrics <"$dir/textfile/zorvid.prom" || fail "promtool"

start_exporter 19100 "$dir/textfile" --collector.disable-defaults
curl -sf "http://127.0.0.1:$port/metrics" >"$dir/scrape" || fail "no scrape"
grep -qx 'zorvid_duty_ratio 0.4' "$dir/scrape" || fail "scrape: $(grep zorvid "$dir/scrape")"
grep -qx 'zorvid_overwrites_total 2' "$dir/scrape" || fail "scrape: $(grep zorvid "$dir/scrape")"
grep -qx 'zorvid_target_valid 1' "$dir/scrape" || fail "scrape: $(grep zorvid "$dir/scrape")"
grep -qx 'zorvid_outside_changes_total 1' "$dir/scrape" || fail "scrape: $(grep zorvid "$dir/scrape")"
grep -q '^zorvid_heartbeat_timestamp_seconds [0-9]' "$dir/scrape" || fail "scrape: $(grep zorvid "$dir/scrape")"
grep -q '^node_textfile_scrape_error 0$' "$dir/scrape" || fail "textfile collector reported an error"
kill -TERM "$daemon"
wait "$daemon"
daemon=""
echo "metrics scraped: $(grep -c '^zorvid_' "$dir/scrape") zorvid series"
