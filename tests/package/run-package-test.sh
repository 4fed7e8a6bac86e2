#!/bin/bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# The package test: boots the test root (tests/system/make-root) with the
# .debs that scripts/build-packages made copied in, and runs check-package.sh
# in it, which installs, upgrades and purges them.
#
#   run-package-test.sh DEB_DIR
#
# The packages and the root must have been built before (scripts/check does
# both first). Without either, or without root, the test is skipped (exit 77)
# outside CI and fails in CI (CI set), saying what is missing.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
[[ $# -eq 1 ]] || {
    echo "usage: run-package-test.sh DEB_DIR" >&2
    exit 2
}
deb_dir=$1

# shellcheck disable=SC2034 # read by system-lib.sh
prog=run-package-test subject="the package test"
# shellcheck source-path=SCRIPTDIR source=../system/system-lib.sh
. "$here/../system/system-lib.sh"

need_root "it boots a container"
copies=()
for package in korvaneconf libkesl0 libqxlog; do
    deb=$(compgen -G "$deb_dir/${package}_*.deb" | head -n 1)
    [[ -n $deb ]] || unavailable "no ${package}_*.deb in $deb_dir: run scripts/build-packages first"
    copies+=(--copy "$deb" "/kvconf-debs/${deb##*/}")
done
root=$("$here/../system/make-root" --built) || unavailable "the test root is not built (tests/system/make-root)"
# A package built from older sources would pass for this tree's.
echo "run-package-test: packages built $(stat -c %y "$deb") in $deb_dir"

KVCONF_ROOT=$root "$here/../system/boot-root" --timeout 240 "${copies[@]}" \
    "$here/check-package.sh" /kvconf-debs
