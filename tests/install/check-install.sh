#!/bin/bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# Installs the build tree twice, then builds the daemon against the installed
# libraries, and checks what lands where:
#
#   1. DESTDIR=<tmp> cmake --install --prefix /usr, as a package build does:
#      exactly the expected files, the unit where the system's systemd looks
#      (UNITDIR), paths inside them that name /usr, no RUNPATH in
#      the daemon (the libraries are in the system's library directory), a unit
#      that systemd-analyze verifies cleanly and rates as well sandboxed, a
#      tmpfiles.d entry that creates both directories and the lock file, an
#      activation file that the bus reads, man pages that groff formats without
#      a warning, and every installed file that korvaneconf(8) names where it
#      says.
#   2. cmake --install --prefix <tmp>: the same files, all under that prefix,
#      paths that follow it, a RUNPATH that finds the libraries beside it, and
#      pkg-config files that let a program build and link against the
#      installed libraries and headers.
#   3. A build with -DKVCONF_DEVICE_LIBRARIES=system that finds the libraries
#      of 2 through pkg-config, as it finds a device's own: the daemon links
#      to those, answers a call on the sandbox's bus, and its install holds
#      none of our libraries, headers or pkg-config files.
#
#   check-install.sh CMAKE BUILD_DIR LIBDIR EXPECTED_LIST C_COMPILER \
#                    SOURCE_DIR CXX_COMPILER SANITIZE UNITDIR
#
# UNITDIR is the build's KVCONF_SYSTEMDUNITDIR: systemd.pc's unit directory,
# absolute where it lies outside systemd's prefix (Debian 12's
# /lib/systemd/system), else relative to it (Debian 13's lib/systemd/system
# under /usr).
# Runs inside kvconf-sandbox. Everything is installed below a fresh directory
# that is removed at the end; nothing is written to the host's /usr.

set -u

readonly CMAKE=$1 BUILD_DIR=$2 LIBDIR=$3 EXPECTED_LIST=$4 CC=$5 SOURCE_DIR=$6 CXX=$7 SANITIZE=$8
readonly UNITDIR=$9
# Exposure that systemd-analyze security gave the shipped unit, with some room;
# more means that the unit lost part of its sandboxing.
readonly MAX_EXPOSURE=0.9

# shellcheck source=tests/shell/host-lib.sh
. "$(dirname "$0")/../shell/host-lib.sh" || exit 1

[[ -n ${KVCONF_SANDBOX_DIR:-} ]] || {
    echo "check-install.sh runs inside kvconf-sandbox" >&2
    exit 1
}

work=$(mktemp -d /tmp/kvconf-install-test.XXXXXX) || exit 1
trap 'rm -rf "$work"' EXIT

# install DESTDIR PREFIX BUILD: installs BUILD, and fails the test with the
# log when the install itself fails. DESTDIR may be empty.
install_tree() {
    local destdir=$1 prefix=$2 build=$3
    if ! DESTDIR=$destdir "$CMAKE" --install "$build" --prefix "$prefix" \
        >"$work/install.log" 2>&1; then
        cat "$work/install.log" >&2
        fail "cmake --install --prefix $prefix (DESTDIR=$destdir) failed"
        return 1
    fi
}

