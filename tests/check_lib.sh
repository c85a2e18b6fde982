# Shared by the shell checks: a failure message, and a bounded wait for a
# condition (a shell command, polled every 0.1 s for up to 20 s).
fail() { echo "FAIL: $*" >&2; exit 1; }
wait_for() {
    i=0
    until eval "$1"; do
        i=$((i + 1)); [ $i -lt 200 ] || fail "timed out: $1"; sleep 0.1
    done
}
# A path given on the command line, made absolute, so that a check may change
# directory (or start a daemon that does) whatever the caller gave it.
abs_path() {
    case $1 in
        /*) echo "$1" ;;
        *) echo "$PWD/$1" ;;
    esac
}
