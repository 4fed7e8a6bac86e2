// SPDX-License-Identifier: LGPL-2.1-or-later
// The filter of the bus socket, fed from a stream of the test's own that
// hands out a sequence of messages in pieces: what comes out must be, byte
// for byte, the messages GDBus is to get, however the socket cuts them and
// whether GDBus reads blocking or polls. GDBus closes the connection for good
// on one message it cannot decode, so a row that lets such a message through,
// or loses or shifts a byte at a cut, breaks the service. In-process, without
// a bus; calls held in the call queue need a connection and are left to the
// end-to-end tests.

#include "dbus-message-filter.h"
#include "dbus-message-header.h"
#include "glib-ptr.h"
#include "kvconf-test-wire.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace
{

using kvconf::GRefPtr;
using kvconf::GUniqueOutPtr;
using kvconf::GUniquePtr;
using Bytes = std::vector<guint8>;

// --- the socket: a byte string handed out in pieces ---

// Reads never return more than piece bytes (0: no bound) and never cross
// split (0: none). When pollable, every piece is preceded by a read that
// would block, as a socket that is readable only in part.
struct PiecesStream {
    GInputStream parent_instance;
    GBytes *data;
    gsize pos;
    gsize piece;
    gsize split;
    gboolean blocked;
};

struct PiecesStreamClass {
    GInputStreamClass parent_class;
};

void pieces_stream_pollable_init(GPollableInputStreamInterface *iface);

G_DEFINE_TYPE_WITH_CODE(PiecesStream, pieces_stream, G_TYPE_INPUT_STREAM,
                        G_IMPLEMENT_INTERFACE(G_TYPE_POLLABLE_INPUT_STREAM,
                                              pieces_stream_pollable_init))

PiecesStream *as_pieces(gpointer stream)
{
    return G_TYPE_CHECK_INSTANCE_CAST(stream, pieces_stream_get_type(), PiecesStream);
}

gssize pieces_stream_take(PiecesStream *stream, void *into, gsize count)
{
    gsize size;
    const auto *data = static_cast<const guint8 *>(g_bytes_get_data(stream->data, &size));
    gsize n = MIN(count, size - stream->pos);
    if (stream->piece != 0)
        n = MIN(n, stream->piece);
    if (stream->split != 0 && stream->pos < stream->split)
        n = MIN(n, stream->split - stream->pos);
    memcpy(into, data + stream->pos, n);
    stream->pos += n;
    stream->blocked = FALSE;
    return gssize(n);
}

gssize pieces_stream_read(GInputStream *stream, void *into, gsize count, GCancellable *, GError **)
{
    return pieces_stream_take(as_pieces(stream), into, count);
}

gboolean pieces_stream_can_poll(GPollableInputStream *)
{
    return TRUE;
}

gboolean pieces_stream_is_readable(GPollableInputStream *)
{
    return TRUE;
}

GSource *pieces_stream_create_source(GPollableInputStream *stream, GCancellable *cancellable)
{
    GUniquePtr<GSource> ready(g_timeout_source_new(0));
    return g_pollable_source_new_full(stream, ready.get(), cancellable);
}

gssize pieces_stream_read_nonblocking(GPollableInputStream *pollable, void *into, gsize count,
                                      GError **error)
{
    PiecesStream *stream = as_pieces(pollable);
    gsize size;
    g_bytes_get_data(stream->data, &size);
    if (!stream->blocked && stream->pos < size) {
        stream->blocked = TRUE;
        g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK, "the rest is on its way");
        return -1;
    }
    return pieces_stream_take(stream, into, count);
}

void pieces_stream_finalize(GObject *object)
{
    g_bytes_unref(as_pieces(object)->data);
    G_OBJECT_CLASS(pieces_stream_parent_class)->finalize(object);
}

void pieces_stream_init(PiecesStream *) {}

void pieces_stream_class_init(PiecesStreamClass *klass)
{
    G_OBJECT_CLASS(klass)->finalize = pieces_stream_finalize;
    G_INPUT_STREAM_CLASS(klass)->read_fn = pieces_stream_read;
}

