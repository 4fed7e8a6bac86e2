#!/bin/bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# Runs as root inside the booted test root (boot-system --under nspawn), with the build
# installed under /usr as a package would install it (or the packages
# themselves: tests/package/run-boot-test.sh), and the shipped unit,
# bus policy, polkit policy, activation file and tmpfiles entry unchanged.
# Checks the service under systemd: the directories from tmpfiles.d, bus
# activation through the unit, authorization, the journal, restart, stop,
# and the restart after a crash. Prints the unit's journal when a check fails.
set -u
# shellcheck source=tests/shell/guest-lib.sh
. "$(dirname "$0")/guest-lib.sh" || exit 1

readonly NAME=com.tevo.AddonDevMode1 OBJECT=/com/tevo/AddonDevMode1
readonly CONFIG=/etc/korvaneconf/devmode.conf
readonly REFUSED=org.gtk.GDBus.UnmappedGError.Quark._korvaneconf.Code3
readonly START_LINE="Starting Korvane configuration service"
readonly STOP_LINE="Received sigterm or sigint, exiting.."

call() {
    gdbus call --system --dest "$NAME" --object-path "$OBJECT" --method "$NAME.$1" "${@:2}"
}

# journal_count MESSAGE: the daemon's records of MESSAGE this boot, from its
# unit, with its identity and the daemon facility.
journal_count() {
    journalctl -b --no-pager -o cat _SYSTEMD_UNIT=korvaneconf.service \
        SYSLOG_IDENTIFIER=korvaneconf SYSLOG_FACILITY=3 MESSAGE="$1" | grep -cxF -- "$1"
}

journal_has_more() {
    [[ $(journal_count "$1") -gt $2 ]]
}

readonly LIST=$'com.example.Camera\ncom.example.Audio'

echo "--- directories and lock file from tmpfiles.d"
for entry in /etc/korvaneconf:744 /var/lock/korvaneconf:755 /var/lock/korvaneconf/devmode.lock:600; do
    mode=$(stat -c '%a %U %G' "${entry%:*}" 2>&1)
    if [[ $mode == "${entry#*:} root root" ]]; then
        pass "${entry%:*} is $mode"
    else
        fail "${entry%:*} is '$mode', expected '${entry#*:} root root'"
    fi
done

echo "--- activation through the bus and the unit"
state=$(unit_property ActiveState)
[[ $state == inactive ]] || fail "before the first call the unit is $state, not inactive"
expect_list "the first call (the empty list)" ""
if running_other_than 0; then
    pass "korvaneconf.service runs it: $(unit_state)"
else
    fail "after the first call: $(unit_state)"
fi
# The bus handed the name to the unit rather than starting the daemon itself
# (dbus-broker can do nothing else, and logs nothing of it).
readonly ACTIVATION="service name='$NAME' unit='korvaneconf.service'"
bus_unit=$(systemctl show -p Id --value dbus.service)
if [[ $bus_unit == dbus-broker.service ]]; then
    pass "the system bus is dbus-broker ($bus_unit), which starts services through their unit only"
elif journalctl -b --no-pager -o cat _COMM=dbus-daemon | grep -qF "Activating via systemd: $ACTIVATION"; then
    pass "dbus-daemon activated it via systemd: $ACTIVATION"
else
    fail "no 'Activating via systemd: $ACTIVATION' from dbus-daemon in the journal"
fi
# Each later call would wait for the bus's activation timeout in turn.
if [[ $failures -gt 0 ]]; then
    echo "the service did not start through the bus and the unit; the other checks need it"
    finish
fi

echo "--- root's SetAllowed is stored"
if out=$(call SetAllowed "['com.example.Camera', 'com.example.Audio']" 2>&1); then
    pass "root's SetAllowed: $out"
else
    fail "root's SetAllowed: $out"
fi
readonly STORED="allowed_apis=com.example.Camera;com.example.Audio;"
if grep -qxF "$STORED" "$CONFIG"; then
    pass "$CONFIG holds $STORED"
else
    fail "$CONFIG lacks '$STORED'; it has: $(cat "$CONFIG" 2>&1)"
fi
expect_list "after SetAllowed" "$LIST"

echo "--- an ordinary user is refused"
readonly USER_NAME=kvconf-user
useradd --create-home "$USER_NAME" || fail "useradd $USER_NAME failed"
echo "$USER_NAME is $(id "$USER_NAME")"
before=$(cat "$CONFIG")
for method in "GetAllowed" "SetAllowed ['com.example.Other']" "SetAllowAll true"; do
    # shellcheck disable=SC2086
    out=$(runuser -u "$USER_NAME" -- gdbus call --system --dest "$NAME" --object-path "$OBJECT" \
        --method "$NAME".$method 2>&1)
    if [[ $? -ne 0 && $out == *"GDBus.Error:$REFUSED:"* ]]; then
        pass "$USER_NAME's ${method%% *} is refused with $REFUSED"
    else
        fail "$USER_NAME's $method: '$out'"
    fi
