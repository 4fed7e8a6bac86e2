/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* The floor that korvaneconf's start-up and private memory are measured
 * against (bench/kvconf-bench-start.cpp): the least a program in C must do to
 * be this service. It reaches polkitd with polkit-gobject, takes the name on
 * the system bus with GDBus, exports the interface's generated skeleton and
 * answers the methods, each one authorized by polkitd. The list lives in
 * memory only: no file, no lock, no log. Ended by SIGTERM. */

#include "com.tevo.AddonDevMode1-generated.h"

#include <gio/gio.h>
#include <polkit/polkit.h>

#include <stdlib.h>

static PolkitAuthority *authority;
static char **allowed;

static gboolean authorize(GDBusMethodInvocation *invocation, const char *action_id)
{
    PolkitSubject *subject =
        polkit_system_bus_name_new(g_dbus_method_invocation_get_sender(invocation));
    PolkitAuthorizationResult *result = polkit_authority_check_authorization_sync(
        authority, subject, action_id, NULL, POLKIT_CHECK_AUTHORIZATION_FLAGS_NONE, NULL, NULL);
    gboolean authorized = result && polkit_authorization_result_get_is_authorized(result);
    g_clear_object(&result);
    g_object_unref(subject);
    if (!authorized)
        g_dbus_method_invocation_return_dbus_error(
            invocation, "org.freedesktop.DBus.Error.AccessDenied", "Not authorized");
    return authorized;
}

static gboolean on_get(AddonDevMode1 *object, GDBusMethodInvocation *invocation, gpointer data)
{
    static const char *const none[] = {NULL};
    (void)data;
    if (authorize(invocation, "com.tevo.addondevmode1.getallowed"))
        addon_dev_mode1_complete_allow_get(object, invocation,
                                           allowed ? (const char *const *)allowed : none);
    return TRUE;
}

static gboolean on_set(AddonDevMode1 *object, GDBusMethodInvocation *invocation,
                       const char *const *apis, gpointer data)
{
    (void)data;
    if (authorize(invocation, "com.tevo.addondevmode1.setallowed")) {
        g_strfreev(allowed);
        allowed = g_strdupv((char **)apis);
        addon_dev_mode1_complete_allow_set(object, invocation);
    }
    return TRUE;
}

static gboolean on_set_all(AddonDevMode1 *object, GDBusMethodInvocation *invocation, gboolean state,
                           gpointer data)
{
    static const char *const all[] = {"*", NULL};
    (void)data;
    if (authorize(invocation, "com.tevo.addondevmode1.setallowall")) {
        g_strfreev(allowed);
        allowed = state ? g_strdupv((char **)all) : NULL;
        addon_dev_mode1_complete_allow_all_set(object, invocation);
    }
    return TRUE;
}

static void on_bus_acquired(GDBusConnection *connection, const char *name, gpointer skeleton)
{
    (void)name;
    g_dbus_interface_skeleton_export(G_DBUS_INTERFACE_SKELETON(skeleton), connection,
                                     "/com/tevo/AddonDevMode1", NULL);
}

static void on_name_lost(GDBusConnection *connection, const char *name, gpointer skeleton)
{
    (void)connection;
    (void)skeleton;
    g_printerr("kvconf-floor: cannot own %s\n", name);
    exit(1);
}

int main(void)
{
    GError *error = NULL;
    authority = polkit_authority_get_sync(NULL, &error);
    if (!authority) {
        g_printerr("kvconf-floor: %s\n", error->message);
        return 1;
    }

    /* The skeleton and the loop live as long as the process. */
    AddonDevMode1 *skeleton = addon_dev_mode1_skeleton_new();
    g_signal_connect(skeleton, "handle-allow-get", G_CALLBACK(on_get), NULL);
    g_signal_connect(skeleton, "handle-allow-set", G_CALLBACK(on_set), NULL);
    g_signal_connect(skeleton, "handle-allow-all-set", G_CALLBACK(on_set_all), NULL);
    g_bus_own_name(G_BUS_TYPE_SYSTEM, "com.tevo.AddonDevMode1", G_BUS_NAME_OWNER_FLAGS_NONE,
                   on_bus_acquired, NULL, on_name_lost, skeleton, NULL);
    g_main_loop_run(g_main_loop_new(NULL, FALSE));
    return 0;
}
