// SPDX-License-Identifier: LGPL-2.1-or-later
#include "dbus-trim.h"

#include <malloc.h>

namespace
{

// How long the heap is left as it is after the last large call. Calls of
// large lists come in runs (a list set, read back, set again): each would
// fault in again, page by page, what the trim after the one before had given
// back, and pay for the trim too.
constexpr gint64 TRIM_DELAY_USEC = G_USEC_PER_SEC;

// Ready only while a trim is due. Unready before the trim, so that a large
// call freed meanwhile, from another thread, makes it due again.
gboolean dispatch_trim(GSource *source, GSourceFunc, gpointer)
{
    g_source_set_ready_time(source, -1);
    malloc_trim(0);
    return G_SOURCE_CONTINUE;
}

GSourceFuncs trim_source_funcs = {nullptr, nullptr, dispatch_trim, nullptr, nullptr, nullptr};

// Attached to the main context on first use, for the life of the process.
// Low priority: the trim waits until the calls already queued are done.
GSource *trim_source()
{
    static GSource *source;
    if (g_once_init_enter(&source)) {
        GSource *created = g_source_new(&trim_source_funcs, sizeof(GSource));
        g_source_set_priority(created, G_PRIORITY_LOW);
        g_source_set_static_name(created, "kvconf-trim");
        g_source_attach(created, nullptr);
        g_once_init_leave(&source, created);
    }
    return source;
}

// Runs in the thread that drops the message's last reference, once the
// message has freed its body: GDBus's worker thread for a call it answers
// itself and for a reply it has written, the main thread for a call that was
// served.
void on_large_message_freed(gpointer)
{
    kvconf_dbus_trim_after_call();
}

// GDBus's worker thread: an incoming message before it is dispatched, an
// outgoing one once it has been serialized, before it is written. The size
// of a body read from the socket is computed once and kept with it; the body
// of a reply is the value a handler gave, whose size costs one step per
// value built beside it.
GDBusMessage *on_message(GDBusConnection *, GDBusMessage *message, gboolean, gpointer)
{
    GVariant *body = g_dbus_message_get_body(message);
    if (body && g_variant_get_size(body) >= KVCONF_DBUS_LARGE_MESSAGE_BYTES)
        kvconf_dbus_trim_after_message(message);
    return message;
}

} // namespace

void kvconf_dbus_trim_after_message(GDBusMessage *message)
{
    // GObject drops qdata after the message's own finalizer, so after the body;
    // a weak reference would be told before, while the body is still there.
    g_object_set_qdata_full(G_OBJECT(message), g_quark_from_static_string("kvconf-trim-after"),
                            GINT_TO_POINTER(1), on_large_message_freed);
}

guint kvconf_dbus_trim_after_large_messages(GDBusConnection *connection)
{
    return g_dbus_connection_add_filter(connection, on_message, nullptr, nullptr);
}

void kvconf_dbus_trim_after_call(void)
{
    // Any thread: the source's context is locked for it.
    g_source_set_ready_time(trim_source(), g_get_monotonic_time() + TRIM_DELAY_USEC);
}
