// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "dbus-call-queue.h"

#include <gio/gio.h>

// An input stream over an authenticated bus socket that decides from each
// message's header, before anything decodes its body, what GDBus gets:
// - calls of the service's methods wait in the call queue
//   (dbus-call-queue.h), which hands them on one at a time;
// - other method calls reach GDBus, which answers them; one that is large or
//   whose body GDBus cannot decode reaches it with the least body of its
//   signature, so that it gets GDBus's answer without its body being
//   decoded, and one that expects no reply is dropped;
// - signals reach GDBus only from the bus itself: the service asks for no
//   other;
// - replies reach GDBus.
// Whatever GDBus gets it can decode: GDBus closes a connection for good on a
// message it cannot decode (GLib 2.74 fails on some valid ones, and any peer
// can send them); such a message from the bus or as a reply is dropped.
//
// The stream is pollable when base is: GDBus's worker then reads it in its own
// thread whenever the socket is readable, without a thread of GIO's pool for
// each read; the routing runs there too. Returns a new reference; the filter
// owns a reference to base and closes it with itself.
GInputStream *kvconf_dbus_message_filter_new(GInputStream *base);

// The queue of the calls of stream, owned by it; nullptr when stream is not a
// message filter.
KvconfDbusCallQueue *kvconf_dbus_message_filter_get_queue(GInputStream *stream);
