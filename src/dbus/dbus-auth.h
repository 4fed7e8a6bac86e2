// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include <gio/gio.h>

// Readies the check of callers. polkitd is asked over a connection of its
// own, which owns bus_name + ".Client" for the bus policy's sake: the policy
// lets no ordinary user send it anything, so that nothing a caller sends can
// hold polkitd's answers up behind it in the bus's queue, or have the bus
// refuse them for a full one. With libkesl's kesl_init_on_connection() it is
// a connection through the message filter (dbus-bus-connection.h); with a
// device's libkesl without it, GDBus's shared connection. Fails as libkesl's
// set-up does.
gboolean kvconf_dbus_auth_init(const char *bus_name, GError **error);

// Safe in any state, any number of times.
void kvconf_dbus_auth_release(void);

// The connection polkitd is asked over, or nullptr before init. Every check
// fails once it is closed.
GDBusConnection *kvconf_dbus_auth_connection(void);

// Asks the access-control library whether the sender of invocation may
// perform the polkit action "<action_namespace>.<action>", unless
// kvconf_dbus_authorize_call() has just allowed that very call.
//
// A refusal sets KVCONF_ERROR_NOT_AUTHORIZED and a failed check
// KVCONF_ERROR_AUTH_FAILED. Bad arguments (no invocation, empty namespace or
// action, no sender) are only logged: FALSE is returned with error left unset.
gboolean kvconf_dbus_is_action_allowed(GDBusMethodInvocation *invocation,
                                       const char *action_namespace, const char *action,
                                       GError **error);

// The same check for the call serial of sender, from its header, before
// GDBus decodes it: when it is allowed, the call's handler finds it allowed
// without asking again.
gboolean kvconf_dbus_authorize_call(const char *sender, guint32 serial,
                                    const char *action_namespace, const char *action,
                                    GError **error);
// The call serial of sender is allowed by an allowed check of the same sender
// and action, asked after the call came: its handler finds it allowed.
void kvconf_dbus_authorize_call_again(const char *sender, guint32 serial,
                                      const char *action_namespace, const char *action);
// The call allowed last will not reach its handler.
void kvconf_dbus_forget_authorized_call(void);
