#!/bin/sh
# The soak of the package as a board runs it (scripts/soak --board): the
# package installed and enabled, the FPGA module loaded, root's copier and
# node_exporter as the fleet page sets them up. For zorvid.soak_seconds=
# the board meets, at random moments (zorvid.soak_seed= makes the order
# again), the events of a year: other writers, FPGA resets and reloads, the
# node going and coming (alone and in bursts), new target duties, restarts,
# kills, the copier killed, log rotations, a full /run, the clock stepped.
# The first round has every kind once, so a short soak meets them all.
# Each event is waited for: the registers held again and the count it
# belongs to, and no other, moved by one in the status and the daemon's
# file, and root's copy holding that file (what node_exporter serves is
# compared with the copy at the next check). Once
# a minute everything is checked again; the run log, resources and journal
# too. The first failure ends the soak with what it saw. Figures are
# printed as "figure:" lines; bounds are hang detectors only.
# shellcheck source=tests/system/lib.sh
. /usr/lib/zorvid-test/lib.sh
T=/usr/lib/zorvid-test
LOG=/var/log/zorvid/zorvid.log
DUTY=/etc/zorvid/duty
NODE=/dev/axi_fpga_dev
M=/run/zorvid/zorvid.prom
COPY=/run/zorvid-metrics/zorvid.prom
W=/var/tmp/soak
arg() { tr ' ' '\n' </proc/cmdline | sed -n "s/^zorvid.$1=//p"; }
SECONDS_WANTED=$(arg soak_seconds)
SEED=$(arg soak_seed)
SECONDS_WANTED=${SECONDS_WANTED:-180}
SEED=${SEED:-1}

