# shellcheck shell=sh
# Shared by the shell checks (and the package test's cases, beside it at
# /): a failure message, and a wait for a condition that fails the check
# when it has not held within 20 s (or $2 seconds).
fail() { echo "FAIL: $*" >&2; exit 1; }
# shellcheck source=tests/wait_lib.sh
. "$(dirname "$0")/wait_lib.sh"
wait_for() { wait_until "$1" "${2:-20}" || fail "timed out: $1"; }
# A path given on the command line, made absolute, so that a check may change
# directory (or start a daemon that does) whatever the caller gave it.
abs_path() {
    case $1 in
        /*) echo "$1" ;;
        *) echo "$PWD/$1" ;;
    esac
}
# Starts node_exporter on the first free loopback port of five from $1, its
# textfile collector reading the directory $2, with any further options, its
# output in $2.log; sets $exporter (its pid) and $port, or fails.
start_exporter() {
    first=$1 textfile=$2
    shift 2
    exporter=""
    for port in $first $((first + 1)) $((first + 2)) $((first + 3)) $((first + 4)); do
        prometheus-node-exporter --web.listen-address="127.0.0.1:$port" "$@" --collector.textfile \
            --collector.textfile.directory="$textfile" >"$textfile.log" 2>&1 &
        exporter=$!
        if wait_for "curl -sf 'http://127.0.0.1:$port/metrics' >/dev/null 2>&1 || ! kill -0 $exporter"; then
            kill -0 $exporter 2>/dev/null && return 0
        fi
        exporter=""
    done
    fail "node_exporter did not start: $(cat "$textfile.log")"
}
