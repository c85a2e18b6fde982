#!/bin/sh
# The package of an earlier release, built once from its release commit in
# this clone's history with that tree's own preset (its tests left out), and
# kept in DIR: the package and system tests install and upgrade from it.
# Prints the package's path.
# usage: tests/release_deb.sh VERSION PRESET DIR   (from the project root; DIR absolute)
set -eu
[ $# -eq 3 ] || { echo "usage: tests/release_deb.sh VERSION PRESET DIR" >&2; exit 2; }
version=$1 preset=$2 dir=$3
top=$(pwd)
if [ ! -s "$dir/done" ]; then
    rm -rf "$dir"
    # The release's files, from its commit in the project's table of releases.
    why=$(scripts/release-tree "$version" "$dir/src" 2>&1) || { echo "release_deb: $why" >&2; exit 1; }
    (cd "$dir/src" && cmake --preset "$preset" -DZORVID_TESTS=OFF >/dev/null &&
        cmake --build --preset "$preset" -j "$(nproc)" >/dev/null &&
        "$top/scripts/deb" "build/$preset" "$dir/pkg")
    # Writable by its owner alone, whatever the umask: publish takes no
    # earlier package that others could change.
    chmod go-w "$dir"/pkg/zorvid_"$version"_*.deb
    ls "$dir"/pkg/zorvid_"$version"_*.deb >"$dir/done"
fi
cat "$dir/done"