void pieces_stream_pollable_init(GPollableInputStreamInterface *iface)
{
    iface->can_poll = pieces_stream_can_poll;
    iface->is_readable = pieces_stream_is_readable;
    iface->create_source = pieces_stream_create_source;
    iface->read_nonblocking = pieces_stream_read_nonblocking;
}

GInputStream *pieces_stream_new(const Bytes &data, gsize piece, gsize split)
{
    auto *stream = as_pieces(g_object_new(pieces_stream_get_type(), nullptr));
    stream->data = g_bytes_new(data.data(), data.size());
    stream->piece = piece;
    stream->split = split;
    return G_INPUT_STREAM(stream);
}

enum class Reader { Blocking, Polling };

// Everything the filter gives until the end of the stream, read count bytes
// at a time as GDBus's worker reads it.
Bytes ReadAll(GInputStream *filter, GInputStream *base, Reader reader, gsize count)
{
    Bytes out;
    std::vector<guint8> buffer(count);
    // A read that would block must have taken what the base had.
    gsize blocked_at = G_MAXSIZE;
    for (;;) {
        GUniqueOutPtr<GError> error;
        const gssize n =
            reader == Reader::Blocking
                ? g_input_stream_read(filter, buffer.data(), count, nullptr, error.outPtr())
                : g_pollable_input_stream_read_nonblocking(G_POLLABLE_INPUT_STREAM(filter),
                                                           buffer.data(), count, nullptr,
                                                           error.outPtr());
        if (n < 0 && reader == Reader::Polling &&
            g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK)) {
            const gsize pos = as_pieces(base)->pos;
            EXPECT_NE(pos, blocked_at) << "the filter would block without reading";
            if (pos == blocked_at)
                return out;
            blocked_at = pos;
            continue;
        }
        EXPECT_GE(n, 0) << error->message;
        if (n <= 0)
            return out;
        out.insert(out.end(), buffer.begin(), buffer.begin() + n);
    }
}

// --- messages ---

constexpr const char *kService = "com.tevo.AddonDevMode1";
constexpr const char *kPath = "/com/tevo/AddonDevMode1";
constexpr const char *kCaller = ":1.42";
constexpr const char *kBus = "org.freedesktop.DBus";
constexpr gsize kLarge = 100 * 1024; // over the filter's 64 KiB read and its bound for calls

Bytes Blob(GDBusMessage *message, char order)
{
    g_dbus_message_set_byte_order(message, order == 'B' ? G_DBUS_MESSAGE_BYTE_ORDER_BIG_ENDIAN
                                                        : G_DBUS_MESSAGE_BYTE_ORDER_LITTLE_ENDIAN);
    gsize size = 0;
    GUniqueOutPtr<GError> error;
    GUniquePtr<char> blob(reinterpret_cast<char *>(
        g_dbus_message_to_blob(message, &size, G_DBUS_CAPABILITY_FLAGS_NONE, error.outPtr())));
    EXPECT_TRUE(blob) << error->message;
    if (!blob)
        return {};
    const auto *data = reinterpret_cast<const guint8 *>(blob.get());
    return Bytes(data, data + size);
}

bool GlibDecodes(const Bytes &bytes)
{
    GUniqueOutPtr<GError> error;
    auto message = GRefPtr<GDBusMessage>::adopt(
        g_dbus_message_new_from_blob(const_cast<guint8 *>(bytes.data()), bytes.size(),
                                     G_DBUS_CAPABILITY_FLAGS_NONE, error.outPtr()));
    return bool(message);
}

guint32 g_serial = 1;

// The message with a serial of its own and body (floating, or nullptr).
Bytes Serialized(GDBusMessage *message, GVariant *body, char order)
{
    g_dbus_message_set_serial(message, g_serial++);
    if (body)
        g_dbus_message_set_body(message, body);
    return Blob(message, order);
}

