// SPDX-License-Identifier: LGPL-2.1-or-later
// Sends marshalled D-Bus messages to the system bus on a libdbus connection of
// its own, as whoever runs it, so that the daemon's GDBus meets messages that
// another serializer than GLib's built.
//
//     kvconf-bus-send FILE...    sends each file, then exits
//     kvconf-bus-send            reads messages from stdin, one after another
//
// A message addressed to the unique name ":1.0" goes to the unique name that
// owns com.tevo.AddonDevMode1 at the time; one to another name goes there. After each message it
// pings the service on the same connection, which the bus delivers after the message: the pong
// shows that the daemon's connection read the message and is still open. For each message it writes
// one byte to stdout: 'k' for a pong, 'x' for none (an error or no answer within five seconds), 'e'
// for bytes that are not a message. It exits 0 at the end of its input, 2 when it cannot connect.

#include <dbus/dbus.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace
{

constexpr const char *kBusName = "com.tevo.AddonDevMode1";
constexpr int kPingTimeoutMs = 5000;
constexpr std::string_view kDaemonPlaceholder = ":1.0";

struct MessageUnref {
    void operator()(DBusMessage *message) const { dbus_message_unref(message); }
};
using MessagePtr = std::unique_ptr<DBusMessage, MessageUnref>;

struct ConnectionClose {
    void operator()(DBusConnection *connection) const
    {
        dbus_connection_close(connection);
        dbus_connection_unref(connection);
    }
};
using ConnectionPtr = std::unique_ptr<DBusConnection, ConnectionClose>;

// Replies to the messages sent are of no interest; they must not pile up.
void Drain(DBusConnection *connection)
{
    dbus_connection_read_write(connection, 0);
    while (DBusMessage *incoming = dbus_connection_pop_message(connection))
        dbus_message_unref(incoming);
}

std::string OwnerOfService(DBusConnection *connection)
{
    MessagePtr call(dbus_message_new_method_call(DBUS_SERVICE_DBUS, DBUS_PATH_DBUS,
                                                 DBUS_INTERFACE_DBUS, "GetNameOwner"));
    const char *name = kBusName;
    dbus_message_append_args(call.get(), DBUS_TYPE_STRING, &name, DBUS_TYPE_INVALID);
    MessagePtr reply(
        dbus_connection_send_with_reply_and_block(connection, call.get(), kPingTimeoutMs, nullptr));
    const char *owner = nullptr;
    if (!reply ||
        !dbus_message_get_args(reply.get(), nullptr, DBUS_TYPE_STRING, &owner, DBUS_TYPE_INVALID))
        return "";
    return owner;
}

bool Ping(DBusConnection *connection)
{
    MessagePtr call(dbus_message_new_method_call(kBusName, "/", DBUS_INTERFACE_PEER, "Ping"));
    MessagePtr reply(
        dbus_connection_send_with_reply_and_block(connection, call.get(), kPingTimeoutMs, nullptr));
    return reply && dbus_message_get_type(reply.get()) == DBUS_MESSAGE_TYPE_METHOD_RETURN;
}

char Send(DBusConnection *connection, const std::vector<char> &bytes)
{
    MessagePtr message(
        dbus_message_demarshal(bytes.data(), static_cast<int>(bytes.size()), nullptr));
    if (!message)
        return 'e';
    const char *destination = dbus_message_get_destination(message.get());
    if (destination && std::string_view(destination) == kDaemonPlaceholder) {
        const std::string owner = OwnerOfService(connection);
        if (!owner.empty())
            dbus_message_set_destination(message.get(), owner.c_str());
    }
    dbus_connection_send(connection, message.get(), nullptr);
    const bool pong = Ping(connection);
    Drain(connection);
    return pong ? 'k' : 'x';
}

bool ReadFully(int fd, char *data, size_t size)
{
    while (size > 0) {
        const ssize_t got = read(fd, data, size);
        if (got <= 0)
            return false;
        data += got;
        size -= static_cast<size_t>(got);
    }
    return true;
}

// The next message on fd, its length taken from its own header.
bool ReadMessage(int fd, std::vector<char> *bytes)
{
    constexpr size_t kHeader = 16;
    bytes->assign(kHeader, 0);
    if (!ReadFully(fd, bytes->data(), kHeader))
        return false;
    const int needed = dbus_message_demarshal_bytes_needed(bytes->data(), kHeader);
    if (needed < static_cast<int>(kHeader))
        return false;
    bytes->resize(static_cast<size_t>(needed));
    return ReadFully(fd, bytes->data() + kHeader, bytes->size() - kHeader);
}

bool ReadFile(const char *path, std::vector<char> *bytes)
{
    FILE *file = std::fopen(path, "rb");
    if (!file)
        return false;
    bytes->clear();
    char buffer[4096];
    size_t got;
    while ((got = std::fread(buffer, 1, sizeof(buffer), file)) > 0)
        bytes->insert(bytes->end(), buffer, buffer + got);
    std::fclose(file);
    return true;
}

void Acknowledge(char result)
{
    if (write(STDOUT_FILENO, &result, 1) != 1)
        _exit(2);
}

} // namespace

int main(int argc, char **argv)
{
    DBusError error;
    dbus_error_init(&error);
    ConnectionPtr connection(dbus_bus_get_private(DBUS_BUS_SYSTEM, &error));
    if (!connection) {
        std::fprintf(stderr, "kvconf-bus-send: %s\n", error.message);
        dbus_error_free(&error);
        return 2;
    }
    dbus_connection_set_exit_on_disconnect(connection.get(), FALSE);

    std::vector<char> bytes;
    if (argc > 1) {
        for (int i = 1; i < argc; ++i)
            Acknowledge(ReadFile(argv[i], &bytes) ? Send(connection.get(), bytes) : 'e');
        return 0;
    }
    while (ReadMessage(STDIN_FILENO, &bytes))
        Acknowledge(Send(connection.get(), bytes));
    return 0;
}
