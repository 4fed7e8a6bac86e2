#!/bin/bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# from-outside-test.sh KVCONF_SANDBOX
#
# Checks, from the host, what a test inside a sandbox cannot see: that nothing
# it writes reaches the host, that its bus is reachable from the host, that
# COMMAND's status and a stop request pass through, that every process it
# started ends with it, and that it refuses to run as another user than root.

set -u

sandbox=$1
probe=kvconf-probe-$$-$RANDOM
failures=0

fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

# wait_for_file PATH: polls, for at most 10 s, until PATH exists.
wait_for_file() {
    local i
    for ((i = 0; i < 500; i++)); do
        [[ -e $1 ]] && return 0
        sleep 0.02
    done
    return 1
}

written=(
    "/etc/korvaneconf/$probe"
    "/etc/$probe"
    "/var/lock/korvaneconf/$probe"
    "/run/$probe"
    "/dev/$probe"
    "/etc/polkit-1/rules.d/$probe.rules"
    "/usr/share/polkit-1/rules.d/$probe.rules"
    "/usr/share/polkit-1/actions/$probe.policy"
    "/usr/share/dbus-1/system-services/$probe.service"
)
had_config_dir=no
[[ -e /etc/korvaneconf ]] && had_config_dir=yes

echo "-- writes inside stay inside; the exit status passes through"
"$sandbox" -- sh -c 'mkdir -p /etc/korvaneconf && for f in "$@"; do echo x >"$f" || exit 1; done; exit 7' \
    sh "${written[@]}"
status=$?
[[ $status -eq 7 ]] || fail "sandbox exited with $status, COMMAND with 7"
for path in "${written[@]}"; do
    [[ ! -e $path ]] || fail "$path reached the host"
done
if [[ $had_config_dir == no && -e /etc/korvaneconf ]]; then
    fail "/etc/korvaneconf reached the host"
fi

echo "-- the bus is reachable from the host; a stop request ends COMMAND and everything else"
stray="sleep 86399.$$"
err=$(mktemp)
"$sandbox" -- sh -c '
    setsid $1 </dev/null >/dev/null 2>&1 &
    trap "exit 9" TERM
    : >"$KVCONF_SANDBOX_DIR/ready"
    while :; do sleep 0.02; done' sh "$stray" 2>"$err" &
sandbox_pid=$!
address=
for ((i = 0; i < 500; i++)); do
    address=$(sed -n 's/.*DBUS_SYSTEM_BUS_ADDRESS=//p' "$err")
    [[ -n $address ]] && break
    sleep 0.02
done
dir=${address#unix:path=}
dir=${dir%/system_bus_socket}
if [[ -z $address ]] || ! wait_for_file "$dir/ready"; then
    fail "the sandbox did not start: $(cat "$err")"
else
    owner=$(DBUS_SYSTEM_BUS_ADDRESS=$address dbus-send --system --print-reply=literal \
        --dest=org.freedesktop.DBus /org/freedesktop/DBus \
        org.freedesktop.DBus.NameHasOwner string:org.freedesktop.PolicyKit1 2>&1)
    [[ $owner == *true* ]] || fail "polkitd not seen from the host at $address: $owner"
    pgrep -f "^$stray\$" >/dev/null || fail "the stray process did not start"
fi
kill -TERM "$sandbox_pid"
wait "$sandbox_pid"
status=$?
[[ $status -eq 9 ]] || fail "after SIGTERM the sandbox exited with $status, COMMAND with 9"
pgrep -f "^$stray\$" >/dev/null && fail "a process started in the sandbox outlived it"
[[ -z $dir || ! -e $dir ]] || fail "the sandbox directory $dir is left behind"
rm -f "$err"

echo "-- only root may run it"
out=$(setpriv --reuid=65534 --regid=65534 --clear-groups "$sandbox" -- true 2>&1)
status=$?
[[ $status -ne 0 && $out == *root* ]] || fail "as nobody: status $status, \"$out\""

if [[ $failures -ne 0 ]]; then
    echo "$failures check(s) failed" >&2
    exit 1
fi
echo "all checks passed"
