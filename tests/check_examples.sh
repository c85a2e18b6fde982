#!/bin/sh
# Runs the examples of the pages against the built binary on a stand-in
# register file, so that the pages and the program cannot drift apart:
#   - every "$ command" of the pages' indented blocks (README.md and the
#     pages of tests/pages.list, in that order), in one shell, each followed
#     by the output the page shows for it (standard output and standard
#     error together; "# " lines are for a board and are not run here);
#   - the man page's EXAMPLES, verbatim, as a script under sh.
# usage: check_examples.sh ZORVID SOURCE_DIR MANPAGE   (relative or absolute paths)
set -eu
# shellcheck source=tests/check_lib.sh
. "$(dirname "$0")/check_lib.sh"
zorvid=$(abs_path "$1") source=$(abs_path "$2") manpage=$(abs_path "$3")
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
mkdir "$dir/bin"
ln -s "$zorvid" "$dir/bin/zorvid"
PATH=$dir/bin:$PATH
unset ZORVID_METRICS NOTIFY_SOCKET
failures=0
readme=$dir/pages.md
# shellcheck disable=SC2046 # one page a line, no blanks in their names
(cd "$source" && cat $(cat tests/pages.list)) >"$readme"

# --- README: a script that runs each command after a marker, and the output
# expected with the same markers.
awk -v script="$dir/readme.sh" -v expected="$dir/readme.expected" '
    /^    \$ / { n++; cmd = substr($0, 7); print "echo \"@@ " n "\""; print "{ " cmd; print "} 2>&1"
               print "@@ " n ": $ " cmd >expected; out = 1; next }
    out && /^    / && !/^    # / { print substr($0, 5) >expected; next }
    { out = 0 }
' "$readme" >"$dir/readme.sh"
mkdir "$dir/readme"
(cd "$dir/readme" && ZORVID_DEVICE=$PWD/regs && export ZORVID_DEVICE && truncate -s 8192 regs &&
    sh "$dir/readme.sh") >"$dir/readme.out" 2>&1 || true
# The markers of the output get their commands back, for a readable diff.
awk 'NR == FNR { if (/^@@ /) { split($0, f, ": "); c[f[1]] = $0 } next } /^@@ / { $0 = c[$0] } { print }' \
    "$dir/readme.expected" "$dir/readme.out" >"$dir/readme.got"
if diff -u "$dir/readme.expected" "$dir/readme.got" >"$dir/readme.diff"; then
    echo "pages: $(grep -c '^@@ ' "$dir/readme.expected") examples as shown"
else
    echo "FAIL: the pages' examples differ from what zorvid does:" >&2
    cat "$dir/readme.diff" >&2
    failures=$((failures + 1))
fi

# --- man page: the EXAMPLES block as it stands, roff escapes undone.
sed -n '/^\.SH EXAMPLES/,/^\.SH /p' "$manpage" | sed -n '/^\.nf/,/^\.fi/p' | sed '1d;$d' |
    sed 's/\\-/-/g' >"$dir/man.sh"
[ -s "$dir/man.sh" ] || fail "no EXAMPLES block in $manpage"
mkdir "$dir/man"
status=0
(cd "$dir/man" && unset ZORVID_DEVICE && sh -eu "$dir/man.sh") >"$dir/man.out" 2>&1 || status=$?
expected_r="reg84=0x0028003c rega0=0x0028003c"
if [ $status -ne 0 ] || [ "$(grep -c "^$expected_r\$" "$dir/man.out")" -ne 2 ] ||
    ! tail -n 1 "$dir/man.out" | grep -Eq '^[0-2][0-9]:[0-5][0-9]:[0-5][0-9] zorvid daemon stop \(total overwrites 1\)$'; then
    echo "FAIL: the man page's EXAMPLES (status $status) printed:" >&2
    cat "$dir/man.out" >&2
    failures=$((failures + 1))
else
    echo "man page: EXAMPLES ran, the change was repaired and the run log ends with its stop line"
fi
[ $failures -eq 0 ]
