#!/bin/sh
# The man page as installed must pass a roff lint without warnings.
set -eu
mandoc -T lint -W warning "$1"
! grep -n "@[A-Z_]*@" "$1" || { echo "FAIL: a template name left unfilled" >&2; exit 1; }
echo "man page lints clean"