Bytes Call(char order, const char *interface, const char *member, GVariant *body,
           GDBusMessageFlags flags = G_DBUS_MESSAGE_FLAGS_NONE)
{
    auto message = GRefPtr<GDBusMessage>::adopt(
        g_dbus_message_new_method_call(kService, kPath, interface, member));
    g_dbus_message_set_sender(message.get(), kCaller);
    g_dbus_message_set_flags(message.get(), flags);
    return Serialized(message.get(), body, order);
}

Bytes Signal(char order, const char *sender, const char *interface, const char *member,
             GVariant *body)
{
    auto message =
        GRefPtr<GDBusMessage>::adopt(g_dbus_message_new_signal(kPath, interface, member));
    g_dbus_message_set_sender(message.get(), sender);
    g_dbus_message_set_destination(message.get(), kService);
    return Serialized(message.get(), body, order);
}

// A method return from the bus, or an error from polkitd.
Bytes Reply(char order, GDBusMessageType type, GVariant *body)
{
    auto message = GRefPtr<GDBusMessage>::adopt(g_dbus_message_new());
    g_dbus_message_set_message_type(message.get(), type);
    g_dbus_message_set_flags(message.get(), G_DBUS_MESSAGE_FLAGS_NO_REPLY_EXPECTED);
    g_dbus_message_set_reply_serial(message.get(), 7);
    if (type == G_DBUS_MESSAGE_TYPE_ERROR) {
        g_dbus_message_set_error_name(message.get(), "org.freedesktop.PolicyKit1.Error.Failed");
        g_dbus_message_set_sender(message.get(), ":1.3");
    } else {
        g_dbus_message_set_sender(message.get(), kBus);
    }
    g_dbus_message_set_destination(message.get(), kService);
    return Serialized(message.get(), body, order);
}

Bytes Return(char order, GVariant *body)
{
    return Reply(order, G_DBUS_MESSAGE_TYPE_METHOD_RETURN, body);
}

Bytes Error(char order, GVariant *body)
{
    return Reply(order, G_DBUS_MESSAGE_TYPE_ERROR, body);
}

GVariant *Strings()
{
    const char *strings[] = {"org.example.Api", "org.example.Other", nullptr};
    return g_variant_new("(^as)", strings);
}

GVariant *ByteArray(gsize size, char fill)
{
    std::string bytes(size, fill);
    return g_variant_new(
        "(@ay)", g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, bytes.data(), bytes.size(), 1));
}

GVariant *LargeArray(char fill)
{
    return ByteArray(kLarge, fill);
}

// The message build makes with a byte array for its body, of size bytes in
// all.
template <typename Build>
Bytes OfSize(gsize size, Build build)
{
    const gsize empty = build(ByteArray(0, 'e')).size();
    EXPECT_GE(size, empty);
    return build(ByteArray(size - empty, 'e'));
}

// A dict of kLarge bytes in all: not plain, and decoded by GLib.
GVariant *LargeDict()
{
    GVariantBuilder dict;
    g_variant_builder_init(&dict, G_VARIANT_TYPE("a{sv}"));
    const std::string value(1024, 'v');
    for (int i = 0; i < int(kLarge / 1024); i++) {
        const std::string key = "key" + std::to_string(i);
        g_variant_builder_add(&dict, "{sv}", key.c_str(), g_variant_new_string(value.c_str()));
    }
    return g_variant_new("(a{sv})", &dict);
}

// "a{yg}s" as {1: "a{sv}", 0x70: ""}, "x": GLib 2.74 ends the dict 4 bytes
// early and reads the string from the entry left out (tests/hostile's
// DictThenString, there marshalled by libdbus).
GVariant *Undecodable()
{
    GVariantBuilder dict;
    g_variant_builder_init(&dict, G_VARIANT_TYPE("a{yg}"));
    g_variant_builder_add(&dict, "{yg}", guint8(1), "a{sv}");
    g_variant_builder_add(&dict, "{yg}", guint8(0x70), "");
    return g_variant_new("(a{yg}s)", &dict, "x");
}

// A struct in the body that GLib decodes: the filter checks it.
GVariant *Struct()
{
    return g_variant_new("((su))", "a", 1u);
}

