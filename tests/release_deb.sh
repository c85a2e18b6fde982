#!/bin/sh
# The package of an earlier release, built once from its release commit in
# this clone's history with that tree's own preset (its tests left out), and
# kept in DIR: the package and system tests install and upgrade from it.
# Prints the package's path.
# usage: tests/release_deb.sh VERSION COMMIT PRESET DIR   (from the project root; DIR absolute)
set -eu
[ $# -eq 4 ] || { echo "usage: tests/release_deb.sh VERSION COMMIT PRESET DIR" >&2; exit 2; }
version=$1 commit=$2 preset=$3 dir=$4
if [ ! -s "$dir/done" ]; then
    git cat-file -e "$commit^{commit}" 2>/dev/null ||
        { echo "release_deb: $version's commit $commit is not in this clone's history" >&2; exit 1; }
    rm -rf "$dir"
    mkdir -p "$dir/src"
    git archive "$commit" | tar -x -C "$dir/src"
    grep -q "VERSION $version" "$dir/src/CMakeLists.txt" ||
        { echo "release_deb: $commit is not the $version release" >&2; exit 1; }
    # An archive names its commit as a snapshot's: this one is the release
    # (releases that name their commit read it from packaging/revision).
    if [ -f "$dir/src/packaging/revision" ]; then
        printf '%s %s release\n' "$(git rev-parse "$commit^{commit}")" "$(git log -1 --format=%ct "$commit")" \
            >"$dir/src/packaging/revision"
    fi
    (cd "$dir/src" && cmake --preset "$preset" -DZORVID_TESTS=OFF >/dev/null &&
        cmake --build --preset "$preset" -j "$(nproc)" >/dev/null &&
        cpack --config "build/$preset/CPackConfig.cmake" -B "$dir/pkg" >/dev/null)
    ls "$dir"/pkg/zorvid_"$version"_*.deb >"$dir/done"
fi
cat "$dir/done"
