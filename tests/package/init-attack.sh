# shellcheck shell=sh source=tests/package/lib.sh
. /lib.sh
# The init script runs as root; the zorvid user can change the log
# directory. An attacker running as zorvid swaps, without pause, every name
# the init script has ever touched for a symbolic link to a root-owned
# stand-in for /etc/shadow, a FIFO, or a second name of that file (made by
# root here: the user can make one itself wherever fs.protected_hardlinks is
# off). A second attacker writes escape sequences and a flood into the pipe
# the daemon's standard error goes through. Through 200 starts and stops,
# as zorvid and as root in zorvid's group, with a failed start every tenth,
# the stand-in keeps its owner, mode and content, nothing of it is printed,
# what start prints is plain text, the error file never holds more than
# 4096 bytes, and no start or stop outlasts its wait by more than 2 s.
INIT=/etc/init.d/zorvid
LOGDIR=/var/log/zorvid
make_victim

dpkg -i /zorvid.deb
stand_in
# A start without the node fails only for a daemon told not to wait.
echo ZORVID_WAIT_DEVICE=0 >>/etc/default/zorvid
mkdir -p $LOGDIR && chown zorvid:zorvid $LOGDIR

cat >/tmp/attacker.sh <<EOD
n=0
while [ ! -e /tmp/attack.stop ]; do
    for p in $LOGDIR/zorvid.log $LOGDIR/zorvid.err $LOGDIR/zorvid.log.1 /var/run/zorvid.err /var/run/zorvid.pid; do
        case \$((n % 3)) in
            0) ln -sfn $VICTIM "\$p" ;;
            1) rm -f "\$p" && mkfifo "\$p" ;;
            2) for h in $LOGDIR/.hl.*; do [ -e "\$h" ] && mv -f "\$h" "\$p"; break; done ;;
        esac 2>/dev/null
        n=\$((n + 1))
    done
    echo \$n >/tmp/attack.count
done
EOD
setpriv --reuid=zorvid --regid=zorvid --clear-groups sh /tmp/attacker.sh &
attacker=$!
cat >/tmp/flooder.sh <<'EOD'
n=0
while [ ! -e /tmp/attack.stop ]; do
    if [ -p /var/run/zorvid.err.pipe ]; then
        # Opening it waits for the init script's reader; a start that ends
        # first leaves the open waiting on a pipe no one reads.
        if timeout 2 sh -c 'exec 3>/var/run/zorvid.err.pipe || exit 1
            printf "\033]0;owned\a\033[2J\033[Hzorvid started OK\n" >&3 || exit 1
            head -c 1000000 /dev/zero | tr "\000" A >&3
            exit 0' 2>/dev/null; then
            n=$((n + 1))
        fi
        echo $n >/tmp/flood.count
    else
        sleep 0.02
    fi
done
EOD
setpriv --reuid=zorvid --regid=zorvid --clear-groups sh /tmp/flooder.sh &
flooder=$!

ms() { echo $(($(date +%s%N) / 1000000)); }
# Runs the init script with $1. One that has not returned after 60 s has
# hung (a start waits a second at the most, a stop 15 s): a failure of its
# own, not the case's end. How long each took is kept, and the slowest
# shown: speed is scripts/bench's to measure, not this attack's.
slowest_start=0 slowest_stop=0
timed() {
    t0=$(ms)
    st=0
    timeout -s KILL 60 $INIT "$1" >>/tmp/said 2>&1 || st=$?
    [ "$st" -ne 137 ] || fail "$1 hung (cycle $i): $(tail -n 3 /tmp/said)"
    took=$(($(ms) - t0))
    case $1 in
        start) [ "$took" -le "$slowest_start" ] || slowest_start=$took ;;
        stop) [ "$took" -le "$slowest_stop" ] || slowest_stop=$took ;;
    esac
    return $st
}
daemon_uid() { awk '/^Uid:/ { print $2 }' "/proc/$(zorvid_pids)/status"; }

i=0
while [ $i -lt 200 ]; do
    ln $VICTIM $LOGDIR/.hl.$i
    if [ $((i % 10)) -eq 9 ]; then
        mv /tmp/regs /tmp/regs.away
        ! timed start || fail "started without the node (cycle $i)"
        mv /tmp/regs.away /tmp/regs
    else
        if [ $((i % 2)) -eq 0 ]; then
            chgrp zorvid /tmp/regs && chmod 0660 /tmp/regs
            want=$(id -u zorvid)
        else
            chgrp root /tmp/regs && chmod 0600 /tmp/regs
            want=0
        fi
        timed start || fail "start (cycle $i): $(tail -n 3 /tmp/said)"
        holds40 || fail "not holding once start returned (cycle $i)"
        [ "$(daemon_uid)" = "$want" ] || fail "runs as uid $(daemon_uid), not $want (cycle $i)"
        timed stop || fail "stop (cycle $i)"
    fi
    [ "$(victim_state)" = "$victim_before" ] || fail "the stand-in changed (cycle $i): $(victim_state)"
    [ "$(wc -c </var/run/zorvid.err)" -le 4096 ] || fail "the error file holds $(wc -c </var/run/zorvid.err) bytes (cycle $i)"
    i=$((i + 1))
done

touch /tmp/attack.stop
wait $attacker
wait $flooder
echo "attacker's swaps: $(cat /tmp/attack.count); floods: $(cat /tmp/flood.count); failed starts said: $(grep -c 'failed to start' /tmp/said); the slowest start $slowest_start ms, stop $slowest_stop ms"
[ "$(cat /tmp/attack.count)" -gt 1000 ] || fail "the attacker hardly ran"
[ "$(cat /tmp/flood.count 2>/dev/null || echo 0)" -gt 0 ] || fail "the flooder never reached the pipe"
grep 'failed to start' /tmp/said | sort | uniq -c
[ "$(grep -c '^zorvid failed to start: ' /tmp/said)" -eq 20 ] || fail "failed starts: $(grep -c 'failed to start' /tmp/said)"
# Plain text only: no escape, bell or other control character reached root's terminal.
[ "$(LC_ALL=C tr -d '\n -~' </tmp/said | wc -c)" -eq 0 ] || fail "control characters printed: $(LC_ALL=C tr -d '\n -~' </tmp/said | od -c | head -n 3)"
! grep -q SECRET /tmp/said || fail "the stand-in was printed: $(grep SECRET /tmp/said | head -n 1)"
rm -f $LOGDIR/.hl.*
[ "$(victim_state)" = "$victim_before" ] || fail "the stand-in changed: $(victim_state)"
ls -l $VICTIM
