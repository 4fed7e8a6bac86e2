#!/bin/bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# Runs as root inside the booted test root (boot-system --under nspawn), with the build
# installed under /usr and the shipped unit and activation file unchanged.
# An ordinary user sends the daemon a message that GLib cannot decode, which
# would close its bus connection if GDBus read it: once, then one a second for
# KVCONF_PACED_SECONDS (default 30), then as fast as it can for
# KVCONF_LOOP_SECONDS (default 60), while root reads the list every half
# second. The daemon must drop each one and go on serving on the same
# connection: same process, no restart, root's calls served, the unit never
# left failed. Prints what root's calls met; prints the unit's journal when a
# check fails.
set -u
# shellcheck source=tests/shell/guest-lib.sh
. "$(dirname "$0")/guest-lib.sh" || exit 1

readonly NAME=com.tevo.AddonDevMode1 OBJECT=/com/tevo/AddonDevMode1
readonly LIST=$'com.example.Camera\ncom.example.Audio'
readonly USER_NAME=kvconf-user
readonly PACED_SECONDS=${KVCONF_PACED_SECONDS:-30} LOOP_SECONDS=${KVCONF_LOOP_SECONDS:-60}
# Valid D-Bus that GLib 2.74 cannot decode: SetAllowed with the signature
# "gav", built by busctl's own serializer (tests/hostile/test-undecodable.cpp).
readonly MESSAGE=(SetAllowed gav as 1 'a{yg}' 2 169 'a{sv}' 112 '')

# The call gets GDBus's answer to its header with the least body of its
# signature (the signature does not match); the body itself is never
# decoded by GDBus. In the loops the user does not wait for it.
undecodable() {
    runuser -u "$USER_NAME" -- busctl call --timeout=5 "$@" "$NAME" "$OBJECT" "$NAME" "${MESSAGE[@]}"
}

now_ms() {
    date +%s%3N
}

# The list as root reads it, within a bound.
list_within() {
    korvaneconfctl --timeout "$1" get 2>&1
}

lists_correctly() {
    [[ $(list_within 1) == "$LIST" ]]
}

echo "--- root stores a list"
if out=$(korvaneconfctl set com.example.Camera com.example.Audio 2>&1); then
    pass "korvaneconfctl set (activated the unit)"
else
    fail "korvaneconfctl set: $out"
fi
useradd --create-home "$USER_NAME" || fail "useradd $USER_NAME failed"
finish

echo "--- one message"
pid=$(unit_property MainPID)
restarts=$(unit_property NRestarts)
start=$(now_ms)
out=$(undecodable 2>&1)
echo "the user's busctl, $(($(now_ms) - start)) ms: $out"
start=$(now_ms)
if lists_correctly; then
    pass "the list is served $(($(now_ms) - start)) ms after the message"
else
    fail "the list is not served after the message: $(list_within 1)"
fi
if [[ $(unit_property MainPID) == "$pid" && $(unit_property NRestarts) == "$restarts" ]]; then
    pass "the same daemon serves it: MainPID $pid, NRestarts $restarts"
else
    fail "the daemon changed: MainPID $(unit_property MainPID) (was $pid), NRestarts $(unit_property NRestarts) (was $restarts)"
fi
if [[ $out == *'does not match expected type'* ]]; then
    pass "the user's call is answered"
else
    fail "the user's call is not answered as a call of the wrong signature: $out"
fi
answered=$(journalctl -b --no-pager -o cat -u korvaneconf.service | grep -c "drop_message: Answered a D-Bus message")
if [[ $answered -ge 1 ]]; then
    pass "the journal has the answered message"
else
    fail "no 'drop_message' line for korvaneconf.service in the journal"
fi
finish

