# shellcheck shell=sh source=tests/package/lib.sh
. /lib.sh
# A start that cannot record its daemon ends it. /run is a 1 MiB tmpfs and
# the metrics go to the daemon's directory there (so that the init script
# makes /run/zorvid the daemon's); the zorvid user fills /run, then root
# does: each start fails, says why, and leaves no zorvid running, and
# status, stop and removal agree.
mount -t tmpfs -o size=1m,mode=0755 tmpfs /run
[ "$(readlink -f /var/run)" = /run ] || fail "/var/run is not /run here"
dpkg -i /zorvid.deb
start_with_metrics
service zorvid stop
[ "$(stat -c %U /run/zorvid)" = zorvid ] || fail "/run/zorvid is not the daemon's: $(ls -ld /run/zorvid)"
for filler in zorvid root; do
    # The last start's error file goes now, so that no room is freed when
    # the next start makes it afresh.
    rm -f /run/zorvid.err
    if [ $filler = zorvid ]; then
        setpriv --reuid=zorvid --regid=zorvid --clear-groups dd if=/dev/zero of=/run/zorvid/fill bs=4k 2>/dev/null || true
    else
        dd if=/dev/zero of=/run/fill bs=4k 2>/dev/null || true
    fi
    df /run | tail -n 1
    status=0
    service zorvid start >/tmp/start.out 2>&1 || status=$?
    cat /tmp/start.out
    [ "$status" -eq 1 ] || fail "/run filled by $filler: start exited $status"
    grep -q '^zorvid failed to start: ..*' /tmp/start.out || fail "/run filled by $filler: no reason given"
    [ -z "$(zorvid_pids)" ] || fail "/run filled by $filler: a daemon runs that nothing records: $(zorvid_pids)"
    status=0
    service zorvid status || status=$?
    [ "$status" -eq 3 ] || fail "/run filled by $filler: status $status"
    rm -f /run/zorvid/fill /run/fill
    echo "/run filled by $filler: start failed, and no daemon runs"
done
# With room again, it starts; removal stops it and leaves none.
service zorvid start
wait_for holds40
dpkg -r zorvid
[ -z "$(zorvid_pids)" ] || fail "a daemon runs after dpkg -r: $(zorvid_pids)"
