# shellcheck shell=sh source=tests/package/lib.sh
. /lib.sh
# Debian 13's lintian on the package: no error and no warning but those the
# package overrides (its own overrides file).
lintian --version
lintian --allow-root --fail-on error,warning --display-level '>=warning' /zorvid.deb
