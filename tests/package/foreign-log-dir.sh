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
