#!/bin/bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# The boot checks (tests/system/boot-test.sh) on the packages rather than on
# a build tree: the test root (tests/system/make-root) booted under
# systemd-nspawn, the service's packages from DEB_DIR installed in it as a
# device installs them, then the checks.
#
#   run-boot-test.sh DEB_DIR
#
# KVCONF_RELEASE names the release's root (make-root --release), which must
# have been built, as the packages (scripts/check does both first). Without
# either, or without root, the test is skipped (exit 77) outside CI and fails
# in CI (CI set), saying what is missing.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
[[ $# -eq 1 ]] || {
    echo "usage: run-boot-test.sh DEB_DIR" >&2
    exit 2
}

# shellcheck disable=SC2034 # read by host-lib.sh
prog=run-boot-test subject="the boot checks of the packages"
# shellcheck source=tests/shell/host-lib.sh
. "$here/../shell/host-lib.sh"

need_root "it boots a container"
find_debs "$1" korvaneconf libkesl0 libqxlog
echo "run-boot-test: packages built $(stat -c %y "${debs[0]}") in $1"
deb_args=()
for deb in "${debs[@]}"; do
    deb_args+=(--deb "$deb")
done
exec "$here/../system/boot-system" --under nspawn --timeout 240 "${deb_args[@]}" \
    "$here/../system/boot-test.sh"