Bytes UndecodableFile(const char *name)
{
    const kvconf::test::WireMessage wire =
        kvconf::test::ReadWireFile(std::string(KVCONF_UNDECODABLE_DIR "/") + name);
    EXPECT_FALSE(wire.empty()) << name;
    return Bytes(wire.begin(), wire.end());
}

// The undecodable signal of tests/hostile as the bus delivers it, from sender.
Bytes UndecodableSignalFile(const char *sender)
{
    const Bytes file = UndecodableFile("signal.msg");
    kvconf::test::DBusMessagePtr message(dbus_message_demarshal(
        reinterpret_cast<const char *>(file.data()), int(file.size()), nullptr));
    EXPECT_TRUE(message) << "libdbus cannot load signal.msg";
    if (!message)
        return {};
    dbus_message_set_sender(message.get(), sender);
    const kvconf::test::WireMessage wire = kvconf::test::Marshal(message.get());
    return Bytes(wire.begin(), wire.end());
}

guint32 U32Of(const guint8 *at, char order)
{
    guint32 value;
    memcpy(&value, at, 4);
    return order == 'B' ? GUINT32_FROM_BE(value) : GUINT32_FROM_LE(value);
}

void AppendU32(Bytes *bytes, guint32 value, char order)
{
    value = order == 'B' ? GUINT32_TO_BE(value) : GUINT32_TO_LE(value);
    const auto *at = reinterpret_cast<const guint8 *>(&value);
    bytes->insert(bytes->end(), at, at + 4);
}

// message (without a body) with a header field D-Bus does not define, code
// 10, holding a uint32 7 or, when array_bytes is not 0, a byte array of that
// size.
Bytes WithUnknownField(Bytes message, char order, gsize array_bytes = 0)
{
    const gsize header = (16 + U32Of(message.data() + 12, order) + 7) & ~gsize(7);
    EXPECT_EQ(header, message.size()) << "a message without a body ends with its header";
    EXPECT_EQ(U32Of(message.data() + 4, order), 0u) << "a message without a body";
    // The fields end at the header's padding to 8, where the next field
    // would start.
    Bytes field;
    if (array_bytes == 0) {
        field = {10, 1, 'u', 0};
        AppendU32(&field, 7, order);
    } else {
        field = {10, 2, 'a', 'y', 0, 0, 0, 0};
        AppendU32(&field, guint32(array_bytes), order);
        field.resize(field.size() + array_bytes, 'f');
    }
    message.insert(message.end(), field.begin(), field.end());
    Bytes length;
    AppendU32(&length, guint32(message.size() - 16), order);
    std::copy(length.begin(), length.end(), message.begin() + 12);
    message.resize((message.size() + 7) & ~gsize(7), 0);
    return message;
}

// --- rows ---

// What the filter makes of one message.
enum class Fate {
    Out,     // itself
    Stub,    // kvconf_dbus_method_call_stub() of its header
    Dropped, // nothing
};

struct Message {
    Bytes bytes;
    Fate fate;
    // GLib 2.74 cannot decode it, which is what the row is about.
    bool undecodable = false;
};

struct Row {
    std::string name;
    std::vector<Message> messages;
};

Bytes Input(const Row &row)
{
    Bytes in;
    for (const Message &message : row.messages)
        in.insert(in.end(), message.bytes.begin(), message.bytes.end());
    return in;
}

Bytes Stub(const Bytes &call)
{
    KvconfDbusHeader header;
    GUniqueOutPtr<GError> error;
    EXPECT_TRUE(kvconf_dbus_header_parse(call.data(), call.size(), &header, error.outPtr()))
        << error->message;
    GUniquePtr<GBytes> stub(kvconf_dbus_method_call_stub(&header, error.outPtr()));
    EXPECT_TRUE(stub) << error->message;
    if (!stub)
        return {};
    gsize size;
    const auto *data = static_cast<const guint8 *>(g_bytes_get_data(stub.get(), &size));
    return Bytes(data, data + size);
}