show() { systemctl show -p "$1" --value "$2"; }
status_text() { show StatusText zorvid.service; }
daemon_pid() { show MainPID zorvid.service; }
copier_pid() { show MainPID zorvid-metrics.service; }
both_active() {
    [ "$(show ActiveState zorvid.service)" = active ] && [ "$(show ActiveState zorvid-metrics.service)" = active ]
}
# The board's monotonic clock in ms (the wall clock is stepped on purpose);
# builtins only, so that a wait for a repair measures the daemon, not forks.
now_ms() {
    read -r _up _ </proc/uptime
    _cs=${_up#*.}
    NOW=$((${_up%.*} * 1000 + 1$_cs * 10 - 1000))
}
# A shell condition ($2) held within $1 seconds of the board's monotonic
# clock: the waits of the soak have conditions that take a while to look
# at, and the wall clock is stepped.
within() {
    now_ms
    _until=$((NOW + $1 * 1000))
    until eval "$2" >/dev/null 2>&1; do
        now_ms
        [ "$NOW" -lt "$_until" ] || return 1
        sleep 0.1
    done
}
# A repeatable random number below $1, in RND.
rnd() {
    SEED=$(((SEED * 1103515245 + 12345) % 2147483648))
    RND=$(((SEED / 65536) % $1))
}

mkdir -p $W
: >$W/events
: >$W/samples
: >$W/runlog
: >$W/journal
: >$W/repairs
: >$W/recoveries
FAILED=""

# --- What the soak expects --------------------------------------------------
# The duty held and the counts of the daemon that runs now: every repair is an
# overwrite, split into outside changes and resets (the rest are new duties
# and the first hold); a restart starts them again from 0.
DUTY_NOW=40 OW=0 OUT=0 RES=0
RUNS=1          # daemons started (start lines), the first included
STOPS=""        # each clean stop's total, in order
REPAIRS=0       # overwrites over the whole soak
POLLS_DONE=0    # polls of the daemons that ended
POLLS_RUN=0     # the last polls_total seen of the one that runs
CLOCK_OFF=0     # seconds the wall clock is off
EVENTS=0
WORST_LAG_MS=0

plural() { [ "$1" -eq 1 ] || echo s; }
want_status() {
    r=""
    [ "$RES" -eq 0 ] || r=", $RES reset$(plural "$RES")"
    echo "holding duty $DUTY_NOW, $OW overwrite$(plural "$OW") ($OUT from outside$r)"
}
metric() { awk -v k="$1" '$1 == k { print $2 }' "${2:-$M}"; }
# The status and the daemon's file tell the counts the soak expects.
counts_told() {
    [ "$(status_text)" = "$(want_status)" ] &&
        [ "$(metric zorvid_overwrites_total)" = "$OW" ] &&
        [ "$(metric zorvid_outside_changes_total)" = "$OUT" ] &&
        [ "$(metric zorvid_register_resets_total)" = "$RES" ] &&
        [ "$(metric zorvid_device_open)" = 1 ] &&
        [ "$(metric zorvid_target_valid)" = 1 ] &&
        awk -v d="$DUTY_NOW" '$1 == "zorvid_duty_ratio" { e = $2 * 100 - d; f = (e < 0.001 && e > -0.001) } END { exit !f }' $M
}
copy_current() { grep -v 'zorvid_copy_timestamp_seconds' $COPY | cmp -s - $M; }

# --- The first failure ends the soak ----------------------------------------
fail() {
    FAILED=$*
    echo "soak: FAILED after $EVENTS events: $*"
    echo "soak: what it saw:"
    {
        echo "expected: $(want_status); runs $RUNS, clean stops: ${STOPS:-none}; clock off by $CLOCK_OFF s"
        echo "status:   $(status_text)"
        echo "units:    zorvid $(show ActiveState zorvid.service) (pid $(daemon_pid), restarts $(show NRestarts zorvid.service)), copier $(show ActiveState zorvid-metrics.service) (pid $(copier_pid))"
        echo "failed:   $(systemctl list-units --all --failed --no-legend 'zorvid*')"
        echo "reg84=$(reg84) rega0=$(rega0) want $(word_of "$DUTY_NOW"); node $(ls -l $NODE 2>&1)"
        echo "--- the daemon's file"
        cat $M
        echo "--- root's copy"
        cat $COPY
        echo "--- the last events"
        tail -n 15 $W/events
        echo "--- the run log's last lines"
        tail -n 10 $W/runlog
        echo "--- the journal's last lines"
        journalctl -b --no-pager -o short-monotonic -n 30
    } 2>&1 | sed 's/^/    /'
    return 1
}

# Waits for reg84 to hold the duty's word, for at most $1 ms; the time it
# took in REPAIR_MS (from $2, a NOW taken before the event).
hold_within() {
    _want=$(word_of "$DUTY_NOW")
    while :; do
        read -r _v <$P/reg84 && [ "$_v" = "$_want" ] && break
        now_ms
        [ $((NOW - $2)) -lt "$1" ] || return 1
        [ $((NOW - $2)) -lt 300 ] || sleep 0.02
    done
    now_ms
    REPAIR_MS=$((NOW - $2))
}
# The registers held and the counts told after an event of kind $1; the
# time it took goes to $W/repairs for an event that changed the registers,
# to $W/recoveries for one that took the node or the daemon away.
settled() {
    hold_within 30000 "$T0" || { fail "$1: reg84 did not hold duty $DUTY_NOW again within 30 s"; return 1; }
    within 60 counts_told || {
        fail "$1: the status and the daemon's file do not tell the counts expected"
        return 1
    }
    [ "$(rega0)" = "$(word_of "$DUTY_NOW")" ] || { fail "$1: rega0 does not hold"; return 1; }
    # How long root's copy took to follow the daemon's file that tells the
    # event: the copy's time stamp minus the file's, as soon as the copy is
    # seen to hold it (the copier also renews the copy every 30 s, so the
    # two files' times are compared only here, right after a change).
    within 10 copy_current || { fail "$1: root's copy does not follow the daemon's file"; return 1; }
    lag=$(stat -c %.3Y $M $COPY | awk 'NR == 1 { m = $1 } NR == 2 { printf "%d", ($1 - m) * 1000 }')
    [ "$lag" -le "$WORST_LAG_MS" ] || WORST_LAG_MS=$lag
    case $1 in
        outside_* | reset | reload | target) echo "$1 $REPAIR_MS" >>$W/repairs ;;
        *)
            now_ms
            echo "$1 $((NOW - T0))" >>$W/recoveries
            ;;
    esac
}
record() {  # KIND DETAIL
    EVENTS=$((EVENTS + 1))
    now_ms
    echo "$((NOW / 1000)) $1 $2" >>$W/events
}
other_duty() {  # another duty than the one held, 1 to 100, in D
    rnd 99
    D=$((RND + 1))
    [ "$D" -ne "$DUTY_NOW" ] || D=$((D % 100 + 1))
}
# The daemon started again (a restart or a kill): a new process whose
# counts start from 0, the registers untouched.
new_run() {  # OLD_PID
    within 60 "[ \"\$(show ActiveState zorvid.service)\" = active ] && [ \"\$(daemon_pid)\" != $1 ] && [ \"\$(daemon_pid)\" != 0 ]" ||
        return 1
    RUNS=$((RUNS + 1))
    POLLS_DONE=$((POLLS_DONE + POLLS_RUN))
    POLLS_RUN=0
    OW=0 OUT=0 RES=0
}

