// SPDX-License-Identifier: LGPL-2.1-or-later
#include "dbus-message-filter.h"

#include "dbus-message-header.h"
#include "glib-ptr.h"
#include "kvconf-log.h"
#include "unique-fd.h"

#include <glib-unix.h>

#include <string.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <utility>

namespace
{

// A D-Bus message header's fixed part, enough to know the message's size.
constexpr gsize FIXED_HEADER_BYTES = 16;
constexpr gsize READ_CHUNK_BYTES = 64 * 1024;
// A call the service does not serve reaches GDBus whole up to this size; a
// larger one with the least body of its signature.
constexpr gsize PASSED_CALL_BYTES = READ_CHUNK_BYTES;

constexpr char BUS_NAME[] = "org.freedesktop.DBus";

// What becomes of the message being read.
enum class Route {
    HEADER, // its header is not all there yet
    PASS,   // whole, to GDBus
    CHECK,  // whole, to GDBus if GDBus can decode it, else dropped
    ANSWER, // whole, to GDBus if GDBus can decode it, else its stub
    HOLD,   // into a held call
    SKIP,   // nowhere
    RAW,    // a header GDBus refuses: everything from here on as it comes
};

} // namespace

struct KvconfDbusMessageFilter {
    GFilterInputStream parent_instance;

    // GDBus's worker thread only. Bytes read and not yet routed are
    // [in_pos, in->len) of in.
    GByteArray *in;
    gsize in_pos;
    Route route;
    gsize remaining; // bytes of the message being read not yet read
    gsize message_bytes;
    KvconfDbusCall *call; // while the route is HOLD
    gsize call_pos;
    guint n_dropped;

    KvconfDbusCallQueue *queue;

