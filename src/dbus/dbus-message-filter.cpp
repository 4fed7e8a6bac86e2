// SPDX-License-Identifier: LGPL-2.1-or-later
#include "dbus-message-filter.h"

#include "dbus-trim.h"
#include "glib-ptr.h"
#include "kvconf-log.h"

#include <malloc.h>
#include <string.h>

namespace
{

// A D-Bus message header's fixed part, enough for g_dbus_message_bytes_needed().
constexpr gsize FIXED_HEADER_BYTES = 16;
constexpr gsize READ_CHUNK_BYTES = 64 * 1024;

} // namespace

struct KvconfDbusMessageFilter {
    GFilterInputStream parent_instance;

    // Bytes read from the base stream: [0, out_pos) handed on already,
    // [out_pos, checked_end) checked and waiting to be handed on,
    // [checked_end, len) not yet checked.
    GByteArray *buffer;
    gsize out_pos;
    gsize checked_end;
    guint n_dropped;
};

struct KvconfDbusMessageFilterClass {
    GFilterInputStreamClass parent_class;
};

static void kvconf_dbus_message_filter_pollable_init(GPollableInputStreamInterface *iface);

G_DEFINE_TYPE_WITH_CODE(KvconfDbusMessageFilter, kvconf_dbus_message_filter,
                        G_TYPE_FILTER_INPUT_STREAM,
                        G_IMPLEMENT_INTERFACE(G_TYPE_POLLABLE_INPUT_STREAM,
                                              kvconf_dbus_message_filter_pollable_init))

