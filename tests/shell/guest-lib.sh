# SPDX-License-Identifier: LGPL-2.1-or-later
# What the checks that run in a booted test system share: check-lib.sh
# (fail, pass, poll, finish, here with the unit's journal), the state of
# korvaneconf.service and the list it serves. Sourced; boot-system puts it
# and check-lib.sh beside the check, in /kvconf-check.
# shellcheck shell=bash

# shellcheck source=tests/shell/check-lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/check-lib.sh" || exit 1
# shellcheck disable=SC2034 # read by finish
failure_log=("the journal of korvaneconf.service"
    journalctl -b --no-pager -o short-monotonic -u korvaneconf.service)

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

# unit_property PROPERTY: the value of the unit's PROPERTY.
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

# unit_state: the unit's state, result, main process and restarts, as
# PROPERTY=VALUE pairs on one line.
unit_state() {
    systemctl show -p LoadState,ActiveState,SubState,Result,MainPID,NRestarts korvaneconf.service |
        tr '\n' ' '
}

# expect_list WHAT EXPECTED: korvaneconfctl get succeeds and prints EXPECTED,
# one entry a line ("" for the empty list).
expect_list() {
    local got
    if got=$(korvaneconfctl get 2>&1) && [[ $got == "$2" ]]; then
        pass "$1: the list is served"
    else
        fail "$1: korvaneconfctl get printed '$got', expected '$2'"
    fi
}
