// SPDX-License-Identifier: LGPL-2.1-or-later
// A D-Bus message's header read straight from the bytes of the bus socket,
// for deciding what becomes of a message before anything decodes its body.

#pragma once

#include <gio/gio.h>

// The D-Bus header fields the daemon routes by, read without decoding the body.
struct KvconfDbusHeader {
    guint8 byte_order = 0; // 'l' or 'B'
    guint8 type = 0;       // GDBusMessageType value (1 call, 2 return, 3 error, 4 signal)
    guint8 flags = 0;      // GDBusMessageFlags bits as on the wire
    guint32 serial = 0;
    guint32 reply_serial = 0; // 0 when absent
    gsize header_bytes = 0;   // where the body starts: fixed part, fields, padding to 8
    gsize message_bytes = 0;  // header_bytes + body length
    // NUL-terminated strings inside the parsed bytes (valid as long as they are); nullptr when
    // absent.
    const char *path = nullptr;
    const char *interface = nullptr;
    const char *member = nullptr;
    const char *error_name = nullptr;
    const char *destination = nullptr;
    const char *sender = nullptr;
    const char *signature = ""; // "" when absent
    guint32 n_unix_fds = 0;
    gboolean has_unknown_fields = FALSE; // field codes over 9 were present (and skipped)
};

// The first 16 bytes of a message are enough: sets the header's and the whole message's size.
// FALSE with error (G_IO_ERROR_INVALID_DATA) for a fixed part D-Bus does not allow: a byte order
// other than 'l' or 'B', a major version other than 1, serial 0, a field array over 64 MiB, a
// message over 128 MiB. Message types 0 and over 4 pass. Never reads more than 16 bytes.
gboolean kvconf_dbus_message_sizes(const guint8 *fixed, gsize *header_bytes, gsize *message_bytes,
                                   GError **error);

// Parses the header of the message that starts at data; size must be at least header_bytes (the
// body need not be there). Never reads past data + size. FALSE with error (G_IO_ERROR_INVALID_DATA)
// for a malformed header: what kvconf_dbus_message_sizes() refuses, fewer than header_bytes bytes,
// field code 0, a field whose value has the wrong type for its code, a string/path/signature
// without its NUL, longer than what is there or holding a NUL, a string that is not UTF-8, a path
// or signature D-Bus does not allow, REPLY_SERIAL 0, an array running past what holds it, a
// duplicate field, nesting beyond D-Bus's limits in an unknown field's value. Which fields a
// message type needs is not checked: an absent one is nullptr. Unknown field codes are skipped with
// their value (any D-Bus type inside the variant, with the alignment rules of the wire format) and
// set has_unknown_fields.
gboolean kvconf_dbus_header_parse(const guint8 *data, gsize size, KvconfDbusHeader *header,
                                  GError **error);

// TRUE when the body signature holds no struct, dict entry or variant at any depth ("", "as", "b",
// "ay", "aas", "su" ...): GLib's body decoder fails only on arrays of structs or dict entries, and
// a variant may hold anything.
gboolean kvconf_dbus_signature_is_plain(const char *signature);

// A method call with the header's destination, path, interface, member, sender, serial and flags
// and a body of the header's signature holding the least value of each type (0, FALSE, "", "/",
// empty arrays, a variant holding the byte 0, structs of least values), serialized by GLib
// (g_dbus_message_to_blob, no capabilities) in the header's byte order. For a call the daemon will
// not serve, so that GDBus answers it exactly as it would answer the real one (its error text
// names the signature) without the real body being decoded. Unknown header fields and UNIX_FDS
// are not copied. NULL with error if GLib cannot build it (a path, member or name it refuses).
GBytes *kvconf_dbus_method_call_stub(const KvconfDbusHeader *header, GError **error);