namespace
{

KvconfDbusMessageFilter *as_filter(GInputStream *stream)
{
    return G_TYPE_CHECK_INSTANCE_CAST(stream, kvconf_dbus_message_filter_get_type(),
                                      KvconfDbusMessageFilter);
}

// Drops the bytes handed on; a buffer that held a large message is let go
// rather than kept at its size.
void compact(KvconfDbusMessageFilter *filter)
{
    if (filter->out_pos == 0 || filter->out_pos < filter->checked_end)
        return;
    if (filter->out_pos > READ_CHUNK_BYTES) {
        GByteArray *rest = g_byte_array_sized_new(READ_CHUNK_BYTES);
        g_byte_array_append(rest, filter->buffer->data + filter->out_pos,
                            filter->buffer->len - filter->out_pos);
        g_byte_array_unref(filter->buffer);
        filter->buffer = rest;
    } else {
        g_byte_array_remove_range(filter->buffer, 0, filter->out_pos);
    }
    filter->checked_end -= filter->out_pos;
    filter->out_pos = 0;
}

void drop_message(KvconfDbusMessageFilter *filter, gsize size, const GError *error)
{
    g_byte_array_remove_range(filter->buffer, filter->checked_end, size);
    filter->n_dropped++;
    // Logged at the first drop and then at every doubling, so that a peer
    // sending nothing else cannot flood the log.
    if ((filter->n_dropped & (filter->n_dropped - 1)) == 0) {
        kvconf_detail("%s%s: Dropped a D-Bus message of %" G_GSIZE_FORMAT
                      " bytes that cannot be decoded (%u so far on this connection): %s",
                      KVCONF_LOG_PREFIX, __func__, size, filter->n_dropped, error->message);
    }
}

// Moves what is unchecked and complete to checked, or drops it, until more
// bytes must be read.
void check_unchecked(KvconfDbusMessageFilter *filter)
{
    GByteArray *buffer = filter->buffer;
    while (filter->checked_end < buffer->len) {
        guint8 *start = buffer->data + filter->checked_end;
        const gsize available = buffer->len - filter->checked_end;

        if (available < FIXED_HEADER_BYTES)
            return;
        kvconf::GUniqueOutPtr<GError> error;
        const gssize needed =
            g_dbus_message_bytes_needed(start, FIXED_HEADER_BYTES, error.outPtr());
        // A header GDBus refuses ends the connection whatever is done here:
        // the rest is handed on as it is.
        if (needed < 0) {
            filter->checked_end = buffer->len;
            continue;
        }
        if (available < static_cast<gsize>(needed))
            return;

        kvconf::GRefPtr<GDBusMessage> message =
            kvconf::GRefPtr<GDBusMessage>::adopt(g_dbus_message_new_from_blob(
                start, needed, G_DBUS_CAPABILITY_FLAGS_NONE, error.outPtr()));
        const gboolean decoded = message ? TRUE : FALSE;
        message.reset();
        // The values built for the check are given back to the system before
        // GDBus decodes the message again, so that the two peaks do not add
        // up.
        if (static_cast<gsize>(needed) >= KVCONF_DBUS_LARGE_MESSAGE_BYTES)
            malloc_trim(0);
        if (!decoded) {
            drop_message(filter, needed, error.get());
            continue;
        }
        filter->checked_end += needed;
    }
}

GInputStream *base_of(KvconfDbusMessageFilter *filter)
{
    return g_filter_input_stream_get_base_stream(G_FILTER_INPUT_STREAM(filter));
}

gboolean has_checked(const KvconfDbusMessageFilter *filter)
{
    return filter->out_pos < filter->checked_end;
}

// Reads from the base stream until a checked byte is there, with read, which
// reads up to count bytes into its buffer as g_input_stream_read() does; then
// hands on what is checked.
template <typename Read>
gssize read_checked(KvconfDbusMessageFilter *filter, void *out, gsize count, Read read)
{
    while (!has_checked(filter)) {
        compact(filter);
        GByteArray *buffer = filter->buffer;
        const guint old_len = buffer->len;
        g_byte_array_set_size(buffer, old_len + READ_CHUNK_BYTES);
        const gssize n = read(buffer->data + old_len, READ_CHUNK_BYTES);
        g_byte_array_set_size(buffer, old_len + MAX(n, 0));
        if (n <= 0)
            return n;
        check_unchecked(filter);
    }

    const gsize n = MIN(count, filter->checked_end - filter->out_pos);
    memcpy(out, filter->buffer->data + filter->out_pos, n);
    filter->out_pos += n;
    return n;
}

gssize filter_read(GInputStream *stream, void *out, gsize count, GCancellable *cancellable,
                   GError **error)
{
    KvconfDbusMessageFilter *filter = as_filter(stream);
    GInputStream *base = base_of(filter);
    return read_checked(filter, out, count, [&](void *into, gsize size) {
        return g_input_stream_read(base, into, size, cancellable, error);
    });
}

// GDBus's worker reads asynchronously; a pollable stream is read in the
// worker's own thread, when the socket is readable, as GDBus reads a socket
// of its own, rather than in a thread of GIO's pool at every read.
gboolean filter_can_poll(GPollableInputStream *stream)
{
    GInputStream *base = base_of(as_filter(G_INPUT_STREAM(stream)));
    return G_IS_POLLABLE_INPUT_STREAM(base) &&
           g_pollable_input_stream_can_poll(G_POLLABLE_INPUT_STREAM(base));
}

// Readable may still mean that what the socket holds is not a whole message:
// the read then says G_IO_ERROR_WOULD_BLOCK and the reader polls again.
gboolean filter_is_readable(GPollableInputStream *stream)
{
    KvconfDbusMessageFilter *filter = as_filter(G_INPUT_STREAM(stream));
    return has_checked(filter) ||
           g_pollable_input_stream_is_readable(G_POLLABLE_INPUT_STREAM(base_of(filter)));
}

GSource *filter_create_source(GPollableInputStream *stream, GCancellable *cancellable)
{
    KvconfDbusMessageFilter *filter = as_filter(G_INPUT_STREAM(stream));
    kvconf::GUniquePtr<GSource> base_source(
        has_checked(filter) ? g_timeout_source_new(0)
                            : g_pollable_input_stream_create_source(
                                  G_POLLABLE_INPUT_STREAM(base_of(filter)), nullptr));
    return g_pollable_source_new_full(stream, base_source.get(), cancellable);
}

gssize filter_read_nonblocking(GPollableInputStream *stream, void *out, gsize count, GError **error)
{
    KvconfDbusMessageFilter *filter = as_filter(G_INPUT_STREAM(stream));
    auto *base = G_POLLABLE_INPUT_STREAM(base_of(filter));
    return read_checked(filter, out, count, [&](void *into, gsize size) {
        return g_pollable_input_stream_read_nonblocking(base, into, size, nullptr, error);
    });
}

void filter_finalize(GObject *object)
{
    KvconfDbusMessageFilter *filter = as_filter(G_INPUT_STREAM(object));
    g_byte_array_unref(filter->buffer);
    G_OBJECT_CLASS(kvconf_dbus_message_filter_parent_class)->finalize(object);
}

} // namespace

static void kvconf_dbus_message_filter_init(KvconfDbusMessageFilter *filter)
{
    filter->buffer = g_byte_array_sized_new(READ_CHUNK_BYTES);
}

static void kvconf_dbus_message_filter_class_init(KvconfDbusMessageFilterClass *klass)
{
    G_OBJECT_CLASS(klass)->finalize = filter_finalize;
    G_INPUT_STREAM_CLASS(klass)->read_fn = filter_read;
}

static void kvconf_dbus_message_filter_pollable_init(GPollableInputStreamInterface *iface)
{
    iface->can_poll = filter_can_poll;
    iface->is_readable = filter_is_readable;
    iface->create_source = filter_create_source;
    iface->read_nonblocking = filter_read_nonblocking;
}

GInputStream *kvconf_dbus_message_filter_new(GInputStream *base)
{
    return G_INPUT_STREAM(g_object_new(kvconf_dbus_message_filter_get_type(), "base-stream", base,
                                       "close-base-stream", TRUE, nullptr));
}