# --- The events -------------------------------------------------------------
ev_outside_kernel() {  # another duty word written to reg84 from the kernel side
    other_duty
    record outside_kernel "duty $D"
    now_ms
    T0=$NOW
    word_of "$D" >$P/reg84
    OW=$((OW + 1)) OUT=$((OUT + 1))
    settled outside_kernel
}
ev_outside_w() {  # another writer through the node: zorvid w
    other_duty
    record outside_w "duty $D"
    now_ms
    T0=$NOW
    zorvid w "$D" >/dev/null || { fail "zorvid w $D failed"; return 1; }
    OW=$((OW + 1)) OUT=$((OUT + 1))
    settled outside_w
}
ev_reset() {  # no duty word at all: a reset, unconfigured fabric, garbage
    rnd 3
    set -- 0x00000000 0xffffffff 0xdeadbeef
    shift "$RND"
    record reset "$1"
    now_ms
    T0=$NOW
    echo "$1" >$P/reg84
    OW=$((OW + 1)) RES=$((RES + 1))
    settled reset
}
ev_reload() {  # the FPGA reloaded: the node goes and comes back on zeroed registers
    record reload ""
    echo 1 >$P/fresh && echo 0 >$P/present || { fail "the node could not be taken away"; return 1; }
    within 30 "[ ! -e $NODE ]" || { fail "reload: the node did not go"; return 1; }
    now_ms
    T0=$NOW
    echo 1 >$P/present && echo 0 >$P/fresh || { fail "the node could not be brought back"; return 1; }
    OW=$((OW + 1)) RES=$((RES + 1))
    settled reload
}
ev_node_gone() {  # the node goes for a while, its registers kept
    record node_gone ""
    echo 0 >$P/present || { fail "the node could not be taken away"; return 1; }
    within 30 "[ ! -e $NODE ] && status_text | grep -q '^waiting for $NODE: ' && [ \"\$(metric zorvid_device_open)\" = 0 ]" ||
        { fail "node_gone: the daemon does not say it waits for the node"; return 1; }
    rnd 30
    sleep "$((RND / 10)).$((RND % 10))"
    now_ms
    T0=$NOW
    echo 1 >$P/present || { fail "the node could not be brought back"; return 1; }
    settled node_gone
}
ev_node_burst() {  # the node goes and comes N times, faster than a restart
    rnd 19
    n=$((RND + 2))
    rnd 50
    gap=$((RND + 2))
    record node_burst "$n times, ${gap}0 ms apart"
    i=0
    while [ $i -lt $n ]; do
        echo 0 >$P/present && sleep "0.$(printf %02d "$gap")" && echo 1 >$P/present && sleep "0.$(printf %02d "$gap")" ||
            { fail "the node could not be flapped"; return 1; }
        i=$((i + 1))
    done
    now_ms
    T0=$NOW
    settled node_burst || return 1
    within 10 "maps_current_node \$(daemon_pid)" || { fail "node_burst: the daemon does not map the node there is now"; return 1; }
}
ev_target() {  # a new duty renamed into the target file
    other_duty
    record target "duty $D"
    now_ms
    T0=$NOW
    echo "$D" >$DUTY.new && mv $DUTY.new $DUTY || { fail "the target could not be written"; return 1; }
    DUTY_NOW=$D OW=$((OW + 1))
    settled target
}
ev_restart() {  # systemctl restart: a stop line with the run's total, a start line
    record restart "after $OW overwrites"
    POLLS_RUN=$(metric zorvid_polls_total)
    pid=$(daemon_pid)
    now_ms
    T0=$NOW
    systemctl restart zorvid.service || { fail "systemctl restart zorvid failed"; return 1; }
    STOPS="$STOPS $OW"
    REPAIRS=$((REPAIRS + OW))
    new_run "$pid" || { fail "restart: no new daemon"; return 1; }
    settled restart
}
ev_kill() {  # killed outright: no stop line, systemd starts it again
    record kill "after $OW overwrites"
    POLLS_RUN=$(metric zorvid_polls_total)
    pid=$(daemon_pid)
    now_ms
    T0=$NOW
    kill -KILL "$pid" || { fail "the daemon could not be killed"; return 1; }
    REPAIRS=$((REPAIRS + OW))
    new_run "$pid" || { fail "kill: systemd did not start the daemon again"; return 1; }
    settled kill
}
ev_copier_kill() {  # root's copier killed: systemd starts it again, the copy follows
    record copier_kill ""
    pid=$(copier_pid)
    kill -KILL "$pid" || { fail "the copier could not be killed"; return 1; }
    within 60 "[ \"\$(show ActiveState zorvid-metrics.service)\" = active ] && [ \"\$(copier_pid)\" != $pid ]" ||
        { fail "copier_kill: systemd did not start the copier again"; return 1; }
    # The copier's first look copies the file.
    within 30 copy_current || { fail "copier_kill: the new copier does not copy"; return 1; }
}
ev_logrotate() {  # the packaged rotation, forced
    record logrotate ""
    read_log
    logrotate -f /etc/logrotate.d/zorvid || { fail "logrotate failed"; return 1; }
    read_log
}
ev_run_full() {  # /run full for a moment, while the daemon must write its file
    record run_full ""
    fallocate -l "$(df --output=avail -k /run | tail -n 1)K" /run/soak-fill 2>/dev/null
    cat /dev/zero >>/run/soak-fill 2>/dev/null
    # An outside change the daemon repairs and must tell, with /run full.
    other_duty
    now_ms
    T0=$NOW
    word_of "$D" >$P/reg84
    OW=$((OW + 1)) OUT=$((OUT + 1))
    hold_within 30000 "$T0" || { rm -f /run/soak-fill; fail "run_full: reg84 did not hold again"; return 1; }
    echo "run_full $REPAIR_MS" >>$W/repairs
    sleep 2
    rm -f /run/soak-fill
    # Once there is room, both write again: the status no longer says the
    # metrics were not written, the copy follows.
    within 60 counts_told || { fail "run_full: the counts are not told once /run has room"; return 1; }
    within 60 copy_current || { fail "run_full: the copy does not follow once /run has room"; return 1; }
}
ev_clock() {  # the wall clock stepped away, then back at the next step
    if [ "$CLOCK_OFF" -eq 0 ]; then
        rnd 2
        sign=$((RND * 2 - 1))
        rnd 86400
        step_s=$((sign * (RND + 60)))
    else
        step_s=$((-CLOCK_OFF))
    fi
    record clock "$step_s s"
    date -s "@$(($(date +%s) + step_s))" >/dev/null || { fail "the clock could not be set"; return 1; }
    CLOCK_OFF=$((CLOCK_OFF + step_s))
    # The daemon's next file is stamped by the new clock.
    within 45 'heartbeat_fresh' || { fail "clock: the heartbeat does not follow the clock"; return 1; }
}
heartbeat_fresh() {
    hb=$(metric zorvid_heartbeat_timestamp_seconds)
    [ -n "$hb" ] && awk -v h="$hb" -v n="$(date +%s)" 'BEGIN { d = n - h; exit !(d >= -2 && d <= 40) }'
}

