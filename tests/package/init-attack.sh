. /lib.sh
# The init script runs as root; the zorvid user can change the log
# directory. An attacker running as zorvid swaps, without pause, every name
# the init script has ever touched for a symbolic link to a root-owned
# stand-in for /etc/shadow, a FIFO, or a second name of that file (made by
# root here: the user can make one itself wherever fs.protected_hardlinks is
# off). Through 200 starts and stops, as zorvid and as root in zorvid's
# group, with a failed start every tenth, the stand-in keeps its owner, mode
# and content, nothing of it is printed, and no start or stop outlasts its
# wait by more than 2 s.
VICTIM=/etc/shadow-standin
INIT=/usr/share/zorvid/zorvid.init
LOGDIR=/var/log/zorvid
printf 'root:$6$SECRETSALT$SECRETHASH:19000:0:99999:7:::\n' >$VICTIM
chmod 0640 $VICTIM
victim_state() { echo "$(stat -c '%U:%G %a' $VICTIM) $(md5sum <$VICTIM)"; }
victim_before=$(victim_state)

dpkg -i /zorvid.deb
stand_in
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

ms() { echo $(($(date +%s%N) / 1000000)); }
# Runs the init script with $1, the time it may take in ms in $2.
timed() {
    t0=$(ms)
    st=0
    $INIT "$1" >>/tmp/said 2>&1 || st=$?
    took=$(($(ms) - t0))
    [ "$took" -le "$2" ] || fail "$1 took $took ms (cycle $i)"
    return $st
}
daemon_uid() { awk '/^Uid:/ { print $2 }' "/proc/$(zorvid_pids)/status"; }

i=0
while [ $i -lt 200 ]; do
    ln $VICTIM $LOGDIR/.hl.$i
    if [ $((i % 10)) -eq 9 ]; then
        mv /tmp/regs /tmp/regs.away
        ! timed start 3000 || fail "started without the node (cycle $i)"
        mv /tmp/regs.away /tmp/regs
    else
        if [ $((i % 2)) -eq 0 ]; then
            chgrp zorvid /tmp/regs && chmod 0660 /tmp/regs
            want=$(id -u zorvid)
        else
            chgrp root /tmp/regs && chmod 0600 /tmp/regs
            want=0
        fi
        timed start 3000 || fail "start (cycle $i): $(tail -n 3 /tmp/said)"
        holds40 || fail "not holding once start returned (cycle $i)"
        [ "$(daemon_uid)" = "$want" ] || fail "runs as uid $(daemon_uid), not $want (cycle $i)"
        timed stop 12000 || fail "stop (cycle $i)"
    fi
    [ "$(victim_state)" = "$victim_before" ] || fail "the stand-in changed (cycle $i): $(victim_state)"
    i=$((i + 1))
done

touch /tmp/attack.stop
wait $attacker
echo "attacker's swaps: $(cat /tmp/attack.count); failed starts said: $(grep -c 'failed to start' /tmp/said)"
[ "$(cat /tmp/attack.count)" -gt 1000 ] || fail "the attacker hardly ran"
[ "$(grep -c 'zorvid failed to start: open: No such file or directory' /tmp/said)" -eq 20 ] ||
    fail "failed starts: $(grep 'failed to start' /tmp/said | sort | uniq -c)"
! grep -q SECRET /tmp/said || fail "the stand-in was printed: $(grep SECRET /tmp/said | head -n 1)"
rm -f $LOGDIR/.hl.*
[ "$(victim_state)" = "$victim_before" ] || fail "the stand-in changed: $(victim_state)"
ls -l $VICTIM
