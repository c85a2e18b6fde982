# shellcheck shell=sh source=tests/package/lib.sh
. /lib.sh
# The README's fleet section on a Debian 13 board (apt 3, whose signatures
# sqv checks), its lines run as a script runs them, without a terminal: the
# key trusted through signed-by, apt installing this release, the upgrade
# line with nothing newer; and a repository whose Release was altered after
# signing fails the update with the messages the README quotes.
fleet_board
this=$(dpkg-deb -f /zorvid.deb Version)
board /tmp/install.sh
[ "$(dpkg-query -W -f='${Version}' zorvid)" = "$this" ] || fail "$this not installed"
board /tmp/upgrade.sh
[ "$(dpkg-query -W -f='${Version}' zorvid)" = "$this" ] || fail "the upgrade line changed $this"
echo "installed $this by apt on Debian 13"
tampered_update_says "the same as Debian 12's but for its error" "Debian 13's apt (apt 3"
