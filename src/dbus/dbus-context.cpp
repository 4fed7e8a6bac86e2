// SPDX-License-Identifier: LGPL-2.1-or-later
#include "dbus-context.h"

#include "dbus-bus-connection.h"
#include "dbus-trim.h"

#include "kesl.h"
#include "kvconf-error.h"
#include "kvconf-log.h"

KvconfDbusContext *kvconf_dbus_context_create(GDBusInterfaceSkeleton *interface, guint n_signals,
                                              const char *const *signal_names,
                                              const GCallback *signal_callbacks, GError **error)
{
    if (!interface) {
        kvconf_error_set_logged(error, KVCONF_ERROR_INVALID_ARGUMENT, "D-Bus interface is NULL");
        return nullptr;
    }
    if (n_signals > 0 && !signal_names) {
        kvconf_error_set_logged(error, KVCONF_ERROR_INVALID_ARGUMENT,
                                "Signal length is larger than zero but no signal names are given");
        return nullptr;
    }
    if (n_signals > 0 && !signal_callbacks) {
        kvconf_error_set_logged(
            error, KVCONF_ERROR_INVALID_ARGUMENT,
            "Signal length is larger than zero but no signal callbacks are given");
        return nullptr;
    }

    auto context = std::make_unique<KvconfDbusContext>();
    if (n_signals > 0) {
        context->signals = std::make_unique<KvconfDbusSignal[]>(n_signals);
        for (guint i = 0; i < n_signals; i++) {
            context->signals[i].name.reset(g_strdup(signal_names[i]));
            context->signals[i].callback = signal_callbacks[i];
        }
    }
    context->n_signals = n_signals;
    context->interface = kvconf::GRefPtr<GDBusInterfaceSkeleton>::adopt(interface);
    context->initialized = TRUE;
    return context.release();
}

void kvconf_dbus_context_free(KvconfDbusContext **context)
{
    if (!context || !*context)
        return;
    delete *context;
    *context = nullptr;
}

gboolean check_dbus_context(const KvconfDbusContext *context, GError **error)
{
    if (!context) {
        kvconf_error_set_logged(error, KVCONF_ERROR_INVALID_ARGUMENT, "D-Bus context is NULL");
        return FALSE;
    }
    if (!context->initialized) {
        kvconf_error_set_logged(error, KVCONF_ERROR_INVALID_ARGUMENT,
                                "D-Bus context is not initialized");
        return FALSE;
    }
    return TRUE;
}

gboolean kvconf_dbus_signals_connect(KvconfDbusContext *context, GError **error)
{
    if (!check_dbus_context(context, error))
        return FALSE;

    if (!context->signals || context->n_signals == 0) {
        kvconf_error_set_logged(error, KVCONF_ERROR_NO_SIGNALS,
                                "No signals defined in D-Bus context");
        return FALSE;
    }

    gpointer instance = context->interface.get();
    for (guint i = 0; i < context->n_signals; i++) {
        KvconfDbusSignal &signal = context->signals[i];

        // An unknown name is a failed connection, checked first so that GLib
        // has nothing to complain about.
        guint signal_id;
        GQuark detail;
        if (signal.name && g_signal_parse_name(signal.name.get(), G_OBJECT_TYPE(instance),
                                               &signal_id, &detail, FALSE)) {
            signal.handler_id = g_signal_connect_data(instance, signal.name.get(), signal.callback,
                                                      nullptr, nullptr, GConnectFlags(0));
        }

        if (signal.handler_id == 0) {
            kvconf_error_set_logged(error, KVCONF_ERROR_SIGNAL_CONNECT,
                                    "Failed to connect signal %s",
                                    signal.name ? signal.name.get() : "(null)");
            kvconf_dbus_signals_disconnect(context);
            return FALSE;
        }
    }
    return TRUE;
}

gboolean kvconf_dbus_signals_disconnect(KvconfDbusContext *context)
{
    if (!check_dbus_context(context, nullptr))
        return FALSE;

    for (guint i = 0; context->signals && i < context->n_signals; i++) {
        KvconfDbusSignal &signal = context->signals[i];
        if (signal.handler_id != 0) {
            g_signal_handler_disconnect(context->interface.get(), signal.handler_id);
            signal.handler_id = 0;
        }
    }
    return TRUE;
}

gboolean kvconf_dbus_set_closed_handler(KvconfDbusContext *context, KvconfDbusClosedFunc on_closed,
                                        gpointer user_data)
{
    if (!check_dbus_context(context, nullptr))
        return FALSE;
    context->on_closed = on_closed;
    context->on_closed_data = user_data;
    return TRUE;
}

