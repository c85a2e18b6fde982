# shellcheck shell=sh
# Shared by the package test cases, which run as root inside a throw-away
# Debian root: the shell checks' failure message and bounded wait, and a
# stand-in FPGA.
set -eu
export PATH=/usr/sbin:/usr/bin:/sbin:/bin
# shellcheck source=tests/check_lib.sh
. /check_lib.sh
# The init script runs the daemon on a stand-in register file.
stand_in() {
    truncate -s 8192 /tmp/regs
    echo 'export ZORVID_DEVICE=/tmp/regs' >/etc/default/zorvid
    echo 40 >/etc/zorvid/duty
}
holds40() { ZORVID_DEVICE=/tmp/regs zorvid r | grep -q 'reg84=0x0028003c'; }
zorvid_pids() { pidof zorvid || true; }
# Starts the init script's daemon on the stand-in, as an administrator does
# (service; 1.9.0 and earlier had their script elsewhere), and waits until
# it holds; its pid is left in $before.
start_init_daemon() {
    stand_in
    if [ -x /etc/init.d/zorvid ]; then service zorvid start; else /usr/share/zorvid/zorvid.init start; fi
    wait_for holds40
    before=$(zorvid_pids)
    [ -n "$before" ] || fail "no daemon"
}
# The init script's daemon as zorvid on the stand-in, its metrics in its
# own directory on /run, copied by root's copier; waits until it holds.
start_with_metrics() {
    stand_in
    chgrp zorvid /tmp/regs && chmod 0660 /tmp/regs
    echo 'export ZORVID_METRICS=/run/zorvid/zorvid.prom' >>/etc/default/zorvid
    if [ -x /etc/init.d/zorvid-metrics ]; then
        service zorvid start
        service zorvid-metrics start
    else
        # 1.9.0 and earlier: the init script runs the copier with the daemon.
        /usr/share/zorvid/zorvid.init start
    fi
    wait_for holds40
}
# A root-owned stand-in for /etc/shadow that an attacker aims at, and its
# owner, mode and content, which must never change.
VICTIM=/etc/shadow-standin
victim_state() { echo "$(stat -c '%U:%G %a' $VICTIM) $(md5sum <$VICTIM)"; }
make_victim() {
    printf 'root:$6$SECRETSALT$SECRETHASH:19000:0:99999:7:::\n' >$VICTIM
    chmod 0640 $VICTIM
    # shellcheck disable=SC2034 # compared by the cases
    victim_before=$(victim_state)
}
# The indented block of the pages that follows the paragraph beginning with $1.
readme_block() {
    awk -v m="$1" '!on && index($0, m) > 0 { on = 1; next } on && /^    / { inb = 1; print; next } on && inb { exit }' /pages.md
}
# The case has a network namespace of its own: its loopback, up.
busybox ip link set lo up 2>/dev/null || ip link set lo up 2>/dev/null || true
[ -s /etc/hosts ] || echo '127.0.0.1 localhost' >/etc/hosts
# The README's fleet section on a board: the repository scripts/publish made
# (at /repo) served by the README's BusyBox command as repo.example, this
# root's loopback, which is all the board reaches; the README's lines for a
# board in /tmp/trust.sh (the key and the source), /tmp/install.sh and
# /tmp/upgrade.sh. apt never has a terminal here, nor an answer on its
# standard input.
fleet_board() {
    echo '127.0.0.1 repo.example' >>/etc/hosts
    rm -f /etc/apt/sources.list /etc/apt/sources.list.d/*
    mkdir -p /srv
    mv /repo /srv/zorvid-apt
    serve=$(sed -n 's/^    \(busybox httpd .*\)/\1/p' /pages.md)
    [ -n "$serve" ] || fail "no serving command in the README"
    sh -c "$serve" </dev/null >/dev/null 2>&1 &
    wait_for "busybox wget -q -O /dev/null http://repo.example:8080/dists/stable/InRelease"
    readme_block 'Then, on the board' | sed -n 's/^    # //p' >/tmp/board.sh
    readme_block 'Each version you publish is then brought' | sed -n 's/^    # //p' >/tmp/upgrade.sh
    cat /tmp/board.sh /tmp/upgrade.sh
    [ "$(wc -l </tmp/board.sh)" -eq 3 ] && [ "$(wc -l </tmp/upgrade.sh)" -eq 1 ] ||
        fail "the README's lines for a board are not there"
    head -n 2 /tmp/board.sh >/tmp/trust.sh
    tail -n 1 /tmp/board.sh >/tmp/install.sh
    cd /
    sh -e /tmp/trust.sh
}
# board LINES: runs the README's lines as a script would.
board() { setsid -w sh -e "$1" </dev/null; }
# The published Release altered after signing: the update fails with status
# 100, first on this board, which has an earlier index, then on one that
# never had it, saying what the README quotes (its key id and name are this
# test's). $1 and $2: the README's paragraphs before the lines quoted.
tampered_update_says() {
    sed -i 's/^Date: .*/Date: Thu, 01 Jan 2026 00:00:00 +0000/' /srv/zorvid-apt/dists/stable/Release \
        /srv/zorvid-apt/dists/stable/InRelease
    for case in "$1" "$2"; do
        [ "$case" = "$2" ] && rm -rf /var/lib/apt/lists/*
        status=0
        board /tmp/upgrade.sh >/tmp/update.out 2>&1 || status=$?
        cat /tmp/update.out
        [ "$status" -eq 100 ] || fail "the update with a bad signature exited $status"
        ! grep -q '^Setting up zorvid' /tmp/update.out || fail "the install went on"
        sed 's/BADSIG [0-9A-F]* zorvid test repository <test@zorvid.invalid>/BADSIG <key id> zorvid repository/' \
            /tmp/update.out >/tmp/update.said
        readme_block "$case" | sed 's/^    //' >/tmp/quoted
        [ -s /tmp/quoted ] || fail "the README quotes nothing after '$case'"
        while IFS= read -r line; do
            grep -qxF "$line" /tmp/update.said || fail "apt did not say, as the README quotes: $line"
        done </tmp/quoted
        echo "a bad signature: apt said what the README quotes after '$case'"
    done
}
