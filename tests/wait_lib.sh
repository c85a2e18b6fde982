# shellcheck shell=sh
# The one bounded wait of the shell tests (the checks run by ctest, the
# package test's cases, the emulated boards' checks): wait_until CONDITION
# SECONDS polls the shell condition every 0.1 s, and is false, saying so,
# when it has not held within SECONDS. Its counter is its own: a condition
# that waits itself, or another wait in the same shell, cannot move it.
wait_until() {
    # shellcheck disable=SC3043 # dash, bash and BusyBox ash all have local
    local _wait_tries _wait_limit
    _wait_tries=0
    _wait_limit=$(($2 * 10))
    until eval "$1"; do
        _wait_tries=$((_wait_tries + 1))
        [ "$_wait_tries" -lt "$_wait_limit" ] || { echo "timed out waiting for: $1" >&2; return 1; }
        sleep 0.1
    done
}
