/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* The floor that korvaneconf's start-up and private memory are measured
 * against (bench/kvconf-bench-start.cpp): the least a program in C must do to
 * be this service. It reaches polkitd with polkit-gobject, takes the name on
 * the system bus with GDBus, exports the interface's generated skeleton and
 * answers the methods, each one authorized by polkitd. The list lives in
 * memory only: no file, no lock, no log. Ended by SIGTERM.
 *
 *   kvconf-floor [--name NAME] [--save DIR]
 *
 * kvconf-bench runs it beside the daemon, under another name, as the floor of
 * each call: GetAllowed answers the list it holds, SetAllowed with --save
 * also writes the list durably as DIR/devmode.conf under a flock of
 * DIR/devmode.lock, the least the daemon's save must do (a new file beside
 * the old one, synced, renamed over it, the directory synced). */

#include "com.tevo.AddonDevMode1-generated.h"

#include <gio/gio.h>
#include <polkit/polkit.h>

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <unistd.h>

static PolkitAuthority *authority;
static char **allowed;
static const char *save_dir;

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

static gboolean write_all(int fd, const char *data, gsize length)
{
    while (length > 0) {
        ssize_t written = write(fd, data, length);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return FALSE;
        data += written;
        length -= (gsize)written;
    }
    return TRUE;
}

/* The list in the key-file form the daemon writes, for entries that need no
 * escape but of the separator and the backslash. */
static GString *file_contents(const char *const *apis)
{
    GString *contents = g_string_new("[Developer mode]\nallowed_apis=");
    for (; *apis; apis++) {
        for (const char *c = *apis; *c; c++) {
            if (*c == ';' || *c == '\\')
                g_string_append_c(contents, '\\');
            g_string_append_c(contents, *c);
        }
        g_string_append_c(contents, ';');
    }
    g_string_append_c(contents, '\n');
    return contents;
}

static gboolean save(const char *const *apis)
{
    char *lock_path = g_build_filename(save_dir, "devmode.lock", NULL);
    char *path = g_build_filename(save_dir, "devmode.conf", NULL);
    char *temp_path = g_strconcat(path, ".XXXXXX", NULL);
    GString *contents = file_contents(apis);
    gboolean saved = FALSE;

    int lock = open(lock_path, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock >= 0 && flock(lock, LOCK_EX) == 0) {
        int fd = g_mkstemp_full(temp_path, O_RDWR | O_CLOEXEC, 0666);
        if (fd >= 0) {
            saved = write_all(fd, contents->str, contents->len) && fsync(fd) == 0;
            saved = close(fd) == 0 && saved && rename(temp_path, path) == 0;
            if (!saved)
                unlink(temp_path);
        }
        int dir = saved ? open(save_dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
        saved = dir >= 0 && fsync(dir) == 0;
        if (dir >= 0)
            close(dir);
    }
    if (lock >= 0)
        close(lock);
    g_string_free(contents, TRUE);
    g_free(temp_path);
    g_free(path);
    g_free(lock_path);
    return saved;
}

static gboolean on_set(AddonDevMode1 *object, GDBusMethodInvocation *invocation,
                       const char *const *apis, gpointer data)
{
    (void)data;
    if (authorize(invocation, "com.tevo.addondevmode1.setallowed")) {
        if (save_dir && !save(apis)) {
            g_dbus_method_invocation_return_dbus_error(
                invocation, "org.freedesktop.DBus.Error.Failed", "Cannot save");
            return TRUE;
        }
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
    static const char *const none[] = {NULL};
    (void)data;
    if (authorize(invocation, "com.tevo.addondevmode1.setallowall")) {
        if (save_dir && !save(state ? all : none)) {
            g_dbus_method_invocation_return_dbus_error(
                invocation, "org.freedesktop.DBus.Error.Failed", "Cannot save");
            return TRUE;
        }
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

int main(int argc, char **argv)
{
    const char *name = "com.tevo.AddonDevMode1";
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--name") == 0 && i + 1 < argc) {
            name = argv[++i];
        } else if (strcmp(argv[i], "--save") == 0 && i + 1 < argc) {
            save_dir = argv[++i];
        } else {
            g_printerr("usage: kvconf-floor [--name NAME] [--save DIR]\n");
            return 2;
        }
    }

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
    g_bus_own_name(G_BUS_TYPE_SYSTEM, name, G_BUS_NAME_OWNER_FLAGS_NONE, on_bus_acquired, NULL,
                   on_name_lost, skeleton, NULL);
    g_main_loop_run(g_main_loop_new(NULL, FALSE));
    return 0;
}
