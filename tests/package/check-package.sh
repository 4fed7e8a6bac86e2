#!/bin/bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# Runs as root inside the booted test root (boot-root), with the packages'
# .debs in the directory given. Installs them with dpkg as an administrator
# would, upgrades them over themselves, and purges them:
#
#   - after the install the unit is in place but nothing runs, the tmpfiles.d
#     directories exist, and the first call starts the service through the
#     bus and the unit;
#   - after the upgrade the service that ran was restarted on the new files
#     and serves the stored list;
#   - the daemon's package depends on both libraries' packages;
#   - a removal keeps the stored list: installed again, the service serves it;
#   - after the purge nothing of the packages is left: no file, no running
#     daemon, no unit, no activatable name, and no stored list: a list of "*"
#     purged and installed again reads back empty.
#
#   check-package.sh DEB_DIR
set -u
# shellcheck source=tests/system/check-lib.sh
. "$(dirname "$0")/check-lib.sh" || exit 1

readonly DEB_DIR=$1
readonly PACKAGES=(korvaneconf libkesl0 libqxlog)
readonly NAME=com.tevo.AddonDevMode1 OBJECT=/com/tevo/AddonDevMode1
readonly CONFIG=/etc/korvaneconf/devmode.conf
readonly STORED="allowed_apis=com.example.Camera;com.example.Audio;"
readonly UNKNOWN=org.freedesktop.DBus.Error.ServiceUnknown

unit_state() {
    systemctl show -p LoadState,ActiveState,MainPID,FragmentPath korvaneconf.service | tr '\n' ' '
}

# No process runs a korvaneconf binary, present or deleted.
no_daemon_process() {
    local exe
    for exe in /proc/[0-9]*/exe; do
        [[ $(readlink "$exe" 2>/dev/null) == /usr/sbin/korvaneconf* ]] && return 1
    done
    return 0
}

debs() {
    local package
    for package in "${PACKAGES[@]}"; do
        echo "$DEB_DIR/${package}"_*.deb
    done
}

# install_debs WHAT: dpkg -i of every package; fails the check when dpkg does.
install_debs() {
    local out
    # shellcheck disable=SC2046
    if out=$(dpkg -i $(debs) 2>&1); then
        pass "$1: dpkg -i succeeded"
    else
        fail "$1: dpkg -i failed:"
        echo "$out"
        return 1
    fi
    for package in "${PACKAGES[@]}"; do
        status=$(dpkg-query -W -f='${db:Status-Abbrev}' "$package" 2>&1)
        [[ $status == "ii " ]] || fail "$1: $package is '$status', not installed"
    done
}

echo "--- install"
install_debs "install" || exit 1
for package in "${PACKAGES[@]}"; do
    dpkg-query -L "$package"
done | sort -u >/tmp/package-files
echo "the packages hold $(wc -l </tmp/package-files) paths"

if [[ $(unit_property FragmentPath) == /lib/systemd/system/korvaneconf.service &&
    $(unit_property LoadState) == loaded ]]; then
    pass "systemd loads the unit from /lib/systemd/system"
else
    fail "the unit after the install: $(unit_state)"
fi
state=$(unit_property ActiveState)
if [[ $state == inactive ]] && no_daemon_process; then
    pass "the install started nothing"
else
    fail "after the install the unit is $state: $(unit_state)"
fi
for dir in /etc/korvaneconf /var/lock/korvaneconf; do
    [[ -d $dir ]] || fail "the install did not create $dir (tmpfiles.d)"
done

if out=$(korvaneconfctl set com.example.Camera com.example.Audio 2>&1); then
    pass "the first call is served: korvaneconfctl set"
else
    fail "the first call after the install: '$out'"
fi
if running_other_than 0; then
    pass "the bus started korvaneconf.service: $(unit_state)"
else
    fail "after the first call: $(unit_state)"
fi
grep -qxF "$STORED" "$CONFIG" || fail "$CONFIG lacks '$STORED': $(cat "$CONFIG" 2>&1)"

echo "--- upgrade over itself"
pid=$(unit_property MainPID)
install_debs "upgrade"
if running_other_than "$pid"; then
    pass "the upgrade restarted the running service: $(unit_state)"
else
    fail "after the upgrade (MainPID was $pid): $(unit_state)"
