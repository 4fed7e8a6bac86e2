#!/bin/bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# Runs as root inside the test root booted in a VM (boot-system --under qemu), with the build
# installed under /usr and the shipped unit unchanged, and
# /usr/local/bin/kvconf-large-caller copied in. Ordinary users send the
# largest SetAllowed the bus carries, several at once and again and again:
# each is refused from its header, never decoded, so the daemon stays the
# same process and root is served throughout. Root's own largest call is
# decoded, which takes the daemon past the unit's memory limit: the kernel
# kills it there, and systemd starts it again, serving the list stored
# before. Prints the unit's journal when a check fails.
set -u
# shellcheck source=tests/shell/guest-lib.sh
. "$(dirname "$0")/guest-lib.sh" || exit 1

readonly CALLER=/usr/local/bin/kvconf-large-caller
readonly LIST=$'com.example.Camera\ncom.example.Audio'
readonly USER_NAME=kvconf-user
# Users at once, and calls each.
readonly ATTACKERS=3 ROUNDS=3

echo "--- the unit's limit"
limit=$(unit_property MemoryMax)
if [[ $limit == $((256 * 1024 * 1024)) ]]; then
    pass "MemoryMax is $limit"
else
    fail "MemoryMax is '$limit', expected 256M"
fi
# systemd's default (5 starts in 10 s) would leave the unit failed once the
# kills come often enough.
limit=$(unit_property StartLimitIntervalUSec)
if [[ $limit == 0 ]]; then
    pass "no start limit: StartLimitIntervalUSec is $limit"
else
    fail "StartLimitIntervalUSec is '$limit', expected 0"
fi

echo "--- root stores a list"
if out=$(korvaneconfctl set com.example.Camera com.example.Audio 2>&1); then
    pass "korvaneconfctl set"
else
    fail "korvaneconfctl set: $out"
fi
expect_list "before the large call" "$LIST"

# The kernel enforces the limit only where the unit's cgroup has the memory
# controller: not in a container on a host with the legacy cgroup hierarchy.
group=$(unit_property ControlGroup)
enforced=
for file in "/sys/fs/cgroup$group/memory.max" "/sys/fs/cgroup/memory$group/memory.limit_in_bytes"; do
    [[ -r $file ]] && enforced=$(<"$file") && break
done
if [[ -z $enforced ]]; then
    echo "UNAVAILABLE: the unit's cgroup $group has no memory controller here"
    exit 77
fi
if [[ $enforced == $((256 * 1024 * 1024)) ]]; then
    pass "the kernel enforces it on $group: $enforced"
else
    fail "the kernel's limit on $group is '$enforced'"
fi
pid=$(unit_property MainPID)
restarts=$(unit_property NRestarts)
[[ $failures -eq 0 ]] || finish

echo "--- $ATTACKERS users, $ROUNDS of the largest calls each, root calling throughout"
attackers=()
for i in $(seq "$ATTACKERS"); do
    useradd --create-home "$USER_NAME$i" || fail "useradd $USER_NAME$i failed"
    (
        for _ in $(seq "$ROUNDS"); do
            runuser -u "$USER_NAME$i" -- "$CALLER" 2000000 >/dev/null 2>&1
        done
    ) &
    attackers+=($!)
done
started=$SECONDS tried=0 served=0
any_running() {
    local pid
    for pid; do
        kill -0 "$pid" 2>/dev/null && return 0
    done
    return 1
}
while any_running "${attackers[@]}"; do
    tried=$((tried + 1))
    [[ $(korvaneconfctl --timeout 30 get 2>/dev/null) == "$LIST" ]] && served=$((served + 1))
done
wait "${attackers[@]}"
echo "measured: $((ATTACKERS * ROUNDS)) large calls in $((SECONDS - started)) s," \
    "root served $served of $tried calls meanwhile"
if [[ $(unit_property MainPID) == "$pid" && $(unit_property NRestarts) == "$restarts" ]]; then
    pass "the same daemon throughout: MainPID $pid, NRestarts $restarts"
else
    fail "the daemon changed: MainPID $(unit_property MainPID) (was $pid), NRestarts $(unit_property NRestarts) (was $restarts)"
fi
[[ $served -eq $tried ]] || fail "root was served $served of $tried calls"
expect_list "after the refused calls" "$LIST"

echo "--- root's largest call"
answer=$("$CALLER" 2000000 2>&1)
# The daemon dies while it decodes the call, so the call gets no reply.
if [[ $answer == org.freedesktop.DBus.Error.NoReply ]]; then
    pass "the call got no reply: $answer"
else
    fail "the call was answered '$answer'; the daemon was not stopped by its limit"
fi
if poll 30 running_other_than "$pid"; then
    pass "systemd started it again: MainPID $(unit_property MainPID), NRestarts $(unit_property NRestarts) (was $restarts)"
else
    fail "no new daemon: $(unit_state)"
fi
if journalctl -b --no-pager -o cat -u korvaneconf.service | grep -qF "Failed with result 'oom-kill'"; then
    pass "the journal says the limit ended it (result 'oom-kill')"
else
    fail "no \"Failed with result 'oom-kill'\" for korvaneconf.service in the journal"
fi
expect_list "after the restart" "$LIST"
finish
echo "every memory-limit check passed"