done
[[ $(cat "$CONFIG") == "$before" ]] || fail "a refused call changed $CONFIG: $(cat "$CONFIG")"
expect_list "after the refused calls" "$LIST"

echo "--- the journal"
if poll 10 journal_has_more "$START_LINE" 0; then
    pass "the journal has '$START_LINE' from the unit, identity korvaneconf, facility daemon"
else
    fail "no '$START_LINE' with SYSLOG_IDENTIFIER=korvaneconf SYSLOG_FACILITY=3 in the journal; its records:"
    journalctl -b --no-pager -o json MESSAGE="$START_LINE" \
        --output-fields=_SYSTEMD_UNIT,SYSLOG_IDENTIFIER,SYSLOG_FACILITY,PRIORITY,MESSAGE
fi

echo "--- restart"
pid=$(unit_property MainPID)
systemctl restart korvaneconf.service || fail "systemctl restart failed"
if running_other_than "$pid"; then
    pass "restarted, new MainPID $(unit_property MainPID)"
else
    fail "after the restart: $(unit_state)"
fi
expect_list "after the restart" "$LIST"

echo "--- stop"
stops=$(journal_count "$STOP_LINE")
systemctl stop korvaneconf.service || fail "systemctl stop failed"
result="$(unit_property ActiveState) $(unit_property Result) $(unit_property ExecMainStatus)"
if [[ $result == "inactive success 0" ]]; then
    pass "stopped (ActiveState Result ExecMainStatus: $result)"
else
    fail "after the stop, ActiveState Result ExecMainStatus are '$result', expected 'inactive success 0'"
fi
if poll 10 journal_has_more "$STOP_LINE" "$stops"; then
    pass "the journal has '$STOP_LINE' from the stop"
else
    fail "no new '$STOP_LINE' in the journal after the stop"
fi

echo "--- a crash is followed by a restart"
expect_list "activated again" "$LIST"
pid=$(unit_property MainPID)
restarts=$(unit_property NRestarts)
kill -KILL "$pid"
if poll 30 running_other_than "$pid"; then
    pass "after SIGKILL of $pid systemd restarted it: MainPID $(unit_property MainPID), NRestarts $(unit_property NRestarts) (was $restarts)"
else
    fail "no restart after SIGKILL: $(unit_state)"
fi
expect_list "after the crash" "$LIST"

echo "--- no unit has failed"
expect_no_failed_units

# Under the unit's sandboxing a denied system call or path shows up as a
# GLib warning or critical, which the daemon sends to the journal: beside the
# two lines of each refusal above, nothing of the kind may appear.
echo "--- the daemon logged no other warning"
warnings=$(journalctl -b --no-pager -o cat -p warning _SYSTEMD_UNIT=korvaneconf.service |
    grep -vxE 'kvconf_dbus_is_action_allowed: Caller not authorized to perform action \(com\.tevo\.addondevmode1\.(getallowed|setallowed|setallowall)\)|Caller is not authorized to perform this action')
if [[ -z $warnings ]]; then
    pass "no record of priority warning or higher from korvaneconf.service but the refusals"
else
    fail "korvaneconf.service logged at warning or higher: $warnings"
fi

# dbus-daemon hears nothing of a start job that systemd queued and then
# failed, and would keep every caller waiting for its activation time-out
# (25 s); the client watches the unit and reports the failed start at once.
# dbus-broker, which starts the unit itself, answers the call at once.
# Last: the start-up failure is logged as a warning.
echo "--- a service that cannot start is reported at once"
systemctl stop korvaneconf.service || fail "systemctl stop failed"
mv "$CONFIG" "$CONFIG.kept" && mkdir "$CONFIG" || fail "cannot put a directory at $CONFIG"
started=$SECONDS
out=$(korvaneconfctl get 2>&1)
status=$? took=$((SECONDS - started))
if [[ $status -eq 5 && $out == "korvaneconfctl: service "* && $out != *$'\n'* && $took -le 10 ]]; then
    pass "korvaneconfctl get exits 5 after $took s: $out"
else
    fail "korvaneconfctl get exited $status after $took s (expected 5 within 10 s): '$out'"
fi
# dbus-daemon keeps the failed activation pending for its time-out; a start
# through the unit takes the name and ends it.
rmdir "$CONFIG" && mv "$CONFIG.kept" "$CONFIG" || fail "cannot put $CONFIG back"
systemctl reset-failed korvaneconf.service
systemctl start korvaneconf.service || fail "systemctl start failed: $(unit_state)"
expect_list "once it can start again" "$LIST"

finish
echo "every boot check passed"
