#!/bin/bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# Checks packages built as a device maker builds them against the platform's
# libkesl and libqxlog (the profile pkg.korvaneconf.system-libs: scripts/
# build-packages --chroot --system-libs, scripts/cross-build --system-libs):
#
#   check-system-libs.sh DEBDIR
#
# DEBDIR holds the build's .debs and its build.log. The build must have made
# none of our library packages; korvaneconf must ship no library, header or
# pkg-config file and depend, through dpkg-shlibdeps, on the platform's
# libkesl0 and libqxlog; the daemon must need libkesl.so.0 and libqxlog.so
# with no RUNPATH, and have been linked against the installed ones, with
# nothing of our libraries' sources compiled.
set -u
# shellcheck source=tests/shell/check-lib.sh
. "$(dirname "$0")/../shell/check-lib.sh" || exit 1
out=$1

debs=("$out"/korvaneconf_*.deb)
if [[ ! -e ${debs[0]} ]]; then
    echo "check-system-libs: no korvaneconf package in $out"
    exit 1
fi
deb=${debs[0]}
arch=$(dpkg-deb -f "$deb" Architecture)
multiarch=$(dpkg-architecture -a "$arch" -qDEB_HOST_MULTIARCH 2>/dev/null)

ours=$(cd "$out" && ls -- libkesl* libqxlog* 2>/dev/null)
if [[ -z $ours ]]; then
    pass "none of our library packages is built"
else
    fail "the build made our library packages:" "${ours//$'\n'/ }"
fi

shipped=$(dpkg-deb -c "$deb" | grep -E '/(libkesl|libqxlog)[^/]*$|/(kesl|qxlog)\.(h|pc)$')
if [[ -z $shipped ]]; then
    pass "korvaneconf ships no library, header or pkg-config file of them"
else
    fail "korvaneconf ships:" "$shipped"
fi

# What dpkg-shlibdeps finds: the platform's packages, by the (>= version)
# their symbols give, never a package pinned to this build.
depends=$(dpkg-deb -f "$deb" Depends)
for package in libkesl0 libqxlog; do
    if [[ ", $depends," =~ ,\ $package\ \(\>=\ [^\)]+\), ]]; then
        pass "korvaneconf depends on the platform's $package ($depends)"
    else
        fail "korvaneconf does not depend on the platform's $package through its shlibs: $depends"
    fi
done

root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
dpkg-deb -x "$deb" "$root"
daemon=$root/usr/sbin/korvaneconf
dynamic=$(readelf -d "$daemon")
for soname in libkesl.so.0 libqxlog.so; do
    if grep -qF "Shared library: [$soname]" <<<"$dynamic"; then
        pass "the daemon needs $soname"
    else
        fail "the daemon does not need $soname:" "$dynamic"
    fi
done
if grep -qE '\((RUNPATH|RPATH)\)' <<<"$dynamic"; then
    fail "the daemon has a search path of its own:" "$(grep -E 'RUNPATH|RPATH' <<<"$dynamic")"
else
    pass "the daemon has no RUNPATH"
fi

# The build log (dh_auto_build builds verbosely): the daemon's link line
# takes both libraries from the platform's library directory, and no file
# of our libraries' sources went into the build.
link=$(grep -E -- '-o korvaneconf( |$)' "$out/build.log")
for library in libkesl.so libqxlog.so; do
    if grep -qE -- " /usr/lib/$multiarch/$library( |$)" <<<"$link"; then
        pass "the daemon is linked against /usr/lib/$multiarch/$library"
    else
        fail "the daemon is not linked against the platform's /usr/lib/$multiarch/$library:" "$link"
    fi
done
compiled=$(grep -oE '[^ ]*/src/(kesl|qxlog)/[^ ]*' "$out/build.log" | sort -u)
if [[ -z $compiled ]]; then
    pass "nothing of src/kesl or src/qxlog is built"
else
    fail "the build used our libraries' sources:" "$compiled"
fi
finish
