# SPDX-License-Identifier: LGPL-2.1-or-later
# What every shell check counts and waits with, on either side: sourced by
# host-lib.sh and guest-lib.sh, which the checks source, never run.
# shellcheck shell=bash

failures=0
# fail MESSAGE...: a check failed; the script goes on and finish counts it.
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}
pass() {
    echo "ok: $*"
}

# What finish prints when a check failed: a name for it, then the command
# that prints it (guest-lib.sh: the unit's journal). None by default.
failure_log=()

# finish: ends the script when a check failed, with failure_log; returns
# when every check so far passed.
finish() {
    [[ $failures -gt 0 ]] || return 0
    if [[ ${#failure_log[@]} -gt 0 ]]; then
        echo "$failures check(s) failed; ${failure_log[0]}:"
        "${failure_log[@]:1}"
    else
        echo "$failures check(s) failed"
    fi
    exit 1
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
