// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "glib-ptr.h"

#include <gio/gio.h>

#include <memory>

// One entry of the handler table: a GObject signal of the interface skeleton
// and the handler connected to it.
struct KvconfDbusSignal {
    kvconf::GUniquePtr<char> name;
    GCallback callback = nullptr;
    gulong handler_id = 0; // 0 while not connected
};

// Binds one interface skeleton to its handlers and to a well-known bus name.
// Calling order: create, connect, own ... unown, disconnect, free.
struct KvconfDbusContext {
    kvconf::GRefPtr<GDBusInterfaceSkeleton> interface;
    guint owner_id = 0; // 0 while not owning
    // Reports the name lost when the bus could not be reached.
    kvconf::GUniquePtr<GSource> lost_source;
    std::unique_ptr<KvconfDbusSignal[]> signals;
    guint n_signals = 0;
    gboolean initialized = FALSE;
    // The connection to own the name on; none: kvconf_dbus_own() makes one.
    kvconf::GRefPtr<GDBusConnection> connection;
    // The methods whose calls wait their turn in the connection's call queue,
    // and the polkit action of each; none: every call reaches its handler as
    // it comes.
    kvconf::GUniquePtr<char> action_namespace;
    kvconf::GUniquePtr<char *> served_methods;
    kvconf::GUniquePtr<char *> method_actions;
    // While owning: the name and path asked for, and a request the bus did
    // not take being made again.
    kvconf::GUniquePtr<char> owned_name;
    kvconf::GUniquePtr<char> owned_path;
    kvconf::GRefPtr<GCancellable> name_check;
    kvconf::GUniquePtr<GSource> retry_source;
};

// User data of the name-ownership callbacks, freed by free_owner_data() when
// the ownership ends.
struct KvconfDbusOwnerData {
    kvconf::GRefPtr<GDBusInterfaceSkeleton> interface;
    kvconf::GUniquePtr<char> object_path;
    // The acquired connection and the filter on_bus_acquired() put on it.
    kvconf::GRefPtr<GDBusConnection> connection;
    guint filter_id = 0;
    kvconf::GUniquePtr<char> bus_name;
    // The context whose ownership this is.
    KvconfDbusContext *context = nullptr;

    ~KvconfDbusOwnerData();
};

// On success the context takes over the caller's reference to interface; on
// failure the caller keeps it.
KvconfDbusContext *kvconf_dbus_context_create(GDBusInterfaceSkeleton *interface, guint n_signals,
                                              const char *const *signal_names,
                                              const GCallback *signal_callbacks, GError **error);

// Frees *context and sets it to nullptr. Neither disconnects nor unowns.
void kvconf_dbus_context_free(KvconfDbusContext **context);

// Logs a warning for an unusable context even when error is nullptr.
gboolean check_dbus_context(const KvconfDbusContext *context, GError **error);

// Connects every handler, or none: a failure disconnects those already made.
gboolean kvconf_dbus_signals_connect(KvconfDbusContext *context, GError **error);
gboolean kvconf_dbus_signals_disconnect(KvconfDbusContext *context);

// The connection kvconf_dbus_own() is to use (a reference is taken; NULL:
// none), in force from the next kvconf_dbus_own() on.
gboolean kvconf_dbus_set_connection(KvconfDbusContext *context, GDBusConnection *connection);

// The calls of methods[i] are to be authorized for actions[i] within
// action_namespace when their turn comes, before GDBus decodes them (the
// connection's call queue, dbus-call-queue.h); in force from the next
// kvconf_dbus_own() on, on a connection made by kvconf_dbus_connect_system_bus().
gboolean kvconf_dbus_set_method_actions(KvconfDbusContext *context, const char *action_namespace,
                                        guint n_methods, const char *const *methods,
                                        const char *const *actions);

// Connects to the system bus through the message filter, unless a connection
// was set, exports the skeleton at object_path and requests bus_name. A bus
// that cannot be reached is reported from the main loop as a lost name with no
// connection.
gboolean kvconf_dbus_own(KvconfDbusContext *context, const char *bus_name, const char *object_path,
                         GError **error);
gboolean kvconf_dbus_unown(KvconfDbusContext *context);

void on_bus_acquired(GDBusConnection *connection, const char *name, gpointer owner_data);
void on_name_acquired(GDBusConnection *connection, const char *name, gpointer owner_data);
void on_name_lost(GDBusConnection *connection, const char *name, gpointer owner_data);
void free_owner_data(gpointer owner_data);
