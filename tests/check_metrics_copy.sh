#!/bin/sh
# The metrics copy that node_exporter reads (zorvid-metrics), as root runs it, against what the daemon's user can put in place of the
# daemon's file: the daemon's own file is copied as it is; a FIFO with no
# writer or an endless one, a link to another file, a second name of one, a
# file of 50 MB, a file owned by someone else, a file without the daemon's
# heartbeat are refused at once and leave the last copy; other collectors'
# series, unknown or malformed zorvid
# series, duplicates and client time stamps are dropped. node_exporter,
# scraping the copy through a link as the README sets it up, answers every
# scrape at once and serves none of it, nor a value it would refuse (which
# would cost every series of the file). The watcher copies each change and
# keeps its pid file. Needs root (the copy's directory is root's).
# usage: check_metrics_copy.sh ZORVID COPIER
set -eu
# shellcheck source=tests/check_lib.sh
. "$(dirname "$0")/check_lib.sh"
zorvid=$(abs_path "$1") copier=$(abs_path "$2")
[ "$(id -u)" -eq 0 ] || { echo "check_metrics_copy: needs root; skipped"; exit 77; }
dir=$(mktemp -d)
chmod 0755 "$dir"
daemon="" exporter="" watcher="" writer=""
# shellcheck disable=SC2154 # p is the trap's own loop variable
trap 'for p in $daemon $exporter $watcher $writer; do kill -9 $p 2>/dev/null; done; rm -rf "$dir"' EXIT
passed=0
ok() { echo "ok - metrics copy: $*"; passed=$((passed + 1)); }
export ZORVID_DEVICE="$dir/regs"
truncate -s 8192 "$ZORVID_DEVICE"
mkdir -m 0755 "$dir/daemon" "$dir/copy" "$dir/textfile"
src=$dir/daemon/zorvid.prom copy=$dir/copy/zorvid.prom
echo 40 >"$dir/duty"
ZORVID_METRICS="$src" "$zorvid" d "$dir/duty" "$dir/log" &
daemon=$!
wait_for "[ -s '$src' ]"
kill -STOP "$daemon"

# The daemon's file: the copy is the same bytes, then the copier's stamp.
daemon_part() { grep -v zorvid_copy_timestamp_seconds "$1"; }
"$copier" "$src" "$copy" || fail "the daemon's file was refused"
daemon_part "$copy" | cmp "$src" - || fail "the copy differs: $(daemon_part "$copy" | diff "$src" -)"
[ "$(grep -c zorvid_copy_timestamp_seconds "$copy")" -eq 3 ] || fail "no stamp of the copier's: $(tail -n 3 "$copy")"
[ "$(stat -c '%U %a' "$copy")" = "root 644" ] || fail "the copy is $(ls -l "$copy")"
ok "the daemon's file is copied as it is, a file of root's, with the copier's stamp"

# Refused at once, the last copy kept: what the daemon's user can plant.
good=$(cat "$copy")
printf 'api_token{secret="s3cr3t-t0ken"} 1\nsmtp_password hunter2-SECRET-pw\n' >"$dir/secret"
chmod 0640 "$dir/secret"
refused() {  # WHAT: the copier run on $src as it is now
    status=0
    timeout 30 "$copier" "$src" "$copy" 2>"$dir/said" || status=$?
    [ "$status" -eq 1 ] || fail "$1: exit $status: $(cat "$dir/said")"
    [ "$(cat "$copy")" = "$good" ] || fail "$1: the copy changed"
    ok "$1: refused at once ($(cat "$dir/said"))"
}
mv "$src" "$dir/kept"
mkfifo "$src"
refused "a FIFO with no writer"
sh -c "while :; do echo 'zorvid_polls_total 1'; done >'$src'" 2>/dev/null &
writer=$!
refused "a FIFO with a writer that never ends"
kill "$writer" 2>/dev/null || true; wait "$writer" 2>/dev/null || true; writer=""
rm -f "$src"
ln -s "$dir/secret" "$src"
refused "a link to another file"
rm -f "$src"
ln "$dir/secret" "$src"
refused "a second name of another file"
rm -f "$src"
head -c 52428800 /dev/zero | tr '\0' '\n' >"$src"
refused "a file of 50 MB"
rm -f "$src"
cp "$dir/kept" "$src" && chown nobody "$src"
refused "a file of another user's"
rm -f "$src"
grep -v '^zorvid_heartbeat' "$dir/kept" >"$src"
refused "a file without the daemon's heartbeat"
rm -f "$src"

