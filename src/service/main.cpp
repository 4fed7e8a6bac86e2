// SPDX-License-Identifier: LGPL-2.1-or-later
#include "devmode-dbus.h"
#include "glib-ptr.h"
#include "kesl.h"
#include "kvconf-log.h"
#include "kvconf-stop.h"
#include "qxlog.h"

#include <glib-unix.h>

#include <climits>
#include <csignal>
#include <unistd.h>

static kvconf::GUniquePtr<GMainLoop> loop;

// Runs as a main-loop source, never in signal context. Its priority puts it
// before every call already queued: none of those is served once it has run.
static gboolean on_quit_signal(int, GIOCondition, gpointer)
{
    kvconf_info("%sReceived sigterm or sigint, exiting..", KVCONF_LOG_PREFIX);
    g_main_loop_quit(loop.get());
    return G_SOURCE_REMOVE;
}

// GSlice keeps what it frees in slabs of its own for good: the millions of
// small values that GDBus makes of one large message would stay resident.
// It reads G_SLICE once, while GLib is loaded, before main: so the daemon
// starts itself again (same pid) with the setting that hands them to malloc,
// from where the trim after large calls gives them back to the system. A
// G_SLICE given from outside is kept. It runs the file /proc/self/exe names,
// so the process keeps its name. Should the exec fail, the daemon still
// serves, only with more memory held after large calls.
static void hand_slices_to_malloc(char **argv)
{
    char self[PATH_MAX];
    const ssize_t length = readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (getenv("G_SLICE") || length <= 0)
        return;
    self[length] = '\0';
    setenv("G_SLICE", "always-malloc", 1);
    execv(self, argv);
}

int main(int, char **argv)
{
    hand_slices_to_malloc(argv);

    int exit_status = 1;
    kvconf::GUniqueOutPtr<GError> error;

    qx_log_syslog();
    kvconf_log(G_LOG_LEVEL_MESSAGE, "%sStarting Korvane configuration service", KVCONF_LOG_PREFIX);

    // A hang-up of whatever started it is no reason to stop serving.
    signal(SIGHUP, SIG_IGN);

    loop.reset(g_main_loop_new(nullptr, FALSE));

    if (kvconf_stop_init(error.outPtr()) && kesl_init(error.outPtr()) &&
        kvconf_devmode_dbus_init(error.outPtr())) {
        g_unix_fd_add_full(G_PRIORITY_HIGH, kvconf_stop_fd(), G_IO_IN, on_quit_signal, nullptr,
                           nullptr);
        exit_status = 0;
        g_main_loop_run(loop.get());
    } else {
        kvconf_detail("%s%s: %s(%d)", KVCONF_LOG_PREFIX, "main",
                      error ? error->message : "<no message>", error ? error->code : 0);
    }

    loop.reset();
    kvconf_devmode_dbus_release();
    kesl_release();
    error.reset();
    return exit_status;
}
