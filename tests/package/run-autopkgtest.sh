#!/bin/bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# The packages' own tests (debian/tests: the package's life, then the
# installed tests of korvaneconf-tests), run by autopkgtest with its null
# server inside the test root (tests/system/make-root) booted under
# systemd-nspawn, on the .debs that scripts/build-packages made.
#
#   run-autopkgtest.sh DEB_DIR
#
# The packages and the root must have been built before (scripts/check does
# both first). KVCONF_RELEASE names the release's root (make-root --release). Without either, or without root, the test is skipped (exit 77)
# outside CI and fails in CI (CI set), saying what is missing.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
[[ $# -eq 1 ]] || {
    echo "usage: run-autopkgtest.sh DEB_DIR" >&2
    exit 2
}
deb_dir=$1

# shellcheck disable=SC2034 # read by host-lib.sh
prog=run-autopkgtest subject="the packages' autopkgtest"
# shellcheck source=tests/shell/host-lib.sh
. "$here/../shell/host-lib.sh"

need_root "it boots a container"
need_tools git tar

work=$(mktemp -d /tmp/kvconf-autopkgtest.XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir "$work/debs" "$work/src"
find_debs "$deb_dir" korvaneconf korvaneconf-tests libkesl0 libqxlog
cp "${debs[@]}" "$work/debs/"
# A package built from older sources would pass for this tree's.
echo "run-autopkgtest: packages built $(stat -c %y "${debs[0]}") in $deb_dir"
# The source tree that autopkgtest reads debian/tests from: what a commit holds.
(cd "$top" && git ls-files -z --cached --others --exclude-standard |
    tar --null --ignore-failed-read -T - -cf -) | tar -xf - -C "$work/src"
# Marked as built, as dpkg-buildpackage leaves a tree, autopkgtest takes it as
# it is; an unbuilt one it would unpack with dpkg-source, which the root lacks.
(cd "$work/debs" && ls) >"$work/src/debian/files"

"$here/../system/boot-system" --under nspawn --timeout 600 \
    --copy "$work/debs" /kvconf-debs --copy "$work/src" /kvconf-src \
    "$here/autopkgtest-check.sh" /kvconf-src /kvconf-debs
