// SPDX-License-Identifier: LGPL-2.1-or-later
#include "kesl.h"

#include "glib-ptr.h"

#include <gio/gio.h>
#include <glib-unix.h>

#include <optional>
#include <utility>

namespace
{

constexpr const char *AUTHORITY_NAME = "org.freedesktop.PolicyKit1";
constexpr const char *AUTHORITY_PATH = "/org/freedesktop/PolicyKit1/Authority";
constexpr const char *AUTHORITY_INTERFACE = "org.freedesktop.PolicyKit1.Authority";

// Empty before kesl_init() and after kesl_release().
kvconf::GRefPtr<GDBusConnection> bus;

// polkitd refuses a cancellation id that one of the sender's checks still
// uses, so each check gets one of its own.
guint check_serial = 0;

// Sets KESL_ERROR_FAILED with the text that polkitd or the bus sent, without
// the "GDBus.Error:<name>: " wrapping that GDBus puts around remote errors.
void fail_with_remote_message(GError *cause, const char *fallback, GError **error)
{
    if (!cause) {
        g_set_error_literal(error, KESL_ERROR, KESL_ERROR_FAILED, fallback);
        return;
    }
    g_dbus_error_strip_remote_error(cause);
    g_set_error_literal(error, KESL_ERROR, KESL_ERROR_FAILED, cause->message);
}

// A polkitd that is stopped or stuck would otherwise hold the caller, and
// every caller queued behind it, for as long as it does not answer. Below
// GDBus's default call timeout (25 s) with a margin, so that a caller who
// waits that long gets this answer rather than its own timeout.
constexpr guint CHECK_TIMEOUT_SECONDS = 20;

struct PendingCheck {
    GCancellable *cancellable = nullptr;
    kvconf::GUniquePtr<GVariant> reply;
    kvconf::GUniqueOutPtr<GError> error;
    bool done = false;
    bool interrupted = false;
};

void on_checked(GObject *source, GAsyncResult *async_result, gpointer data)
{
    auto *check = static_cast<PendingCheck *>(data);
    check->reply.reset(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), async_result,
                                                     check->error.outPtr()));
    check->done = true;
}

gboolean on_check_timeout(gpointer data)
{
    g_cancellable_cancel(static_cast<PendingCheck *>(data)->cancellable);
    return G_SOURCE_REMOVE;
}

gboolean on_interrupt_readable(int, GIOCondition, gpointer data)
{
    auto *check = static_cast<PendingCheck *>(data);
    check->interrupted = true;
    g_cancellable_cancel(check->cancellable);
    return G_SOURCE_REMOVE;
}

// A source attached to a context for as long as it lives.
class AttachedSource
{
  public:
    AttachedSource(GSource *source, GSourceFunc callback, gpointer data, GMainContext *context)
        : m_source(source)
    {
        g_source_set_callback(m_source.get(), callback, data, nullptr);
        g_source_attach(m_source.get(), context);
    }
    AttachedSource(const AttachedSource &) = delete;
    AttachedSource &operator=(const AttachedSource &) = delete;
    ~AttachedSource() { g_source_destroy(m_source.get()); }

  private:
    kvconf::GUniquePtr<GSource> m_source;
};

// The thread-default main context for as long as it lives.
class ThreadDefaultContext
{
  public:
    ThreadDefaultContext() : m_context(g_main_context_new())
    {
        g_main_context_push_thread_default(m_context.get());
    }
    ThreadDefaultContext(const ThreadDefaultContext &) = delete;
    ThreadDefaultContext &operator=(const ThreadDefaultContext &) = delete;
    ~ThreadDefaultContext() { g_main_context_pop_thread_default(m_context.get()); }

    GMainContext *get() const { return m_context.get(); }

  private:
    kvconf::GUniquePtr<GMainContext> m_context;
};

// CheckAuthorization(subject, action_id, details, flags, cancellation_id):
// the subject is the sender's bus name, no details, flags 0 (no interaction).
GVariant *check_arguments(const char *sender, const char *action_id, const char *cancellation_id)
{
    GVariantBuilder subject_details;
    g_variant_builder_init(&subject_details, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&subject_details, "{sv}", "name", g_variant_new_string(sender));
    return g_variant_new("((sa{sv})sa{ss}us)", "system-bus-name", &subject_details, action_id,
                         nullptr, 0u, cancellation_id);
}

