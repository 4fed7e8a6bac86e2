#!/bin/bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# Installs the build tree twice and checks what lands where:
#
#   1. DESTDIR=<tmp> cmake --install --prefix /usr, as a package build does:
#      exactly the expected files, paths inside them that name /usr, a unit
#      that systemd-analyze verifies cleanly and rates as well sandboxed, a
#      tmpfiles.d entry that creates both directories, an activation file that
#      the bus reads, man pages that groff formats without a warning.
#   2. cmake --install --prefix <tmp>: the same files under that prefix, paths
#      that follow it, and pkg-config files that let a program build and link
#      against the installed libraries and headers.
#
#   check-install.sh CMAKE BUILD_DIR LIBDIR EXPECTED_LIST C_COMPILER
#
# Runs inside kvconf-sandbox. Everything is installed below a fresh directory
# that is removed at the end; nothing is written to the host's /usr.

set -u

readonly CMAKE=$1 BUILD_DIR=$2 LIBDIR=$3 EXPECTED_LIST=$4 CC=$5
# Exposure that systemd-analyze security gave the shipped unit, with some room;
# more means that the unit lost part of its sandboxing.
readonly MAX_EXPOSURE=0.9

failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}
pass() {
    echo "ok: $*"
}

[[ -n ${KVCONF_SANDBOX_DIR:-} ]] || {
    echo "check-install.sh runs inside kvconf-sandbox" >&2
    exit 1
}

work=$(mktemp -d /tmp/kvconf-install-test.XXXXXX) || exit 1
trap 'rm -rf "$work"' EXIT

# install DESTDIR PREFIX: installs, and fails the test with the log when the
# install itself fails. DESTDIR may be empty.
install_tree() {
    local destdir=$1 prefix=$2
    if ! DESTDIR=$destdir "$CMAKE" --install "$BUILD_DIR" --prefix "$prefix" \
        >"$work/install.log" 2>&1; then
        cat "$work/install.log" >&2
        fail "cmake --install --prefix $prefix (DESTDIR=$destdir) failed"
        return 1
    fi
}

# check_list ROOT: every file and link below ROOT equals the expected list
# (placed under ROOT), no more and no less.
check_list() {
    local root=$1
    grep -v -e '^#' -e '^$' "$EXPECTED_LIST" | sed "s|@LIBDIR@|$LIBDIR|" | sort >"$work/expected"
    (cd "$root" && find . -mindepth 1 ! -type d | sed 's|^\./||' | sort) >"$work/actual"
    if diff -u "$work/expected" "$work/actual" >"$work/list.diff"; then
        pass "$(wc -l <"$work/actual") files under $root, as expected"
    else
        fail "installed files under $root differ from $EXPECTED_LIST (- expected, + installed):"
        cat "$work/list.diff" >&2
    fi
    for program in bin/korvaneconfctl sbin/korvaneconf; do
        [[ -x $root/$program ]] || fail "$program is not executable"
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

check_paths() {
    local root=$1 prefix=$2
    check_line "$root/lib/systemd/system/korvaneconf.service" "ExecStart=$prefix/sbin/korvaneconf"
    check_line "$root/share/dbus-1/system-services/com.tevo.AddonDevMode1.service" \
        "Exec=$prefix/sbin/korvaneconf"
    for pc in kesl qxlog; do
        check_line "$root/$LIBDIR/pkgconfig/$pc.pc" "prefix=$prefix"
    done
}

# A scratch root for systemd-analyze: the installed tree plus the host's
# units, so that the unit's dependencies (dbus.socket, ...) resolve.
make_systemd_root() {
    local destdir=$1 root=$2
    cp -a "$destdir" "$root"
    mkdir -p "$root/usr/lib/systemd/system"
    cp -an /lib/systemd/system/. "$root/usr/lib/systemd/system/"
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
    for entry in etc/korvaneconf:744 var/lock/korvaneconf:755; do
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
    local page warnings
    for page in "$1"/usr/share/man/man*/*; do
        warnings=$(LC_ALL=C.UTF-8 groff -man -ww -z -Tutf8 "$page" 2>&1)
        if [[ -z $warnings ]]; then
            pass "${page##*/} formats cleanly"
        else
            fail "${page##*/}: $warnings"
        fi
    done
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

echo "--- DESTDIR install with the /usr prefix"
destdir=$work/destdir
if install_tree "$destdir" /usr; then
    check_list "$destdir/usr"
    check_paths "$destdir/usr" /usr
    check_unit "$destdir"
    check_tmpfiles "$destdir"
    check_activation_file "$destdir"
    check_man_pages "$destdir"
fi

echo "--- install into a prefix of its own"
prefix=$work/prefix
if install_tree "" "$prefix"; then
    check_list "$prefix"
    check_paths "$prefix" "$prefix"
    check_pkg_config "$prefix"
fi

if [[ $failures -gt 0 ]]; then
    echo "$failures check(s) failed"
    exit 1
fi
echo "every install check passed"
