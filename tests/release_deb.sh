#!/bin/sh
# The package of an earlier release, built once from its release commit in
# this clone's history with that tree's own preset (its tests left out), and
# kept in DIR: the package and system tests install and upgrade from it.
# Prints the package's path.
# usage: tests/release_deb.sh VERSION PRESET DIR   (from the project root; DIR absolute)
set -eu
[ $# -eq 3 ] || { echo "usage: tests/release_deb.sh VERSION PRESET DIR" >&2; exit 2; }
version=$1 preset=$2 dir=$3
# The release commit, from the project's table of releases.
commit=$(awk -v v="$version" '$1 == v { print $2 }' packaging/releases)
[ -n "$commit" ] || { echo "release_deb: no release commit known for $version" >&2; exit 1; }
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
    # Writable by its owner alone, whatever the umask: publish takes no
    # earlier package that others could change.
    chmod go-w "$dir"/pkg/zorvid_"$version"_*.deb
    ls "$dir"/pkg/zorvid_"$version"_*.deb >"$dir/done"
fi
cat "$dir/done"