# unit_dir PREFIX ROOT: where an install into PREFIX puts the unit, as
# data/CMakeLists.txt resolves UNITDIR: a relative one under PREFIX, an
# absolute one under ROOT (the root directory for the /usr prefix, the
# prefix otherwise).
unit_dir() {
    if [[ $UNITDIR == /* ]]; then
        echo "$2$UNITDIR"
    else
        echo "$1/$UNITDIR"
    fi
}

# check_list DIR PREFIX ROOT LIBRARIES: every file and link below DIR equals
# the expected list, no more and no less, with @PREFIX@ standing for the
# directory PREFIX below DIR ("" for DIR itself) and @UNITDIR@ for the
# unit's directory there (unit_dir PREFIX ROOT). LIBRARIES is "bundled" when
# our own libraries are expected too.
check_list() {
    local dir=$1 prefix=$2 root=$3 libraries=$4 bundled='/^\[bundled\] /d'
    [[ $libraries == bundled ]] && bundled='s/^\[bundled\] //'
    grep -v -e '^#' -e '^$' "$EXPECTED_LIST" | sed -e "$bundled" -e "s|@LIBDIR@|$LIBDIR|" \
        -e "s|@PREFIX@|$prefix|" -e "s|@UNITDIR@|$(unit_dir "$prefix" "$root")|" -e 's|^/||' |
        sort >"$work/expected"
    (cd "$dir" && find . -mindepth 1 ! -type d | sed 's|^\./||' | sort) >"$work/actual"
    if diff -u "$work/expected" "$work/actual" >"$work/list.diff"; then
        pass "$(wc -l <"$work/actual") files under $dir, as expected"
    else
        fail "installed files under $dir differ from $EXPECTED_LIST (- expected, + installed):"
        cat "$work/list.diff" >&2
    fi
    for program in bin/korvaneconfctl sbin/korvaneconf; do
        [[ -x $dir/$prefix/$program ]] || fail "$program is not executable"
    done
}

# check_line FILE LINE: FILE has LINE as one of its lines, exactly.
check_line() {
    if grep -qxF -- "$2" "$1"; then
        pass "${1##*/}: $2"
    else
        fail "$1 lacks the line '$2'; it has:"
        cat "$1" >&2
    fi
}

# check_paths DIR PREFIX ROOT: the installed files name the prefix PREFIX;
# DIR is where PREFIX and ROOT were installed.
check_paths() {
    local dir=$1 prefix=$2 root=$3
    check_line "$dir$(unit_dir "$prefix" "$root")/korvaneconf.service" "ExecStart=$prefix/sbin/korvaneconf"
    check_line "$dir$prefix/share/dbus-1/system-services/com.tevo.AddonDevMode1.service" \
        "Exec=$prefix/sbin/korvaneconf"
    for pc in kesl qxlog; do
        check_line "$dir$prefix/$LIBDIR/pkgconfig/$pc.pc" "prefix=$prefix"
    done
}

# check_runpath PROGRAM EXPECTED: PROGRAM's RUNPATH is EXPECTED ("" for none).
check_runpath() {
    local runpath
    runpath=$(readelf -d "$1" | sed -n 's/.*(RUNPATH).*\[\(.*\)\]$/\1/p')
    if [[ $runpath == "$2" ]]; then
        pass "${1##*/}: RUNPATH '${runpath}'"
    else
        fail "${1##*/}: RUNPATH is '$runpath', expected '$2'"
    fi
}

# A scratch root for systemd-analyze: the installed tree plus the host's
# units, so that the unit's dependencies (dbus.socket, ...) resolve.
make_systemd_root() {
    local destdir=$1 root=$2 units
    units=$(unit_dir /usr "")
    cp -a "$destdir" "$root"
    mkdir -p "$root$units"
    cp -an "$units/." "$root$units/"
}

check_unit() {
    local destdir=$1 root=$work/systemd-root out exposure
    make_systemd_root "$destdir" "$root"

    # Documentation=man:korvaneconf(8) is looked up with man(1).
    out=$(MANPATH=$destdir/usr/share/man systemd-analyze verify --root="$root" \
        korvaneconf.service 2>&1)
    if [[ $? -eq 0 && -z $out ]]; then
        pass "systemd-analyze verify: clean"
    else
        fail "systemd-analyze verify korvaneconf.service:"
        echo "$out" >&2
    fi

    out=$(systemd-analyze security --offline=true --root="$root" korvaneconf.service 2>&1)
    exposure=$(sed -n 's/.*Overall exposure level for korvaneconf.service: \([0-9.]*\).*/\1/p' \
        <<<"$out")
    if [[ -z $exposure ]]; then
        fail "systemd-analyze security gave no exposure level:"
        echo "$out" >&2
    elif awk -v e="$exposure" -v max="$MAX_EXPOSURE" 'BEGIN { exit !(e <= max) }'; then
        pass "systemd-analyze security: exposure $exposure (at most $MAX_EXPOSURE)"
    else
        fail "systemd-analyze security: exposure $exposure is above $MAX_EXPOSURE:"
        echo "$out" >&2
    fi
}

check_tmpfiles() {
    local root=$work/tmpfiles-root entry mode
    cp -a "$1" "$root"
    if ! systemd-tmpfiles --root="$root" --create korvaneconf.conf >"$work/tmpfiles.log" 2>&1; then
        fail "systemd-tmpfiles --create korvaneconf.conf failed:"
        cat "$work/tmpfiles.log" >&2
        return
    fi
    for entry in etc/korvaneconf:744 var/lock/korvaneconf:755 var/lock/korvaneconf/devmode.lock:600; do
        mode=$(stat -c '%a %U %G' "$root/${entry%:*}" 2>/dev/null)
        if [[ $mode == "${entry#*:} root root" ]]; then
            pass "tmpfiles.d creates /${entry%:*} ($mode)"
        else
            fail "tmpfiles.d: /${entry%:*} is '${mode:-missing}', expected '${entry#*:} root root'"
        fi
    done
}

# The bus lists the name only if it could read the activation file.
check_activation_file() {
    local services=$1/usr/share/dbus-1/system-services names
    cat >"$work/bus.conf" <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:dir=$work</listen>
  <servicedir>$services</servicedir>
  <policy context="default">
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
EOF
    names=$(timeout 30 dbus-run-session --config-file="$work/bus.conf" -- \
        gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
        --method org.freedesktop.DBus.ListActivatableNames 2>"$work/bus.log")
    if [[ $names == *"'com.tevo.AddonDevMode1'"* ]]; then
        pass "the bus reads the activation file"
    else
        fail "the bus does not list com.tevo.AddonDevMode1 as activatable: '$names'"
        cat "$work/bus.log" >&2
    fi
}

check_man_pages() {
    local page warnings path
    for page in "$1"/usr/share/man/man*/*; do
        warnings=$(LC_ALL=C.UTF-8 groff -man -ww -z -Tutf8 "$page" 2>&1)
        if [[ -z $warnings ]]; then
            pass "${page##*/} formats cleanly"
        else
            fail "${page##*/}: $warnings"
        fi
    done
    # The installed files that korvaneconf(8) names are where it says.
    while read -r path; do
        if [[ -f $1$path ]]; then
            pass "korvaneconf.8 names $path, which is installed"
        else
            fail "korvaneconf.8 names $path, which is not installed"
        fi
    done < <(sed -n 's#^\.IR\{0,1\} \(/\(usr\|lib\)/[^ ]*\).*#\1#p' \
        "$1/usr/share/man/man8/korvaneconf.8" | sort -u)
}

