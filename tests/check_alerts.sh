#!/bin/sh
# The shipped alerting rules: promtool accepts them, and its rule tests (a
# restart and a new target duty never fire ZorvidOutsideWriter; a stalled or
# vanished daemon fires ZorvidDown) pass.
# usage: check_alerts.sh SOURCE_DIR
set -eu
cd "$1"
promtool check rules packaging/zorvid.rules.yml
cd tests
promtool test rules zorvid.rules.test.yml
