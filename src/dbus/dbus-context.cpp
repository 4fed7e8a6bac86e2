// SPDX-License-Identifier: LGPL-2.1-or-later
#include "dbus-context.h"

#include "dbus-bus-connection.h"
#include "dbus-call-queue.h"
#include "dbus-trim.h"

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
    // Nothing the context started may reach it once it is gone.
    if ((*context)->name_check)
        g_cancellable_cancel((*context)->name_check.get());
    if ((*context)->retry_source)
        g_source_destroy((*context)->retry_source.get());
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

gboolean kvconf_dbus_set_connection(KvconfDbusContext *context, GDBusConnection *connection)
{
    if (!check_dbus_context(context, nullptr))
        return FALSE;
    context->connection = kvconf::GRefPtr<GDBusConnection>::addRef(connection);
    return TRUE;
}

gboolean kvconf_dbus_set_method_actions(KvconfDbusContext *context, const char *action_namespace,
                                        guint n_methods, const char *const *methods,
                                        const char *const *actions)
{
    if (!check_dbus_context(context, nullptr))
        return FALSE;
    context->action_namespace.reset(g_strdup(action_namespace));
    kvconf::GUniquePtr<GStrvBuilder> method_names(g_strv_builder_new());
    kvconf::GUniquePtr<GStrvBuilder> method_actions(g_strv_builder_new());
    for (guint i = 0; i < n_methods; i++) {
        g_strv_builder_add(method_names.get(), methods[i]);
        g_strv_builder_add(method_actions.get(), actions[i]);
    }
    context->served_methods.reset(g_strv_builder_end(method_names.get()));
    context->method_actions.reset(g_strv_builder_end(method_actions.get()));
    return TRUE;
}

namespace
{

// The served methods' calls wait in the queue of the connection's message
// filter, where there is one.
void serve_calls(KvconfDbusContext *context, GDBusConnection *connection, const char *object_path)
{
    KvconfDbusCallQueue *queue = kvconf_dbus_connection_call_queue(connection);
    if (!queue || !context->served_methods)
        return;
    const guint n_methods = g_strv_length(context->served_methods.get());
    kvconf::GUniqueOutPtr<GError> error;
    if (!kvconf_dbus_call_queue_serve(queue, connection, object_path,
                                      g_dbus_interface_skeleton_get_info(context->interface.get()),
                                      context->action_namespace.get(), n_methods,
                                      context->served_methods.get(), context->method_actions.get(),
                                      error.outPtr()))
        kvconf_warning("%s%s: %s", KVCONF_LOG_PREFIX, __func__, error->message);
}

void log_name_acquired(const char *name, const char *object_path)
{
    kvconf_info("%s%s: Acquired the name %s on the system bus for path %s", KVCONF_LOG_PREFIX,
                "on_name_acquired", name, object_path);
}

// How long a name request the bus did not take waits to be made again.
constexpr guint NAME_RETRY_MS = 1000;

gboolean on_retry_name(gpointer user_data)
{
    auto *context = static_cast<KvconfDbusContext *>(user_data);
    // Released here: unowning destroys it.
    context->retry_source.reset();
    kvconf::GUniquePtr<char> name(g_strdup(context->owned_name.get()));
    kvconf::GUniquePtr<char> path(g_strdup(context->owned_path.get()));
    kvconf_dbus_unown(context);
    kvconf::GUniqueOutPtr<GError> error;
    if (!kvconf_dbus_own(context, name.get(), path.get(), error.outPtr()))
        kvconf_warning("%s%s: %s", KVCONF_LOG_PREFIX, __func__, error->message);
    return G_SOURCE_REMOVE;
}

// The name is lost on a live connection either because another owner holds
// it and the request waits in the bus's queue, or because the request got no
// answer in time (a bus flooded with connections answers no one for a
// while). A request that got no answer in time may still have been taken
// late: the name is then ours, though GDBus gave up on it and will tell of
// it no more. One that was not taken is asked again.
void on_queued_owners(GObject *source, GAsyncResult *result, gpointer user_data)
{
    kvconf::GUniqueOutPtr<GError> error;
    kvconf::GUniquePtr<GVariant> reply(
        g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, error.outPtr()));
    if (g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED))
        return;
    auto *context = static_cast<KvconfDbusContext *>(user_data);
    const char *self = g_dbus_connection_get_unique_name(G_DBUS_CONNECTION(source));
    if (reply) {
        kvconf::GUniquePtr<char *> owners;
        g_variant_get(reply.get(), "(^as)", &owners);
        if (self && owners.get()[0] && g_str_equal(owners.get()[0], self)) {
            log_name_acquired(context->owned_name.get(), context->owned_path.get());
            return;
        }
        if (self && g_strv_contains(owners.get(), self))
            return;
    }
    if (context->retry_source)
        return;
    kvconf_detail("%s%s: The bus did not take the request for %s: asking again", KVCONF_LOG_PREFIX,
                  "on_name_lost", context->owned_name.get());
    context->retry_source.reset(g_timeout_source_new(NAME_RETRY_MS));
    g_source_set_callback(context->retry_source.get(), on_retry_name, context, nullptr);
    g_source_attach(context->retry_source.get(), nullptr);
}

void check_name_queued(KvconfDbusOwnerData *owner_data, GDBusConnection *connection)
{
    KvconfDbusContext *context = owner_data->context;
    if (!context || !context->name_check)
        return;
    g_dbus_connection_call(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                           "org.freedesktop.DBus", "ListQueuedOwners",
                           g_variant_new("(s)", owner_data->bus_name.get()), G_VARIANT_TYPE("(as)"),
                           G_DBUS_CALL_FLAGS_NONE, -1, context->name_check.get(), on_queued_owners,
                           context);
}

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
    owner_data->context = context;
    context->owned_name.reset(g_strdup(bus_name));
    context->owned_path.reset(g_strdup(object_path));
    context->name_check = kvconf::GRefPtr<GCancellable>::adopt(g_cancellable_new());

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

    on_bus_acquired(connection.get(), bus_name, owner_data);
    serve_calls(context, connection.get(), object_path);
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
    GDBusConnection *connection = g_dbus_interface_skeleton_get_connection(interface);
    if (connection) {
        if (KvconfDbusCallQueue *queue = kvconf_dbus_connection_call_queue(connection))
            kvconf_dbus_call_queue_stop_serving(queue);
        g_dbus_interface_skeleton_unexport(interface);
    }

    if (context->owner_id != 0) {
        g_bus_unown_name(context->owner_id);
        context->owner_id = 0;
    }
    if (context->lost_source) {
        g_source_destroy(context->lost_source.get());
        context->lost_source.reset();
    }
    if (context->name_check) {
        g_cancellable_cancel(context->name_check.get());
        context->name_check.reset();
    }
    if (context->retry_source) {
        g_source_destroy(context->retry_source.get());
        context->retry_source.reset();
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
    log_name_acquired(name, owner_data->object_path.get());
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
    if (connection && !g_dbus_connection_is_closed(connection)) {
        check_name_queued(owner_data, connection);
        return;
    }
    kvconf_warning("%s%s: The connection to the system bus is closed", KVCONF_LOG_PREFIX, __func__);
}

KvconfDbusOwnerData::~KvconfDbusOwnerData()
{
    if (filter_id)
        g_dbus_connection_remove_filter(connection.get(), filter_id);
}

void free_owner_data(gpointer owner_data)
{
    delete static_cast<KvconfDbusOwnerData *>(owner_data);
}