KINDS="outside_kernel outside_w reset reload node_gone node_burst target restart kill copier_kill logrotate run_full clock"
# How often each kind comes, against the others.
weight() {
    case $1 in
        outside_kernel | outside_w | reset) echo 6 ;;
        reload | node_gone | target) echo 3 ;;
        *) echo 1 ;;
    esac
}
pick() {
    total=0
    for k in $KINDS; do total=$((total + $(weight "$k"))); done
    rnd "$total"
    for k in $KINDS; do
        RND=$((RND - $(weight "$k")))
        [ "$RND" -ge 0 ] || { KIND=$k; return; }
    done
}

# --- The run log, read as it grows ------------------------------------------
# Every byte the daemon wrote is taken once into $W/runlog: a log that
# shrank was rotated (copied, then emptied), and the rest of it is in the
# copy, zorvid.log.1.
LOG_AT=0
read_log() {
    size=$(stat -c %s $LOG 2>/dev/null || echo 0)
    if [ "$size" -lt "$LOG_AT" ]; then
        [ ! -f $LOG.1 ] || tail -c +$((LOG_AT + 1)) $LOG.1 >>$W/runlog
        LOG_AT=0
    fi
    tail -c +$((LOG_AT + 1)) $LOG | head -c $((size - LOG_AT)) >>$W/runlog
    LOG_AT=$size
}
# The lines add up: a start line per daemon started, the clean stops' totals
# as expected, in order, and within a run each status line's overwrites
# are the previous ones and its window.
log_adds_up() {
    log_whole $W/runlog || { echo "the run log has a line that is not whole or not stamped"; return 1; }
    cut -c 10- $W/runlog | awk -v runs="$RUNS" -v stops="$STOPS" '
        /^zorvid daemon v3 start / { starts++; prev = 0; next }
        /^duty=[0-9]+ overwrites=[0-9]+ \(window [0-9]+\)$/ {
            status++
            split($2, o, "="); w = $4; sub(/\)$/, "", w)
            if (o[2] != prev + w) { print "status line " status " says " o[2] " after " prev " and a window of " w; bad = 1 }
            prev = o[2]; next
        }
        /^zorvid daemon stop \(total overwrites [0-9]+\)$/ {
            t = $6; sub(/\)$/, "", t); seen = seen " " t
            if (t < prev) { print "a stop total " t " is less than its run'"'"'s last status line " prev; bad = 1 }
            next
        }
        { print "an unexpected line: " $0; bad = 1 }
        END {
            print starts + 0 " start lines, " status + 0 " status lines, stops:" seen
            if (starts != runs) { print "expected " runs " start lines"; bad = 1 }
            if (seen != stops) { print "expected the stops:" stops; bad = 1 }
            exit bad
        }'
}

