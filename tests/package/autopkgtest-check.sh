#!/bin/bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# Runs as root inside the booted test root (boot-system --under nspawn): autopkgtest, null
# server, on the source tree SRC_DIR and the .debs in DEB_DIR.
#
#   autopkgtest-check.sh SRC_DIR DEB_DIR
#
# The root is a throwaway copy, booted for this run alone, which is what
# breaks-testbed asks of a testbed, and a container of its own, which is
# what isolation-container asks. Debian 12's null server claims that
# isolation, Debian 13's claims none (and its --fake-capability is unknown
# to Debian 12's), so both restrictions are waived. Every test
# must pass: autopkgtest's status 2 (a test skipped) is a failure too.
set -u
src_dir=$1 deb_dir=$2

# The container has no network: apt has only what autopkgtest publishes of
# the .debs, and what the root holds already.
rm -f /etc/apt/sources.list /etc/apt/sources.list.d/*
apt-get update -qq || exit 1

started=$SECONDS
autopkgtest --output-dir=/tmp/autopkgtest-out --ignore-restrictions=breaks-testbed,isolation-container \
    "$deb_dir"/*.deb "$src_dir/" -- null
status=$?
echo "autopkgtest-check: autopkgtest ended with status $status after $((SECONDS - started)) s"
case $status in
0) echo "autopkgtest-check: every test passed" ;;
2)
    echo "autopkgtest-check: FAILED: a test was skipped, and none may be"
    exit 1
    ;;
*) echo "autopkgtest-check: FAILED" ;;
esac
exit "$status"