Bytes Output(const Row &row)
{
    Bytes out;
    for (const Message &message : row.messages) {
        const Bytes what = message.fate == Fate::Out    ? message.bytes
                           : message.fate == Fate::Stub ? Stub(message.bytes)
                                                        : Bytes();
        out.insert(out.end(), what.begin(), what.end());
    }
    return out;
}

std::vector<Row> Rows()
{
    std::vector<Row> rows;
    const Fate out = Fate::Out, stub = Fate::Stub, dropped = Fate::Dropped;
    const bool undecodable = true;
    for (const char order : {'l', 'B'}) {
        auto add = [&rows, order](std::string name, std::vector<Message> messages) {
            rows.push_back({name + (order == 'B' ? "_Big" : "_Little"), std::move(messages)});
        };
        const Bytes ping = Call(order, "org.freedesktop.DBus.Peer", "Ping", nullptr);
        const Bytes introspect =
            Call(order, "org.freedesktop.DBus.Introspectable", "Introspect", nullptr);
        const Bytes undecodable_call = Call(order, kService, "GetAllowed", Undecodable());

        add("WholeCall", {{Call(order, kService, "SetAllowed", Strings()), out}});
        add("CallWithAStruct", {{Call(order, kService, "SetAllowed", Struct()), out}});
        // GDBus decodes header fields it does not know, so after the check
        // such a call goes out whole; one of a large header, as any large
        // call, as its stub.
        add("CallWithAnUnknownHeaderField",
            {{WithUnknownField(Call(order, kService, "GetAllowed", nullptr), order), out}});
        add("CallWithAHeaderOverTheFilterRead",
            {{WithUnknownField(Call(order, kService, "GetAllowed", nullptr), order, kLarge), stub},
             {ping, out}});
        add("ReplyWithAHeaderOverTheFilterRead",
            {{WithUnknownField(Return(order, nullptr), order, kLarge), out}, {ping, out}});
        add("UndecodableCallBetweenTwoGood",
            {{ping, out}, {undecodable_call, stub, undecodable}, {introspect, out}});
        add("UndecodableCallExpectingNoReply", {{ping, out},
                                                {Call(order, kService, "GetAllowed", Undecodable(),
                                                      G_DBUS_MESSAGE_FLAGS_NO_REPLY_EXPECTED),
                                                 dropped, undecodable},
                                                {introspect, out}});
        add("CallExpectingNoReply", {{Call(order, kService, "SetAllowed", Strings(),
                                           G_DBUS_MESSAGE_FLAGS_NO_REPLY_EXPECTED),
                                      dropped},
                                     {ping, out}});
        add("LargeCallAnsweredByItsStub",
            {{ping, out},
             {Call(order, kService, "SetAllowed", LargeArray('c')), stub},
             {introspect, out}});
        add("LargeCallExpectingNoReply", {{Call(order, kService, "SetAllowed", LargeArray('n'),
                                                G_DBUS_MESSAGE_FLAGS_NO_REPLY_EXPECTED),
                                           dropped},
                                          {ping, out}});
        add("SignalFromTheBus",
            {{Signal(order, kBus, kBus, "NameAcquired", g_variant_new("(s)", kService)), out}});
        add("SignalFromAnotherSender",
            {{Signal(order, kCaller, "org.example.Signals", "Changed", Strings()), dropped},
             {ping, out}});
        add("SignalFromTheBusWithAStruct",
            {{Signal(order, kBus, kBus, "Probe", Struct()), out}, {ping, out}});
        add("UndecodableSignalFromTheBus",
            {{Signal(order, kBus, kBus, "Probe", Undecodable()), dropped, undecodable},
             {ping, out}});
        add("LargeSignalFromTheBus",
            {{ping, out}, {Signal(order, kBus, kBus, "Probe", LargeArray('s')), out}, {ping, out}});
        add("LargeSignalFromAnotherSender",
            {{Signal(order, kCaller, "org.example.Signals", "Changed", LargeArray('o')), dropped},
             {ping, out}});
        add("Replies", {{Return(order, g_variant_new("(u)", 1u)), out},
                        {Error(order, g_variant_new("(s)", "denied")), out}});
        add("RepliesWithAStruct", {{Return(order, Struct()), out}, {Error(order, Struct()), out}});
        add("UndecodableRepliesBetweenGood", {{Return(order, nullptr), out},
                                              {Return(order, Undecodable()), dropped, undecodable},
                                              {Error(order, Undecodable()), dropped, undecodable},
                                              {Error(order, g_variant_new("(s)", "denied")), out}});
        add("LargeReply", {{Return(order, LargeArray('r')), out}, {ping, out}});
        add("LargeReplyWithADict", {{Return(order, LargeDict()), out}, {ping, out}});

        // The filter reads 64 KiB at a time and passes calls whole up to 64
        // KiB.
        constexpr gsize read_bytes = 64 * 1024;
        auto set_allowed = [order](GVariant *body) {
            return Call(order, kService, "SetAllowed", body);
        };
        add("CallOf64KiB", {{OfSize(read_bytes, set_allowed), out}, {ping, out}});
        add("CallOfMoreThan64KiB", {{OfSize(read_bytes + 1, set_allowed), stub}, {ping, out}});
        auto reply = [order](GVariant *body) { return Return(order, body); };
        add("HeaderAcrossTheFilterRead",
            {{OfSize(read_bytes - 8, reply), out}, {introspect, out}, {ping, out}});
        auto other_signal = [order](GVariant *body) {
            return Signal(order, kCaller, "org.example.Signals", "Changed", body);
        };
        add("HeaderAcrossTheFilterReadAfterADrop",
            {{OfSize(read_bytes - 8, other_signal), dropped}, {introspect, out}, {ping, out}});

        // Types D-Bus may add later are ignored.
        Bytes type_five = Signal(order, kBus, kBus, "Probe", Strings());
        type_five[1] = 5;
        add("UnknownMessageType", {{type_five, dropped}, {ping, out}});

        // A header the filter refuses and GLib too: "/ab" made "/a/".
        auto bad_path = GRefPtr<GDBusMessage>::adopt(
            g_dbus_message_new_method_call(kService, "/ab", kService, "GetAllowed"));
        Bytes malformed = Serialized(bad_path.get(), nullptr, order);
        const auto at =
            std::search(malformed.begin(), malformed.end(), std::begin("/ab"), std::end("/ab"));
        EXPECT_NE(at, malformed.end());
        if (at != malformed.end())
            at[2] = '/';
        add("MalformedHeaderBetweenTwoGood",
            {{ping, out}, {malformed, dropped, undecodable}, {introspect, out}});

        // A fixed part GDBus refuses: GDBus ends the connection on it, and
        // gets all that follows as it comes.
        Bytes garbage(40, 'x');
        add("NotAMessage", {{ping, out}, {garbage, out}});
    }

    // As libdbus marshals them (tests/hostile), little-endian.
    const Bytes ping = Call('l', "org.freedesktop.DBus.Peer", "Ping", nullptr);
    Row files{"UndecodableFilesBetweenGood", {{ping, Fate::Out}}};
    for (const char *name : {"dict-then-long-string.msg", "dict-then-string.msg", "fuzz-aa-g-u.msg",
                             "setallowed-gav.msg", "struct-then-string.msg", "unique-name.msg"}) {
        files.messages.push_back({UndecodableFile(name), stub, undecodable});
        files.messages.push_back({ping, out});
    }
    rows.push_back(files);
    rows.push_back(
        {"UndecodableSignalFileFromTheBus",
         {{ping, out}, {UndecodableSignalFile(kBus), dropped, undecodable}, {ping, out}}});
    rows.push_back(
        {"UndecodableSignalFileFromAnotherSender",
         {{ping, out}, {UndecodableSignalFile(kCaller), dropped, undecodable}, {ping, out}}});
    return rows;
}

