// SPDX-License-Identifier: LGPL-2.1-or-later
#include "dbus-message-header.h"

#include "glib-ptr.h"

#include <string.h>

namespace
{

constexpr gsize kFixedBytes = 16;
constexpr guint32 kMaxArrayBytes = 64 * 1024 * 1024;
constexpr guint64 kMaxMessageBytes = 128 * 1024 * 1024;
constexpr gsize kMaxSignatureBytes = 255;
constexpr int kMaxArrayNesting = 32;
constexpr int kMaxStructNesting = 32;
// Containers around a value, variants included, as the bus counts them.
constexpr int kMaxTotalNesting = kMaxArrayNesting + kMaxStructNesting;
// The header field array, its struct and the field's variant.
constexpr int kFieldValueDepth = 3;

enum FieldCode : guint8 {
    FIELD_PATH = 1,
    FIELD_INTERFACE,
    FIELD_MEMBER,
    FIELD_ERROR_NAME,
    FIELD_REPLY_SERIAL,
    FIELD_DESTINATION,
    FIELD_SENDER,
    FIELD_SIGNATURE,
    FIELD_UNIX_FDS,
};

// The one type each known field code holds, by code.
constexpr char kFieldTypes[] = "\0osssussgu";

gboolean fail(GError **error, const char *what, gsize offset)
{
    g_set_error(error, G_IO_ERROR, G_IO_ERROR_INVALID_DATA, "%s at offset %lu", what,
                (unsigned long)offset);
    return FALSE;
}

guint32 read_u32_at(const guint8 *at, gboolean big_endian)
{
    guint32 value;
    memcpy(&value, at, sizeof value);
    return big_endian ? GUINT32_FROM_BE(value) : GUINT32_FROM_LE(value);
}

// The bytes between pos and end, read with absolute offsets: alignment counts from the start of
// the message.
struct Reader {
    const guint8 *data;
    gsize pos;
    gsize end;
    gboolean big_endian;
};

gboolean align(Reader *reader, gsize alignment)
{
    const gsize aligned = (reader->pos + alignment - 1) & ~(alignment - 1);
    if (aligned > reader->end)
        return FALSE;
    reader->pos = aligned;
    return TRUE;
}

gboolean read_u32(Reader *reader, guint32 *value)
{
    if (!align(reader, 4) || reader->end - reader->pos < 4)
        return FALSE;
    *value = read_u32_at(reader->data + reader->pos, reader->big_endian);
    reader->pos += 4;
    return TRUE;
}

gboolean is_basic_type(char code)
{
    return code != '\0' && strchr("ybnqiuxtdsogh", code) != nullptr;
}

// Moves *at past one complete type of a D-Bus signature, within the nesting limits of one
// signature.
gboolean scan_complete_type(const char **at, int arrays, int structs)
{
    const char code = **at;
    ++*at;
    if (is_basic_type(code) || code == 'v')
        return TRUE;
    if (code == 'a') {
        if (++arrays > kMaxArrayNesting)
            return FALSE;
        if (**at != '{')
            return scan_complete_type(at, arrays, structs);
        ++*at;
        if (++structs > kMaxStructNesting || !is_basic_type(**at))
            return FALSE;
        ++*at;
        if (!scan_complete_type(at, arrays, structs) || **at != '}')
            return FALSE;
        ++*at;
        return TRUE;
    }
    if (code == '(') {
        if (++structs > kMaxStructNesting || **at == ')')
            return FALSE;
        while (**at != ')') {
            if (!scan_complete_type(at, arrays, structs))
                return FALSE;
        }
        ++*at;
        return TRUE;
    }
    return FALSE;
}

// Past one complete type of a valid signature.
const char *skip_type(const char *type)
{
    int open = 0;
    char code;
    do {
        code = *type++;
        if (code == '(' || code == '{')
            ++open;
        else if (code == ')' || code == '}')
            --open;
    } while (open > 0 || code == 'a');
    return type;
}

// A NUL-terminated signature D-Bus allows; one complete type when single.
gboolean is_valid_signature(const char *signature, gsize length, gboolean single)
{
    if (length > kMaxSignatureBytes || (single && length == 0))
        return FALSE;
    const char *at = signature;
    while (*at != '\0') {
        if (!scan_complete_type(&at, 0, 0))
            return FALSE;
        if (single && *at != '\0')
            return FALSE;
    }
    return TRUE;
}

// A string, object path or signature (code 's', 'o' or 'g'), checked against what D-Bus allows.
gboolean read_string(Reader *reader, char code, const char **value, GError **error)
{
    guint32 length = 0;
    if (code == 'g') {
        if (reader->pos >= reader->end)
            return fail(error, "signature past the end of its container", reader->pos);
        length = reader->data[reader->pos++];
    } else if (!read_u32(reader, &length)) {
        return fail(error, "string length past the end of its container", reader->pos);
    }
    const gsize start = reader->pos;
    if (length >= reader->end - start)
        return fail(error, "string longer than its container", start);
    const char *text = (const char *)reader->data + start;
    if (text[length] != '\0')
        return fail(error, "string without its NUL", start);
    if (memchr(text, '\0', length) != nullptr)
        return fail(error, "string holding a NUL", start);
    if (code == 's' && !g_utf8_validate_len(text, length, nullptr))
        return fail(error, "string not UTF-8", start);
    if (code == 'o' && !g_variant_is_object_path(text))
        return fail(error, "invalid object path", start);
    if (code == 'g' && !is_valid_signature(text, length, FALSE))
        return fail(error, "invalid signature", start);
    reader->pos = start + length + 1;
    *value = text;
    return TRUE;
}

gboolean read_variant_signature(Reader *reader, const char **signature, GError **error)
{
    if (!read_string(reader, 'g', signature, error))
        return FALSE;
    if (!is_valid_signature(*signature, strlen(*signature), TRUE))
        return fail(error, "variant signature not one complete type", reader->pos);
    return TRUE;
}

gsize alignment_of(char code)
{
    switch (code) {
    case 'y':
    case 'g':
    case 'v':
        return 1;
    case 'n':
    case 'q':
        return 2;
    case 'x':
    case 't':
    case 'd':
    case '(':
    case '{':
        return 8;
    }
    return 4;
}

// The size of every value of a fixed-size basic type; 0 for the others.
gsize fixed_size_of(char code)
{
    switch (code) {
    case 'y':
        return 1;
    case 'n':
    case 'q':
        return 2;
    case 'b':
    case 'i':
    case 'u':
    case 'h':
        return 4;
    case 'x':
    case 't':
    case 'd':
        return 8;
    }
    return 0;
}

// Moves the reader past a value of the complete type at *type (of a valid signature) and *type
// past the type. depth counts the containers around the value.
gboolean skip_value(Reader *reader, const char **type, int depth, GError **error)
{
    if (depth > kMaxTotalNesting)
        return fail(error, "value nested too deeply", reader->pos);
    const char code = **type;
    const gsize size = fixed_size_of(code);
    if (size != 0) {
        ++*type;
        if (!align(reader, size) || reader->end - reader->pos < size)
            return fail(error, "value past the end of its container", reader->pos);
        reader->pos += size;
        return TRUE;
    }
    if (code == 's' || code == 'o' || code == 'g') {
        ++*type;
        const char *ignored;
        return read_string(reader, code, &ignored, error);
    }
    if (code == 'v') {
        ++*type;
        const char *signature;
        return read_variant_signature(reader, &signature, error) &&
               skip_value(reader, &signature, depth + 1, error);
    }
    if (code == '(' || code == '{') {
        const char close = code == '(' ? ')' : '}';
        ++*type;
        if (!align(reader, 8))
            return fail(error, "struct past the end of its container", reader->pos);
        while (**type != close) {
            if (!skip_value(reader, type, depth + 1, error))
                return FALSE;
        }
        ++*type;
        return TRUE;
    }
    // An array: its length counts from its first element, after the padding to its alignment.
    ++*type;
    guint32 length = 0;
    if (!read_u32(reader, &length))
        return fail(error, "array length past the end of its container", reader->pos);
    if (length > kMaxArrayBytes)
        return fail(error, "array over 64 MiB", reader->pos);
    if (!align(reader, alignment_of(**type)) || length > reader->end - reader->pos)
        return fail(error, "array past the end of its container", reader->pos);
    const gsize array_end = reader->pos + length;
    const char *element = *type;
    const gsize element_size = fixed_size_of(*element);
    *type = skip_type(element);
    if (element_size != 0) {
        if (length % element_size != 0)
            return fail(error, "array of a partial element", reader->pos);
        reader->pos = array_end;
        return TRUE;
    }
    Reader elements = {reader->data, reader->pos, array_end, reader->big_endian};
    while (elements.pos < array_end) {
        const char *element_type = element;
        if (!skip_value(&elements, &element_type, depth + 1, error))
            return FALSE;
    }
    reader->pos = array_end;
    return TRUE;
}

gboolean read_known_field(Reader *reader, guint8 code, KvconfDbusHeader *header, GError **error)
{
    if (code == FIELD_REPLY_SERIAL || code == FIELD_UNIX_FDS) {
        guint32 value;
        if (!read_u32(reader, &value))
            return fail(error, "header field value past the field array", reader->pos);
        if (code == FIELD_UNIX_FDS) {
            header->n_unix_fds = value;
        } else if (value == 0) {
            return fail(error, "reply serial 0", reader->pos);
        } else {
            header->reply_serial = value;
        }
        return TRUE;
    }
    const char *value;
    if (!read_string(reader, kFieldTypes[code], &value, error))
        return FALSE;
    const char **fields[] = {
        nullptr, &header->path,        &header->interface, &header->member,   &header->error_name,
        nullptr, &header->destination, &header->sender,    &header->signature};
    *fields[code] = value;
    return TRUE;
}

// Struct (yv) by struct, between offset 16 and the end of the field array.
gboolean read_fields(Reader *reader, KvconfDbusHeader *header, GError **error)
{
    guint16 seen = 0;
    while (reader->pos < reader->end) {
        if (!align(reader, 8) || reader->pos == reader->end)
            return fail(error, "header field past the field array", reader->pos);
        const gsize field_start = reader->pos;
        const guint8 code = reader->data[reader->pos++];
        if (code == 0)
            return fail(error, "header field code 0", field_start);
        const char *signature;
        if (!read_variant_signature(reader, &signature, error))
            return FALSE;
        if (code > FIELD_UNIX_FDS) {
            if (!skip_value(reader, &signature, kFieldValueDepth, error))
                return FALSE;
            header->has_unknown_fields = TRUE;
            continue;
        }
        if (signature[0] != kFieldTypes[code] || signature[1] != '\0')
            return fail(error, "header field of the wrong type", field_start);
        if (seen & (1u << code))
            return fail(error, "duplicate header field", field_start);
        seen |= 1u << code;
        if (!read_known_field(reader, code, header, error))
            return FALSE;
    }
    return TRUE;
}

// The least value of a type: what a stub's body holds.
GVariant *least_value(const GVariantType *type)
{
    switch (g_variant_type_peek_string(type)[0]) {
    case 'y':
        return g_variant_new_byte(0);
    case 'b':
        return g_variant_new_boolean(FALSE);
    case 'n':
        return g_variant_new_int16(0);
    case 'q':
        return g_variant_new_uint16(0);
    case 'i':
        return g_variant_new_int32(0);
    case 'u':
        return g_variant_new_uint32(0);
    case 'x':
        return g_variant_new_int64(0);
    case 't':
        return g_variant_new_uint64(0);
    case 'h':
        return g_variant_new_handle(0);
    case 'd':
        return g_variant_new_double(0);
    case 's':
        return g_variant_new_string("");
    case 'o':
        return g_variant_new_object_path("/");
    case 'g':
        return g_variant_new_signature("");
    case 'v':
        return g_variant_new_variant(g_variant_new_byte(0));
    case 'a':
        return g_variant_new_array(g_variant_type_element(type), nullptr, 0);
    }
    GVariantBuilder builder;
    g_variant_builder_init(&builder, type);
    for (const GVariantType *item = g_variant_type_first(type); item != nullptr;
         item = g_variant_type_next(item))
        g_variant_builder_add_value(&builder, least_value(item));
    return g_variant_builder_end(&builder);
}

} // namespace

