// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "glib-ptr.h"

#include <gio/gio.h>

// Readies the check of callers. Where libkesl can ask polkitd over a
// connection it is given, connects to the system bus through the message
// filter (dbus-bus-connection.h), hands libkesl that connection and puts it in
// connection as well, for the service's name: the process then has one bus
// connection, and polkitd's replies pass the filter like every other message.
// A library without that connects by itself (kesl_init()) and connection
// stays empty. A bus that cannot be reached fails with KESL_ERROR_FAILED and
// the bus's or GDBus's words, as kesl_init() reports it.
gboolean kvconf_dbus_auth_init(kvconf::GRefPtr<GDBusConnection> &connection, GError **error);

// Safe in any state, any number of times.
void kvconf_dbus_auth_release(void);

// Asks the access-control library whether the sender of invocation may
// perform the polkit action "<action_namespace>.<action>".
//
// A refusal sets KVCONF_ERROR_NOT_AUTHORIZED and a failed check
// KVCONF_ERROR_AUTH_FAILED. Bad arguments (no invocation, empty namespace or
// action, no sender) are only logged: FALSE is returned with error left unset.
gboolean kvconf_dbus_is_action_allowed(GDBusMethodInvocation *invocation,
                                       const char *action_namespace, const char *action,
                                       GError **error);