const std::vector<Row> &AllRows()
{
    static const std::vector<Row> rows = Rows();
    return rows;
}

// Rows short enough to be cut at every offset.
constexpr gsize kCutEverywhereBytes = 4096;

std::vector<const Row *> RowsOf(gsize max_bytes)
{
    std::vector<const Row *> rows;
    for (const Row &row : AllRows()) {
        if (Input(row).size() <= max_bytes)
            rows.push_back(&row);
    }
    return rows;
}

std::string ReaderName(Reader reader)
{
    return reader == Reader::Blocking ? "Blocking" : "Polling";
}

Bytes Filtered(const Bytes &in, gsize piece, gsize split, Reader reader)
{
    auto base = GRefPtr<GInputStream>::adopt(pieces_stream_new(in, piece, split));
    auto filter = GRefPtr<GInputStream>::adopt(kvconf_dbus_message_filter_new(base.get()));
    return ReadAll(filter.get(), base.get(), reader, piece != 0 ? piece : 1024 * 1024);
}

// Where two byte strings first differ, for a failure message that says which
// message went wrong.
std::string FirstDifference(const Bytes &got, const Bytes &want)
{
    gsize at = 0;
    while (at < got.size() && at < want.size() && got[at] == want[at])
        at++;
    return "got " + std::to_string(got.size()) + " bytes, want " + std::to_string(want.size()) +
           ", first difference at " + std::to_string(at);
}

