// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include <gio/gio.h>

// An input stream over an authenticated bus socket that passes on only whole
// messages that GDBus can decode. GDBus closes a connection for good on a
// message it cannot decode (GLib 2.74 fails on some valid ones, and any peer
// can send them); a message dropped here is never seen by GDBus, so the
// connection stays open. A dropped method call gets no reply: its sender
// times out.
//
// The stream is pollable when base is: GDBus's worker then reads it in its own
// thread whenever the socket is readable, without a thread of GIO's pool for
// each read; the check of a message runs there too. A blocking read blocks
// on base. Returns a new reference; the filter owns a reference to base and
// closes it with itself.
GInputStream *kvconf_dbus_message_filter_new(GInputStream *base);
