// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "glib-ptr.h"

#include <gio/gio.h>

#include <memory>

// Called once the connection to the bus is gone for good: GDBus closed it
// (it does so on a message it cannot decode) or never made it. Nothing on
// that connection can be served again, and the bus keeps the name of a
// connection that GDBus closed for as long as the process holds its socket.
using KvconfDbusClosedFunc = void (*)(gpointer user_data);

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
    KvconfDbusClosedFunc on_closed = nullptr; // none: a closed bus is only logged
    gpointer on_closed_data = nullptr;
    // The connection to own the name on; none: kvconf_dbus_own() makes one.
    kvconf::GRefPtr<GDBusConnection> connection;
};

// User data of the name-ownership callbacks, freed by free_owner_data() when
// the ownership ends.
struct KvconfDbusOwnerData {
    kvconf::GRefPtr<GDBusInterfaceSkeleton> interface;
    kvconf::GUniquePtr<char> object_path;
    KvconfDbusClosedFunc on_closed = nullptr;
    gpointer on_closed_data = nullptr;
    // The acquired connection and the filter on_bus_acquired() put on it.
    kvconf::GRefPtr<GDBusConnection> connection;
    guint filter_id = 0;
    kvconf::GUniquePtr<char> bus_name;
    // With an access-control library that keeps a connection of its own
    // (GDBus's shared one): that connection and the handler of its "closed"
    // signal.
    kvconf::GRefPtr<GDBusConnection> shared_connection;
    gulong shared_closed_id = 0;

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

// What to call when the bus connection is gone; in force from the next
// kvconf_dbus_own() on.
gboolean kvconf_dbus_set_closed_handler(KvconfDbusContext *context, KvconfDbusClosedFunc on_closed,
                                        gpointer user_data);

// The connection kvconf_dbus_own() is to use (a reference is taken; NULL:
// none), in force from the next kvconf_dbus_own() on.
gboolean kvconf_dbus_set_connection(KvconfDbusContext *context, GDBusConnection *connection);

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
