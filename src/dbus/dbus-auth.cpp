// SPDX-License-Identifier: LGPL-2.1-or-later
#include "dbus-auth.h"

#include "dbus-bus-connection.h"
#include "glib-ptr.h"
#include "kesl.h"
#include "kvconf-error.h"
#include "kvconf-log.h"
#include "kvconf-stop.h"

#include <utility>

namespace
{

// A stop request ends the wait for polkitd, which would otherwise hold the
// stop until polkitd answered or the check's bound passed. A device library
// without the interruptible check is waited for as it is.
gboolean check_auth(const char *sender, const char *action_id, GError **error)
{
#ifdef KESL_HAVE_CHECK_AUTH_INTERRUPTIBLE
    return kesl_check_auth_interruptible(sender, action_id, kvconf_stop_fd(), error);
#else
    return kesl_check_auth(sender, action_id, error);
#endif
}

} // namespace

// The build picks one of two paths. In the first, connection is assigned only after both the
// connect and the library's set-up have succeeded, so a failure leaves the caller's holder as it
// was.
gboolean kvconf_dbus_auth_init(kvconf::GRefPtr<GDBusConnection> &connection, GError **error)
{
#ifdef KESL_HAVE_INIT_ON_CONNECTION
    kvconf::GUniqueOutPtr<GError> connect_error;
    auto bus = kvconf::GRefPtr<GDBusConnection>::adopt(
        kvconf_dbus_connect_system_bus(connect_error.outPtr()));
    if (!bus) {
        // The bus error is raised again in the KESL_ERROR domain. The literal form is needed
        // because a "%" in the message must not be read as a format.
        g_set_error_literal(error, KESL_ERROR, KESL_ERROR_FAILED, connect_error->message);
        return FALSE;
    }
    if (!kesl_init_on_connection(bus.get(), error))
        return FALSE;
    // Moving passes on the reference bus holds, without taking another; whatever connection held
    // before is dropped.
    connection = std::move(bus);
    return TRUE;
#else
    // Empties the holder even if the caller passed a filled one, so a connection found there after
    // success is the one libkesl was given.
    connection.reset();
    return kesl_init(error);
#endif
}

// Does not touch the connection handed out by kvconf_dbus_auth_init(): that reference stays with
// the caller.
void kvconf_dbus_auth_release(void)
{
    kesl_release();
}

gboolean kvconf_dbus_is_action_allowed(GDBusMethodInvocation *invocation,
                                       const char *action_namespace, const char *action,
                                       GError **error)
{
    if (!invocation) {
        kvconf_detail("%s%s: D-Bus method invocation is NULL", KVCONF_LOG_PREFIX, __func__);
        return FALSE;
    }
    // The null test must come first, as the second one reads the first character.
    if (!action_namespace || !*action_namespace) {
        kvconf_detail("%s%s: PolicyKit action namespace is NULL or empty", KVCONF_LOG_PREFIX,
                      __func__);
        return FALSE;
    }
    if (!action || !*action) {
        kvconf_detail("%s%s: PolicyKit action is NULL or empty", KVCONF_LOG_PREFIX, __func__);
        return FALSE;
    }

    // Only a peer-to-peer connection lacks a sender; the system bus always sets it.
    const char *sender = g_dbus_method_invocation_get_sender(invocation);
    if (!sender) {
        kvconf_detail("%s%s: Failed to get D-Bus sender", KVCONF_LOG_PREFIX, __func__);
        return FALSE;
    }

    // For example, "com.tevo.addondevmode1" and "getallowed" give
    // "com.tevo.addondevmode1.getallowed".
    kvconf::GUniquePtr<char> action_id(g_strdup_printf("%s.%s", action_namespace, action));
    kvconf::GUniqueOutPtr<GError> check_error;
    if (check_auth(sender, action_id.get(), check_error.outPtr()))
        return TRUE;

    // A check that fails without setting an error does not count as a refusal; it is reported
    // below as a failed check, logged as "<no message> (0)".
    if (check_error && check_error->code == KESL_ERROR_NOT_AUTHORIZED) {
        kvconf_warning("%s%s: Caller not authorized to perform action (%s)", KVCONF_LOG_PREFIX,
                       __func__, action_id.get());
        // The action id goes to the log line only; the error text stays general.
        kvconf_error_set_logged(error, KVCONF_ERROR_NOT_AUTHORIZED,
                                "Caller is not authorized to perform this action");
        return FALSE;
    }

    kvconf_warning("%s%s: kesl_check_auth: %s (%d)", KVCONF_LOG_PREFIX, __func__,
                   check_error ? check_error->message : "<no message>",
                   check_error ? check_error->code : 0);
    kvconf_error_set_logged(error, KVCONF_ERROR_AUTH_FAILED, "Failed to authorize caller");
    return FALSE;
}
