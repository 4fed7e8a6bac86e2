// SPDX-License-Identifier: LGPL-2.1-or-later
// Floods the service on the system bus, as whoever runs it, for a while, with
// what any local user may send. The messages are built once by libdbus and
// written straight to sockets of its own (its own authentication, serials
// patched in place), so that the bus and the service, not this program, are
// what limits the rate.
//
//     kvconf-flood KIND [--seconds S] [--connections N] [--size BYTES]
//                  [--in-flight N] [--reply both|expected|none] [--authenticate]
//
// KIND:
//   refused   GetAllowed, SetAllowed and SetAllowAll, each with and without
//             NO_REPLY_EXPECTED: calls that polkit refuses an ordinary user
//   signal    unicast signals of --size bytes (default 512 KiB) of short
//             strings to the service's unique name
//   unknown   calls of an unknown method, an unknown interface, an unknown
//             path and a wrong signature, each of --size bytes (default
//             64 KiB) of short strings, with and without NO_REPLY_EXPECTED
//   largest   SetAllowed of 2 000 000 entries (32 000 000 bytes), the largest
//             the system bus's 32 MiB limit passes
//   mix       the connections shared out among the four kinds above, the
//             largest calls one in flight per connection
//   connect   new connections to the bus, closed at once: unauthenticated,
//             or authenticated and registered with --authenticate; N at once
//
// --connections N (default 256, the system bus's limit per user; 8 for
// connect) connections each send without pause; a call that expects a reply
// is sent only while fewer than --in-flight (default 128, the bus's limit of
// pending replies per connection) of the connection's calls are unanswered.
// --reply expected or none keeps only the calls that expect a reply, or only
// those flagged NO_REPLY_EXPECTED (default both). A connection the bus closes
// is opened again.
//
// Once every connection is open it prints "flooding"; at the end one line
//
//     kvconf-flood KIND: sent=MESSAGES bytes=BYTES replies=R errors=E lost=L seconds=S
//
// (for connect: sent counts the connections made, errors those refused) and
// then one line per error name it got back, "error NAME COUNT". Exits 0, or
// 2 when it cannot reach the bus or the service.

