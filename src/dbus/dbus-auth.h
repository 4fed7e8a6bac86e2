// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include <gio/gio.h>

// Readies the check of callers. libkesl asks polkitd over connection, the
// service's own connection to the system bus, so that polkitd's replies pass
// the filter of its socket like every other message. A device's libkesl
// that cannot be given a connection keeps one of its own (GDBus's shared
// one, see kvconf_dbus_auth_shared_connection()), which then owns
// bus_name + ".Client" for the bus policy's sake. Fails as libkesl's set-up
// does.
gboolean kvconf_dbus_auth_init(GDBusConnection *connection, const char *bus_name, GError **error);

// Safe in any state, any number of times.
void kvconf_dbus_auth_release(void);

// The connection that polkitd is asked over when it is not the service's own,
// or nullptr. It is closed for good, like the service's own, when GDBus meets a
// message it cannot decode on it, and every check fails from then on.
GDBusConnection *kvconf_dbus_auth_shared_connection(void);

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
// The call allowed last will not reach its handler.
void kvconf_dbus_forget_authorized_call(void);
