#!/bin/sh
# Every shell script of the tree (the scripts, the maintainer scripts, the
# init script, the tests and the boards' checks) as shellcheck finds it:
# nothing at warning or above, the sourced libraries followed.
# usage: check_shell.sh SOURCE_DIR
set -eu
cd "$1"
command -v shellcheck >/dev/null || { echo "check_shell: no shellcheck (scripts/deps installs it)" >&2; exit 1; }
# The tracked files that are shell: by their first line, or by name for the
# sourced ones that have none (they say so in a shellcheck directive).
list=$(git ls-files | while IFS= read -r f; do
    [ -f "$f" ] || continue
    case $(head -n 1 "$f") in
        '#!/bin/sh'* | '#!/bin/bash'* | '#!/usr/bin/env sh'* | '# shellcheck shell=sh'*) echo "$f" ;;
    esac
done)
[ -n "$list" ] || { echo "check_shell: no shell scripts found" >&2; exit 1; }
# shellcheck disable=SC2086 # one file name per word: the tree has no blanks in its names
shellcheck -x -S warning $list
echo "shellcheck: $(echo "$list" | wc -l) scripts, no warning"
