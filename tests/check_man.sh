#!/bin/sh
# The man page as installed must pass a roff lint without warnings.
set -eu
mandoc -T lint -W warning "$1"
echo "man page lints clean"