gboolean kvconf_dbus_message_sizes(const guint8 *fixed, gsize *header_bytes, gsize *message_bytes,
                                   GError **error)
{
    if (fixed[0] != 'l' && fixed[0] != 'B')
        return fail(error, "byte order not 'l' or 'B'", 0);
    if (fixed[3] != 1)
        return fail(error, "major protocol version not 1", 3);
    const gboolean big_endian = fixed[0] == 'B';
    const guint32 body_length = read_u32_at(fixed + 4, big_endian);
    if (read_u32_at(fixed + 8, big_endian) == 0)
        return fail(error, "serial 0", 8);
    const guint32 fields_length = read_u32_at(fixed + 12, big_endian);
    if (fields_length > kMaxArrayBytes)
        return fail(error, "header field array over 64 MiB", 12);
    const guint64 header = (kFixedBytes + (guint64)fields_length + 7) & ~(guint64)7;
    if (header + body_length > kMaxMessageBytes)
        return fail(error, "message over 128 MiB", 4);
    *header_bytes = (gsize)header;
    *message_bytes = (gsize)(header + body_length);
    return TRUE;
}

gboolean kvconf_dbus_header_parse(const guint8 *data, gsize size, KvconfDbusHeader *header,
                                  GError **error)
{
    if (size < kFixedBytes)
        return fail(error, "message header cut short", size);
    KvconfDbusHeader parsed;
    if (!kvconf_dbus_message_sizes(data, &parsed.header_bytes, &parsed.message_bytes, error))
        return FALSE;
    if (size < parsed.header_bytes)
        return fail(error, "message header cut short", size);
    parsed.byte_order = data[0];
    parsed.type = data[1];
    parsed.flags = data[2];
    const gboolean big_endian = data[0] == 'B';
    parsed.serial = read_u32_at(data + 8, big_endian);
    Reader fields = {data, kFixedBytes, kFixedBytes + read_u32_at(data + 12, big_endian),
                     big_endian};
    if (!read_fields(&fields, &parsed, error))
        return FALSE;
    *header = parsed;
    return TRUE;
}

