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

// Runs in the thread that drops the message's last reference (GDBus's worker
// thread for a call it answers itself, the main thread for one that was
// served), once the message has freed its body: the main thread may trim at
// once. Low priority: the trim waits until the calls already queued are done.
void on_large_message_freed(gpointer)
{
    if (!trim_scheduled.exchange(true))
        g_idle_add_full(G_PRIORITY_LOW, on_trim_memory, nullptr, nullptr);
}

// GDBus's worker thread, before the message is dispatched. The size of the
// body is computed once and kept with it.
GDBusMessage *on_message(GDBusConnection *, GDBusMessage *message, gboolean incoming, gpointer)
{
    GVariant *body = incoming ? g_dbus_message_get_body(message) : nullptr;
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