#include <dbus/dbus.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace
{

using Clock = std::chrono::steady_clock;

constexpr const char *kBusName = "com.tevo.AddonDevMode1";
constexpr const char *kObjectPath = "/com/tevo/AddonDevMode1";
constexpr const char *kInterface = "com.tevo.AddonDevMode1";
constexpr size_t kLargestEntries = 2000000;
constexpr uint32_t kHelloSerial = 1;
constexpr uint32_t kOwnerSerial = 2;

struct MessageUnref {
    void operator()(DBusMessage *message) const { dbus_message_unref(message); }
};
using MessagePtr = std::unique_ptr<DBusMessage, MessageUnref>;

[[noreturn]] void Die(const std::string &what)
{
    std::fprintf(stderr, "kvconf-flood: %s\n", what.c_str());
    std::exit(2);
}

// A message as it goes on the wire, serial still to be set.
struct Template {
    std::vector<char> bytes;
    bool expects_reply;
};

Template Marshal(DBusMessage *message)
{
    dbus_message_set_serial(message, 1);
    char *data = nullptr;
    int length = 0;
    if (!dbus_message_marshal(message, &data, &length))
        Die("cannot marshal a message");
    Template result{std::vector<char>(data, data + length), !dbus_message_get_no_reply(message)};
    dbus_free(data);
    return result;
}

MessagePtr NewCall(const char *path, const char *interface, const char *method)
{
    MessagePtr message(dbus_message_new_method_call(kBusName, path, interface, method));
    if (!message)
        Die("out of memory");
    return message;
}

// About size bytes of one-character strings, "as": the body that costs a
// reader that decodes it into values the most for each byte the bus carries.
void AppendFiller(DBusMessage *message, size_t size)
{
    DBusMessageIter iter, array;
    dbus_message_iter_init_append(message, &iter);
    if (!dbus_message_iter_open_container(&iter, DBUS_TYPE_ARRAY, "s", &array))
        Die("out of memory");
    // Length, character and NUL, aligned to the next length: 8 bytes each.
    const char *text = "x";
    for (size_t i = 0; i < size / 8; ++i) {
        if (!dbus_message_iter_append_basic(&array, DBUS_TYPE_STRING, &text))
            Die("out of memory");
    }
    if (!dbus_message_iter_close_container(&iter, &array))
        Die("out of memory");
}

void AppendNames(DBusMessage *message, size_t entries)
{
    DBusMessageIter iter, array;
    dbus_message_iter_init_append(message, &iter);
    if (!dbus_message_iter_open_container(&iter, DBUS_TYPE_ARRAY, "s", &array))
        Die("out of memory");
    char name[32];
    for (size_t i = 0; i < entries; ++i) {
        std::snprintf(name, sizeof(name), "api%07zu", i % 10000000);
        const char *text = name;
        if (!dbus_message_iter_append_basic(&array, DBUS_TYPE_STRING, &text))
            Die("out of memory");
    }
    if (!dbus_message_iter_close_container(&iter, &array))
        Die("out of memory");
}

// Each template once as a call that expects a reply and once flagged
// NO_REPLY_EXPECTED.
void AddBothWays(std::vector<Template> *templates, DBusMessage *message)
{
    templates->push_back(Marshal(message));
    dbus_message_set_no_reply(message, TRUE);
    templates->push_back(Marshal(message));
}

std::vector<Template> RefusedCalls()
{
    std::vector<Template> templates;
    {
        MessagePtr call = NewCall(kObjectPath, kInterface, "GetAllowed");
        AddBothWays(&templates, call.get());
    }
    {
        MessagePtr call = NewCall(kObjectPath, kInterface, "SetAllowed");
        AppendNames(call.get(), 1);
        AddBothWays(&templates, call.get());
    }
    {
        MessagePtr call = NewCall(kObjectPath, kInterface, "SetAllowAll");
        dbus_bool_t on = TRUE;
        dbus_message_append_args(call.get(), DBUS_TYPE_BOOLEAN, &on, DBUS_TYPE_INVALID);
        AddBothWays(&templates, call.get());
    }
    return templates;
}

std::vector<Template> Signals(const std::string &owner, size_t size)
{
    MessagePtr signal(dbus_message_new_signal("/org/example/Flood", "org.example.Flood", "Noise"));
    if (!signal || !dbus_message_set_destination(signal.get(), owner.c_str()))
        Die("out of memory");
    AppendFiller(signal.get(), size);
    return {Marshal(signal.get())};
}

std::vector<Template> UnknownCalls(size_t size)
{
    struct Target {
        const char *path, *interface, *method;
    };
    // The last is a method of the service's with a body it does not take.
    constexpr Target targets[] = {
        {kObjectPath, kInterface, "NoSuchMethod"},
        {kObjectPath, "org.example.NoSuchInterface", "GetAllowed"},
        {"/org/example/NoSuchPath", kInterface, "GetAllowed"},
        {kObjectPath, kInterface, "SetAllowAll"},
    };
    std::vector<Template> templates;
    for (const Target &target : targets) {
        MessagePtr call = NewCall(target.path, target.interface, target.method);
        AppendFiller(call.get(), size);
        AddBothWays(&templates, call.get());
    }
    return templates;
}

std::vector<Template> LargestCalls()
{
    MessagePtr call = NewCall(kObjectPath, kInterface, "SetAllowed");
    AppendNames(call.get(), kLargestEntries);
    return {Marshal(call.get())};
}

Template Hello()
{
    MessagePtr call(dbus_message_new_method_call(DBUS_SERVICE_DBUS, DBUS_PATH_DBUS,
                                                 DBUS_INTERFACE_DBUS, "Hello"));
    return Marshal(call.get());
}

Template GetNameOwner()
{
    MessagePtr call(dbus_message_new_method_call(DBUS_SERVICE_DBUS, DBUS_PATH_DBUS,
                                                 DBUS_INTERFACE_DBUS, "GetNameOwner"));
    const char *name = kBusName;
    dbus_message_append_args(call.get(), DBUS_TYPE_STRING, &name, DBUS_TYPE_INVALID);
    return Marshal(call.get());
}

sockaddr_un BusAddress()
{
    std::string path = "/run/dbus/system_bus_socket";
    if (const char *address = std::getenv("DBUS_SYSTEM_BUS_ADDRESS")) {
        const std::string_view text(address);
        const size_t at = text.find("unix:path=");
        if (at == std::string_view::npos)
            Die(std::string("no unix:path= in DBUS_SYSTEM_BUS_ADDRESS ") + address);
        const std::string_view rest = text.substr(at + 10);
        path = std::string(rest.substr(0, rest.find_first_of(",;")));
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof(address.sun_path))
        Die("bus socket path too long: " + path);
    std::memcpy(address.sun_path, path.data(), path.size());
    return address;
}

// A connected socket, non-blocking; -1 with errno when connect() fails.
int ConnectSocket(const sockaddr_un &address)
{
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        Die(std::string("socket: ") + std::strerror(errno));
    if (connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof(address)) != 0) {
        const int saved = errno;
        close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

// EXTERNAL authentication with the caller's uid, then BEGIN, pipelined as the
// bus allows.
std::string AuthLines()
{
    const std::string uid = std::to_string(getuid());
    std::string hex;
    for (const char c : uid) {
        char pair[3];
        std::snprintf(pair, sizeof(pair), "%02x", static_cast<unsigned char>(c));
        hex += pair;
    }
    return std::string(1, '\0') + "AUTH EXTERNAL " + hex + "\r\nBEGIN\r\n";
}

uint32_t Read32(const char *data, bool little)
{
    const auto *bytes = reinterpret_cast<const unsigned char *>(data);
    if (little)
        return bytes[0] | (bytes[1] << 8) | (bytes[2] << 16) | (uint32_t(bytes[3]) << 24);
    return (uint32_t(bytes[0]) << 24) | (bytes[1] << 16) | (bytes[2] << 8) | bytes[3];
}

void Write32(char *data, uint32_t value, bool little)
{
    for (int i = 0; i < 4; ++i)
        data[i] = static_cast<char>(little ? value >> (8 * i) : value >> (8 * (3 - i)));
}

size_t Align(size_t offset, size_t to)
{
    return (offset + to - 1) / to * to;
}

// What the bus sent, as far as this program cares.
struct Incoming {
    int type = 0;
    uint32_t reply_serial = 0;
    std::string error_name;
    std::string first_string; // of the body, for GetNameOwner's reply
};

// The header fields of a complete message: REPLY_SERIAL and ERROR_NAME. Only
// the types header fields have (o, s, g, u) are walked; anything else ends it.
Incoming Parse(const char *message, size_t header_end, size_t total)
{
    const bool little = message[0] == 'l';
    Incoming incoming;
    incoming.type = static_cast<unsigned char>(message[1]);
    size_t at = 16;
    const size_t fields_end = 16 + Read32(message + 12, little);
    while (at < fields_end) {
        at = Align(at, 8);
        if (at + 4 > fields_end)
            break;
        const int code = static_cast<unsigned char>(message[at]);
        const int sig_length = static_cast<unsigned char>(message[at + 1]);
        if (sig_length != 1)
            break;
        const char type = message[at + 2];
        at += 4;
        if (type == 'u') {
            at = Align(at, 4);
            if (code == 5)
                incoming.reply_serial = Read32(message + at, little);
            at += 4;
        } else if (type == 's' || type == 'o') {
            at = Align(at, 4);
            const uint32_t length = Read32(message + at, little);
            if (code == 4)
                incoming.error_name.assign(message + at + 4, length);
            at += 4 + length + 1;
        } else if (type == 'g') {
            at += static_cast<unsigned char>(message[at]) + 2;
        } else {
            break;
        }
    }
    if (total >= header_end + 4) {
        const uint32_t length = Read32(message + header_end, little);
        if (header_end + 4 + length <= total)
            incoming.first_string.assign(message + header_end + 4, length);
    }
    return incoming;
}

struct Totals {
    uint64_t sent = 0;
    uint64_t bytes = 0;
    uint64_t replies = 0;
    uint64_t errors = 0;
    uint64_t lost = 0;
    std::map<std::string, uint64_t> error_names;
};

// One connection to the bus and what it has on the way.
class Connection
{
  public:
    Connection(const sockaddr_un &address, const std::vector<Template> *templates,
               uint32_t in_flight_limit)
        : m_address(address), m_templates(templates), m_in_flight_limit(in_flight_limit)
    {
    }
    ~Connection() { Close(); }

    // Connects and queues the authentication and Hello; false when the bus
    // cannot be reached.
    bool Open(const std::string &auth, const Template &hello)
    {
        Close();
        m_fd = ConnectSocket(m_address);
        if (m_fd < 0)
            return false;
        m_prefix = auth;
        m_authenticated = false;
        m_in.clear();
        m_in_start = 0;
        m_serial = 16;
        m_in_flight = 0;
        m_current = &hello;
        m_current_serial = kHelloSerial;
        m_offset = 0;
        m_counted = false;
        m_answers.clear();
        return true;
    }

    void Close()
    {
        if (m_fd >= 0)
            close(m_fd);
        m_fd = -1;
    }

    int Fd() const { return m_fd; }
    bool Authenticated() const { return m_authenticated; }

    // Queues a message of its own (the owner look-up) after what is on the way.
    void QueueExtra(const Template *message, uint32_t serial)
    {
        m_extra = message;
        m_extra_serial = serial;
    }

    bool WantsToWrite()
    {
        if (!m_prefix.empty() || m_current)
            return true;
        return PickNext();
    }

    // Writes what the socket takes; false when the connection is gone.
    bool Write(Totals *totals)
    {
        while (true) {
            if (!m_prefix.empty()) {
                const ssize_t done = send(m_fd, m_prefix.data(), m_prefix.size(), MSG_NOSIGNAL);
                if (done < 0)
                    return errno == EAGAIN || errno == EINTR;
                m_prefix.erase(0, static_cast<size_t>(done));
                continue;
            }
            if (!m_current && !PickNext())
                return true;
            const std::vector<char> &bytes = m_current->bytes;
            char header[16];
            std::memcpy(header, bytes.data(), sizeof(header));
            Write32(header + 8, m_current_serial, bytes[0] == 'l');
            iovec parts[2];
            int count = 0;
            if (m_offset < sizeof(header))
                parts[count++] = {header + m_offset, sizeof(header) - m_offset};
            const size_t body_from = std::max(m_offset, sizeof(header));
            parts[count++] = {const_cast<char *>(bytes.data()) + body_from,
                              bytes.size() - body_from};
            msghdr msg{};
            msg.msg_iov = parts;
            msg.msg_iovlen = static_cast<size_t>(count);
            const ssize_t done = sendmsg(m_fd, &msg, MSG_NOSIGNAL);
            if (done < 0)
                return errno == EAGAIN || errno == EINTR;
            m_offset += static_cast<size_t>(done);
            if (m_offset < bytes.size())
                continue;
            if (m_counted) {
                ++totals->sent;
                totals->bytes += bytes.size();
                if (m_current->expects_reply)
                    ++m_in_flight;
            }
            m_current = nullptr;
        }
    }

    // Reads what has come; false when the connection is gone.
    bool Read(Totals *totals)
    {
        char buffer[65536];
        while (true) {
            const ssize_t got = recv(m_fd, buffer, sizeof(buffer), 0);
            if (got == 0)
                return false;
            if (got < 0)
                return errno == EAGAIN || errno == EINTR;
            m_in.append(buffer, static_cast<size_t>(got));
            if (!Consume(totals))
                return false;
        }
    }

    // The answers to the calls of its own (Hello, owner look-up), by serial.
    const std::map<uint32_t, Incoming> &Answers() const { return m_answers; }

  private:
    bool PickNext()
    {
        if (m_extra) {
            m_current = m_extra;
            m_current_serial = m_extra_serial;
            m_extra = nullptr;
            m_offset = 0;
            m_counted = false;
            return true;
        }
        if (!m_authenticated || m_templates->empty())
            return false;
        // A call that expects a reply waits while the bus's limit of them is
        // reached; one that does not is sent in its place.
        const Template *next = nullptr;
        for (size_t tried = 0; tried < m_templates->size() && !next; ++tried) {
            const Template &candidate = (*m_templates)[m_cursor++ % m_templates->size()];
            if (!candidate.expects_reply || m_in_flight < m_in_flight_limit)
                next = &candidate;
        }
        if (!next)
            return false;
        m_current = next;
        m_current_serial = m_serial++;
        if (m_serial == 0)
            m_serial = 16;
        m_offset = 0;
        m_counted = true;
        return true;
    }

    bool Consume(Totals *totals)
    {
        if (!m_authenticated) {
            const size_t end = m_in.find("\r\n");
            if (end == std::string::npos)
                return true;
            if (m_in.compare(0, 3, "OK ") != 0)
                return false;
            m_authenticated = true;
            m_in_start = end + 2;
        }
        while (m_in.size() - m_in_start >= 16) {
            const char *message = m_in.data() + m_in_start;
            const bool little = message[0] == 'l';
            const size_t header_end = Align(16 + Read32(message + 12, little), 8);
            const size_t total = header_end + Read32(message + 4, little);
            if (m_in.size() - m_in_start < total)
                break;
            const Incoming incoming = Parse(message, header_end, total);
            m_in_start += total;
            if (incoming.type != DBUS_MESSAGE_TYPE_METHOD_RETURN &&
                incoming.type != DBUS_MESSAGE_TYPE_ERROR)
                continue;
            if (incoming.reply_serial < 16) {
                m_answers[incoming.reply_serial] = incoming;
                continue;
            }
            if (m_in_flight > 0)
                --m_in_flight;
            if (incoming.type == DBUS_MESSAGE_TYPE_ERROR) {
                ++totals->errors;
                ++totals->error_names[incoming.error_name];
            } else {
                ++totals->replies;
            }
        }
        m_in.erase(0, m_in_start);
        m_in_start = 0;
        return true;
    }

    sockaddr_un m_address;
    const std::vector<Template> *m_templates;
    uint32_t m_in_flight_limit;
    int m_fd = -1;
    std::string m_prefix;
    bool m_authenticated = false;
    std::string m_in;
    size_t m_in_start = 0;
    uint32_t m_serial = 16;
    uint32_t m_in_flight = 0;
    size_t m_cursor = 0;
    const Template *m_current = nullptr;
    uint32_t m_current_serial = 0;
    size_t m_offset = 0;
    bool m_counted = false;
    const Template *m_extra = nullptr;
    uint32_t m_extra_serial = 0;
    std::map<uint32_t, Incoming> m_answers;
};

// The service's unique name, asked on a connection of its own.
std::string OwnerOfService(const sockaddr_un &address, const std::string &auth)
{
    const std::vector<Template> none;
    const Template hello = Hello();
    const Template owner = GetNameOwner();
    Connection connection(address, &none, 0);
    if (!connection.Open(auth, hello))
        Die(std::string("cannot connect to the bus: ") + std::strerror(errno));
    connection.QueueExtra(&owner, kOwnerSerial);
    Totals ignored;
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < deadline) {
        const auto found = connection.Answers().find(kOwnerSerial);
        if (found != connection.Answers().end()) {
            if (found->second.type != DBUS_MESSAGE_TYPE_METHOD_RETURN)
                Die("the service has no owner: " + found->second.error_name);
            return found->second.first_string;
        }
        pollfd watched{connection.Fd(),
                       static_cast<short>(POLLIN | (connection.WantsToWrite() ? POLLOUT : 0)), 0};
        poll(&watched, 1, 100);
        if (!connection.Write(&ignored) || !connection.Read(&ignored))
            Die("the bus closed the connection");
    }
    Die("no answer to GetNameOwner");
}

struct Options {
    std::string kind;
    double seconds = 60;
    int connections = -1;
    size_t size = 0;
    uint32_t in_flight = 128;
    std::string reply = "both";
    bool authenticate = false;
};

void Report(const Options &options, const Totals &totals, double seconds)
{
    std::printf("kvconf-flood %s: sent=%llu bytes=%llu replies=%llu errors=%llu lost=%llu "
                "seconds=%.1f\n",
                options.kind.c_str(), static_cast<unsigned long long>(totals.sent),
                static_cast<unsigned long long>(totals.bytes),
                static_cast<unsigned long long>(totals.replies),
                static_cast<unsigned long long>(totals.errors),
                static_cast<unsigned long long>(totals.lost), seconds);
    for (const auto &[name, count] : totals.error_names)
        std::printf("error %s %llu\n", name.c_str(), static_cast<unsigned long long>(count));
    std::fflush(stdout);
}

int FloodMessages(const Options &options)
{
    const sockaddr_un address = BusAddress();
    const std::string auth = AuthLines();
    const Template hello = Hello();
    const size_t size = options.size;

    // One set of templates per kind; a connection of "mix" takes one set.
    std::vector<std::vector<Template>> sets;
    std::vector<uint32_t> limits;
    auto add_kind = [&](const std::string &kind) {
        if (kind == "refused")
            sets.push_back(RefusedCalls());
        else if (kind == "signal")
            sets.push_back(Signals(OwnerOfService(address, auth), size ? size : 512 * 1024));
        else if (kind == "unknown")
            sets.push_back(UnknownCalls(size ? size : 64 * 1024));
        else if (kind == "largest")
            sets.push_back(LargestCalls());
        else
            Die("unknown kind " + kind);
        limits.push_back(kind == "largest" && options.kind == "mix" ? 1 : options.in_flight);
        std::vector<Template> &set = sets.back();
        if (options.reply != "both" && kind != "signal") {
            const bool expected = options.reply == "expected";
            if (!expected && options.reply != "none")
                Die("--reply takes both, expected or none");
            std::erase_if(set, [&](const Template &t) { return t.expects_reply != expected; });
            if (set.empty())
                Die("no message of " + kind + " with --reply " + options.reply);
        }
    };
    if (options.kind == "mix") {
        for (const char *kind : {"refused", "signal", "unknown", "largest"})
            add_kind(kind);
    } else {
        add_kind(options.kind);
    }

    Totals totals;
    const int count = options.connections > 0 ? options.connections : 256;
    std::vector<std::unique_ptr<Connection>> connections;
    for (int i = 0; i < count; ++i) {
        connections.push_back(
            std::make_unique<Connection>(address, &sets[i % sets.size()], limits[i % sets.size()]));
        if (!connections.back()->Open(auth, hello))
            Die(std::string("cannot connect to the bus: ") + std::strerror(errno));
    }

    // Every connection is open and has its authentication on the way; a bus
    // under load may take long to answer it, which is part of the flood.
    std::printf("flooding\n");
    std::fflush(stdout);
    const Clock::time_point start = Clock::now();
    const Clock::time_point end =
        start + std::chrono::milliseconds(static_cast<long>(options.seconds * 1000));
    std::vector<pollfd> watched(connections.size());
    while (Clock::now() < end) {
        for (size_t i = 0; i < connections.size(); ++i) {
            Connection &connection = *connections[i];
            if (connection.Fd() < 0)
                connection.Open(auth, hello);
            watched[i] = {connection.Fd(),
                          static_cast<short>(POLLIN | (connection.WantsToWrite() ? POLLOUT : 0)),
                          0};
        }
        if (poll(watched.data(), watched.size(), 100) < 0 && errno != EINTR)
            Die(std::string("poll: ") + std::strerror(errno));
        for (size_t i = 0; i < connections.size(); ++i) {
            Connection &connection = *connections[i];
            bool alive = true;
            if (watched[i].fd < 0)
                continue;
            if (watched[i].revents & (POLLIN | POLLHUP | POLLERR))
                alive = connection.Read(&totals);
            if (alive && (watched[i].revents & POLLOUT))
                alive = connection.Write(&totals);
            // The bus may refuse a new connection for a while; the next
            // round tries again.
            if (!alive) {
                ++totals.lost;
                connection.Close();
            }
        }
    }
    Report(options, totals, std::chrono::duration<double>(Clock::now() - start).count());
    return 0;
}

// connect: as many new connections as the bus takes, each closed at once.
int FloodConnections(const Options &options)
{
    const sockaddr_un address = BusAddress();
    const std::string auth = AuthLines();
    const Template hello = Hello();
    std::string registration = auth;
    registration.append(hello.bytes.data(), hello.bytes.size());

    const int workers = options.connections > 0 ? options.connections : 8;
    std::atomic<uint64_t> made{0}, refused{0}, bytes{0};
    const Clock::time_point start = Clock::now();
    const Clock::time_point end =
        start + std::chrono::milliseconds(static_cast<long>(options.seconds * 1000));
    std::vector<std::thread> threads;
    for (int i = 0; i < workers; ++i) {
        threads.emplace_back([&] {
            while (Clock::now() < end) {
                const int fd = ConnectSocket(address);
                if (fd < 0) {
                    ++refused;
                    continue;
                }
                ++made;
                if (options.authenticate) {
                    const ssize_t done =
                        send(fd, registration.data(), registration.size(), MSG_NOSIGNAL);
                    if (done > 0)
                        bytes += static_cast<uint64_t>(done);
                }
                close(fd);
            }
        });
    }
    std::printf("flooding\n");
    std::fflush(stdout);
    for (std::thread &thread : threads)
        thread.join();
    Totals totals;
    totals.sent = made;
    totals.bytes = bytes;
    totals.errors = refused;
    if (refused)
        totals.error_names["connect: " + std::string(std::strerror(EAGAIN))] = refused;
    Report(options, totals, std::chrono::duration<double>(Clock::now() - start).count());
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2)
        Die("usage: kvconf-flood refused|signal|unknown|largest|mix|connect [--seconds S] "
            "[--connections N] [--size BYTES] [--in-flight N] [--reply both|expected|none] "
            "[--authenticate]");
    Options options;
    options.kind = argv[1];
    for (int i = 2; i < argc; ++i) {
        const std::string_view option(argv[i]);
        const char *value = i + 1 < argc ? argv[i + 1] : nullptr;
        if (option == "--authenticate") {
            options.authenticate = true;
            continue;
        }
        if (!value)
            Die("missing value for " + std::string(option));
        ++i;
        if (option == "--seconds")
            options.seconds = std::atof(value);
        else if (option == "--connections")
            options.connections = std::atoi(value);
        else if (option == "--size")
            options.size = std::strtoul(value, nullptr, 10);
        else if (option == "--reply")
            options.reply = value;
        else if (option == "--in-flight")
            options.in_flight = static_cast<uint32_t>(std::strtoul(value, nullptr, 10));
        else
            Die("unknown option " + std::string(option));
    }
    std::signal(SIGPIPE, SIG_IGN);
    if (options.kind == "connect")
        return FloodConnections(options);
    return FloodMessages(options);
}
