#!/bin/bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# Runs as root inside the test root booted in a VM (boot-system --under qemu),
# with the build installed under /usr, the shipped unit unchanged and
# /usr/local/bin/kvconf-flood copied in:
#
#     flood-test.sh KIND SECONDS
#
# Ordinary users flood the service with KIND (refused, signal or largest, as
# tests/hostile/test-flood.cpp sends them) for SECONDS, while root reads the
# list every half second with korvaneconfctl's default 25 s timeout, during
# the flood and the 10 s after it. Every one of root's calls must be answered
# with the list: korvaneconfctl makes a call again that the bus refused while
# its queue to the service was full (tests/hostile/test-flood.cpp says why it
# fills). And the daemon must be the process it was: not restarted, not
# killed at the unit's MemoryMax=. Prints what the flood cost whatever
# the outcome: root's slowest call, the daemon's and the unit's memory peaks,
# the journal lines per attacker message; the unit's journal when a check
# fails.
set -u
# shellcheck source=tests/shell/guest-lib.sh
. "$(dirname "$0")/guest-lib.sh" || exit 1

readonly FLOOD=/usr/local/bin/kvconf-flood
readonly LIST=$'com.example.Camera\ncom.example.Audio'
readonly INTERVAL_MS=500 AFTER_SECONDS=10
kind=${1:?KIND} seconds=${2:?SECONDS}
case $kind in
refused) users=(nobody) args=(refused) ;;
signal) users=(nobody) args=(signal --size 524288 --connections 8) ;;
largest) users=(kvconf-flood1 kvconf-flood2 kvconf-flood3) args=(largest --connections 2 --in-flight 1) ;;
*) echo "flood-test.sh: no flood $kind" >&2; exit 2 ;;
esac

now_ms() {
    date +%s%3N
}

# The lines the journal holds of the unit, and those journald left out of it.
journal_lines() {
    journalctl -b -q --no-pager -o cat -u korvaneconf.service | wc -l
}
suppressed_lines() {
    journalctl -b -q --no-pager -o cat |
        sed -n 's/.*Suppressed \([0-9]*\) messages from korvaneconf\.service.*/\1/p' |
        awk '{ n += $1 } END { print n + 0 }'
}

# root_call N: one GetAllowed, its status, time and output in $work/root.N.
# korvaneconfctl bounds the call, not its connection to the bus, which a
# flood can hold up too.
root_call() {
    local start out status
    start=$(now_ms)
    out=$(timeout 60 korvaneconfctl get 2>&1)
    status=$?
    printf '%s %s %s\n' "$status" "$(($(now_ms) - start))" "${out//$'\n'/|}" >"$work/root.$1"
}

echo "--- root stores a list"
if out=$(korvaneconfctl set com.example.Camera com.example.Audio 2>&1); then
    pass "korvaneconfctl set (activated the unit)"
else
    fail "korvaneconfctl set: $out"
fi
for user in "${users[@]}"; do
    [[ $user == nobody ]] || useradd --no-create-home "$user" || fail "useradd $user failed"
done
pid=$(unit_property MainPID)
restarts=$(unit_property NRestarts)
group=$(unit_property ControlGroup)
lines_before=$(journal_lines) suppressed_before=$(suppressed_lines)
finish

work=$(mktemp -d)
echo "--- $kind from ${#users[@]} user(s) for $seconds s: ${args[*]}"
floods=()
for i in "${!users[@]}"; do
    runuser -u "${users[$i]}" -- "$FLOOD" "${args[@]}" --seconds "$seconds" >"$work/flood.$i" 2>&1 &
    floods+=($!)
done
for i in "${!users[@]}"; do
    poll 120 grep -qx flooding "$work/flood.$i" || fail "flood $i did not start: $(cat "$work/flood.$i")"
done

# One call every INTERVAL_MS, each on its own, whatever the ones before met.
calls=()
started=$(now_ms)
end=$((started + (seconds + AFTER_SECONDS) * 1000))
n=0
while [[ $(now_ms) -lt $end ]]; do
    root_call "$n" &
    calls+=($!)
    n=$((n + 1))
    delay=$((started + n * INTERVAL_MS - $(now_ms)))
    [[ $delay -gt 0 ]] && sleep "$((delay / 1000)).$(printf %03d $((delay % 1000)))"
done
wait "${calls[@]}"
wait "${floods[@]}"

served=0 bus_full=0 slowest=0 failed=()
for ((i = 0; i < n; i++)); do
    read -r status took out <"$work/root.$i"
    [[ $took -gt $slowest ]] && slowest=$took
    if [[ $status == 0 && $out == "${LIST//$'\n'/|}" ]]; then
        served=$((served + 1))
    else
        [[ $out == *"LimitsExceeded: Rejected: destination has a full message queue"* ]] &&
            bus_full=$((bus_full + 1))
        failed+=("call $i after $took ms: status $status: $out")
    fi
done
sent=$(sed -n 's/.* sent=\([0-9]*\) .*/\1/p' "$work"/flood.* | awk '{ n += $1 } END { print n + 0 }')
lines=$(($(journal_lines) - lines_before))
suppressed=$(($(suppressed_lines) - suppressed_before))
hwm=$(sed -n 's/^VmHWM: *//p' "/proc/$pid/status" 2>/dev/null)
peak=$(cat "/sys/fs/cgroup$group/memory.peak" 2>/dev/null)
echo "measured: flood $kind ($seconds s, ${#users[@]} user(s)): root served $served of $n calls" \
    "($bus_full refused by the bus for its full queue)," \
    "slowest $slowest ms; daemon peak ${hwm:-unknown} (VmHWM), unit peak ${peak:-unknown} bytes;" \
    "$lines journal lines and $suppressed suppressed by journald for $sent attacker messages" \
    "($(awk -v l=$((lines + suppressed)) -v s="$sent" 'BEGIN { printf "%.3f", s ? l / s : 0 }') per message)"
cat "$work"/flood.*

if [[ $n -gt 0 && $served -eq $n ]]; then
    pass "root was served $served of $n calls"
else
    fail "root was served $served of $n calls, $bus_full refused by the bus for its full queue"
    printf '  %s\n' "${failed[@]:0:10}"
    [[ ${#failed[@]} -gt 10 ]] && echo "  ... $((${#failed[@]} - 10)) more"
fi
if [[ $(unit_property MainPID) == "$pid" && $(unit_property NRestarts) == "$restarts" ]]; then
    pass "the same daemon: MainPID $pid, NRestarts $restarts"
else
    fail "not the same daemon: $(unit_state) (was MainPID $pid, NRestarts $restarts)"
fi
oom=$( (journalctl -b -q --no-pager -o cat -k; journalctl -b -q --no-pager -o cat -u korvaneconf.service) |
    grep -iE '\boom\b|oom-kill|out of memory')
if [[ -z $oom ]]; then
    pass "no OOM kill in the journal"
else
    fail "the journal tells of an OOM kill: $oom"
fi
expect_list "after the flood" "$LIST"
finish
echo "every flood check passed"
