// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include <gio/gio.h>

// A connection to the system bus whose messages reach GDBus only through the
// message filter (dbus-message-filter.h), so that no message any peer sends
// can make GDBus close it. The service authenticates with EXTERNAL itself
// (GDBus offers EXTERNAL only over a socket it reads itself) and negotiates
// no descriptor passing: it passes none. Blocks until the bus has answered
// Hello. Returns a new reference, or NULL with error set.
GDBusConnection *kvconf_dbus_connect_system_bus(GError **error);
