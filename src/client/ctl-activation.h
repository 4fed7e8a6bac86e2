// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include <gio/gio.h>

// dbus-daemon hands the start of a service to systemd and hears back only
// when systemd cannot queue the start job; a job that is queued and then
// fails (the daemon exits at start-up) is never reported to it, and every
// caller waits for the bus's activation time-out (25 s). While a call waits
// for the service to be started, the watch reads the state of its unit from
// systemd on the same bus, and cancels the call the moment a start that
// began after the call has failed, so that the client reports that at once
// on either bus.
struct CtlActivationWatch;

// Starts watching unit (such as "korvaneconf.service") for call, the
// cancellable of the call about to be made. Returns nullptr, watching
// nothing, when name has an owner or systemd is not on the bus (a bus
// without systemd reports a failed start itself).
CtlActivationWatch *ctl_activation_watch_start(GDBusConnection *connection, const char *name,
                                               const char *unit, GCancellable *call);

// Ends the watch and frees it. Returns TRUE, with *line set to the one line
// that says so, when it saw the start fail (and cancelled the call). The
// caller frees *line.
gboolean ctl_activation_watch_finish(CtlActivationWatch *watch, char **line);
