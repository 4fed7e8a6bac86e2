// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include <glib.h>

// korvaneconfctl's exit statuses. Scripts branch on them, so a value never
// changes its meaning; the --help text and korvaneconfctl(1) list them.
typedef enum {
    CTL_EXIT_OK = 0,
    CTL_EXIT_USAGE = 1,
    CTL_EXIT_REFUSED = 2,
    CTL_EXIT_AUTH_FAILED = 3,
    CTL_EXIT_SERVICE_FAILED = 4,
    CTL_EXIT_NOT_RUNNING = 5,
    CTL_EXIT_OTHER = 6,
} CtlExit;

// Sorts the error of a failed method call (or proxy set-up) into an exit
// status and sets *line to the one line that tells the user what failed: a
// short name of the failure, ": ", and the message as the sender wrote it,
// without GDBus's remote-error prefix. The caller frees *line.
CtlExit ctl_describe_call_failure(const GError *error, char **line);

// Whether a call that failed with error was refused without being carried
// out, for a load that passes: the bus refuses calls to the service while its
// queue for the service is full, and the service a call that does not fit
// among the calls waiting (org.freedesktop.DBus.Error.LimitsExceeded from
// either). Such a call may be made again at once.
gboolean ctl_call_refused_for_load(const GError *error);

// The same for a failure to connect to the bus, which bus_label (such as
// "the system bus") names in the line.
CtlExit ctl_describe_connect_failure(const GError *error, const char *bus_label, char **line);
