# SPDX-License-Identifier: LGPL-2.1-or-later
# What the check scripts share: counted failures, polling, and the state of
# korvaneconf.service. Sourced; boot-system puts it beside the check as
# /kvconf-check/check-lib.sh.
# shellcheck shell=bash

failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}
pass() {
    echo "ok: $*"
}
# Ends the check when one failed, with the unit's journal.
finish() {
    if [[ $failures -gt 0 ]]; then
        echo "$failures check(s) failed; the journal of korvaneconf.service:"
        journalctl -b --no-pager -o short-monotonic -u korvaneconf.service
        exit 1
    fi
}

# poll SECONDS COMMAND...: until COMMAND succeeds, for at most SECONDS.
poll() {
    local deadline=$((SECONDS + $1))
    shift
    until "$@"; do
        [[ $SECONDS -lt $deadline ]] || return 1
        sleep 0.1
    done
}

# No unit of the booted system is left failed.
expect_no_failed_units() {
    local failed
    failed=$(systemctl --failed --no-legend --plain)
    if [[ -z $failed ]]; then
        pass "systemctl --failed lists nothing"
    else
        fail "failed units: $failed"
    fi
}

unit_property() {
    systemctl show -p "$1" --value korvaneconf.service
}

# The unit runs /usr/sbin/korvaneconf as a process other than $1.
running_other_than() {
    local pid
    [[ $(unit_property ActiveState) == active ]] || return 1
    pid=$(unit_property MainPID)
    [[ $pid != 0 && $pid != "$1" && $(readlink "/proc/$pid/exe") == /usr/sbin/korvaneconf ]]
}
