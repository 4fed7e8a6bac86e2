// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "dbus-call-queue.h"

#include <gio/gio.h>

// A connection to the system bus whose messages reach GDBus only through the
// message filter (dbus-message-filter.h), so that no message any peer sends
// can make GDBus close it. The service authenticates with EXTERNAL itself
// (GDBus offers EXTERNAL only over a socket it reads itself) and negotiates
// no descriptor passing: it passes none. Blocks until the bus has answered
// Hello. A bus that is there but does not take the connection (its queue of
// new connections is full, or it closes it before Hello, as under a flood of
// connections) is tried again for KVCONF_DBUS_CONNECT_SECONDS. Returns a new
// reference, or NULL with error set.
GDBusConnection *kvconf_dbus_connect_system_bus(GError **error);

// Long enough to outlast a flood of connections (the bus then answers no one
// for as long as it goes on, and GDBus waits 25 s for Hello's answer), and
// within the time systemd gives a start (90 s).
constexpr guint KVCONF_DBUS_CONNECT_SECONDS = 80;

// Whether a failure of kvconf_dbus_connect_system_bus() may pass: the bus is
// there but did not take the connection in time.
gboolean kvconf_dbus_connect_error_is_transient(const GError *error);

// The call queue of a connection made by kvconf_dbus_connect_system_bus(), or
// nullptr.
KvconfDbusCallQueue *kvconf_dbus_connection_call_queue(GDBusConnection *connection);
