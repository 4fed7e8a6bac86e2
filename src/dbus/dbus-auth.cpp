// SPDX-License-Identifier: LGPL-2.1-or-later
#include "dbus-auth.h"

#include "dbus-bus-connection.h"
#include "glib-ptr.h"
#include "kesl.h"
#include "kvconf-error.h"
#include "kvconf-log.h"
#include "kvconf-stop.h"

#include <string.h>

#include <utility>

namespace
{

// The call allowed from its header and not yet at its handler.
struct AuthorizedCall {
    kvconf::GUniquePtr<char> sender;
    guint32 serial = 0;
    kvconf::GUniquePtr<char> action_id;
} authorized_call;

// The refusals and failed checks logged in full in each interval; the rest
// are counted, and one line says how many were left out, so that a caller
// refused in a loop cannot fill the journal or wear the device's flash.
constexpr guint LOGGED_REFUSALS = 10;
constexpr guint REFUSAL_LOG_SECONDS = 10;

struct RefusalLog {
    gint64 interval_start = 0;
    guint logged = 0;
    guint left_out = 0;
    guint flush_id = 0;
} refusal_log;

void log_left_out()
{
    if (refusal_log.left_out > 0)
        kvconf_warning("%s%s: Left out the lines of %u more refused or failed checks in the last "
                       "%u seconds",
                       KVCONF_LOG_PREFIX, "kvconf_dbus_is_action_allowed", refusal_log.left_out,
                       REFUSAL_LOG_SECONDS);
    refusal_log.left_out = 0;
}

gboolean on_refusal_interval_end(gpointer)
{
    refusal_log.flush_id = 0;
    log_left_out();
    return G_SOURCE_REMOVE;
}

// Whether this refusal's lines are logged.
gboolean refusal_is_logged()
{
    const gint64 now = g_get_monotonic_time();
    if (now - refusal_log.interval_start >= gint64(REFUSAL_LOG_SECONDS) * G_USEC_PER_SEC) {
        log_left_out();
        refusal_log.interval_start = now;
        refusal_log.logged = 0;
    }
    if (refusal_log.logged < LOGGED_REFUSALS) {
        refusal_log.logged++;
        return TRUE;
    }
    if (refusal_log.left_out++ == 0 && refusal_log.flush_id == 0) {
        const gint64 left_ms =
            (refusal_log.interval_start + gint64(REFUSAL_LOG_SECONDS) * G_USEC_PER_SEC - now) /
            1000;
        refusal_log.flush_id =
            g_timeout_add(guint(MAX(left_ms, 0)) + 1, on_refusal_interval_end, nullptr);
    }
    return FALSE;
}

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

// Sets the error, with its warning line when the refusal is logged.
gboolean fail_check(GError **error, KvconfError code, const char *message, gboolean logged)
{
    if (logged)
        kvconf_error_set_logged(error, code, "%s", message);
    else
        g_set_error_literal(error, KVCONF_ERROR, code, message);
    return FALSE;
}

gboolean check_sender(const char *sender, const char *action_id, GError **error)
{
    kvconf::GUniqueOutPtr<GError> check_error;
    if (check_auth(sender, action_id, check_error.outPtr()))
        return TRUE;

    const gboolean logged = refusal_is_logged();
    if (check_error && check_error->code == KESL_ERROR_NOT_AUTHORIZED) {
        if (logged)
            kvconf_warning("%s%s: Caller not authorized to perform action (%s)", KVCONF_LOG_PREFIX,
                           "kvconf_dbus_is_action_allowed", action_id);
        return fail_check(error, KVCONF_ERROR_NOT_AUTHORIZED,
                          "Caller is not authorized to perform this action", logged);
    }

    if (logged)
        kvconf_warning("%s%s: kesl_check_auth: %s (%d)", KVCONF_LOG_PREFIX,
                       "kvconf_dbus_is_action_allowed",
                       check_error ? check_error->message : "<no message>",
                       check_error ? check_error->code : 0);
    return fail_check(error, KVCONF_ERROR_AUTH_FAILED, "Failed to authorize caller", logged);
}

void remember_authorized_call(const char *sender, guint32 serial,
                              kvconf::GUniquePtr<char> action_id)
{
    authorized_call.sender.reset(g_strdup(sender));
    authorized_call.serial = serial;
    authorized_call.action_id = std::move(action_id);
}

// The connection polkitd is asked over, and the handler of its "closed"
// signal.
kvconf::GRefPtr<GDBusConnection> auth_connection;
gulong auth_closed_id;

void on_auth_bus_closed(GDBusConnection *, gboolean, GError *, gpointer)
{
    kvconf_warning("%s%s: The connection polkitd is asked over is closed", KVCONF_LOG_PREFIX,
                   __func__);
}

void on_guard_name_requested(GObject *source, GAsyncResult *result, gpointer)
{
    kvconf::GUniqueOutPtr<GError> error;
    kvconf::GUniquePtr<GVariant> reply(
        g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, error.outPtr()));
    guint32 answer = 0;
    if (reply)
        g_variant_get(reply.get(), "(u)", &answer);
    if (answer != 1 /* PRIMARY_OWNER */)
        kvconf_warning("%s%s: Cannot own the name of the connection polkitd is asked over: %s",
                       KVCONF_LOG_PREFIX, "guard_auth_connection",
                       error ? error->message : "another connection owns it");
}

