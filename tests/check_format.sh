#!/bin/sh
# The C++ and C of the tree as the checked-in .clang-format lays them out:
# clang-format changes nothing. (tests/fpga_sim is kernel code, in the
# kernel's own style.)
# usage: check_format.sh SOURCE_DIR
set -eu
cd "$1"
command -v clang-format >/dev/null || { echo "check_format: no clang-format (scripts/deps installs it)" >&2; exit 1; }
# shellcheck disable=SC2046
clang-format --dry-run -Werror $(git ls-files 'src/*.cpp' 'src/*.h' 'tests/*.cpp' 'tests/*.h' 'bench/*.cpp' 'bench/*.c' \
    'fuzz/*.cpp' 2>/dev/null || ls src/*.cpp src/*.h tests/*.cpp tests/*.h bench/*.cpp bench/*.c fuzz/*.cpp)
echo "the tree is as clang-format lays it out"
