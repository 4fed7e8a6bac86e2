// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

// addon_dev_mode1_* is generated from src/interface into <build>/src/interface/.
#include "com.tevo.AddonDevMode1-generated.h"
#include "dbus-context.h"

#include <gio/gio.h>

#define KVCONF_DEVMODE_BUS_NAME "com.tevo.AddonDevMode1"
#define KVCONF_DEVMODE_OBJECT_PATH "/com/tevo/AddonDevMode1"
#define KVCONF_DEVMODE_ACTION_NAMESPACE "com.tevo.addondevmode1"

// Present from a successful init until release.
extern KvconfDbusContext *devmode_context;

// Loads the configuration, connects the handlers and requests the bus name on
// connection (NULL: on a connection of its own). A failure releases whatever
// was built.
gboolean kvconf_devmode_dbus_init(GDBusConnection *connection, GError **error);

// Safe in any state, any number of times.
void kvconf_devmode_dbus_release(void);

// Validates a new allowed list and stores it.
gboolean set_devmode_allow(const char *const *apis, GError **error);

// Each handler answers its call exactly once and returns TRUE.
gboolean on_handle_allow_set(AddonDevMode1 *object, GDBusMethodInvocation *invocation,
                             const char *const *apis, gpointer user_data);
gboolean on_handle_allow_get(AddonDevMode1 *object, GDBusMethodInvocation *invocation,
                             gpointer user_data);
gboolean on_handle_allow_all_set(AddonDevMode1 *object, GDBusMethodInvocation *invocation,
                                 gboolean state, gpointer user_data);
