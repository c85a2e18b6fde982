#!/bin/sh
# The package of an earlier release, built once from its release commit in
# this clone's history with that tree's own preset (its tests left out), and
# kept in DIR: the package and system tests install and upgrade from it.
# Prints the package's path.
# usage: tests/release_deb.sh VERSION PRESET DIR   (from the project root; DIR absolute)
set -eu
[ $# -eq 3 ] || { echo "usage: tests/release_deb.sh VERSION PRESET DIR" >&2; exit 2; }
version=$1 preset=$2 dir=$3
# The releases the tests start from, and their release commits.
commit=$(awk -v v="$version" '$1 == v { print $2 }' <<'RELEASES'
1.1.0  5807c6309ddf3c8869ebb9ed183afc1952f320ea
1.4.0  3c16839000826adc629bc5544ab247d8f234ba93
1.5.1  7f6b12eb54f78f862758b3be2523473d68b7c8ed
1.5.2  b897edf4fd48da275b03094389460c9fab056ace
1.6.1  a6a32ce273ec8f54a51ce76a8ea211f7ac2c5c82
1.7.0  04c1416a1e4affd2175f7fa8b449b111ac95c97c
RELEASES
)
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