# --- Once a minute ----------------------------------------------------------
# What node_exporter serves of zorvid is the copy's series, value for value.
scrape_is_copy() {
    curl -sf -m 30 http://localhost:9100/metrics >$W/scrape || return 1
    grep -v '^#' $COPY | sort >$W/copy.series
    grep '^zorvid_' $W/scrape | sort >$W/scrape.series
    # A series is its name and its labels in any order (node_exporter
    # sorts them).
    awk 'function key(s,   i, n, l, k) {
            i = index(s, "{"); if (!i) return s
            n = split(substr(s, i + 1, length(s) - i - 1), l, ",")
            for (a = 1; a <= n; a++) for (b = a + 1; b <= n; b++) if (l[b] < l[a]) { k = l[a]; l[a] = l[b]; l[b] = k }
            k = substr(s, 1, i); for (a = 1; a <= n; a++) k = k (a > 1 ? "," : "") l[a]
            return k "}"
        }
        NR == FNR { v[key($1)] = $2; n++; next }
        { if (!(key($1) in v) || v[key($1)] + 0 != $2 + 0) bad = 1; m++ }
        END { exit bad || n != m }' $W/copy.series $W/scrape.series
}
proc_field() { awk -v k="$2:" '$1 == k { print $2 }' "/proc/$1/status"; }
watches() { cat /proc/"$1"/fdinfo/* 2>/dev/null | grep -c '^inotify wd:' || true; }
cpu_ns() { cut -d' ' -f1 "/proc/$1/schedstat"; }
# One line per minute: uptime, both pids, resident kB, descriptors,
# inotify watches, CPU ns, and the daemon's polls.
sample() {
    d=$(daemon_pid) c=$(copier_pid)
    now_ms
    POLLS_RUN=$(metric zorvid_polls_total)
    echo "$((NOW / 1000)) $d $(proc_field "$d" VmRSS) $(find /proc/"$d"/fd | wc -l) $(watches "$d") $(cpu_ns "$d") $POLLS_RUN $c $(proc_field "$c" VmRSS) $(find /proc/"$c"/fd | wc -l) $(watches "$c") $(cpu_ns "$c")" >>$W/samples
}
JOURNAL_CURSOR=""
# What the journal says that no event of the soak explains. Expected: the
# daemon following its node, the units killed and started again, the
# copier saying it could not write (a full /run) and wrote again, the
# journal rotating after a clock step; and Debian's node_exporter's
# systemd collector, which finds no D-Bus on this minimal board.
JOURNAL_EXPECTED='zorvid: /dev/axi_fpga_dev (opened|went away or was replaced; waiting for it)$|zorvid: waiting for /dev/axi_fpga_dev: |zorvid: build |zorvid(-metrics)?\.service: (Main process exited, code=killed, status=9/KILL|Failed with result .signal.\.|Scheduled restart job, restart counter is at [0-9]+\.|Consumed .* CPU time.*|Deactivated successfully\.)$|(Starting|Started|Stopping|Stopped) zorvid(-metrics)?\.service|zorvid-metrics: .*(No space left on device|written again)$|Time (has been changed|jumped backwards.*)|/run/log/journal.*|logrotate.service|Starting logrotate|Finished logrotate|Runtime Journal|System Journal|systemd-journald|prometheus-node-exporter.* name=systemd .*dbus'
journal_clean() {
    new=$(journalctl -b -q --no-pager -n 1 --show-cursor -o cat | sed -n 's/^-- cursor: //p')
    if [ -n "$JOURNAL_CURSOR" ]; then
        # Every line of zorvid's units, and what anything else said at
        # warning or above; a line read twice is only looked at again.
        {
            journalctl -b -q --no-pager -o short-monotonic --after-cursor="$JOURNAL_CURSOR" \
                -u zorvid.service -u zorvid-metrics.service
            journalctl -b -q --no-pager -o short-monotonic --after-cursor="$JOURNAL_CURSOR" -p warning
        } >$W/j 2>&1
        sort -u $W/j >>$W/journal
        unexpected=$(grep -Ev "$JOURNAL_EXPECTED" $W/j | sort -u || true)
        [ -z "$unexpected" ] || { echo "$unexpected"; return 1; }
    fi
    [ -z "$new" ] || JOURNAL_CURSOR=$new
}
minute_check() {
    both_active || { fail "a zorvid unit is not active"; return 1; }
    f=$(systemctl list-units --all --failed --no-legend 'zorvid*')
    [ -z "$f" ] || { fail "a zorvid unit failed: $f"; return 1; }
    kernel_holds "$DUTY_NOW" && [ "$(rega0)" = "$(word_of "$DUTY_NOW")" ] ||
        { fail "the registers do not hold duty $DUTY_NOW"; return 1; }
    within 30 counts_told || { fail "the counts are not told as expected"; return 1; }
    within 10 copy_current || { fail "root's copy is not the daemon's file"; return 1; }
    i=0
    until scrape_is_copy; do
        i=$((i + 1))
        [ $i -lt 5 ] || { diff $W/copy.series $W/scrape.series; fail "node_exporter does not serve root's copy"; return 1; }
        sleep 1
    done
    within 45 heartbeat_fresh || { fail "the heartbeat is not the board's time"; return 1; }
    sample
    read_log
    journal_clean >$W/unexpected || { fail "the journal says what no event explains: $(cat $W/unexpected)"; return 1; }
    echo "soak: $((NOW / 1000 - START_S)) s, $EVENTS events, $RUNS daemons, $(want_status)"
}

# --- Resources, from the first part of the soak to the last -----------------
# The samples of the first and the last part (an hour each, or a third of a
# shorter soak): resident memory and descriptors no higher at the end
# (memory by at most a few pages first touched late), CPU a poll no more
# than three times the first part's (a leak, not the emulator's pace).
flat() {
    awk -v start="$START_S" -v end="$END_S" '
        # No two samples of one process in a part (restarts between them): no figure.
        function us(x) { return x > 0 ? sprintf("%.1f", x) : "-" }
        BEGIN { part = (end - start) / 3; if (part > 3600) part = 3600 }
        {
            t = $1; first = (t <= start + part); last = (t >= end - part)
            if (first) { if ($3 > drss0) drss0 = $3; if ($4 > dfd0) dfd0 = $4; if ($5 > dw0) dw0 = $5
                         if ($9 > crss0) crss0 = $9; if ($10 > cfd0) cfd0 = $10 }
            if (last)  { if ($3 > drss1) drss1 = $3; if ($4 > dfd1) dfd1 = $4; if ($5 > dw1) dw1 = $5
                         if ($9 > crss1) crss1 = $9; if ($10 > cfd1) cfd1 = $10 }
            # CPU a poll, and the copier'"'"'s a second, between samples of the same processes.
            if (NR > 1 && $2 == pd && $7 > pp) { dc = ($6 - pc) ; dp = ($7 - pp)
                if (first) { dcpu0 += dc; dpoll0 += dp } if (last) { dcpu1 += dc; dpoll1 += dp } }
            if (NR > 1 && $8 == pcp) { cc = ($12 - pcc); ct = t - pt
                if (first) { ccpu0 += cc; ct0 += ct } if (last) { ccpu1 += cc; ct1 += ct } }
            pd = $2; pc = $6; pp = $7; pcp = $8; pcc = $12; pt = t
        }
        END {
            du0 = dpoll0 ? dcpu0 / dpoll0 / 1000 : 0; du1 = dpoll1 ? dcpu1 / dpoll1 / 1000 : 0
            cu0 = ct0 ? ccpu0 / ct0 / 1000 : 0; cu1 = ct1 ? ccpu1 / ct1 / 1000 : 0
            printf "figure: daemon: resident %d kB -> %d kB, descriptors %d -> %d, inotify watches %d -> %d, CPU %s -> %s us a poll\n", drss0, drss1, dfd0, dfd1, dw0, dw1, us(du0), us(du1)
            printf "figure: copier: resident %d kB -> %d kB, descriptors %d -> %d, CPU %s -> %s us a second (one look a second)\n", crss0, crss1, cfd0, cfd1, us(cu0), us(cu1)
            bad = drss1 > drss0 + 16 || dfd1 > dfd0 || dw1 > dw0 || crss1 > crss0 + 16 || cfd1 > cfd0
            bad = bad || (du0 > 0 && du1 > 3 * du0) || (cu0 > 0 && cu1 > 3 * cu0)
            exit bad
        }' $W/samples
}

# --- The soak ---------------------------------------------------------------
soak() {
    step "soak: the package as deployed"
    insmod "$T/axi_fpga_sim.ko" || { fail "the FPGA module did not load"; return 1; }
    # The daemon held the new, zeroed registers: its first hold.
    OW=1
    now_ms
    T0=$NOW
    settled start || return 1
    page_block 'On a Debian board with `prometheus-node-exporter`' | sed -n 's/^    # //p' | grep -v '^curl' >$W/setup.sh
    cat $W/setup.sh
    sh -e $W/setup.sh || { fail "the fleet page's metrics setup failed"; return 1; }
    systemctl is-active -q prometheus-node-exporter || systemctl start prometheus-node-exporter
    within 60 "copy_current && scrape_is_copy" || { fail "node_exporter does not serve the copy"; return 1; }
    journal_clean >/dev/null
    now_ms
    START_S=$((NOW / 1000))
    END_S=$((START_S + SECONDS_WANTED))
    echo "soak: $SECONDS_WANTED s from uptime $START_S, seed $SEED"
    minute_check || return 1
    next_check=$((START_S + 60))
    first_round=$KINDS
    max_gap=$((SECONDS_WANTED / 360))
    [ "$max_gap" -le 20 ] || max_gap=20
    while [ $((NOW / 1000)) -lt "$END_S" ]; do
        if [ -n "$first_round" ]; then
            set -- $first_round
            KIND=$1
            shift
            first_round=$*
        else
            pick
        fi
        "ev_$KIND" || return 1
        now_ms
        if [ $((NOW / 1000)) -ge "$next_check" ]; then
            minute_check || return 1
            next_check=$((NOW / 1000 + 60))
        fi
        rnd $((max_gap * 10 + 1))
        sleep "$((RND / 10)).$((RND % 10))"
        now_ms
    done
    # The clock back where it was, then the last check of everything.
    [ "$CLOCK_OFF" -eq 0 ] || ev_clock || return 1
    minute_check || return 1
    END_S=$((NOW / 1000))
    REPAIRS=$((REPAIRS + OW))
    POLLS_DONE=$((POLLS_DONE + POLLS_RUN))
    log_adds_up >$W/log.check || { cat $W/log.check; fail "the run log does not add up"; return 1; }
    flat >$W/flat || { cat $W/flat; fail "resources grew from the first part of the soak to the last"; return 1; }
}

if soak; then
    echo "ok - soak: $((END_S - START_S)) s, $EVENTS events, every one held and counted once; copy, scrape, run log, resources and journal as expected"
    passed=$((passed + 1))
else
    echo "not ok - soak: $FAILED"
    failed=$((failed + 1))
fi
# The figures, also after a failure: what the soak had seen until then.
echo "    figure: events: $(awk '{ print $2 }' $W/events | sort | uniq -c | awk '{ printf "%s%s %d", s, $2, $1; s = ", " }')"
echo "    figure: daemons started $RUNS, clean stops $(echo "$STOPS" | wc -w), repairs $REPAIRS, polls at least $POLLS_DONE"
worst() {  # FILE WHAT
    [ ! -s "$1" ] || awk -v what="$2" '{ if ($2 > w[$1]) w[$1] = $2; if ($2 > m) { m = $2; k = $1 } }
        END { printf "    figure: %s: worst %d ms (%s); worst by kind:", what, m, k; for (x in w) printf " %s %d", x, w[x]; print "" }' "$1"
}
worst $W/repairs "from a change of the registers to their repair"
worst $W/recoveries "from the event to the registers held and every count told again"
echo "    figure: the copy's worst lag behind the daemon's file: $WORST_LAG_MS ms"
[ ! -s $W/log.check ] || sed -n '$p' $W/log.check | sed 's/^/    figure: run log: /'
[ ! -s $W/flat ] || sed 's/^/    /' $W/flat
finish
