// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include <gio/gio.h>

// Well below the bus's message limit (32 MB) and far above any list a device
// keeps; a message this large holds tens of thousands of elements.
constexpr gsize KVCONF_DBUS_LARGE_MESSAGE_BYTES = 1024 * 1024;

// Reading a large message leaves the heaps of GDBus's worker thread and of the
// main thread full of freed small blocks (GDBus builds a value of its own for
// each element of an array), which glibc keeps resident; so does building and
// serializing a large reply. Whatever becomes of such a message on connection
// (served, refused, answered by GDBus itself because its method or signature
// is wrong, or sent), once it has been freed that memory goes back to the
// system, a second after the last such message has gone: calls of large lists
// made one after another do not each give back what the next takes again.
// Returns the id of the connection's filter that watches for them, for
// g_dbus_connection_remove_filter().
guint kvconf_dbus_trim_after_large_messages(GDBusConnection *connection);

// The same for message, whatever its size, once it has been freed: for a
// message that reaches GDBus other than through the connection's input.
void kvconf_dbus_trim_after_message(GDBusMessage *message);

// The same for a call whose messages are small but whose work freed much (it
// replaced a large list, or many calls were held): the memory goes back in
// the same way. Any thread.
void kvconf_dbus_trim_after_call(void);
