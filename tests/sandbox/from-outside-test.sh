#!/bin/bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# from-outside-test.sh KVCONF_SANDBOX
#
# Checks, from the host, what a test inside a sandbox cannot see: that nothing
# it writes reaches the host, that its bus is reachable from the host, that
# COMMAND's status and a stop request pass through, that every process it
# started ends with it, that helpers run as another user reach a checkout
# under a directory only root may enter, and that it refuses to run as another
# user than root.

# shellcheck disable=SC2016 # expanded by the shells run in the sandbox
set -u

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck disable=SC2034 # read by host-lib.sh
prog=from-outside-test subject="the sandbox test from outside"
# shellcheck source=tests/shell/host-lib.sh
. "$here/../shell/host-lib.sh" || exit 1
need_root "as the sandbox does"
sandbox=$1
repo=$(cd "$here/../.." && pwd)
scratch=()
trap 'rm -rf "${scratch[@]}"' EXIT
probe=kvconf-probe-$$-$RANDOM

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
# The sandbox prints the address of its bus once the bus runs.
bus_address_printed() {
    address=$(sed -n 's/.*DBUS_SYSTEM_BUS_ADDRESS=//p' "$err")
    [[ -n $address ]]
}
address=
poll 10 bus_address_printed
dir=${address#unix:path=}
dir=${dir%/system_bus_socket}
if [[ -z $address ]] || ! poll 10 test -e "$dir/ready"; then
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

echo "-- a checkout, build tree and COMMAND under directories only root may enter are reachable"
# mktemp -d makes the top 0700, as is /root; deny/ and cmd/ are a second level.
top=$(mktemp -d)
scratch+=("$top")
mkdir -p "$top/src/tests/sandbox" "$top/src/data/dbus" "$top/src/data/polkit" \
    "$top/deny/build/bin" "$top/cmd"
chmod 0700 "$top/deny" "$top/cmd"
cp "$here/kvconf-sandbox" "$top/src/tests/sandbox/"
cp "$repo/data/dbus/com.tevo.AddonDevMode1.conf" "$top/src/data/dbus/"
cp "$repo/data/polkit/com.tevo.addondevmode1.policy" "$top/src/data/polkit/"
cp "$(dirname "$sandbox")/kvconf-syslog-sink" "$top/deny/build/"
printf '#!/bin/sh\necho reached\n' >"$top/deny/build/bin/helper"
cat >"$top/cmd/run" <<'EOF'
#!/bin/sh
[ "${1:-}" = again ] && exit 0
as_nobody() { setpriv --reuid=65534 --regid=65534 --clear-groups -- "$@"; }
as_nobody "$0" again || echo "COMMAND not reachable as nobody"
[ "$(as_nobody "$2/deny/build/bin/helper")" = reached ] || echo "build tree not reachable as nobody"
as_nobody cat "$2/src/data/dbus/com.tevo.AddonDevMode1.conf" >/dev/null ||
    echo "checkout not reachable as nobody"
EOF
chmod 0755 "$top/deny/build/bin/helper" "$top/cmd/run"
out=$("$top/src/tests/sandbox/kvconf-sandbox" --syslog-sink "$top/deny/build/kvconf-syslog-sink" \
    -- "$top/cmd/run" x "$top" 2>&1)
status=$?
[[ $status -eq 0 && $out != *"not reachable"* ]] ||
    fail "checkout under a 0700 directory: status $status, \"$out\""
modes=$(stat -c %a "$top" "$top/deny" "$top/cmd" | tr '\n' ' ')
[[ $modes == "700 700 700 " ]] || fail "the directories' modes on the host changed: $modes"

echo "-- only root may run it"
# A copy that nobody can reach, wherever the checkout lies.
open=$(mktemp -d)
scratch+=("$open")
chmod 0755 "$open"
cp "$here/kvconf-sandbox" "$open/"
# Outside CI that is a skip; in CI, where nothing may skip, a failure.
for ci in "" 1; do
    out=$(CI=$ci setpriv --reuid=65534 --regid=65534 --clear-groups "$open/kvconf-sandbox" -- true 2>&1)
    status=$?
    expected=$([[ -z $ci ]] && echo 77 || echo 125)
    [[ $status -eq $expected && $out == *root* ]] ||
        fail "as nobody with CI='$ci': status $status (expected $expected), \"$out\""
done

finish
echo "all checks passed"
