// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include <gio/gio.h>

// Asks the access-control library whether the sender of invocation may
// perform the polkit action "<action_namespace>.<action>".
//
// A refusal sets KVCONF_ERROR_NOT_AUTHORIZED and a failed check
// KVCONF_ERROR_AUTH_FAILED. Bad arguments (no invocation, empty namespace or
// action, no sender) are only logged: FALSE is returned with error left unset.
gboolean kvconf_dbus_is_action_allowed(GDBusMethodInvocation *invocation,
                                       const char *action_namespace, const char *action,
                                       GError **error);