fi
out=$(korvaneconfctl get 2>&1)
if [[ $out == $'com.example.Camera\ncom.example.Audio' ]]; then
    pass "after the upgrade the stored list is served"
else
    fail "after the upgrade korvaneconfctl get printed '$out'"
fi

echo "--- the daemon's libraries stay while it is installed"
for library in libkesl0 libqxlog; do
    if out=$(dpkg --dry-run --remove "$library" 2>&1); then
        fail "dpkg would remove $library from under korvaneconf: $(dpkg-query -W -f='${Depends}' korvaneconf)"
    elif [[ $out == *"korvaneconf depends on $library"* ]]; then
        pass "dpkg refuses to remove $library: korvaneconf depends on it"
    else
        fail "dpkg --dry-run --remove $library: '$out'"
    fi
done

echo "--- remove keeps the stored list"
if out=$(korvaneconfctl allow-all on 2>&1); then
    pass "korvaneconfctl allow-all on"
else
    fail "korvaneconfctl allow-all on: '$out'"
fi
if out=$(dpkg --remove korvaneconf 2>&1); then
    pass "dpkg --remove korvaneconf succeeded"
else
    fail "dpkg --remove korvaneconf failed:"
    echo "$out"
fi
grep -qxF "allowed_apis=*;" "$CONFIG" || fail "after the removal $CONFIG is: $(cat "$CONFIG" 2>&1)"
install_debs "install after the removal"
out=$(korvaneconfctl get 2>&1)
if [[ $out == "*" ]]; then
    pass "installed again after the removal, the stored \"*\" is served"
else
    fail "installed again after the removal, korvaneconfctl get printed '$out'"
fi

echo "--- purge"
purge_debs() {
    local out
    # shellcheck disable=SC2046
    if out=$(dpkg --purge "${PACKAGES[@]}" 2>&1); then
        pass "$1: dpkg --purge succeeded"
    else
        fail "$1: dpkg --purge failed:"
        echo "$out"
    fi
}
purge_debs "purge"
for package in "${PACKAGES[@]}"; do
    status=$(dpkg-query -W -f='${db:Status-Abbrev}' "$package" 2>/dev/null)
    [[ -z $status || $status == "pn " || $status == "un " ]] ||
        fail "$package is '$status' after the purge"
done

# Every path the packages held is gone, but for directories that other
# packages hold too.
left=0
while read -r path; do
    [[ $path == /. || ! -e $path && ! -L $path ]] && continue
    [[ -d $path ]] && dpkg-query -S "$path" >/dev/null 2>&1 && continue
    fail "left after the purge: $path"
    left=$((left + 1))
done </tmp/package-files
[[ $left -eq 0 ]] && pass "none of the $(wc -l </tmp/package-files) paths is left"

if poll 30 no_daemon_process; then
    pass "no korvaneconf process runs"
else
    fail "korvaneconf still runs after the purge: $(unit_state)"
fi
load=$(unit_property LoadState)
[[ $load == not-found ]] || fail "systemd still knows the unit: $(unit_state)"

# The bus rereads its configuration from a dpkg trigger.
name_unknown() {
    out=$(gdbus call --system --dest "$NAME" --object-path "$OBJECT" \
        --method "$NAME.GetAllowed" 2>&1)
    [[ $out == *"GDBus.Error:$UNKNOWN:"* ]]
}
if poll 30 name_unknown; then
    pass "the bus no longer activates $NAME"
else
    fail "a call after the purge: '$out'"
fi

if [[ ! -e $CONFIG && ! -e ${CONFIG%/*} ]]; then
    pass "the purge removed $CONFIG and its directory"
else
    fail "after the purge: $(ls -la "${CONFIG%/*}" 2>&1)"
fi

echo "--- install after the purge"
install_debs "install after the purge"
if out=$(korvaneconfctl get 2>&1) && [[ -z $out ]]; then
    pass "installed again after the purge, the list is empty"
else
    fail "installed again after the purge, korvaneconfctl get printed '$out'"
fi
purge_debs "purge again"

if [[ $failures -gt 0 ]]; then
    echo "$failures check(s) failed; the journal of korvaneconf.service:"
    journalctl -b --no-pager -o short-monotonic _SYSTEMD_UNIT=korvaneconf.service + UNIT=korvaneconf.service
    exit 1
fi
echo "every package check passed"