// The connection takes the name bus_name + ".Client" for the bus policy
// alone: the policy denies ordinary users every message to it, and so to the
// connection however it is addressed, but the replies to its own calls. The
// request is not waited for, so that start-up does not wait for it either;
// failing to get the name leaves the connection as open as any other, so it
// is logged.
void guard_auth_connection(const char *bus_name)
{
    kvconf::GUniquePtr<char> guard_name(g_strconcat(bus_name, ".Client", nullptr));
    g_dbus_connection_call(auth_connection.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                           "org.freedesktop.DBus", "RequestName",
                           g_variant_new("(su)", guard_name.get(), 4u /* DO_NOT_QUEUE */),
                           G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
                           on_guard_name_requested, nullptr);
    auth_closed_id =
        g_signal_connect(auth_connection.get(), "closed", G_CALLBACK(on_auth_bus_closed), nullptr);
}

// libkesl's set-up, over a connection of its own.
gboolean init_kesl(GError **error)
{
#ifdef KESL_HAVE_INIT_ON_CONNECTION
    kvconf::GUniqueOutPtr<GError> connect_error;
    auth_connection = kvconf::GRefPtr<GDBusConnection>::adopt(
        kvconf_dbus_connect_system_bus(connect_error.outPtr()));
    if (!auth_connection) {
        g_set_error_literal(error, KESL_ERROR, KESL_ERROR_FAILED, connect_error->message);
        return FALSE;
    }
    return kesl_init_on_connection(auth_connection.get(), error);
#else
    if (!kesl_init(error))
        return FALSE;
    auth_connection = kvconf::GRefPtr<GDBusConnection>::adopt(
        g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr));
    return TRUE;
#endif
}

} // namespace

gboolean kvconf_dbus_auth_init(const char *bus_name, GError **error)
{
    if (auth_connection)
        return TRUE;
    if (!init_kesl(error))
        return FALSE;
    if (auth_connection)
        guard_auth_connection(bus_name);
    return TRUE;
}

void kvconf_dbus_auth_release(void)
{
    if (auth_closed_id)
        g_signal_handler_disconnect(auth_connection.get(), auth_closed_id);
    auth_closed_id = 0;
    auth_connection.reset();
    kvconf_dbus_forget_authorized_call();
    if (refusal_log.flush_id)
        g_source_remove(refusal_log.flush_id);
    refusal_log = RefusalLog();
    kesl_release();
}

GDBusConnection *kvconf_dbus_auth_connection(void)
{
    return auth_connection.get();
}

gboolean kvconf_dbus_is_action_allowed(GDBusMethodInvocation *invocation,
                                       const char *action_namespace, const char *action,
                                       GError **error)
{
    if (!invocation) {
        kvconf_detail("%s%s: D-Bus method invocation is NULL", KVCONF_LOG_PREFIX, __func__);
        return FALSE;
    }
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

    kvconf::GUniquePtr<char> action_id(g_strdup_printf("%s.%s", action_namespace, action));
    const guint32 serial =
        g_dbus_message_get_serial(g_dbus_method_invocation_get_message(invocation));
    const gboolean allowed_already = authorized_call.sender &&
                                     strcmp(authorized_call.sender.get(), sender) == 0 &&
                                     authorized_call.serial == serial &&
                                     strcmp(authorized_call.action_id.get(), action_id.get()) == 0;
    kvconf_dbus_forget_authorized_call();
    if (allowed_already)
        return TRUE;
    return check_sender(sender, action_id.get(), error);
}

gboolean kvconf_dbus_authorize_call(const char *sender, guint32 serial,
                                    const char *action_namespace, const char *action,
                                    GError **error)
{
    kvconf_dbus_forget_authorized_call();
    kvconf::GUniquePtr<char> action_id(g_strdup_printf("%s.%s", action_namespace, action));
    if (!check_sender(sender, action_id.get(), error))
        return FALSE;
    remember_authorized_call(sender, serial, std::move(action_id));
    return TRUE;
}

void kvconf_dbus_authorize_call_again(const char *sender, guint32 serial,
                                      const char *action_namespace, const char *action)
{
    remember_authorized_call(
        sender, serial,
        kvconf::GUniquePtr<char>(g_strdup_printf("%s.%s", action_namespace, action)));
}

void kvconf_dbus_forget_authorized_call(void)
{
    authorized_call.sender.reset();
    authorized_call.action_id.reset();
    authorized_call.serial = 0;
}