gboolean kvconf_dbus_signature_is_plain(const char *signature)
{
    return strpbrk(signature, "({v") == nullptr;
}

GBytes *kvconf_dbus_method_call_stub(const KvconfDbusHeader *header, GError **error)
{
    // GLib takes a name it refuses for a programming error, not for bad data.
    const gboolean valid =
        header->path != nullptr && g_variant_is_object_path(header->path) &&
        header->member != nullptr && g_dbus_is_member_name(header->member) &&
        (header->interface == nullptr || g_dbus_is_interface_name(header->interface)) &&
        (header->destination == nullptr || g_dbus_is_name(header->destination)) &&
        (header->sender == nullptr || g_dbus_is_name(header->sender)) &&
        is_valid_signature(header->signature, strlen(header->signature), FALSE);
    if (!valid) {
        g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_INVALID_DATA,
                            "no method call of this path, member, interface, names or signature");
        return nullptr;
    }
    auto message = kvconf::GRefPtr<GDBusMessage>::adopt(g_dbus_message_new_method_call(
        header->destination, header->path, header->interface, header->member));
    g_dbus_message_set_sender(message.get(), header->sender);
    g_dbus_message_set_serial(message.get(), header->serial);
    g_dbus_message_set_flags(message.get(), (GDBusMessageFlags)header->flags);
    g_dbus_message_set_byte_order(message.get(), header->byte_order == 'B'
                                                     ? G_DBUS_MESSAGE_BYTE_ORDER_BIG_ENDIAN
                                                     : G_DBUS_MESSAGE_BYTE_ORDER_LITTLE_ENDIAN);
    if (header->signature[0] != '\0') {
        char tuple[kMaxSignatureBytes + 3];
        g_snprintf(tuple, sizeof tuple, "(%s)", header->signature);
        g_dbus_message_set_body(message.get(), least_value(G_VARIANT_TYPE(tuple)));
    }
    gsize size = 0;
    guchar *blob =
        g_dbus_message_to_blob(message.get(), &size, G_DBUS_CAPABILITY_FLAGS_NONE, error);
    if (blob == nullptr)
        return nullptr;
    return g_bytes_new_take(blob, size);
}
