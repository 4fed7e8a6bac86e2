// SPDX-License-Identifier: LGPL-2.1-or-later
#include "dbus-bus-connection.h"

#include "dbus-message-filter.h"
#include "glib-ptr.h"
#include "kvconf-stop.h"

#include <poll.h>
#include <unistd.h>

// The socket's output stream, as a stream GDBus does not know for a socket's:
// GDBus writes to a socket's output stream through the socket of the
// connection it was given, and it is given no socket here. Pollable, so that
// GDBus's worker writes in its own thread when the socket is writable rather
// than through a thread of GIO's pool for each message.
struct KvconfDbusPlainOutput {
    GFilterOutputStream parent_instance;
};

struct KvconfDbusPlainOutputClass {
    GFilterOutputStreamClass parent_class;
};

static void kvconf_dbus_plain_output_pollable_init(GPollableOutputStreamInterface *iface);

G_DEFINE_TYPE_WITH_CODE(KvconfDbusPlainOutput, kvconf_dbus_plain_output,
                        G_TYPE_FILTER_OUTPUT_STREAM,
                        G_IMPLEMENT_INTERFACE(G_TYPE_POLLABLE_OUTPUT_STREAM,
                                              kvconf_dbus_plain_output_pollable_init))

namespace
{

GOutputStream *base_of(GOutputStream *stream)
{
    return g_filter_output_stream_get_base_stream(G_FILTER_OUTPUT_STREAM(stream));
}

gssize plain_output_write(GOutputStream *stream, const void *buffer, gsize count,
                          GCancellable *cancellable, GError **error)
{
    return g_output_stream_write(base_of(stream), buffer, count, cancellable, error);
}

gboolean plain_output_flush(GOutputStream *stream, GCancellable *cancellable, GError **error)
{
    return g_output_stream_flush(base_of(stream), cancellable, error);
}

GPollableOutputStream *pollable_base_of(GPollableOutputStream *stream)
{
    return G_POLLABLE_OUTPUT_STREAM(base_of(G_OUTPUT_STREAM(stream)));
}

gboolean plain_output_can_poll(GPollableOutputStream *stream)
{
    GOutputStream *base = base_of(G_OUTPUT_STREAM(stream));
    return G_IS_POLLABLE_OUTPUT_STREAM(base) &&
           g_pollable_output_stream_can_poll(G_POLLABLE_OUTPUT_STREAM(base));
}

gboolean plain_output_is_writable(GPollableOutputStream *stream)
{
    return g_pollable_output_stream_is_writable(pollable_base_of(stream));
}

GSource *plain_output_create_source(GPollableOutputStream *stream, GCancellable *cancellable)
{
    kvconf::GUniquePtr<GSource> base_source(
        g_pollable_output_stream_create_source(pollable_base_of(stream), nullptr));
    return g_pollable_source_new_full(stream, base_source.get(), cancellable);
}

gssize plain_output_write_nonblocking(GPollableOutputStream *stream, const void *buffer,
                                      gsize count, GError **error)
{
    return g_pollable_output_stream_write_nonblocking(pollable_base_of(stream), buffer, count,
                                                      nullptr, error);
}

} // namespace

static void kvconf_dbus_plain_output_init(KvconfDbusPlainOutput *) {}

static void kvconf_dbus_plain_output_class_init(KvconfDbusPlainOutputClass *klass)
{
    G_OUTPUT_STREAM_CLASS(klass)->write_fn = plain_output_write;
    G_OUTPUT_STREAM_CLASS(klass)->flush = plain_output_flush;
}

static void kvconf_dbus_plain_output_pollable_init(GPollableOutputStreamInterface *iface)
{
    iface->can_poll = plain_output_can_poll;
    iface->is_writable = plain_output_is_writable;
    iface->create_source = plain_output_create_source;
    iface->write_nonblocking = plain_output_write_nonblocking;
}

