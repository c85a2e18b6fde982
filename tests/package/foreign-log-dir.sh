# shellcheck shell=sh source=tests/package/lib.sh
. /lib.sh
useradd --system --no-create-home other
mkdir /var/log/zorvid
echo mine >/var/log/zorvid/notes.txt
echo also mine >/var/log/zorvid/zorvid.log.old
chown -R other /var/log/zorvid
dpkg -i /zorvid.deb
dpkg --purge zorvid
[ "$(cat /var/log/zorvid/notes.txt)" = mine ] || fail "another user's file removed"
[ "$(cat /var/log/zorvid/zorvid.log.old)" = "also mine" ] || fail "another user's file removed"
[ "$(stat -c %U /var/log/zorvid)" = other ] || fail "directory"
# A metrics file at the documented path that zorvid did not write stays.
mkdir -p /var/lib/prometheus/node-exporter
echo 'other 1' >/var/lib/prometheus/node-exporter/zorvid.prom
chown other /var/lib/prometheus/node-exporter/zorvid.prom
dpkg -i /zorvid.deb
dpkg --purge zorvid
[ "$(cat /var/lib/prometheus/node-exporter/zorvid.prom)" = 'other 1' ] || fail "another owner's metrics file removed"
