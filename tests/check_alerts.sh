#!/bin/sh
# The shipped alerting rules: promtool accepts them, and its rule tests (a
# restart and a new target duty never fire ZorvidOutsideWriter; a stalled
# daemon fires ZorvidDown, a lost exporter never does; missing metrics warn)
# pass. The README's fleet queries are among the tested expressions.
# usage: check_alerts.sh SOURCE_DIR
set -eu
cd "$1"
promtool check rules packaging/zorvid.rules.yml
cd tests
promtool test rules zorvid.rules.test.yml
for q in 'count by (version) (zorvid:build_info:live)' 'zorvid_build_info unless on(instance, job) zorvid:build_info:live'; do
    grep -qF "    $q" ../README.md || { echo "README lacks the query: $q" >&2; exit 1; }
    grep -qF "expr: $q" zorvid.rules.test.yml || { echo "untested query: $q" >&2; exit 1; }
done
