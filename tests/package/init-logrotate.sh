# shellcheck shell=sh source=tests/package/lib.sh
. /lib.sh
# The packaged logrotate rule runs as zorvid; the init script's daemon runs
# as zorvid where the node is the group's, and as root in zorvid's group
# otherwise: both logs rotate without an error. The metrics go to the
# daemon's own directory, which the init script makes in /run.
LOG=/var/log/zorvid/zorvid.log
PROM=/run/zorvid/zorvid.prom
dpkg -i /zorvid.deb
stand_in
echo "export ZORVID_METRICS=$PROM" >>/etc/default/zorvid
ids() { grep -E '^(Uid|Gid):' "/proc/$(zorvid_pids)/status" | awk '{ printf "%s %s ", $1, $2 }'; }
rotate() {
    logrotate -f /etc/logrotate.d/zorvid >/tmp/rotate.out 2>&1 || { cat /tmp/rotate.out; fail "logrotate: $1"; }
    ! grep -qi error /tmp/rotate.out || { cat /tmp/rotate.out; fail "logrotate said: $1"; }
    [ -f $LOG.1 ] && grep -q 'zorvid daemon v3 start' $LOG.1 || { ls -l /var/log/zorvid; fail "no copy: $1"; }
    [ ! -s $LOG ] || fail "not emptied: $1"
}

# The node the group's, read-write: the daemon runs as zorvid.
chgrp zorvid /tmp/regs && chmod 0660 /tmp/regs
service zorvid start
wait_for holds40
echo "as zorvid: $(ids)"
[ "$(ids)" = "Uid: $(id -u zorvid) Gid: $(id -g zorvid) " ] || fail "not run as zorvid: $(ids)"
rotate "as zorvid"
service zorvid stop
[ "$(grep -c . $LOG)" -eq 1 ] && grep -q 'zorvid daemon stop' $LOG || fail "the stop line does not start the emptied log"
[ "$(stat -c %U $PROM)" = zorvid ] || fail "metrics: $(ls -l $PROM)"
[ "$(stat -c '%U:%G %a' /run/zorvid)" = "zorvid:zorvid 755" ] || fail "metrics directory: $(ls -ld /run/zorvid)"

# The node root's alone: the daemon runs as root, in zorvid's group.
chgrp root /tmp/regs && chmod 0600 /tmp/regs
rm -f $LOG.1
service zorvid start
wait_for holds40
echo "as root: $(ids)"
[ "$(ids)" = "Uid: 0 Gid: $(id -g zorvid) " ] || fail "not run as root in zorvid's group: $(ids)"
ls -l /var/log/zorvid
rotate "as root"
service zorvid stop
tail -n 1 $LOG | grep -q 'zorvid daemon stop' || fail "no stop line after the rotation as root"

# Back to zorvid: it goes on with the log and the metrics file root's run
# left, both of its group.
[ "$(stat -c %U:%G $PROM)" = root:zorvid ] || fail "metrics as root: $(ls -l $PROM)"
chgrp zorvid /tmp/regs && chmod 0660 /tmp/regs
service zorvid start
wait_for holds40
[ "$(ids)" = "Uid: $(id -u zorvid) Gid: $(id -g zorvid) " ] || fail "not run as zorvid again: $(ids)"
service zorvid stop
tail -n 1 $LOG | grep -q 'zorvid daemon stop' || fail "no stop line in root's log as zorvid: $(ls -l $LOG)"
ls -l $PROM
chgrp root /tmp/regs && chmod 0600 /tmp/regs
service zorvid start
wait_for holds40
service zorvid stop

# The purge takes the daemon's metrics file with it, whichever identity
# wrote it last (here root, in zorvid's group), never another owner's.
[ "$(stat -c %U:%G $PROM)" = root:zorvid ] || fail "metrics before the purge: $(ls -l $PROM)"
echo keep >/run/zorvid/other.prom
dpkg --purge zorvid
[ ! -e $PROM ] || fail "metrics file left by the purge"
[ "$(cat /run/zorvid/other.prom)" = keep ] || fail "another file removed"