// --- tests ---

// Else the rows of undecodable messages would test nothing of the check.
TEST(MessageFilterRows, UndecodableMessagesAreSo)
{
    for (const Row &row : AllRows()) {
        for (gsize i = 0; i < row.messages.size(); i++) {
            if (row.messages[i].undecodable) {
                EXPECT_FALSE(GlibDecodes(row.messages[i].bytes)) << row.name << " message " << i;
            }
        }
    }
}

// 0: as much as the filter asks for.
const gsize kPieces[] = {1, 2, 3, 5, 8, 15, 16, 17, 100, 4096, 65535, 65536, 0};

class MessageFilterTest : public testing::TestWithParam<std::tuple<const Row *, gsize, Reader>>
{
};

TEST_P(MessageFilterTest, GivesWhatGDBusIsToGet)
{
    const auto &[row, piece, reader] = GetParam();
    const Bytes want = Output(*row);
    const Bytes got = Filtered(Input(*row), piece, 0, reader);
    EXPECT_TRUE(got == want) << FirstDifference(got, want);
}

INSTANTIATE_TEST_SUITE_P(Rows, MessageFilterTest,
                         testing::Combine(testing::ValuesIn(RowsOf(G_MAXSIZE)),
                                          testing::ValuesIn(kPieces),
                                          testing::Values(Reader::Blocking, Reader::Polling)),
                         [](const testing::TestParamInfo<MessageFilterTest::ParamType> &info) {
                             const gsize piece = std::get<1>(info.param);
                             return std::get<0>(info.param)->name + "_" +
                                    (piece == 0 ? std::string("Unbounded")
                                                : "Pieces" + std::to_string(piece)) +
                                    "_" + ReaderName(std::get<2>(info.param));
                         });

class MessageFilterCutTest : public testing::TestWithParam<std::tuple<const Row *, Reader>>
{
};

TEST_P(MessageFilterCutTest, GivesTheSameCutAnywhere)
{
    const auto &[row, reader] = GetParam();
    const Bytes in = Input(*row);
    const Bytes want = Output(*row);
    for (gsize split = 1; split < in.size(); split++) {
        const Bytes got = Filtered(in, 0, split, reader);
        ASSERT_TRUE(got == want) << "cut at " << split << ": " << FirstDifference(got, want);
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, MessageFilterCutTest,
                         testing::Combine(testing::ValuesIn(RowsOf(kCutEverywhereBytes)),
                                          testing::Values(Reader::Blocking, Reader::Polling)),
                         [](const testing::TestParamInfo<MessageFilterCutTest::ParamType> &info) {
                             return std::get<0>(info.param)->name + "_" +
                                    ReaderName(std::get<1>(info.param));
                         });

} // namespace

int main(int argc, char **argv)
{
    // A GLib critical is a programming error in the code under test.
    g_log_set_always_fatal(GLogLevelFlags(G_LOG_FATAL_MASK | G_LOG_LEVEL_CRITICAL));
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