gboolean kvconf_dbus_set_connection(KvconfDbusContext *context, GDBusConnection *connection)
{
    if (!check_dbus_context(context, nullptr))
        return FALSE;
    context->connection = kvconf::GRefPtr<GDBusConnection>::addRef(connection);
    return TRUE;
}

namespace
{

#ifndef KESL_HAVE_INIT_ON_CONNECTION
// An access-control library that cannot be given the service's connection
// asks polkitd over GDBus's shared one, which reads with GDBus's own decoder:
// a message it cannot decode closes it, and every authorization fails from
// then on. Only a new process gets a new one to polkitd.
void on_shared_bus_closed(GDBusConnection *, gboolean, GError *, gpointer user_data)
{
    auto *owner_data = static_cast<KvconfDbusOwnerData *>(user_data);
    kvconf_warning("%s%s: The shared connection to the system bus is closed", KVCONF_LOG_PREFIX,
                   __func__);
    if (owner_data->on_closed)
        owner_data->on_closed(owner_data->on_closed_data);
}

// The shared connection takes the name bus_name + ".Client" for the bus
// policy's sake alone: the policy denies ordinary users every message to it
// (replies to its own calls still arrive), and a connection is addressed by
// its unique name under the rules of every name it owns. The request is not
// waited for, so that start-up does not wait for it either; failing to get
// the name leaves the connection as open as any other, so it is logged, and
// the watch below still ends the daemon should the connection be closed.
void on_guard_name_requested(GObject *source, GAsyncResult *result, gpointer)
{
    kvconf::GUniqueOutPtr<GError> error;
    kvconf::GUniquePtr<GVariant> reply(
        g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, error.outPtr()));
    guint32 answer = 0;
    if (reply)
        g_variant_get(reply.get(), "(u)", &answer);
    if (answer != 1 /* PRIMARY_OWNER */)
        kvconf_warning("%s%s: Cannot own the shared connection's name: %s", KVCONF_LOG_PREFIX,
                       "guard_shared_connection",
                       error ? error->message : "another connection owns it");
}

void guard_shared_connection(GDBusConnection *shared, const char *bus_name)
{
    kvconf::GUniquePtr<char> guard_name(g_strconcat(bus_name, ".Client", nullptr));
    g_dbus_connection_call(shared, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                           "org.freedesktop.DBus", "RequestName",
                           g_variant_new("(su)", guard_name.get(), 4u /* DO_NOT_QUEUE */),
                           G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
                           on_guard_name_requested, nullptr);
}

void watch_shared_connection(KvconfDbusOwnerData *owner_data)
{
    owner_data->shared_connection = kvconf::GRefPtr<GDBusConnection>::adopt(
        g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr));
    if (!owner_data->shared_connection)
        return;
    guard_shared_connection(owner_data->shared_connection.get(), owner_data->bus_name.get());
    owner_data->shared_closed_id = g_signal_connect(owner_data->shared_connection.get(), "closed",
                                                    G_CALLBACK(on_shared_bus_closed), owner_data);
}
#endif

gboolean on_bus_unreachable(gpointer user_data)
{
    auto *owner_data = static_cast<KvconfDbusOwnerData *>(user_data);
    on_name_lost(nullptr, owner_data->bus_name.get(), owner_data);
    return G_SOURCE_REMOVE;
}

} // namespace

gboolean kvconf_dbus_own(KvconfDbusContext *context, const char *bus_name, const char *object_path,
                         GError **error)
{
    if (!check_dbus_context(context, error))
        return FALSE;

    if (!bus_name || !*bus_name) {
        kvconf_error_set_logged(error, KVCONF_ERROR_INVALID_ARGUMENT,
                                "D-Bus name is NULL or empty");
        return FALSE;
    }
    if (!object_path || !*object_path) {
        kvconf_error_set_logged(error, KVCONF_ERROR_INVALID_ARGUMENT,
                                "D-Bus object path is NULL or empty");
        return FALSE;
    }

    // GDBus refuses (with a critical) names that cannot be owned; that is a
    // failed request, reported as such.
    if (!g_dbus_is_name(bus_name) || g_dbus_is_unique_name(bus_name)) {
        kvconf_error_set_logged(error, KVCONF_ERROR_OWN_BUS, "Failed to own bus %s", bus_name);
        return FALSE;
    }

    auto *owner_data = new KvconfDbusOwnerData;
    owner_data->interface =
        kvconf::GRefPtr<GDBusInterfaceSkeleton>::addRef(context->interface.get());
    owner_data->object_path.reset(g_strdup(object_path));
    owner_data->bus_name.reset(g_strdup(bus_name));
    owner_data->on_closed = context->on_closed;
    owner_data->on_closed_data = context->on_closed_data;

    kvconf::GUniqueOutPtr<GError> connect_error;
    kvconf::GRefPtr<GDBusConnection> connection =
        context->connection ? context->connection
                            : kvconf::GRefPtr<GDBusConnection>::adopt(
                                  kvconf_dbus_connect_system_bus(connect_error.outPtr()));
    if (!connection) {
        // As when GDBus cannot reach the bus: the name is lost, from the main
        // loop, with no connection.
        kvconf_warning("%s%s: %s", KVCONF_LOG_PREFIX, __func__, connect_error->message);
        context->lost_source.reset(g_idle_source_new());
        g_source_set_callback(context->lost_source.get(), on_bus_unreachable, owner_data,
                              free_owner_data);
        g_source_attach(context->lost_source.get(), nullptr);
        return TRUE;
    }

#ifndef KESL_HAVE_INIT_ON_CONNECTION
    watch_shared_connection(owner_data);
#endif
    on_bus_acquired(connection.get(), bus_name, owner_data);
    // The ownership owns owner_data from here on.
    context->owner_id =
        g_bus_own_name_on_connection(connection.get(), bus_name, G_BUS_NAME_OWNER_FLAGS_NONE,
                                     on_name_acquired, on_name_lost, owner_data, free_owner_data);
    return TRUE;
}