# loop PAUSE SECONDS: the user sends the message every PAUSE seconds (0: as
# fast as busctl goes) while root reads the list every half second; sets
# served, refused (with errors), slowest (ms) and loop_restarts, and checks
# that the unit was never left failed.
loop() {
    local pause=$1 seconds=$2 attacker restarts end start got took failed_seen=0 error sent_file
    restarts=$(unit_property NRestarts)
    sent_file=$(mktemp)
    (
        end=$((SECONDS + seconds)) sent=0
        while [[ $SECONDS -lt $end ]]; do
            undecodable --expect-reply=no >/dev/null 2>&1 && sent=$((sent + 1))
            sleep "$pause"
        done
        echo "$sent" >"$sent_file"
    ) &
    attacker=$!
    served=0 refused=0 slowest=0
    errors=()
    end=$((SECONDS + seconds))
    while [[ $SECONDS -lt $end ]]; do
        start=$(now_ms)
        got=$(list_within 10)
        took=$(($(now_ms) - start))
        [[ $took -gt $slowest ]] && slowest=$took
        if [[ $got == "$LIST" ]]; then
            served=$((served + 1))
        else
            refused=$((refused + 1))
            errors[${got:-(nothing)}]=$((${errors[${got:-(nothing)}]:-0} + 1))
        fi
        [[ $(unit_property ActiveState) == failed ]] && failed_seen=$((failed_seen + 1))
        sleep 0.5
    done
    wait "$attacker"
    loop_restarts=$(($(unit_property NRestarts) - restarts))
    echo "the user sent $(cat "$sent_file") messages"
    rm -f "$sent_file"
    echo "root's calls: $served served, $refused not; the slowest took $slowest ms;" \
        "the daemon was started again $loop_restarts times"
    for error in "${!errors[@]}"; do
        echo "  ${errors[$error]} x: $error"
    done
    if [[ $loop_restarts -eq 0 ]]; then
        pass "the loop never ended the daemon"
    else
        fail "the loop ended the daemon $loop_restarts times"
    fi
    if [[ $refused -eq 0 ]]; then
        pass "every call of root's was served ($served)"
    else
        fail "root's calls: $served served, $refused not"
    fi
    if [[ $failed_seen -eq 0 ]]; then
        pass "the unit was never seen failed"
    else
        fail "the unit was seen failed $failed_seen times"
    fi
    if poll 10 lists_correctly; then
        pass "then the list is served: $(unit_state)"
    else
        fail "after the loop: $(list_within 1); $(unit_state)"
    fi
}
declare -A errors

echo "--- one message a second, for ${PACED_SECONDS} s"
loop 1 "$PACED_SECONDS"

echo "--- as fast as the user can send them, for ${LOOP_SECONDS} s"
loop 0 "$LOOP_SECONDS"

echo "--- after the loops"
expect_no_failed_units

# Without a start limit, a start-up that cannot succeed must not be started
# again by the unit; each call that needs the service tries once more.
echo "--- a failed start-up is not started again in a loop"
systemctl stop korvaneconf.service
cp /etc/korvaneconf/devmode.conf /root/devmode.conf
echo "this is not a key file" >/etc/korvaneconf/devmode.conf
starts() {
    journalctl -b --no-pager -o cat _SYSTEMD_UNIT=korvaneconf.service \
        MESSAGE="Starting Korvane configuration service" | grep -c .
}
# Started by systemctl rather than by a call: a call that activates a unit
# that fails waits for the bus's own activation time-out (25 s).
before=$(starts)
systemctl start korvaneconf.service 2>/dev/null && fail "systemctl start succeeded"
sleep 2
result="$(unit_property ActiveState) $(unit_property Result) $(unit_property ExecMainStatus)"
if [[ $result == "failed exit-code 1" && $(($(starts) - before)) -eq 1 ]]; then
    pass "one start, status 1, no restart within 2 s ($result)"
else
    fail "after a failed start-up: '$result', $(($(starts) - before)) starts"
fi
cp /root/devmode.conf /etc/korvaneconf/devmode.conf
if [[ $(list_within 20) == "$LIST" ]]; then
    pass "the next call starts it again, serving the list"
else
    fail "the call after the repair: $(list_within 1)"
fi

finish
echo "every check passed"
