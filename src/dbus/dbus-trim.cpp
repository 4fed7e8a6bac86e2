// SPDX-License-Identifier: LGPL-2.1-or-later
#include "dbus-trim.h"

#include <malloc.h>

#include <atomic>

namespace
{

// Set from whichever thread frees a large message, cleared on the main thread.
std::atomic<bool> trim_scheduled;

gboolean on_trim_memory(gpointer)
{
    trim_scheduled = false;
    malloc_trim(0);
    return G_SOURCE_REMOVE;
}

// Runs in the thread that drops the message's last reference, once the
// message has freed its body: GDBus's worker thread for a call it answers
// itself and for a reply it has written, the main thread for a call that was
// served. The main thread may trim at once. Low priority: the trim waits
// until the calls already queued are done, so that it follows the work that
// needs the memory instead of handing back what that work takes again.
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
    if (!body || g_variant_get_size(body) < KVCONF_DBUS_LARGE_MESSAGE_BYTES)
        return message;
    // GObject drops qdata after the message's own finalizer, so after the body;
    // a weak reference would be told before, while the body is still there.
    g_object_set_qdata_full(G_OBJECT(message), g_quark_from_static_string("kvconf-trim-after"),
                            GINT_TO_POINTER(1), on_large_message_freed);
    return message;
}

} // namespace

guint kvconf_dbus_trim_after_large_messages(GDBusConnection *connection)
{
    return g_dbus_connection_add_filter(connection, on_message, nullptr, nullptr);
}

void kvconf_dbus_trim_after_call(void)
{
    if (!trim_scheduled.exchange(true))
        g_idle_add_full(G_PRIORITY_LOW, on_trim_memory, nullptr, nullptr);
}