# Only zorvid's series, each once, with its own type: everything else goes.
{
    echo 'node_boot_time_seconds 1'
    echo 'node_textfile_scrape_error 0'
    echo 'api_token{secret="s3cr3t-t0ken"} 1'
    echo '# TYPE zorvid_polls_total gauge'
    echo 'zorvid_polls_total 7 1700000000000'
    echo 'zorvid_polls_total{instance="other"} 9'
    echo 'zorvid_unknown_total 1'
    echo '# HELP zorvid_polls_total escaped \x sequence'
    echo 'zorvid_build_info{version="1\"",revision="x"} 1'
    cat "$dir/kept"
    echo 'zorvid_polls_total 99'
    echo '# HELP node_load1 fake'
    echo 'node_load1 0'
} >"$src"
"$copier" "$src" "$copy" || fail "a file with foreign series was refused"
daemon_part "$copy" | cmp "$dir/kept" - || fail "what passed: $(daemon_part "$copy" | diff "$dir/kept" -)"
ok "other collectors' series, unknown and malformed zorvid series, duplicates and time stamps are dropped"
cp "$dir/kept" "$src"

# A copy's directory that others can change is refused.
chmod 0775 "$dir/copy"
! "$copier" "$src" "$copy" 2>"$dir/said" || fail "copied into a group-writable directory"
grep -q "not root's alone" "$dir/said" || fail "said: $(cat "$dir/said")"
chmod 0755 "$dir/copy"
ok "a copy's directory others can change is refused"

# node_exporter through a link to the copy, with the daemon's user's worst
# in place of the daemon's file: every scrape answers (within 30 s, where a FIFO read would hang it), serves
# none of it, and the exporter does not grow.
ln -s "$copy" "$dir/textfile/zorvid.prom"
start_exporter 19110 "$dir/textfile"
scrape() { curl -sf -m 30 "http://127.0.0.1:$port/metrics" >"$dir/scrape" || fail "a scrape did not answer in 30 s ($1)"; }
scrape "before"
boot=$(grep '^node_boot_time_seconds ' "$dir/scrape")
rss_before=$(awk '/^VmRSS/ { print $2 }' "/proc/$exporter/status")
for attack in fifo endless link big foreign nan huge; do
    rm -f "$src"
    case $attack in
        fifo) mkfifo "$src" ;;
        endless) mkfifo "$src"; sh -c "while :; do echo 'zorvid_polls_total 1'; done >'$src'" 2>/dev/null & writer=$! ;;
        link) ln -s "$dir/secret" "$src" ;;
        big) awk 'BEGIN { for (i = 0; i < 1500000; i++) printf "zorvid_polls_total{n=\"%d\"} 1\n", i }' >"$src" ;;
        foreign) printf 'node_boot_time_seconds 1\nnode_textfile_scrape_error 0\nnode_load1 0\n' >"$src" ;;
        nan) sed 's/^zorvid_heartbeat_timestamp_seconds .*/zorvid_heartbeat_timestamp_seconds -NaN/' "$dir/kept" >"$src" ;;
        huge) sed 's/^zorvid_polls_total .*/zorvid_polls_total 1e999/' "$dir/kept" >"$src" ;;
    esac
    timeout 30 "$copier" "$src" "$copy" 2>/dev/null || true
    for _ in 1 2 3; do
        scrape "$attack"
        ! grep -q -e s3cr3t -e hunter2 -e '{n="' "$dir/scrape" || fail "$attack: served $(grep -e s3cr3t -e hunter2 "$dir/scrape" | head -n 3)"
        [ "$(grep '^node_boot_time_seconds ' "$dir/scrape")" = "$boot" ] || fail "$attack: $(grep '^node_boot' "$dir/scrape")"
        grep -qx 'node_textfile_scrape_error 0' "$dir/scrape" || fail "$attack: $(grep textfile_scrape "$dir/scrape")"
        [ "$(grep -c '^zorvid_' "$dir/scrape")" -eq 12 ] || fail "$attack: $(grep -c '^zorvid_' "$dir/scrape") zorvid series"
        ! grep -q -e NaN -e 'e+\?999' -e '+Inf' "$dir/scrape" || fail "$attack: served a value it should not"
    done
    [ -z "$writer" ] || { kill "$writer" 2>/dev/null || true; wait "$writer" 2>/dev/null || true; writer=""; }
done
rss_after=$(awk '/^VmRSS/ { print $2 }' "/proc/$exporter/status")
[ "$rss_after" -lt $((rss_before + 20000)) ] || fail "node_exporter grew from $rss_before kB to $rss_after kB"
ok "node_exporter through the copy: a FIFO, an endless FIFO, a link to a secret, 1.5 M series, other collectors' names, -NaN and 1e999: every scrape answered, none of it served, $rss_before kB resident before, $rss_after kB after"

# The watcher: its pid file first, then a copy at each change of the
# daemon's file, and nothing after TERM.
rm -f "$src" "$copy"
kill -CONT "$daemon"
"$copier" --watch "$dir/copy/watch.pid" "$src" "$copy" &
watcher=$!
wait_for "[ \"\$(cat '$dir/copy/watch.pid' 2>/dev/null)\" = $watcher ]"
"$zorvid" w 70 >/dev/null
wait_for "grep -qx 'zorvid_outside_changes_total 1' '$copy' 2>/dev/null"
kill "$watcher"
wait "$watcher" || true
watcher=""
ok "the watcher writes its pid file, then copies each change of the daemon's file"
echo "check_metrics_copy: $passed passed"
