// SPDX-License-Identifier: LGPL-2.1-or-later
#include "dbus-auth.h"
#include "dbus-bus-connection.h"
#include "devmode-dbus.h"
#include "glib-ptr.h"
#include "kvconf-error.h"
#include "kvconf-log.h"
#include "kvconf-stop.h"
#include "qxlog.h"

#include <glib-unix.h>

#include <sysexits.h>

#include <csignal>

static kvconf::GUniquePtr<GMainLoop> loop;

// Runs as a main-loop source, never in signal context. Its priority puts it
// before every call already queued: none of those is served once it has run.
// Only once it has run does a repeat of the signal end the process.
static gboolean on_quit_signal(int, GIOCondition, gpointer)
{
    kvconf_info("%sReceived sigterm or sigint, exiting..", KVCONF_LOG_PREFIX);
    g_main_loop_quit(loop.get());
    kvconf_stop_acted_on();
    return G_SOURCE_REMOVE;
}

// GDBus closes a bus connection for good when it meets a message it cannot
// decode; the bus then still routes the name to the closed connection, whose
// socket stays open, until the process ends. So the daemon ends, with a
// status that asks the unit to start it again (and lets the bus activate it
// again where no unit does).
static void on_bus_closed(GDBusConnection *, gboolean, GError *, gpointer exit_status)
{
    kvconf_info("%sExiting, to be started again on a new bus connection", KVCONF_LOG_PREFIX);
    *static_cast<int *>(exit_status) = EX_TEMPFAIL;
    g_main_loop_quit(loop.get());
}

// The service's connection for its name and its calls. A bus that cannot be
// reached is reported with code 1, as the access-control library's set-up
// reported it when that library made the connection. One that is there but
// kept refusing the connection may take it later: the status then asks the
// unit to start the daemon again.
static GDBusConnection *connect_bus(int *exit_status, GError **error)
{
    kvconf::GUniqueOutPtr<GError> connect_error;
    GDBusConnection *bus = kvconf_dbus_connect_system_bus(connect_error.outPtr());
    if (bus)
        return bus;
    if (kvconf_dbus_connect_error_is_transient(connect_error.get()))
        *exit_status = EX_TEMPFAIL;
    g_set_error_literal(error, KVCONF_ERROR, KVCONF_ERROR_INVALID_ARGUMENT, connect_error->message);
    return nullptr;
}

// Both connections the service depends on: the one for its name and calls,
// and the one polkitd is asked over. Connected after the name is requested,
// so that the lines of the lost name come first.
static void watch_closed(GDBusConnection *connection, int *exit_status)
{
    if (connection)
        g_signal_connect(connection, "closed", G_CALLBACK(on_bus_closed), exit_status);
}

int main()
{
    int exit_status = 1;
    kvconf::GUniqueOutPtr<GError> error;

    qx_log_syslog();
    kvconf_log(G_LOG_LEVEL_MESSAGE, "%sStarting Korvane configuration service", KVCONF_LOG_PREFIX);

    // A hang-up of whatever started it is no reason to stop serving.
    signal(SIGHUP, SIG_IGN);

    loop.reset(g_main_loop_new(nullptr, FALSE));

    // The service's connection to the system bus, for its name and its calls.
    kvconf::GRefPtr<GDBusConnection> bus;
    if (kvconf_stop_init(error.outPtr()) &&
        (bus =
             kvconf::GRefPtr<GDBusConnection>::adopt(connect_bus(&exit_status, error.outPtr()))) &&
        kvconf_dbus_auth_init(KVCONF_DEVMODE_BUS_NAME, error.outPtr()) &&
        kvconf_devmode_dbus_init(bus.get(), error.outPtr())) {
        watch_closed(bus.get(), &exit_status);
        watch_closed(kvconf_dbus_auth_connection(), &exit_status);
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
    kvconf_dbus_auth_release();
    error.reset();
    return exit_status;
}