gboolean kvconf_dbus_unown(KvconfDbusContext *context)
{
    if (!check_dbus_context(context, nullptr))
        return FALSE;

    // Unexporting a skeleton that was never exported is a programming error
    // to GDBus; a stop before the bus was acquired is not.
    GDBusInterfaceSkeleton *interface = context->interface.get();
    if (g_dbus_interface_skeleton_get_connection(interface))
        g_dbus_interface_skeleton_unexport(interface);

    if (context->owner_id != 0) {
        g_bus_unown_name(context->owner_id);
        context->owner_id = 0;
    }
    if (context->lost_source) {
        g_source_destroy(context->lost_source.get());
        context->lost_source.reset();
    }
    return TRUE;
}

void on_bus_acquired(GDBusConnection *connection, const char *, gpointer user_data)
{
    auto *owner_data = static_cast<KvconfDbusOwnerData *>(user_data);
    if (!owner_data) {
        kvconf_detail("%s%s: No user data passed to callback", KVCONF_LOG_PREFIX, __func__);
        return;
    }

    if (!owner_data->filter_id) {
        owner_data->connection = kvconf::GRefPtr<GDBusConnection>::addRef(connection);
        owner_data->filter_id = kvconf_dbus_trim_after_large_messages(connection);
    }

    kvconf::GUniqueOutPtr<GError> error;
    if (!g_dbus_interface_skeleton_export(owner_data->interface.get(), connection,
                                          owner_data->object_path.get(), error.outPtr())) {
        kvconf_warning("%s%s: %s", KVCONF_LOG_PREFIX, __func__,
                       error ? error->message : "<no message>");
    }
}

void on_name_acquired(GDBusConnection *, const char *name, gpointer user_data)
{
    auto *owner_data = static_cast<KvconfDbusOwnerData *>(user_data);
    if (!owner_data) {
        kvconf_detail("%s%s: No user data passed to callback", KVCONF_LOG_PREFIX, __func__);
        return;
    }
    kvconf_info("%s%s: Acquired the name %s on the system bus for path %s", KVCONF_LOG_PREFIX,
                __func__, name, owner_data->object_path.get());
}

void on_name_lost(GDBusConnection *connection, const char *name, gpointer user_data)
{
    auto *owner_data = static_cast<KvconfDbusOwnerData *>(user_data);
    if (!owner_data) {
        kvconf_detail("%s%s: No user data passed to callback", KVCONF_LOG_PREFIX, __func__);
        return;
    }
    kvconf_info("%s%s: Lost the name %s on the system bus for path %s", KVCONF_LOG_PREFIX, __func__,
                name, owner_data->object_path.get());

    // With a live connection the name is only queued behind another owner,
    // and comes once that one lets it go. GDBus reports a closed connection
    // as no connection at all.
    if (connection && !g_dbus_connection_is_closed(connection))
        return;
    kvconf_warning("%s%s: The connection to the system bus is closed", KVCONF_LOG_PREFIX, __func__);
    if (owner_data->on_closed)
        owner_data->on_closed(owner_data->on_closed_data);
}

KvconfDbusOwnerData::~KvconfDbusOwnerData()
{
    if (filter_id)
        g_dbus_connection_remove_filter(connection.get(), filter_id);
    if (shared_closed_id)
        g_signal_handler_disconnect(shared_connection.get(), shared_closed_id);
}

void free_owner_data(gpointer owner_data)
{
    delete static_cast<KvconfDbusOwnerData *>(owner_data);
}