    // Whole messages for GDBus, read by the worker and added to by the main
    // thread's queue too; readable through wakeup_fd when added.
    GMutex mutex;
    GQueue out; // GBytes *
    gsize out_pos;
    int wakeup_fd;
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

KvconfDbusMessageFilter *as_filter(gpointer stream)
{
    return G_TYPE_CHECK_INSTANCE_CAST(stream, kvconf_dbus_message_filter_get_type(),
                                      KvconfDbusMessageFilter);
}

void push_out(KvconfDbusMessageFilter *filter, GBytes *bytes)
{
    g_mutex_lock(&filter->mutex);
    g_queue_push_tail(&filter->out, bytes);
    g_mutex_unlock(&filter->mutex);
}

// The main thread's queue hands a call on.
void hand_call(GBytes *bytes, gpointer user_data)
{
    auto *filter = static_cast<KvconfDbusMessageFilter *>(user_data);
    push_out(filter, bytes);
    const guint64 one = 1;
    if (write(filter->wakeup_fd, &one, sizeof one) < 0) {
        // Readable already, which is all that counts.
    }
}

gboolean has_out(KvconfDbusMessageFilter *filter)
{
    g_mutex_lock(&filter->mutex);
    const gboolean any = !g_queue_is_empty(&filter->out);
    g_mutex_unlock(&filter->mutex);
    return any;
}

gsize take_out(KvconfDbusMessageFilter *filter, void *into, gsize count)
{
    gsize taken = 0;
    g_mutex_lock(&filter->mutex);
    while (taken < count) {
        auto *bytes = static_cast<GBytes *>(g_queue_peek_head(&filter->out));
        if (!bytes)
            break;
        gsize size;
        const auto *data = static_cast<const guint8 *>(g_bytes_get_data(bytes, &size));
        const gsize n = MIN(count - taken, size - filter->out_pos);
        memcpy(static_cast<guint8 *>(into) + taken, data + filter->out_pos, n);
        taken += n;
        filter->out_pos += n;
        if (filter->out_pos == size) {
            g_bytes_unref(static_cast<GBytes *>(g_queue_pop_head(&filter->out)));
            filter->out_pos = 0;
        }
    }
    g_mutex_unlock(&filter->mutex);
    return taken;
}

const guint8 *unrouted(const KvconfDbusMessageFilter *filter)
{
    return filter->in->data + filter->in_pos;
}

gsize n_unrouted(const KvconfDbusMessageFilter *filter)
{
    return filter->in->len - filter->in_pos;
}

// Logged at the first drop and then at every doubling, so that a peer
// sending nothing else cannot flood the log.
void log_undecodable(KvconfDbusMessageFilter *filter, const char *what, gsize size,
                     const GError *error)
{
    filter->n_dropped++;
    if ((filter->n_dropped & (filter->n_dropped - 1)) == 0) {
        kvconf_detail("%s%s: %s a D-Bus message of %" G_GSIZE_FORMAT
                      " bytes that cannot be decoded (%u so far on this connection): %s",
                      KVCONF_LOG_PREFIX, "drop_message", what, size, filter->n_dropped,
                      error->message);
    }
}

// A call that is not served gets GDBus's answer to a call of its header with
// the least body of its signature.
void push_stub(KvconfDbusMessageFilter *filter, const KvconfDbusHeader *header)
{
    kvconf::GUniqueOutPtr<GError> error;
    GBytes *stub = kvconf_dbus_method_call_stub(header, error.outPtr());
    if (stub)
        push_out(filter, stub);
    else
        log_undecodable(filter, "Dropped", header->message_bytes, error.get());
}

void start(KvconfDbusMessageFilter *filter, Route route, gsize message_bytes)
{
    filter->route = route;
    filter->message_bytes = message_bytes;
    filter->remaining = message_bytes;
}

// Decides from the header, all of which is in, what becomes of the message.
void route_header(KvconfDbusMessageFilter *filter, const KvconfDbusHeader *header)
{
    const gsize size = header->message_bytes;
    const gboolean plain =
        kvconf_dbus_signature_is_plain(header->signature) && !header->has_unknown_fields;
    switch (header->type) {
    case G_DBUS_MESSAGE_TYPE_METHOD_CALL:
        if (kvconf_dbus_call_queue_admit(filter->queue, header, &filter->call)) {
            filter->call_pos = 0;
            start(filter, filter->call ? Route::HOLD : Route::SKIP, size);
        } else if (header->flags & G_DBUS_MESSAGE_FLAGS_NO_REPLY_EXPECTED) {
            // Nothing is owed, and nothing would be done.
            start(filter, Route::SKIP, size);
        } else if (size <= PASSED_CALL_BYTES) {
            start(filter, plain ? Route::PASS : Route::ANSWER, size);
        } else {
            push_stub(filter, header);
            start(filter, Route::SKIP, size);
        }
        return;
    case G_DBUS_MESSAGE_TYPE_SIGNAL:
        if (g_strcmp0(header->sender, BUS_NAME) == 0)
            start(filter, plain ? Route::PASS : Route::CHECK, size);
        else
            start(filter, Route::SKIP, size);
        return;
    case G_DBUS_MESSAGE_TYPE_METHOD_RETURN:
    case G_DBUS_MESSAGE_TYPE_ERROR:
        start(filter, plain ? Route::PASS : Route::CHECK, size);
        return;
    default:
        // Types D-Bus may add later are to be ignored.
        start(filter, Route::SKIP, size);
        return;
    }
}

// The whole message is in: to GDBus, if GDBus can decode it where that is in
// doubt.
void route_whole(KvconfDbusMessageFilter *filter)
{
    const guint8 *data = unrouted(filter);
    const gsize size = filter->message_bytes;
    if (filter->route != Route::PASS) {
        kvconf::GUniqueOutPtr<GError> error;
        auto message = kvconf::GRefPtr<GDBusMessage>::adopt(g_dbus_message_new_from_blob(
            const_cast<guint8 *>(data), size, G_DBUS_CAPABILITY_FLAGS_NONE, error.outPtr()));
        if (!message) {
            KvconfDbusHeader header;
            if (filter->route == Route::ANSWER &&
                kvconf_dbus_header_parse(data, size, &header, nullptr)) {
                log_undecodable(filter, "Answered", size, error.get());
                push_stub(filter, &header);
            } else {
                log_undecodable(filter, "Dropped", size, error.get());
            }
            filter->in_pos += size;
            return;
        }
    }
    push_out(filter, g_bytes_new(data, size));
    filter->in_pos += size;
}

// Routes what is unrouted until more bytes must be read.
void route_input(KvconfDbusMessageFilter *filter)
{
    for (;;) {
        const gsize available = n_unrouted(filter);
        switch (filter->route) {
        case Route::HEADER: {
            if (available < FIXED_HEADER_BYTES)
                return;
            gsize header_bytes, message_bytes;
            if (!kvconf_dbus_message_sizes(unrouted(filter), &header_bytes, &message_bytes,
                                           nullptr)) {
                // GDBus ends the connection on it whatever is done here.
                filter->route = Route::RAW;
                continue;
            }
            if (available < header_bytes)
                return;
            KvconfDbusHeader header;
            if (kvconf_dbus_header_parse(unrouted(filter), available, &header, nullptr))
                route_header(filter, &header);
            else
                start(filter, Route::CHECK, message_bytes);
            continue;
        }
        case Route::PASS:
        case Route::CHECK:
        case Route::ANSWER:
            if (available < filter->message_bytes)
                return;
            route_whole(filter);
            filter->route = Route::HEADER;
            continue;
        case Route::HOLD:
        case Route::SKIP: {
            const gsize n = MIN(available, filter->remaining);
            if (filter->route == Route::HOLD)
                memcpy(kvconf_dbus_call_data(filter->call) + filter->call_pos, unrouted(filter), n);
            filter->call_pos += n;
            filter->in_pos += n;
            filter->remaining -= n;
            if (filter->remaining > 0)
                return;
            if (filter->route == Route::HOLD)
                kvconf_dbus_call_queue_received(filter->queue,
                                                std::exchange(filter->call, nullptr));
            filter->route = Route::HEADER;
            continue;
        }
        case Route::RAW:
            if (available > 0)
                push_out(filter, g_bytes_new(unrouted(filter), available));
            filter->in_pos += available;
            return;
        }
    }
}

GInputStream *base_of(KvconfDbusMessageFilter *filter)
{
    return g_filter_input_stream_get_base_stream(G_FILTER_INPUT_STREAM(filter));
}

// Reads from the base stream, with read (which reads up to count bytes into
// its buffer as g_input_stream_read() does), until there is something for
// GDBus; then hands it on. The bytes of a held call are read straight into
// it.
template <typename Read>
gssize read_routed(KvconfDbusMessageFilter *filter, void *out, gsize count, Read read)
{
    for (;;) {
        const gsize taken = take_out(filter, out, count);
        if (taken > 0)
            return taken;

        if (filter->in_pos > 0) {
            g_byte_array_remove_range(filter->in, 0, filter->in_pos);
            filter->in_pos = 0;
        }
        if (filter->route == Route::HOLD && filter->in->len == 0) {
            const gssize n =
                read(kvconf_dbus_call_data(filter->call) + filter->call_pos, filter->remaining);
            if (n <= 0)
                return n;
            filter->call_pos += n;
            filter->remaining -= n;
            if (filter->remaining == 0) {
                kvconf_dbus_call_queue_received(filter->queue,
                                                std::exchange(filter->call, nullptr));
                filter->route = Route::HEADER;
            }
            continue;
        }

        GByteArray *in = filter->in;
        const guint old_len = in->len;
        // A skipped message is read no further than its end, so that its
        // bytes do not pile up.
        const gsize want = filter->route == Route::SKIP && old_len == 0
                               ? MIN(filter->remaining, READ_CHUNK_BYTES)
                               : READ_CHUNK_BYTES;
        g_byte_array_set_size(in, old_len + want);
        const gssize n = read(in->data + old_len, want);
        g_byte_array_set_size(in, old_len + MAX(n, 0));
        if (n <= 0)
            return n;
        route_input(filter);
        // A buffer that held a large message is let go rather than kept at
        // its size.
        if (filter->in_pos == in->len && in->len > READ_CHUNK_BYTES) {
            g_byte_array_unref(in);
            filter->in = g_byte_array_sized_new(READ_CHUNK_BYTES);
            filter->in_pos = 0;
        }
    }
}

gssize filter_read(GInputStream *stream, void *out, gsize count, GCancellable *cancellable,
                   GError **error)
{
    KvconfDbusMessageFilter *filter = as_filter(stream);
    GInputStream *base = base_of(filter);
    return read_routed(filter, out, count, [&](void *into, gsize size) {
        return g_input_stream_read(base, into, size, cancellable, error);
    });
}

// GDBus's worker reads asynchronously; a pollable stream is read in the
// worker's own thread, when the socket is readable, as GDBus reads a socket
// of its own, rather than in a thread of GIO's pool at every read.
gboolean filter_can_poll(GPollableInputStream *stream)
{
    GInputStream *base = base_of(as_filter(stream));
    return G_IS_POLLABLE_INPUT_STREAM(base) &&
           g_pollable_input_stream_can_poll(G_POLLABLE_INPUT_STREAM(base));
}

// Readable may still mean that what the socket holds is not a whole message:
// the read then says G_IO_ERROR_WOULD_BLOCK and the reader polls again.
gboolean filter_is_readable(GPollableInputStream *stream)
{
    KvconfDbusMessageFilter *filter = as_filter(stream);
    return has_out(filter) ||
           g_pollable_input_stream_is_readable(G_POLLABLE_INPUT_STREAM(base_of(filter)));
}

gboolean on_wakeup(gint, GIOCondition, gpointer)
{
    return G_SOURCE_CONTINUE;
}

// Ready when the socket is readable, when something waits for GDBus, or when
// the queue hands a call on.
GSource *filter_create_source(GPollableInputStream *stream, GCancellable *cancellable)
{
    KvconfDbusMessageFilter *filter = as_filter(stream);
    kvconf::GUniquePtr<GSource> base_source(
        has_out(filter) ? g_timeout_source_new(0)
                        : g_pollable_input_stream_create_source(
                              G_POLLABLE_INPUT_STREAM(base_of(filter)), nullptr));
    GSource *source = g_pollable_source_new_full(stream, base_source.get(), cancellable);
    kvconf::GUniquePtr<GSource> wakeup(g_unix_fd_source_new(filter->wakeup_fd, G_IO_IN));
    g_source_set_callback(wakeup.get(), G_SOURCE_FUNC(on_wakeup), nullptr, nullptr);
    g_source_add_child_source(source, wakeup.get());
    return source;
}

gssize filter_read_nonblocking(GPollableInputStream *stream, void *out, gsize count, GError **error)
{
    KvconfDbusMessageFilter *filter = as_filter(stream);
    guint64 wakeups;
    if (read(filter->wakeup_fd, &wakeups, sizeof wakeups) < 0) {
        // Not readable: nothing was handed on since the last read.
    }
    auto *base = G_POLLABLE_INPUT_STREAM(base_of(filter));
    return read_routed(filter, out, count, [&](void *into, gsize size) {
        return g_pollable_input_stream_read_nonblocking(base, into, size, nullptr, error);
    });
}

void filter_finalize(GObject *object)
{
    KvconfDbusMessageFilter *filter = as_filter(object);
    // The call being read, if any, is the queue's.
    kvconf_dbus_call_queue_free(filter->queue);
    g_byte_array_unref(filter->in);
    g_queue_clear_full(&filter->out, reinterpret_cast<GDestroyNotify>(g_bytes_unref));
    g_mutex_clear(&filter->mutex);
    kvconf::UniqueFd wakeup(filter->wakeup_fd);
    G_OBJECT_CLASS(kvconf_dbus_message_filter_parent_class)->finalize(object);
}

} // namespace

static void kvconf_dbus_message_filter_init(KvconfDbusMessageFilter *filter)
{
    filter->in = g_byte_array_sized_new(READ_CHUNK_BYTES);
    filter->route = Route::HEADER;
    g_mutex_init(&filter->mutex);
    g_queue_init(&filter->out);
    filter->wakeup_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    filter->queue = kvconf_dbus_call_queue_new(hand_call, filter);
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

KvconfDbusCallQueue *kvconf_dbus_message_filter_get_queue(GInputStream *stream)
{
    if (!G_TYPE_CHECK_INSTANCE_TYPE(stream, kvconf_dbus_message_filter_get_type()))
        return nullptr;
    return as_filter(stream)->queue;
}
