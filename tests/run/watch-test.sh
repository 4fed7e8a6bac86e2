#!/bin/bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# scripts/run's watch over the sandbox (scripts/sandbox-watch) with the built
# daemon: it says when polkitd goes away and comes back, and when the bus goes
# away, after which the daemon ends. Runs inside kvconf-sandbox.
#
#   watch-test.sh SANDBOX_WATCH DAEMON
set -u
# shellcheck source=tests/shell/host-lib.sh
. "$(dirname "$0")/../shell/host-lib.sh" || exit 1
readonly WATCH=$1 DAEMON=$2
# shellcheck disable=SC2034 # read by finish
failure_log=("the daemon's log" cat "$KVCONF_SYSLOG_FILE")
readonly LOG=$KVCONF_SANDBOX_DIR/watch.log
readonly POLKITD_GONE="scripts/run: polkitd in the sandbox has gone away: every call now fails"
readonly POLKITD_BACK="scripts/run: polkitd is back in the sandbox"
readonly BUS_GONE="scripts/run: the sandbox's system bus (dbus-daemon) has gone away"
readonly ENDED="scripts/run: korvaneconf ended"

# said COUNT LINE: LINE starts COUNT lines of the watch's output.
said() {
    [[ $(grep -cF -- "$2" "$LOG") -eq $1 ]]
}

# expect COUNT LINE WHAT
expect() {
    if poll 20 said "$1" "$2"; then
        pass "$3: '$2'"
    else
        fail "$3: no line '$2' (line $1); the watch printed:"
        cat "$LOG"
    fi
}

daemon_owns_name() {
    gdbus call --system --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
        --method org.freedesktop.DBus.NameHasOwner com.tevo.AddonDevMode1 2>/dev/null |
        grep -qF true
}

: >"$LOG"
"$WATCH" "$DAEMON" 2>>"$LOG" &
watch=$!
poll 30 daemon_owns_name || fail "the daemon did not take its name"
said 0 "scripts/run:" || fail "the watch spoke while everything ran: $(cat "$LOG")"

"$KVCONF_SANDBOX" polkitd stop || fail "polkitd did not stop"
expect 1 "$POLKITD_GONE" "polkitd stopped"
"$KVCONF_SANDBOX" polkitd start || fail "polkitd did not start"
expect 1 "$POLKITD_BACK" "polkitd started again"

bus_pid=$(gdbus call --system --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
    --method org.freedesktop.DBus.GetConnectionUnixProcessID org.freedesktop.DBus |
    sed -n 's/^(uint32 \([0-9]*\),)$/\1/p')
"$KVCONF_SANDBOX" polkitd stop
expect 2 "$POLKITD_GONE" "polkitd stopped again"
if [[ -n $bus_pid ]]; then
    kill -TERM "$bus_pid"
    expect 1 "$BUS_GONE" "the bus stopped"
    expect 1 "$ENDED" "the daemon ended with the bus"
else
    fail "the bus did not tell its process id"
fi

kill -TERM "$watch" 2>/dev/null
wait "$watch"

finish
echo "every watch check passed"
