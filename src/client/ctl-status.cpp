// SPDX-License-Identifier: LGPL-2.1-or-later
#include "ctl-status.h"

#include "glib-ptr.h"

#include <gio/gio.h>

#include <cstring>

namespace
{

// Sorts a failed D-Bus call or connection into an exit status and one line for the user. An error
// with a D-Bus name is compared with this table first and then with the activation prefix; one
// without a name is sorted by its GIO code. Every path sets the line to a newly allocated string,
// and what matches nothing still gets a status and the message.
struct RemoteFailure {
    const char *dbus_name;
    CtlExit status;
    const char *label;
};

// The service's refusals travel under GDBus's names for errors of its
// unregistered "korvaneconf" domain; only its code-7 failure has a name of
// its own.
const RemoteFailure remote_failures[] = {
    {"org.gtk.GDBus.UnmappedGError.Quark._korvaneconf.Code3", CTL_EXIT_REFUSED, "refused"},
    {"org.gtk.GDBus.UnmappedGError.Quark._korvaneconf.Code2", CTL_EXIT_AUTH_FAILED,
     "authorization check failed"},
    {"com.tevo.AddonDevMode1.Error.DBusFailed", CTL_EXIT_SERVICE_FAILED, "service failure"},
    {"org.freedesktop.DBus.Error.AccessDenied", CTL_EXIT_REFUSED, "denied by the bus policy"},
    {"org.freedesktop.DBus.Error.ServiceUnknown", CTL_EXIT_NOT_RUNNING, "service not running"},
    {"org.freedesktop.DBus.Error.NameHasNoOwner", CTL_EXIT_NOT_RUNNING, "service not running"},
    {"org.freedesktop.DBus.Error.NoReply", CTL_EXIT_OTHER, "no reply from the service"},
    // dbus-daemon's answer when the service it started never took its name.
    {"org.freedesktop.DBus.Error.TimedOut", CTL_EXIT_NOT_RUNNING, "service could not be started"},
};

// Every activation failure of the bus has a name under this prefix.
constexpr const char SPAWN_ERROR_PREFIX[] = "org.freedesktop.DBus.Error.Spawn.";

// Works on a copy because stripping rewrites the message in place and the caller's error must stay
// as it was.
char *stripped_message(const GError *error)
{
    kvconf::GUniquePtr<GError> copy(g_error_copy(error));
    g_dbus_error_strip_remote_error(copy.get());
    return g_strdup(copy->message);
}

} // namespace

CtlExit ctl_describe_call_failure(const GError *error, char **line)
{
    kvconf::GUniquePtr<char> message(stripped_message(error));
    // Read from the original error, not the stripped copy: for a name that GDBus has no mapping
    // for, the message prefix is where the name is kept.
    kvconf::GUniquePtr<char> remote_name(g_dbus_error_get_remote_error(error));

    if (remote_name) {
        for (const auto &failure : remote_failures) {
            if (strcmp(remote_name.get(), failure.dbus_name) == 0) {
                *line = g_strdup_printf("%s: %s", failure.label, message.get());
                return failure.status;
            }
        }
        // One test covers the whole family, so org.freedesktop.DBus.Error.Spawn.ChildExited ends
        // here without a table entry of its own.
        if (g_str_has_prefix(remote_name.get(), SPAWN_ERROR_PREFIX)) {
            *line = g_strdup_printf("service could not be started: %s", message.get());
            return CTL_EXIT_NOT_RUNNING;
        }
        *line = g_strdup_printf("D-Bus error %s: %s", remote_name.get(), message.get());
        return CTL_EXIT_OTHER;
    }

    // No remote name, so the failure arose on this side. A local timeout gets the same status as
    // the NoReply entry in the table.
    if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT)) {
        *line = g_strdup_printf("no reply from the service: %s", message.get());
        return CTL_EXIT_OTHER;
    }
    if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CLOSED)) {
        *line = g_strdup_printf("lost the connection to the bus: %s", message.get());
        return CTL_EXIT_NOT_RUNNING;
    }
    *line = g_strdup(message.get());
    return CTL_EXIT_OTHER;
}

gboolean ctl_call_refused_for_load(const GError *error)
{
    kvconf::GUniquePtr<char> remote_name(g_dbus_error_get_remote_error(error));
    return remote_name &&
           strcmp(remote_name.get(), "org.freedesktop.DBus.Error.LimitsExceeded") == 0;
}

CtlExit ctl_describe_connect_failure(const GError *error, const char *bus_label, char **line)
{
    // A bus that answers but turns the client away names its reason.
    if (g_dbus_error_is_remote_error(error))
        return ctl_describe_call_failure(error, line);

    // The bus gave no named reason here, so the line says which bus was tried. Stripping leaves a
    // message without the remote prefix unchanged.
    kvconf::GUniquePtr<char> message(stripped_message(error));
    *line = g_strdup_printf("cannot connect to %s: %s", bus_label, message.get());
    return CTL_EXIT_NOT_RUNNING;
}
