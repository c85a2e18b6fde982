#!/bin/sh
# The shipped alerting rules: promtool accepts them, and its rule tests (a
# restart and a new target duty never fire ZorvidOutsideWriter; a stalled
# daemon fires ZorvidDown, a lost exporter never does; missing metrics warn)
# pass. The README's fleet queries are among the tested expressions. Every
# alert links to a section of docs/runbooks.md that exists and says what
# the alert means, its impact, how to diagnose it and how to fix it.
# usage: check_alerts.sh SOURCE_DIR
set -eu
cd "$1"
promtool check rules packaging/zorvid.rules.yml
cd tests
promtool test rules zorvid.rules.test.yml
for q in 'count by (version) (zorvid:build_info:live)' 'zorvid_build_info unless on(instance, job) zorvid:build_info:live'; do
    grep -qF "    $q" ../docs/fleet-operator.md || { echo "the fleet operator's page lacks the query: $q" >&2; exit 1; }
    grep -qF "expr: $q" zorvid.rules.test.yml || { echo "untested query: $q" >&2; exit 1; }
done
cd ..
alerts=$(sed -n 's/^ *- alert: //p' packaging/zorvid.rules.yml)
[ -n "$alerts" ] || { echo "no alerts found" >&2; exit 1; }
for a in $alerts; do
    lower=$(echo "$a" | tr 'A-Z' 'a-z')
    # The alert's own block, up to the next rule.
    block=$(awk -v a="$a" '$0 ~ "- alert: " a "$" { on = 1; next } on && /^ *- (alert|record):/ { exit } on' packaging/zorvid.rules.yml)
    echo "$block" | grep -qF "runbook_url: \"{{ with \$externalLabels.zorvid_runbooks }}{{ . }}{{ else }}https://zorvid.invalid/docs/runbooks.md{{ end }}#$lower\"" ||
        { echo "$a has no runbook_url to its section" >&2; exit 1; }
    # GitHub's anchor of "## Name" is the name in lower case.
    section=$(awk -v h="## $a" '$0 == h { on = 1; next } on && /^## / { exit } on' docs/runbooks.md)
    [ -n "$section" ] || { echo "docs/runbooks.md has no section $a" >&2; exit 1; }
    for part in Meaning Impact Diagnosis Fix; do
        echo "$section" | grep -q "^\*\*$part\.\*\*" || { echo "the runbook of $a says no $part" >&2; exit 1; }
    done
done
echo "every alert links to its runbook: $(echo "$alerts" | wc -l) sections"
