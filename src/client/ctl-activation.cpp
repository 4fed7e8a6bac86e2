// SPDX-License-Identifier: LGPL-2.1-or-later
#include "ctl-activation.h"

#include "glib-ptr.h"

#include <cstring>
#include <utility>

namespace
{

constexpr const char SYSTEMD_NAME[] = "org.freedesktop.systemd1";
constexpr const char UNIT_INTERFACE[] = "org.freedesktop.systemd1.Unit";
constexpr const char SERVICE_INTERFACE[] = "org.freedesktop.systemd1.Service";
// Short enough that a failed start is reported within a few tenths of a
// second, long enough to cost systemd nothing.
constexpr gint64 POLL_INTERVAL = 100 * G_TIME_SPAN_MILLISECOND;
constexpr int READ_TIMEOUT_MSEC = 2000;

struct UnitState {
    kvconf::GUniquePtr<char> active_state;
    guint64 inactive_exit = 0; // when it last left inactive or failed
    guint32 job = 0;           // its queued job, 0 for none
};

} // namespace

struct CtlActivationWatch {
    kvconf::GRefPtr<GDBusConnection> connection;
    kvconf::GRefPtr<GCancellable> call;
    kvconf::GUniquePtr<char> unit;
    kvconf::GUniquePtr<char> unit_path;
    guint64 inactive_exit_before = 0;
    gboolean start_seen = FALSE;
    GMutex lock;
    GCond wake;
    gboolean stopping = FALSE;
    kvconf::GUniquePtr<char> failure;
    GThread *thread = nullptr;
};

namespace
{

GVariant *get_property(GDBusConnection *connection, const char *path, const char *interface,
                       const char *property)
{
    kvconf::GUniquePtr<GVariant> reply(g_dbus_connection_call_sync(
        connection, SYSTEMD_NAME, path, "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", interface, property), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NO_AUTO_START, READ_TIMEOUT_MSEC, nullptr, nullptr));
    if (!reply)
        return nullptr;
    GVariant *value = nullptr;
    g_variant_get(reply.get(), "(v)", &value);
    return value;
}

gboolean read_unit_state(GDBusConnection *connection, const char *path, UnitState *state)
{
    kvconf::GUniquePtr<GVariant> active(
        get_property(connection, path, UNIT_INTERFACE, "ActiveState"));
    kvconf::GUniquePtr<GVariant> exit_time(
        get_property(connection, path, UNIT_INTERFACE, "InactiveExitTimestampMonotonic"));
    kvconf::GUniquePtr<GVariant> job(get_property(connection, path, UNIT_INTERFACE, "Job"));
    if (!active || !g_variant_is_of_type(active.get(), G_VARIANT_TYPE_STRING) || !exit_time ||
        !g_variant_is_of_type(exit_time.get(), G_VARIANT_TYPE_UINT64) || !job ||
        !g_variant_is_of_type(job.get(), G_VARIANT_TYPE("(uo)")))
        return FALSE;
    state->active_state.reset(g_variant_dup_string(active.get(), nullptr));
    state->inactive_exit = g_variant_get_uint64(exit_time.get());
    g_variant_get(job.get(), "(u&o)", &state->job, nullptr);
    return TRUE;
}

// A start has failed once one began after the call was made, or was queued
// then, and the unit has no job left and is not running. A start that
// systemd repeats after a crash keeps the unit "activating": the bus may
// still see the name appear.
gboolean start_failed(CtlActivationWatch *watch, const UnitState &state)
{
    if (state.job != 0 || state.inactive_exit != watch->inactive_exit_before)
        watch->start_seen = TRUE;
    return watch->start_seen && state.job == 0 &&
           (strcmp(state.active_state.get(), "failed") == 0 ||
            strcmp(state.active_state.get(), "inactive") == 0);
}

char *describe_failure(CtlActivationWatch *watch)
{
    kvconf::GUniquePtr<GVariant> result(
        get_property(watch->connection.get(), watch->unit_path.get(), SERVICE_INTERFACE, "Result"));
    const char *reason = result && g_variant_is_of_type(result.get(), G_VARIANT_TYPE_STRING)
                             ? g_variant_get_string(result.get(), nullptr)
                             : "unknown";
    return g_strdup_printf("service could not be started: %s failed to start (result: %s)",
                           watch->unit.get(), reason);
}

gpointer watch_unit(gpointer data)
{
    auto *watch = static_cast<CtlActivationWatch *>(data);

    g_mutex_lock(&watch->lock);
    while (!watch->stopping) {
        const gint64 deadline = g_get_monotonic_time() + POLL_INTERVAL;
        while (!watch->stopping && g_cond_wait_until(&watch->wake, &watch->lock, deadline)) {
        }
        if (watch->stopping)
            break;
        g_mutex_unlock(&watch->lock);
        UnitState state;
        const gboolean failed =
            read_unit_state(watch->connection.get(), watch->unit_path.get(), &state) &&
            start_failed(watch, state);
        kvconf::GUniquePtr<char> line(failed ? describe_failure(watch) : nullptr);
        g_mutex_lock(&watch->lock);
        if (line) {
            watch->failure = std::move(line);
            g_cancellable_cancel(watch->call.get());
            break;
        }
    }
    g_mutex_unlock(&watch->lock);
    return nullptr;
}

} // namespace

CtlActivationWatch *ctl_activation_watch_start(GDBusConnection *connection, const char *name,
                                               const char *unit, GCancellable *call)
{
    kvconf::GUniquePtr<GVariant> owner(g_dbus_connection_call_sync(
        connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "NameHasOwner", g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE,
        READ_TIMEOUT_MSEC, nullptr, nullptr));
    gboolean has_owner = TRUE;
    if (owner)
        g_variant_get(owner.get(), "(b)", &has_owner);
    if (has_owner)
        return nullptr;

    // systemd's object path of a unit: its name with every byte but letters
    // and digits escaped as _xx.
    kvconf::GUniquePtr<GString> path(g_string_new("/org/freedesktop/systemd1/unit/"));
    for (const char *p = unit; *p; ++p) {
        if (g_ascii_isalnum(*p))
            g_string_append_c(path.get(), *p);
        else
            g_string_append_printf(path.get(), "_%02x", static_cast<unsigned char>(*p));
    }
    UnitState before;
    if (!read_unit_state(connection, path->str, &before))
        return nullptr;

    auto *watch = new CtlActivationWatch;
    watch->connection = kvconf::GRefPtr<GDBusConnection>::addRef(connection);
    watch->call = kvconf::GRefPtr<GCancellable>::addRef(call);
    watch->unit.reset(g_strdup(unit));
    watch->unit_path.reset(g_string_free(path.release(), FALSE));
    watch->inactive_exit_before = before.inactive_exit;
    watch->start_seen = before.job != 0;
    g_mutex_init(&watch->lock);
    g_cond_init(&watch->wake);
    watch->thread = g_thread_new("activation-watch", watch_unit, watch);
    return watch;
}

gboolean ctl_activation_watch_finish(CtlActivationWatch *watch, char **line)
{
    g_mutex_lock(&watch->lock);
    watch->stopping = TRUE;
    g_cond_signal(&watch->wake);
    g_mutex_unlock(&watch->lock);
    g_thread_join(watch->thread);

    const gboolean failed = watch->failure != nullptr;
    if (failed)
        *line = watch->failure.release();
    g_mutex_clear(&watch->lock);
    g_cond_clear(&watch->wake);
    delete watch;
    return failed;
}
