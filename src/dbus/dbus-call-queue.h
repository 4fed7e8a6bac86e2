// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "dbus-message-header.h"

#include <gio/gio.h>

// The calls of the service's methods, held as the bytes the bus sent until
// the service is free: one queue per sender, served in turn, one call at a
// time. A turn serves a sender's calls that had arrived when it began, up to
// a bound, in order. Each call is authorized from its header, by a polkit
// check, or by a check made in the turn that allowed a call of the same
// action, asked after it came. A refused call is answered and dropped
// without its body ever being decoded, an allowed one is decoded and handed
// to GDBus, and the next call waits for its reply. GDBus reads a stand-in of
// the call, its header alone, in whose place the queue's filter on the
// connection puts the decoded call: GDBus's read buffer, which it keeps at the
// size of the largest message it has read, stays small. So a sender with many calls waiting
// delays every other sender by one turn at most, and what refused calls
// cost is their reading and one polkit check each. Users whose last check
// refused them wait while others have calls.
//
// The bytes held are bounded (KVCONF_DBUS_HELD_CALL_BYTES). A call that does
// not fit makes room by pushing out the newest call of the sender that holds
// the most, unless that is its own sender: the pushed-out call, or the new
// one, is answered with org.freedesktop.DBus.Error.LimitsExceeded. So a
// sender with little held is never refused for another's calls.
//
// The filter of the bus socket (dbus-message-filter.h) feeds the queue in
// GDBus's worker thread; calls are authorized and handed on in the main
// thread.

// More than the largest message dbus-daemon passes (32 MiB), so that one
// such call always fits, and far below the unit's memory limit.
constexpr gsize KVCONF_DBUS_HELD_CALL_BYTES = 64 * 1024 * 1024;

struct KvconfDbusCallQueue;
struct KvconfDbusCall;

// Gives GDBus a stand-in's bytes to read (the filter's reading side); runs in
// the main thread and takes over bytes.
using KvconfDbusHandFunc = void (*)(GBytes *bytes, gpointer user_data);

KvconfDbusCallQueue *kvconf_dbus_call_queue_new(KvconfDbusHandFunc hand, gpointer hand_data);
void kvconf_dbus_call_queue_free(KvconfDbusCallQueue *queue);

// Main thread. From now on the calls of the methods named in methods, with
// the signatures info gives them, to object_path on connection are held and
// served in turn; actions[i] is the polkit action of methods[i] within
// action_namespace. Replies to the calls are watched on connection.
gboolean kvconf_dbus_call_queue_serve(KvconfDbusCallQueue *queue, GDBusConnection *connection,
                                      const char *object_path, GDBusInterfaceInfo *info,
                                      const char *action_namespace, guint n_methods,
                                      const char *const *methods, const char *const *actions,
                                      GError **error);
// Main thread: the calls are no longer held; those waiting are dropped.
void kvconf_dbus_call_queue_stop_serving(KvconfDbusCallQueue *queue);

// Worker thread, from here on. Whether a call with this header is one the
// queue serves; if so, *call is room for its whole message, or nullptr when
// there is none (the call was answered then, if it expects an answer). Its
// bytes are to be written to kvconf_dbus_call_data(); the call waits once the
// queue is told that they are all there.
gboolean kvconf_dbus_call_queue_admit(KvconfDbusCallQueue *queue, const KvconfDbusHeader *header,
                                      KvconfDbusCall **call);
guint8 *kvconf_dbus_call_data(KvconfDbusCall *call);
void kvconf_dbus_call_queue_received(KvconfDbusCallQueue *queue, KvconfDbusCall *call);

// Answers the call serial of sender with error_name and message, as the
// service, without its message.
void kvconf_dbus_reply_error(GDBusConnection *connection, const char *sender, guint32 serial,
                             const char *error_name, const char *message);