// Asks polkitd on a private main context, so that nothing else the caller's
// contexts hold runs meanwhile, and ends the wait once the bound has passed
// or interrupt_fd is readable. A check given up on is withdrawn from polkitd
// as polkit's own client does it: CancelCheckAuthorization, not waited for.
// Returns polkitd's reply, "(bba{ss})", or NULL with error set.
GVariant *check_bounded(const char *sender, const char *action_id, int interrupt_fd, GError **error)
{
    kvconf::GUniquePtr<char> cancellation_id(g_strdup_printf("kesl-%u", ++check_serial));
    ThreadDefaultContext context;
    auto cancellable = kvconf::GRefPtr<GCancellable>::adopt(g_cancellable_new());
    PendingCheck check;
    check.cancellable = cancellable.get();

    AttachedSource timeout(g_timeout_source_new_seconds(CHECK_TIMEOUT_SECONDS), on_check_timeout,
                           &check, context.get());
    std::optional<AttachedSource> interrupt;
    if (interrupt_fd >= 0)
        interrupt.emplace(g_unix_fd_source_new(interrupt_fd, G_IO_IN),
                          G_SOURCE_FUNC(on_interrupt_readable), &check, context.get());

    // No timeout of GDBus's own: the bound above is the only one.
    g_dbus_connection_call(
        bus.get(), AUTHORITY_NAME, AUTHORITY_PATH, AUTHORITY_INTERFACE, "CheckAuthorization",
        check_arguments(sender, action_id, cancellation_id.get()), G_VARIANT_TYPE("((bba{ss}))"),
        G_DBUS_CALL_FLAGS_NONE, G_MAXINT, cancellable.get(), on_checked, &check);
    // A cancelled call is answered too, on this context, so the loop always
    // ends and nothing refers to check once it has.
    while (!check.done)
        g_main_context_iteration(context.get(), TRUE);

    if (check.reply)
        return check.reply.release();
    if (!g_error_matches(check.error.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
        g_propagate_error(error, check.error.release());
        return nullptr;
    }
    // No callback: sent with no reply expected.
    g_dbus_connection_call(bus.get(), AUTHORITY_NAME, AUTHORITY_PATH, AUTHORITY_INTERFACE,
                           "CancelCheckAuthorization", g_variant_new("(s)", cancellation_id.get()),
                           nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
    if (check.interrupted)
        g_set_error_literal(error, KESL_ERROR, KESL_ERROR_INTERRUPTED, "The check was interrupted");
    else
        g_set_error(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT,
                    "PolicyKit did not answer within %u seconds", CHECK_TIMEOUT_SECONDS);
    return nullptr;
}

} // namespace

extern "C" GQuark kesl_error_quark(void)
{
    return g_quark_from_static_string("kesl-error-quark");
}

extern "C" gboolean kesl_init(GError **error)
{
    if (bus)
        return TRUE;

    kvconf::GUniqueOutPtr<GError> local_error;
    auto connected = kvconf::GRefPtr<GDBusConnection>::adopt(
        g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, local_error.outPtr()));
    if (!connected) {
        fail_with_remote_message(local_error.get(), "Failed to connect to the system bus", error);
        return FALSE;
    }
    bus = std::move(connected);
    return TRUE;
}

extern "C" gboolean kesl_init_on_connection(GDBusConnection *connection, GError **error)
{
    if (!G_IS_DBUS_CONNECTION(connection)) {
        g_set_error_literal(error, KESL_ERROR, KESL_ERROR_INVALID_ARGUMENT,
                            "Connection is not a D-Bus connection");
        return FALSE;
    }
    if (g_dbus_connection_is_closed(connection)) {
        g_set_error_literal(error, KESL_ERROR, KESL_ERROR_FAILED, "The connection is closed");
        return FALSE;
    }
    bus = kvconf::GRefPtr<GDBusConnection>::addRef(connection);
    return TRUE;
}

extern "C" gboolean kesl_check_auth_interruptible(const char *sender, const char *action_id,
                                                  int interrupt_fd, GError **error)
{
    if (!bus) {
        g_set_error_literal(error, KESL_ERROR, KESL_ERROR_NOT_INITIALIZED,
                            "Access control is not initialized");
        return FALSE;
    }
    // GVariant rejects these with a critical, so they must not get that far.
    if (!sender || !g_dbus_is_name(sender)) {
        g_set_error_literal(error, KESL_ERROR, KESL_ERROR_INVALID_ARGUMENT,
                            "Sender is not a valid D-Bus name");
        return FALSE;
    }
    if (!action_id || !*action_id || !g_utf8_validate(action_id, -1, nullptr)) {
        g_set_error_literal(error, KESL_ERROR, KESL_ERROR_INVALID_ARGUMENT,
                            "Action id is NULL, empty or not valid UTF-8");
        return FALSE;
    }

    kvconf::GUniqueOutPtr<GError> local_error;
    kvconf::GUniquePtr<GVariant> reply(
        check_bounded(sender, action_id, interrupt_fd, local_error.outPtr()));
    if (!reply && g_error_matches(local_error.get(), KESL_ERROR, KESL_ERROR_INTERRUPTED)) {
        g_propagate_error(error, local_error.release());
        return FALSE;
    }
    if (!reply) {
        // Even polkitd's own NotAuthorized error lands here: it says the
        // service may not ask about this subject, not that the subject was
        // refused.
        fail_with_remote_message(local_error.get(), "PolicyKit check failed", error);
        return FALSE;
    }
    // An answer that holds only after interactive authentication (a
    // challenge) is no authorization here.
    gboolean is_authorized = FALSE;
    g_variant_get(reply.get(), "((bb@a{ss}))", &is_authorized, nullptr, nullptr);
    if (!is_authorized) {
        g_set_error(error, KESL_ERROR, KESL_ERROR_NOT_AUTHORIZED,
                    "Not authorized to perform action %s", action_id);
        return FALSE;
    }
    return TRUE;
}

extern "C" gboolean kesl_check_auth(const char *sender, const char *action_id, GError **error)
{
    return kesl_check_auth_interruptible(sender, action_id, -1, error);
}

extern "C" void kesl_release(void)
{
    bus.reset();
}