namespace
{

// Far longer than "OK <32 hex digits>\r\n" or a "REJECTED <mechanisms>" line.
constexpr gsize MAX_AUTH_LINE_BYTES = 512;

// Reads one line byte by byte: the bus sends nothing after "OK" until BEGIN,
// and what follows BEGIN belongs to GDBus.
kvconf::GUniquePtr<GString> read_auth_line(GInputStream *in, GError **error)
{
    kvconf::GUniquePtr<GString> line(g_string_new(nullptr));
    while (line->len < MAX_AUTH_LINE_BYTES) {
        char c;
        const gssize n = g_input_stream_read(in, &c, 1, nullptr, error);
        if (n < 0)
            return nullptr;
        if (n == 0) {
            g_set_error(error, G_IO_ERROR, G_IO_ERROR_CONNECTION_CLOSED,
                        "The bus closed the connection during authentication");
            return nullptr;
        }
        if (c == '\n') {
            if (line->len > 0 && line->str[line->len - 1] == '\r')
                g_string_truncate(line.get(), line->len - 1);
            return line;
        }
        g_string_append_c(line.get(), c);
    }
    g_set_error(error, G_IO_ERROR, G_IO_ERROR_INVALID_DATA,
                "The bus sent an authentication line of more than %" G_GSIZE_FORMAT " bytes",
                MAX_AUTH_LINE_BYTES);
    return nullptr;
}

// SASL EXTERNAL with the process's uid: the bus checks it against the peer
// credentials of the socket.
gboolean authenticate(GIOStream *socket_stream, GError **error)
{
    GOutputStream *out = g_io_stream_get_output_stream(socket_stream);
    kvconf::GUniquePtr<char> uid(g_strdup_printf("%u", static_cast<unsigned>(getuid())));
    kvconf::GUniquePtr<GString> request(g_string_new(nullptr));
    // The credentials byte, then the uid in hexadecimal ASCII.
    g_string_append_c(request.get(), '\0');
    g_string_append(request.get(), "AUTH EXTERNAL ");
    for (const char *c = uid.get(); *c; c++)
        g_string_append_printf(request.get(), "%02x", static_cast<unsigned char>(*c));
    g_string_append(request.get(), "\r\n");
    if (!g_output_stream_write_all(out, request->str, request->len, nullptr, nullptr, error))
        return FALSE;

    kvconf::GUniquePtr<GString> answer =
        read_auth_line(g_io_stream_get_input_stream(socket_stream), error);
    if (!answer)
        return FALSE;
    if (!g_str_has_prefix(answer->str, "OK ")) {
        g_set_error(error, G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED,
                    "The bus refused to authenticate the service: %s", answer->str);
        return FALSE;
    }

    static const char begin[] = "BEGIN\r\n";
    return g_output_stream_write_all(out, begin, sizeof begin - 1, nullptr, nullptr, error);
}

} // namespace

namespace
{

GDBusConnection *connect_once(const char *address, GError **error)
{
    auto socket_stream = kvconf::GRefPtr<GIOStream>::adopt(
        g_dbus_address_get_stream_sync(address, nullptr, nullptr, error));
    if (!socket_stream)
        return nullptr;
    if (!authenticate(socket_stream.get(), error))
        return nullptr;

    auto filter = kvconf::GRefPtr<GInputStream>::adopt(
        kvconf_dbus_message_filter_new(g_io_stream_get_input_stream(socket_stream.get())));
    auto output = kvconf::GRefPtr<GOutputStream>::adopt(
        G_OUTPUT_STREAM(g_object_new(kvconf_dbus_plain_output_get_type(), "base-stream",
                                     g_io_stream_get_output_stream(socket_stream.get()), nullptr)));
    auto stream =
        kvconf::GRefPtr<GIOStream>::adopt(g_simple_io_stream_new(filter.get(), output.get()));
    // The socket connection closes the socket when it goes: it must live as
    // long as the streams that use it.
    g_object_set_data_full(G_OBJECT(stream.get()), "kvconf-socket-connection",
                           socket_stream.release(), g_object_unref);

    // Authenticated already: GDBus only says Hello.
    return g_dbus_connection_new_sync(stream.get(), nullptr,
                                      G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION, nullptr,
                                      nullptr, error);
}

// What a bus that runs says when it cannot take a connection now: a full
// queue of connections to accept, or a connection closed before it was
// authenticated or said Hello.
} // namespace

gboolean kvconf_dbus_connect_error_is_transient(const GError *error)
{
    return g_error_matches(error, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK) ||
           g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CONNECTION_CLOSED) ||
           g_error_matches(error, G_IO_ERROR, G_IO_ERROR_BROKEN_PIPE) ||
           g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT) ||
           g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CLOSED);
}

GDBusConnection *kvconf_dbus_connect_system_bus(GError **error)
{
    kvconf::GUniquePtr<char> address(
        g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, error));
    if (!address)
        return nullptr;

    const gint64 deadline =
        g_get_monotonic_time() + gint64(KVCONF_DBUS_CONNECT_SECONDS) * G_USEC_PER_SEC;
    gulong pause_usec = 10000;
    for (;;) {
        kvconf::GUniqueOutPtr<GError> attempt_error;
        GDBusConnection *connection = connect_once(address.get(), attempt_error.outPtr());
        if (connection)
            return connection;
        if (!kvconf_dbus_connect_error_is_transient(attempt_error.get()) ||
            g_get_monotonic_time() + gint64(pause_usec) >= deadline) {
            g_propagate_error(error, attempt_error.release());
            return nullptr;
        }
        // A stop ends the wait: start-up then fails as it would have.
        struct pollfd stop = {kvconf_stop_fd(), POLLIN, 0};
        if (poll(&stop, 1, int(pause_usec / 1000)) > 0 && (stop.revents & POLLIN)) {
            g_propagate_error(error, attempt_error.release());
            return nullptr;
        }
        pause_usec = MIN(pause_usec * 2, G_USEC_PER_SEC / 2);
    }
}

KvconfDbusCallQueue *kvconf_dbus_connection_call_queue(GDBusConnection *connection)
{
    return kvconf_dbus_message_filter_get_queue(
        g_io_stream_get_input_stream(g_dbus_connection_get_stream(connection)));
}
