# shellcheck shell=sh
# Shared by the guest-side check scripts of the system test: one line per
# check on the console, a step marker before each action so that the host can
# name the step that hung, and a closing count.
P=/sys/module/axi_fpga_sim/parameters
passed=0
failed=0

step() { echo "step: $*"; }

check() {  # name, command...
    name=$1
    shift
    if "$@" >/tmp/check.out 2>&1; then
        echo "ok - $name"
        # What a check measured is shown even when it passes.
        grep '^figure: ' /tmp/check.out | sed 's/^/    /'
        passed=$((passed + 1))
    else
        echo "not ok - $name"
        sed 's/^/    /' /tmp/check.out | head -n 40
        failed=$((failed + 1))
    fi
}

# A shell condition held within $2 seconds (default 30), or false.
# shellcheck source=tests/wait_lib.sh
. /usr/lib/zorvid-test/wait_lib.sh
wait_for() { wait_until "$1" "${2:-30}" 2>&1; }

# The indented block of the pages (README.md and docs/, one after the
# other) that follows the line holding $1: a reader's steps, as written.
page_block() {
    awk -v m="$1" '!on && index($0, m) > 0 { on = 1; next } on && /^    / { inb = 1; print; next } on && inb { exit }' \
        /usr/lib/zorvid-test/pages.md
}
word_of() { printf '0x%08x' $((($1 << 16) | (100 - $1))); }
reg84() { cat "$P/reg84"; }
rega0() { cat "$P/rega0"; }
kernel_holds() { [ "$(reg84)" = "$(word_of "$1")" ]; }
# The FPGA node's owner, group and mode, shown, are "OWNER:GROUP MODE".
node_is() {
    node_mode=$(stat -c '%U:%G %a' /dev/axi_fpga_dev) || return 1
    echo "$node_mode"
    [ "$node_mode" = "$1" ]
}
# Whether process PID maps the FPGA node the host has now (the same inode),
# and only that one; shown.
maps_current_node() {
    mapped=$(awk '$6 == "/dev/axi_fpga_dev" { print $5 }' "/proc/$1/maps" | sort -u)
    host=$(stat -c %i /dev/axi_fpga_dev 2>/dev/null)
    echo "mapped inode: ${mapped:-none}, the host's node: ${host:-none}"
    [ -n "$host" ] && [ "$mapped" = "$host" ]
}
last_log_line() { tail -n 1 "$1" | cut -c 10-; }
# Every line of a run log whole and stamped (a start, status or stop line),
# the last one ended, and no NUL byte anywhere.
log_whole() {
    [ -s "$1" ] && [ "$(tr -d '\000' <"$1" | wc -c)" -eq "$(wc -c <"$1")" ] &&
        [ "$(tail -c 1 "$1" | od -An -c | tr -d ' ')" = '\n' ] &&
        ! grep -Evq '^[0-2][0-9]:[0-5][0-9]:[0-5][0-9] (zorvid daemon |duty=)' "$1"
}

finish() {
    echo "$passed passed, $failed failed"
}