check_pkg_config() {
    local prefix=$1 out
    cat >"$work/use-libs.c" <<'EOF'
#include <kesl.h>
#include <qxlog.h>

#include <string.h>

int main(void)
{
    void (*log_setup)(void) = qx_log_syslog;
    kesl_release();
    return log_setup && strcmp(g_quark_to_string(KESL_ERROR), "kesl-error-quark") == 0 ? 0 : 1;
}
EOF
    if ! out=$(PKG_CONFIG_PATH=$prefix/$LIBDIR/pkgconfig pkg-config --cflags --libs kesl qxlog 2>&1); then
        fail "pkg-config kesl qxlog: $out"
        return
    fi
    # shellcheck disable=SC2086
    if ! "$CC" -o "$work/use-libs" "$work/use-libs.c" $out >"$work/cc.log" 2>&1; then
        fail "cannot build against the installed libraries with '$out':"
        cat "$work/cc.log" >&2
        return
    fi
    if LD_LIBRARY_PATH=$prefix/$LIBDIR "$work/use-libs"; then
        pass "a program builds, links and runs with pkg-config's flags ($out)"
    else
        fail "the program built against the installed libraries did not run"
    fi
}

# check_device_libraries PREFIX [SYSROOT]: a daemon built against the
# libraries installed under PREFIX, as against a device's own; with SYSROOT,
# those installed with the prefix /usr in SYSROOT (PREFIX is SYSROOT/usr),
# whose pkg-config files say prefix=/usr, found through KVCONF_DEVICE_SYSROOT.
check_device_libraries() {
    local prefix=$1 sysroot=${2:-} build=$work/build-system${2:+-sysroot} daemon libs
    local destdir=$work/destdir-system${2:+-sysroot}
    local look_up=(env "PKG_CONFIG_PATH=$prefix/$LIBDIR/pkgconfig")
    [[ -z $sysroot ]] || look_up=(env -u PKG_CONFIG_PATH -u PKG_CONFIG_SYSROOT_DIR)
    if ! "${look_up[@]}" "$CMAKE" -S "$SOURCE_DIR" -B "$build" \
        -DCMAKE_C_COMPILER="$CC" -DCMAKE_CXX_COMPILER="$CXX" -DCMAKE_BUILD_TYPE=Debug \
        -DKVCONF_DEVICE_LIBRARIES=system -DKVCONF_DEVICE_SYSROOT="$sysroot" -DKVCONF_SANITIZE="$SANITIZE" \
        -DKVCONF_BUILD_TESTS=OFF -DKVCONF_BUILD_BENCH=OFF >"$work/system.log" 2>&1 ||
        ! "$CMAKE" --build "$build" -j2 >>"$work/system.log" 2>&1; then
        fail "the build with KVCONF_DEVICE_LIBRARIES=system failed:"
        tail -n 40 "$work/system.log" >&2
        return
    fi
    daemon=$build/src/service/korvaneconf
    [[ -e $build/src/kesl || -e $build/src/qxlog ]] &&
        fail "the build with the device's libraries built libraries of its own"

    libs=$(ldd "$daemon")
    for lib in libkesl.so.0 libqxlog.so; do
        if grep -qF "$lib => $prefix/$LIBDIR/$lib" <<<"$libs"; then
            pass "the daemon loads $prefix/$LIBDIR/$lib"
        else
            fail "the daemon does not load $lib from $prefix/$LIBDIR:"
            echo "$libs" >&2
        fi
    done

    "$daemon" &
    local pid=$! reply=''
    if timeout 60 gdbus wait --system --timeout 30 com.tevo.AddonDevMode1; then
        reply=$(timeout 30 gdbus call --system --dest com.tevo.AddonDevMode1 \
            --object-path /com/tevo/AddonDevMode1 --method com.tevo.AddonDevMode1.GetAllowed 2>&1)
    fi
    kill -TERM "$pid" 2>/dev/null
    wait "$pid"
    if [[ $reply == "(@as [],)" ]]; then
        pass "the daemon built against the device's libraries answers GetAllowed"
    else
        fail "the daemon built against the device's libraries answers GetAllowed with '$reply'"
        cat "$KVCONF_SYSLOG_FILE" >&2
    fi

    if install_tree "$destdir" /usr "$build"; then
        check_list "$destdir" usr "" system
    fi
}

echo "--- DESTDIR install with the /usr prefix"
destdir=$work/destdir
if install_tree "$destdir" /usr "$BUILD_DIR"; then
    check_list "$destdir" usr "" bundled
    check_paths "$destdir" /usr ""
    check_runpath "$destdir/usr/sbin/korvaneconf" ""
    check_unit "$destdir"
    check_tmpfiles "$destdir"
    check_activation_file "$destdir"
    check_man_pages "$destdir"
    echo "--- a build against the libraries installed there, as in a device's sysroot"
    check_device_libraries "$destdir/usr" "$destdir"
fi

echo "--- install into a prefix of its own"
prefix=$work/prefix
if install_tree "" "$prefix" "$BUILD_DIR"; then
    check_list "$prefix" "" "" bundled
    check_paths "" "$prefix" "$prefix"
    check_runpath "$prefix/sbin/korvaneconf" "\$ORIGIN/../$LIBDIR"
    check_pkg_config "$prefix"
    echo "--- a build against the libraries installed there"
    check_device_libraries "$prefix"
fi

finish
echo "every install check passed"
