// SPDX-License-Identifier: LGPL-2.1-or-later
// The header parser of the bus socket's filter against messages as GLib and
// libdbus marshal them, against hand-made headers with fields it does not
// know, and against every malformed header it must refuse: the bus would
// never deliver those, and what the filter takes from a header decides
// whether GDBus ever sees the message. Runs in-process, without a bus.

#include "dbus-message-header.h"
#include "glib-ptr.h"
#include "kvconf-test-wire.h"

#include <gio/gunixfdlist.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace
{

using kvconf::GRefPtr;
using kvconf::GUniqueOutPtr;
using kvconf::GUniquePtr;
using Bytes = std::vector<guint8>;

constexpr const char *kPath = "/com/tevo/AddonDevMode1";
constexpr const char *kInterface = "com.tevo.AddonDevMode1";
constexpr const char *kDestination = "com.tevo.AddonDevMode1";
constexpr const char *kSender = ":1.42";
constexpr const char *kErrorName = "com.tevo.AddonDevMode1.Error.Denied";

GDBusMessageByteOrder GlibOrder(char order)
{
    return order == 'B' ? G_DBUS_MESSAGE_BYTE_ORDER_BIG_ENDIAN
                        : G_DBUS_MESSAGE_BYTE_ORDER_LITTLE_ENDIAN;
}

char HostOrder()
{
    return G_BYTE_ORDER == G_BIG_ENDIAN ? 'B' : 'l';
}

Bytes Blob(GDBusMessage *message, char order)
{
    g_dbus_message_set_byte_order(message, GlibOrder(order));
    gsize size = 0;
    GUniqueOutPtr<GError> error;
    GUniquePtr<char> blob(reinterpret_cast<char *>(g_dbus_message_to_blob(
        message, &size, G_DBUS_CAPABILITY_FLAGS_UNIX_FD_PASSING, error.outPtr())));
    EXPECT_TRUE(blob) << error->message;
    if (!blob)
        return {};
    const auto *data = reinterpret_cast<const guint8 *>(blob.get());
    return Bytes(data, data + size);
}

// What a row's message holds, as it was set.
struct Expected {
    guint8 type = 0;
    guint8 flags = 0;
    guint32 serial = 0;
    guint32 reply_serial = 0;
    const char *path = nullptr;
    const char *interface = nullptr;
    const char *member = nullptr;
    const char *error_name = nullptr;
    const char *destination = nullptr;
    const char *sender = nullptr;
    const char *signature = "";
    guint32 n_unix_fds = 0;
    bool unknown_fields = false;
    gsize body_bytes = 0; // as the wire format lays the body out
};

// The bodies of the built messages and their sizes on the wire.
constexpr gsize kStringsBodyBytes = 18; // as ["a", "b"]: length, "a\0", padding, "b\0"
constexpr gsize kUint32BodyBytes = 4;   // u 42
constexpr gsize kStringBodyBytes = 7;   // s "no"

const Expected kCallEveryField = {
    .type = G_DBUS_MESSAGE_TYPE_METHOD_CALL,
    .flags = G_DBUS_MESSAGE_FLAGS_NO_REPLY_EXPECTED |
             G_DBUS_MESSAGE_FLAGS_ALLOW_INTERACTIVE_AUTHORIZATION,
    .serial = 7,
    .path = kPath,
    .interface = kInterface,
    .member = "SetAllowed",
    .destination = kDestination,
    .sender = kSender,
    .signature = "as",
    .n_unix_fds = 2,
    .body_bytes = kStringsBodyBytes,
};
// Both libraries mark a signal as wanting no reply.
const Expected kSignal = {
    .type = G_DBUS_MESSAGE_TYPE_SIGNAL,
    .flags = G_DBUS_MESSAGE_FLAGS_NO_REPLY_EXPECTED,
    .serial = 9,
    .path = kPath,
    .interface = kInterface,
    .member = "Changed",
    .sender = kSender,
    .signature = "u",
    .body_bytes = kUint32BodyBytes,
};
const Expected kReturn = {
    .type = G_DBUS_MESSAGE_TYPE_METHOD_RETURN,
    .flags = G_DBUS_MESSAGE_FLAGS_NO_REPLY_EXPECTED,
    .serial = 11,
    .reply_serial = 7,
    .destination = kSender,
    .sender = ":1.1",
    .signature = "u",
    .body_bytes = kUint32BodyBytes,
};
const Expected kError = {
    .type = G_DBUS_MESSAGE_TYPE_ERROR,
    .flags = G_DBUS_MESSAGE_FLAGS_NO_REPLY_EXPECTED,
    .serial = 12,
    .reply_serial = 7,
    .error_name = kErrorName,
    .destination = kSender,
    .sender = ":1.1",
    .signature = "s",
    .body_bytes = kStringBodyBytes,
};

// --- GLib ---

GRefPtr<GDBusMessage> GlibCall()
{
    auto message = GRefPtr<GDBusMessage>::adopt(
        g_dbus_message_new_method_call(kDestination, kPath, kInterface, "SetAllowed"));
    g_dbus_message_set_sender(message.get(), kSender);
    g_dbus_message_set_serial(message.get(), kCallEveryField.serial);
    g_dbus_message_set_flags(message.get(), GDBusMessageFlags(kCallEveryField.flags));
    const char *strings[] = {"a", "b"};
    g_dbus_message_set_body(message.get(), g_variant_new("(@as)", g_variant_new_strv(strings, 2)));
    return message;
}

Bytes GlibCallEveryField(char order)
{
    auto message = GlibCall();
    auto fds = GRefPtr<GUnixFDList>::adopt(g_unix_fd_list_new());
    for (int fd : {0, 1}) {
        GUniqueOutPtr<GError> error;
        EXPECT_GE(g_unix_fd_list_append(fds.get(), fd, error.outPtr()), 0);
    }
    g_dbus_message_set_unix_fd_list(message.get(), fds.get());
    return Blob(message.get(), order);
}

Bytes GlibSignal(char order)
{
    auto message = GRefPtr<GDBusMessage>::adopt(
        g_dbus_message_new_signal(kSignal.path, kSignal.interface, kSignal.member));
    g_dbus_message_set_sender(message.get(), kSignal.sender);
    g_dbus_message_set_serial(message.get(), kSignal.serial);
    g_dbus_message_set_body(message.get(), g_variant_new("(u)", 42u));
    return Blob(message.get(), order);
}

Bytes GlibReturn(char order)
{
    auto call = GlibCall();
    auto message = GRefPtr<GDBusMessage>::adopt(g_dbus_message_new_method_reply(call.get()));
    g_dbus_message_set_sender(message.get(), kReturn.sender);
    g_dbus_message_set_serial(message.get(), kReturn.serial);
    g_dbus_message_set_body(message.get(), g_variant_new("(u)", 42u));
    return Blob(message.get(), order);
}

Bytes GlibError(char order)
{
    auto call = GlibCall();
    auto message = GRefPtr<GDBusMessage>::adopt(
        g_dbus_message_new_method_error_literal(call.get(), kErrorName, "no"));
    g_dbus_message_set_sender(message.get(), kError.sender);
    g_dbus_message_set_serial(message.get(), kError.serial);
    return Blob(message.get(), order);
}

// --- libdbus ---

// libdbus marshals in the host's byte order and has no call to choose
// another; it keeps the order of a message it loaded, though, and lays out
// its header fields anew when they are set. So the other order is a message
// of GLib's in that order, copied by libdbus and given every field again.
kvconf::test::DBusMessagePtr InOrder(kvconf::test::DBusMessagePtr message, char order)
{
    if (order == HostOrder())
        return message;
    auto seed = GRefPtr<GDBusMessage>::adopt(g_dbus_message_new_signal("/", "a.b", "C"));
    g_dbus_message_set_serial(seed.get(), 1);
    const Bytes seed_bytes = Blob(seed.get(), order);
    DBusError error = DBUS_ERROR_INIT;
    kvconf::test::DBusMessagePtr loaded(dbus_message_demarshal(
        reinterpret_cast<const char *>(seed_bytes.data()), int(seed_bytes.size()), &error));
    EXPECT_TRUE(loaded) << error.message;
    dbus_error_free(&error);
    if (!loaded)
        return nullptr;
    kvconf::test::DBusMessagePtr copy(dbus_message_copy(loaded.get()));
    DBusMessage *to = copy.get();
    DBusMessage *from = message.get();
    const int type = dbus_message_get_type(from);
    // A seed of another type would keep its own type byte: only signals are
    // copied this way.
    EXPECT_EQ(type, DBUS_MESSAGE_TYPE_SIGNAL);
    dbus_message_set_path(to, dbus_message_get_path(from));
    dbus_message_set_interface(to, dbus_message_get_interface(from));
    dbus_message_set_member(to, dbus_message_get_member(from));
    dbus_message_set_destination(to, dbus_message_get_destination(from));
    dbus_message_set_sender(to, dbus_message_get_sender(from));
    dbus_message_set_serial(to, dbus_message_get_serial(from));
    dbus_message_set_no_reply(to, dbus_message_get_no_reply(from));
    return copy;
}

Bytes Marshalled(kvconf::test::DBusMessagePtr message)
{
    const kvconf::test::WireMessage wire = kvconf::test::Marshal(message.get());
    EXPECT_FALSE(wire.empty());
    return Bytes(wire.begin(), wire.end());
}

kvconf::test::DBusMessagePtr LibdbusCallMessage()
{
    kvconf::test::DBusMessagePtr message(
        dbus_message_new_method_call(kDestination, kPath, kInterface, "SetAllowed"));
    dbus_message_set_sender(message.get(), kSender);
    dbus_message_set_serial(message.get(), kCallEveryField.serial);
    dbus_message_set_no_reply(message.get(), TRUE);
    dbus_message_set_allow_interactive_authorization(message.get(), TRUE);
    const char *strings[] = {"a", "b"};
    const char **array = strings;
    dbus_message_append_args(message.get(), DBUS_TYPE_ARRAY, DBUS_TYPE_STRING, &array, 2,
                             DBUS_TYPE_INVALID);
    return message;
}

Bytes LibdbusCall(char)
{
    return Marshalled(LibdbusCallMessage());
}

Bytes LibdbusSignal(char order)
{
    kvconf::test::DBusMessagePtr message(
        dbus_message_new_signal(kSignal.path, kSignal.interface, kSignal.member));
    dbus_message_set_sender(message.get(), kSignal.sender);
    dbus_message_set_serial(message.get(), kSignal.serial);
    return Marshalled(InOrder(std::move(message), order));
}

Bytes LibdbusReturn(char)
{
    auto call = LibdbusCallMessage();
    kvconf::test::DBusMessagePtr message(dbus_message_new_method_return(call.get()));
    dbus_message_set_sender(message.get(), kReturn.sender);
    dbus_message_set_serial(message.get(), kReturn.serial);
    dbus_message_set_no_reply(message.get(), TRUE);
    const dbus_uint32_t value = 42;
    dbus_message_append_args(message.get(), DBUS_TYPE_UINT32, &value, DBUS_TYPE_INVALID);
    return Marshalled(std::move(message));
}

Bytes LibdbusError(char)
{
    auto call = LibdbusCallMessage();
    kvconf::test::DBusMessagePtr message(dbus_message_new_error(call.get(), kErrorName, "no"));
    dbus_message_set_sender(message.get(), kError.sender);
    dbus_message_set_serial(message.get(), kError.serial);
    dbus_message_set_no_reply(message.get(), TRUE);
    return Marshalled(std::move(message));
}

Expected WithoutFds(Expected expected)
{
    expected.n_unix_fds = 0;
    return expected;
}

Expected WithoutBody(Expected expected)
{
    expected.signature = "";
    expected.body_bytes = 0;
    return expected;
}

// --- by hand ---

// Writes D-Bus values in one byte order, aligned from the start of the message.
class Wire
{
  public:
    explicit Wire(char order) : m_big_endian(order == 'B') {}

    Bytes bytes;

    void Pad(size_t alignment)
    {
        while (bytes.size() % alignment != 0)
            bytes.push_back(0);
    }
    void Byte(guint8 value) { bytes.push_back(value); }
    void U16(guint16 value)
    {
        Pad(2);
        value = m_big_endian ? GUINT16_TO_BE(value) : GUINT16_TO_LE(value);
        Append(&value, sizeof value);
    }
    void U32(guint32 value)
    {
        Pad(4);
        value = m_big_endian ? GUINT32_TO_BE(value) : GUINT32_TO_LE(value);
        Append(&value, sizeof value);
    }
    void U64(guint64 value)
    {
        Pad(8);
        value = m_big_endian ? GUINT64_TO_BE(value) : GUINT64_TO_LE(value);
        Append(&value, sizeof value);
    }
    void Put32(size_t at, guint32 value)
    {
        value = m_big_endian ? GUINT32_TO_BE(value) : GUINT32_TO_LE(value);
        std::memcpy(bytes.data() + at, &value, sizeof value);
    }
    // A string or object path.
    void String(const std::string &text)
    {
        U32(guint32(text.size()));
        Append(text.data(), text.size());
        Byte(0);
    }
    void Signature(const std::string &text)
    {
        Byte(guint8(text.size()));
        Append(text.data(), text.size());
        Byte(0);
    }
    // Returns where the length is, for EndArray().
    size_t BeginArray(size_t alignment)
    {
        U32(0);
        const size_t length_at = bytes.size() - 4;
        Pad(alignment);
        m_array_starts.push_back(bytes.size());
        return length_at;
    }
    void EndArray(size_t length_at)
    {
        Put32(length_at, guint32(bytes.size() - m_array_starts.back()));
        m_array_starts.pop_back();
    }
    // A header field: the struct's code and the variant's signature.
    void Field(guint8 code, const std::string &signature)
    {
        Pad(8);
        Byte(code);
        Signature(signature);
    }

  private:
    void Append(const void *data, size_t size)
    {
        const auto *at = static_cast<const guint8 *>(data);
        bytes.insert(bytes.end(), at, at + size);
    }

    bool m_big_endian;
    std::vector<size_t> m_array_starts;
};

using FieldWriter = std::function<void(Wire &)>;

const Expected kHandSignal = {
    .type = G_DBUS_MESSAGE_TYPE_SIGNAL,
    .serial = 5,
    .path = kPath,
    .interface = kInterface,
    .member = "Probe",
    .unknown_fields = true,
};

void SignalFields(Wire &wire)
{
    wire.Field(1, "o");
    wire.String(kPath);
    wire.Field(2, "s");
    wire.String(kInterface);
    wire.Field(3, "s");
    wire.String("Probe");
}

// A signal with no body: the fields before the signal's own, so that a value
// skipped by a byte too many or too few shows in the path, interface or member.
Bytes Hand(char order, const FieldWriter &fields, guint32 body_length = 0)
{
    Wire wire(order);
    wire.Byte(guint8(order));
    wire.Byte(G_DBUS_MESSAGE_TYPE_SIGNAL);
    wire.Byte(0);
    wire.Byte(1);
    wire.U32(body_length);
    wire.U32(kHandSignal.serial);
    const size_t fields_at = wire.BeginArray(8);
    fields(wire);
    SignalFields(wire);
    wire.EndArray(fields_at);
    wire.Pad(8);
    return wire.bytes;
}

void UnknownBasicTypes(Wire &wire)
{
    wire.Field(42, "y");
    wire.Byte(7);
    wire.Field(43, "n");
    wire.U16(7);
    wire.Field(44, "t");
    wire.U64(7);
    wire.Field(45, "d");
    wire.U64(0);
    wire.Field(46, "b");
    wire.U32(1);
    wire.Field(47, "h");
    wire.U32(0);
    wire.Field(48, "s");
    wire.String("text");
    wire.Field(49, "o");
    wire.String("/a/b");
    wire.Field(200, "g");
    wire.Signature("a{sv}");
}

// a(sv) with 8-aligned values inside the variants, after a byte.
void UnknownArrayOfStructs(Wire &wire)
{
    wire.Field(42, "a(sv)");
    const size_t length_at = wire.BeginArray(8);
    for (const char *name : {"x", "longer name"}) {
        wire.Pad(8);
        wire.String(name);
        wire.Signature("t");
        wire.U64(1);
    }
    wire.EndArray(length_at);
    wire.Field(43, "a{yv}");
    const size_t dict_at = wire.BeginArray(8);
    wire.Pad(8);
    wire.Byte(1);
    wire.Signature("ay");
    const size_t bytes_at = wire.BeginArray(1);
    wire.Byte(1);
    wire.Byte(2);
    wire.Byte(3);
    wire.EndArray(bytes_at);
    wire.EndArray(dict_at);
}

// Padding to the element's alignment is there even when an array is empty.
void UnknownEmptyArrays(Wire &wire)
{
    wire.Field(42, "at");
    wire.EndArray(wire.BeginArray(8));
    wire.Field(43, "a(yy)");
    wire.EndArray(wire.BeginArray(8));
    wire.Field(44, "aai");
    const size_t outer_at = wire.BeginArray(4);
    wire.EndArray(wire.BeginArray(4));
    wire.EndArray(wire.BeginArray(4));
    wire.EndArray(outer_at);
}

// v holding v holding (ia{sv}) whose dict holds a v holding a u.
void UnknownNestedVariants(Wire &wire)
{
    wire.Field(42, "v");
    wire.Signature("v");
    wire.Signature("(ia{sv})");
    wire.Pad(8);
    wire.U32(3);
    const size_t dict_at = wire.BeginArray(8);
    wire.Pad(8);
    wire.String("key");
    wire.Signature("v");
    wire.Signature("u");
    wire.U32(9);
    wire.EndArray(dict_at);
}

// count variants inside the field's own, the innermost holding a byte.
FieldWriter NestedVariants(int count)
{
    return [count](Wire &wire) {
        wire.Field(42, "v");
        for (int i = 1; i < count; ++i)
            wire.Signature("v");
        wire.Signature("y");
        wire.Byte(1);
    };
}

FieldWriter NestedContainers(const std::string &open, const std::string &close)
{
    return [open, close](Wire &wire) {
        std::string signature;
        for (int i = 0; i < 32; ++i)
            signature += open;
        signature += "y";
        for (int i = 0; i < 32; ++i)
            signature += close;
        wire.Field(42, signature);
        // Every array empty, or every struct holding the byte.
        if (open == "a")
            wire.U32(0);
        else
            wire.Pad(8), wire.Byte(1);
    };
}

// With the innermost variant holding a byte, the deepest the bus allows:
// the field array, its struct and the field's variant are three levels.
constexpr int kDeepestVariants = 61;

// --- the good rows ---

struct GoodRow {
    const char *name;
    char order;
    std::function<Bytes(char)> build;
    Expected expected;
};

std::ostream &operator<<(std::ostream &out, const GoodRow &row)
{
    return out << row.name;
}

std::vector<GoodRow> GoodRows()
{
    std::vector<GoodRow> rows;
    for (char order : {'l', 'B'}) {
        const std::string suffix = order == 'l' ? "Little" : "Big";
        auto add = [&](const char *name, std::function<Bytes(char)> build, Expected expected) {
            rows.push_back({g_intern_string((name + suffix).c_str()), order, build, expected});
        };
        add("GlibCallEveryField", GlibCallEveryField, kCallEveryField);
        add("GlibSignal", GlibSignal, kSignal);
        add("GlibReturn", GlibReturn, kReturn);
        add("GlibError", GlibError, kError);
        // libdbus's other byte order comes from a signal (see InOrder()).
        if (order == HostOrder()) {
            add("LibdbusCall", LibdbusCall, WithoutFds(kCallEveryField));
            add("LibdbusReturn", LibdbusReturn, kReturn);
            add("LibdbusError", LibdbusError, kError);
        }
        add("LibdbusSignal", LibdbusSignal, WithoutBody(kSignal));
        auto hand = [](FieldWriter fields) {
            return [fields](char order) { return Hand(order, fields); };
        };
        add("UnknownBasicTypes", hand(UnknownBasicTypes), kHandSignal);
        add("UnknownArrayOfStructs", hand(UnknownArrayOfStructs), kHandSignal);
        add("UnknownEmptyArrays", hand(UnknownEmptyArrays), kHandSignal);
        add("UnknownNestedVariants", hand(UnknownNestedVariants), kHandSignal);
        add("UnknownDeepestVariants", hand(NestedVariants(kDeepestVariants)), kHandSignal);
        add("Unknown32Arrays", hand(NestedContainers("a", "")), kHandSignal);
        add("Unknown32Structs", hand(NestedContainers("(", ")")), kHandSignal);
        Expected known_only = kHandSignal;
        known_only.unknown_fields = false;
        add("HandKnownOnly", hand([](Wire &) {}), known_only);
    }
    return rows;
}

void ExpectString(const char *expected, const char *actual, const char *what)
{
    if (!expected)
        EXPECT_EQ(actual, nullptr) << what;
    else if (!actual)
        ADD_FAILURE() << what << " absent, expected " << expected;
    else
        EXPECT_STREQ(actual, expected) << what;
}

void ExpectFields(const Expected &expected, char order, const KvconfDbusHeader &header)
{
    EXPECT_EQ(header.byte_order, guint8(order));
    EXPECT_EQ(header.type, expected.type);
    EXPECT_EQ(header.flags, expected.flags);
    EXPECT_EQ(header.serial, expected.serial);
    EXPECT_EQ(header.reply_serial, expected.reply_serial);
    ExpectString(expected.path, header.path, "path");
    ExpectString(expected.interface, header.interface, "interface");
    ExpectString(expected.member, header.member, "member");
    ExpectString(expected.error_name, header.error_name, "error name");
    ExpectString(expected.destination, header.destination, "destination");
    ExpectString(expected.sender, header.sender, "sender");
    ExpectString(expected.signature, header.signature, "signature");
    EXPECT_EQ(header.n_unix_fds, expected.n_unix_fds);
    EXPECT_EQ(bool(header.has_unknown_fields), expected.unknown_fields);
}

// A copy of exactly size bytes, so that a read past them is a fault under ASan.
std::unique_ptr<guint8[]> Exact(const Bytes &bytes, size_t size)
{
    std::unique_ptr<guint8[]> copy(new guint8[size]);
    std::memcpy(copy.get(), bytes.data(), size);
    return copy;
}

class GoodHeaderTest : public ::testing::TestWithParam<GoodRow>
{
};

TEST_P(GoodHeaderTest, ParsesAsSet)
{
    const GoodRow &row = GetParam();
    const Bytes message = row.build(row.order);
    ASSERT_GE(message.size(), 16u);
    ASSERT_EQ(message[0], guint8(row.order));

    gsize header_bytes = 0;
    gsize message_bytes = 0;
    GUniqueOutPtr<GError> error;
    ASSERT_TRUE(kvconf_dbus_message_sizes(Exact(message, 16).get(), &header_bytes, &message_bytes,
                                          error.outPtr()))
        << error->message;
    EXPECT_EQ(message_bytes, message.size());
    EXPECT_EQ(header_bytes, message.size() - row.expected.body_bytes);
    EXPECT_EQ(gssize(message_bytes),
              g_dbus_message_bytes_needed(const_cast<guint8 *>(message.data()), 16, nullptr));

    // The body need not be there.
    KvconfDbusHeader header;
    auto head = Exact(message, header_bytes);
    ASSERT_TRUE(kvconf_dbus_header_parse(head.get(), header_bytes, &header, error.outPtr()))
        << error->message;
    EXPECT_EQ(header.header_bytes, header_bytes);
    EXPECT_EQ(header.message_bytes, message_bytes);
    ExpectFields(row.expected, row.order, header);

    // The bus's own validator takes the message too.
    DBusError dbus_error = DBUS_ERROR_INIT;
    kvconf::test::DBusMessagePtr loaded(dbus_message_demarshal(
        reinterpret_cast<const char *>(message.data()), int(message.size()), &dbus_error));
    // libdbus wants the descriptors the header counts, which a blob cannot carry.
    if (row.expected.n_unix_fds == 0) {
        EXPECT_TRUE(loaded) << dbus_error.message;
    }
    dbus_error_free(&dbus_error);
}

TEST_P(GoodHeaderTest, RefusesEveryTruncation)
{
    const GoodRow &row = GetParam();
    const Bytes message = row.build(row.order);
    gsize header_bytes = 0;
    gsize message_bytes = 0;
    ASSERT_TRUE(kvconf_dbus_message_sizes(message.data(), &header_bytes, &message_bytes, nullptr));
    for (gsize size = 0; size < header_bytes; ++size) {
        KvconfDbusHeader header;
        header.serial = 12345;
        GUniqueOutPtr<GError> error;
        EXPECT_FALSE(
            kvconf_dbus_header_parse(Exact(message, size).get(), size, &header, error.outPtr()))
            << size;
        EXPECT_TRUE(g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_INVALID_DATA)) << size;
        EXPECT_EQ(header.serial, 12345u) << "a refused header is left as it was";
    }
}

bool Within(const char *text, const guint8 *data, gsize size)
{
    const auto *at = reinterpret_cast<const guint8 *>(text);
    return !text || (at >= data && at < data + size && std::memchr(at, 0, data + size - at));
}

// Every header byte changed to values that make lengths, codes and type
// codes go wrong: what the bus takes, the parser takes too, and whatever it
// takes, it finds inside the bytes.
TEST_P(GoodHeaderTest, AgreesWithTheBusOnEveryByteChanged)
{
    const GoodRow &row = GetParam();
    const Bytes message = row.build(row.order);
    gsize header_bytes = 0;
    gsize message_bytes = 0;
    ASSERT_TRUE(kvconf_dbus_message_sizes(message.data(), &header_bytes, &message_bytes, nullptr));
    for (gsize at = 0; at < header_bytes; ++at) {
        const guint8 was = message[at];
        for (guint8 value : {guint8(0), guint8(1), guint8(4), guint8(8), guint8(0x7f), guint8(0xff),
                             guint8('a'), guint8('('), guint8(')'), guint8('{'), guint8('v'),
                             guint8(was + 1), guint8(was - 1)}) {
            if (value == was)
                continue;
            Bytes changed = message;
            changed[at] = value;
            const gsize size = changed.size();
            auto data = Exact(changed, size);
            KvconfDbusHeader header;
            GUniqueOutPtr<GError> error;
            const bool parsed = kvconf_dbus_header_parse(data.get(), size, &header, error.outPtr());
            if (parsed) {
                EXPECT_LE(header.header_bytes, size);
                for (const char *text : {header.path, header.interface, header.member,
                                         header.error_name, header.destination, header.sender}) {
                    EXPECT_TRUE(Within(text, data.get(), size)) << at << " " << int(value);
                }
                if (*header.signature) {
                    EXPECT_TRUE(Within(header.signature, data.get(), size));
                }
            }
            DBusError dbus_error = DBUS_ERROR_INIT;
            kvconf::test::DBusMessagePtr loaded(dbus_message_demarshal(
                reinterpret_cast<const char *>(changed.data()), int(size), &dbus_error));
            dbus_error_free(&dbus_error);
            if (loaded) {
                EXPECT_TRUE(parsed)
                    << "byte " << at << " set to " << int(value) << ": " << error->message;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Messages, GoodHeaderTest, ::testing::ValuesIn(GoodRows()),
                         [](const auto &info) { return std::string(info.param.name); });

// --- the malformed rows ---

struct BadRow {
    const char *name;
    std::function<Bytes(char)> build;
    const char *error; // what the error message says
};

std::ostream &operator<<(std::ostream &out, const BadRow &row)
{
    return out << row.name;
}

// A good hand-made message with one byte of its fixed part changed.
std::function<Bytes(char)> FixedByte(size_t at, guint8 value)
{
    return [at, value](char order) {
        Bytes message = Hand(order, [](Wire &) {});
        message[at] = value;
        return message;
    };
}

std::function<Bytes(char)> Fixed32(size_t at, guint32 value)
{
    return [at, value](char order) {
        Wire wire(order);
        wire.bytes = Hand(order, [](Wire &) {});
        wire.Put32(at, value);
        return wire.bytes;
    };
}

std::function<Bytes(char)> BadFields(FieldWriter fields)
{
    return [fields](char order) { return Hand(order, fields); };
}

// Fields that end where the array's length says, with more bytes after it
// (the signal's own fields), so that a value crossing the end can be read.
std::function<Bytes(char)> CutFields(FieldWriter fields)
{
    return [fields](char order) {
        Wire wire(order);
        wire.Byte(guint8(order));
        wire.Byte(G_DBUS_MESSAGE_TYPE_SIGNAL);
        wire.Byte(0);
        wire.Byte(1);
        wire.U32(0);
        wire.U32(1);
        const size_t fields_at = wire.BeginArray(8);
        fields(wire);
        wire.EndArray(fields_at);
        SignalFields(wire);
        wire.Pad(8);
        return wire.bytes;
    };
}

void Member(Wire &wire, const std::string &member)
{
    wire.Field(3, "s");
    wire.String(member);
}

std::vector<BadRow> BadRows()
{
    std::vector<BadRow> rows = {
        {"ByteOrder", FixedByte(0, 'x'), "byte order"},
        {"MajorVersion", FixedByte(3, 2), "major protocol version"},
        {"SerialZero", Fixed32(8, 0), "serial 0"},
        {"FieldArrayOver64MiB", Fixed32(12, 64 * 1024 * 1024 + 8), "header field array over"},
        {"MessageOver128MiB", Fixed32(4, 128 * 1024 * 1024), "message over 128 MiB"},
        {"FieldCodeZero", BadFields([](Wire &w) { w.Field(0, "y"), w.Byte(0); }),
         "header field code 0"},
        {"PathOfTypeString", BadFields([](Wire &w) { w.Field(1, "s"), w.String("/a"); }),
         "wrong type"},
        {"UnixFdsOfTypeInt", BadFields([](Wire &w) { w.Field(9, "i"), w.U32(1); }), "wrong type"},
        {"ReplySerialOfTwoTypes", BadFields([](Wire &w) { w.Field(5, "uu"), w.U32(1), w.U32(1); }),
         "not one complete type"},
        {"DuplicateMember", BadFields([](Wire &w) { Member(w, "Probe"); }), "duplicate"},
        {"ReplySerialZero", BadFields([](Wire &w) { w.Field(5, "u"), w.U32(0); }),
         "reply serial 0"},
        {"StringWithoutNul", BadFields([](Wire &w) {
             Member(w, "Prob");
             w.bytes.back() = 'e';
         }),
         "without its NUL"},
        {"StringLongerThanFields", CutFields([](Wire &w) {
             w.Field(3, "s");
             w.U32(3);
         }),
         "string longer"},
        {"StringLengthPastFields", CutFields([](Wire &w) { w.Field(3, "s"); }),
         "string length past"},
        {"SignaturePastFields", CutFields([](Wire &w) {
             w.Pad(8);
             w.Byte(42);
         }),
         "signature past"},
        {"SignatureLongerThanFields", CutFields([](Wire &w) {
             w.Field(8, "g");
             w.Byte(2);
         }),
         "string longer"},
        {"VariantSignatureLongerThanFields", CutFields([](Wire &w) {
             w.Field(42, "sss");
             w.bytes.resize(w.bytes.size() - 2);
         }),
         "string longer"},
        {"StringHoldingNul", BadFields([](Wire &w) {
             w.Field(6, "s"), w.String({"a\0b", 3});
         }),
         "holding a NUL"},
        {"StringNotUtf8", BadFields([](Wire &w) { w.Field(6, "s"), w.String("\xff"); }),
         "not UTF-8"},
        {"InvalidPath", BadFields([](Wire &w) { w.Field(1, "o"), w.String("/a//b"); }),
         "invalid object path"},
        {"InvalidSignature", BadFields([](Wire &w) { w.Field(8, "g"), w.Signature("a{vs}"); }),
         "invalid signature"},
        {"Signature33Arrays",
         BadFields([](Wire &w) { w.Field(8, "g"), w.Signature(std::string(33, 'a') + "y"); }),
         "invalid signature"},
        {"Signature33Structs", BadFields([](Wire &w) {
             w.Field(8, "g");
             w.Signature(std::string(33, '(') + "y" + std::string(33, ')'));
         }),
         "invalid signature"},
        {"Signature33StructsWithDicts", BadFields([](Wire &w) {
             w.Field(8, "g");
             std::string dicts;
             for (int i = 0; i < 32; ++i)
                 dicts += "a{y";
             w.Signature("(" + dicts + "y" + std::string(32, '}') + ")");
         }),
         "invalid signature"},
        {"VariantOfTwoTypes", BadFields([](Wire &w) { w.Field(42, "yy"), w.Byte(1), w.Byte(1); }),
         "not one complete type"},
        {"InnerVariantOfTwoTypes",
         BadFields([](Wire &w) { w.Field(42, "v"), w.Signature("yy"), w.Byte(1), w.Byte(1); }),
         "not one complete type"},
        {"VariantOfNoType", BadFields([](Wire &w) { w.Field(42, ""); }), "not one complete type"},
        {"NestedTooDeeply", BadFields(NestedVariants(kDeepestVariants + 1)), "nested too deeply"},
        {"FieldPastArray",
         [](char order) {
             // A field array whose length counts the padding after its last
             // field, as if another field started there.
             // The last field, the member, ends 2 bytes short of a multiple of 8.
             Wire wire(order);
             wire.bytes = Hand(order, [](Wire &) {});
             wire.Put32(12, guint32(wire.bytes.size() - 16));
             return wire.bytes;
         },
         "header field past the field array"},
        {"ArrayPastFields", CutFields([](Wire &w) {
             w.Field(42, "ay");
             w.U32(64);
         }),
         "array past the end"},
        {"ArrayLengthPastFields", CutFields([](Wire &w) { w.Field(42, "ay"); }),
         "array length past the end"},
        {"ArrayOver64MiB",
         BadFields([](Wire &w) { w.Field(42, "ay"), w.U32(64 * 1024 * 1024 + 1); }),
         "array over 64 MiB"},
        {"ArrayOfPartialElement", BadFields([](Wire &w) {
             w.Field(42, "ai");
             const size_t at = w.BeginArray(4);
             w.U32(1);
             w.U16(1);
             w.EndArray(at);
         }),
         "partial element"},
        {"ElementPastArray", BadFields([](Wire &w) {
             // A string element whose length runs past the array's end.
             w.Field(42, "as");
             const size_t at = w.BeginArray(4);
             w.U32(8);
             w.EndArray(at);
             w.String("12345678");
         }),
         "string longer"},
        {"FixedValuePaddingPastFields", CutFields([](Wire &w) { w.Field(42, "t"); }),
         "value past the end"},
        {"FixedValuePastFields", CutFields([](Wire &w) {
             w.Field(42, "t");
             w.Pad(8);
             w.U32(0);
         }),
         "value past the end"},
        {"StructPastFields", CutFields([](Wire &w) { w.Field(42, "(y)"); }), "struct past the end"},
    };
    std::vector<BadRow> both;
    for (const BadRow &row : rows) {
        for (char order : {'l', 'B'}) {
            const std::string name = std::string(row.name) + (order == 'l' ? "Little" : "Big");
            auto build = row.build;
            both.push_back({g_intern_string(name.c_str()),
                            [build, order](char) { return build(order); }, row.error});
        }
    }
    return both;
}

class BadHeaderTest : public ::testing::TestWithParam<BadRow>
{
};

TEST_P(BadHeaderTest, Refuses)
{
    const BadRow &row = GetParam();
    const Bytes message = row.build(0);
    KvconfDbusHeader header;
    header.serial = 12345;
    GUniqueOutPtr<GError> error;
    EXPECT_FALSE(kvconf_dbus_header_parse(Exact(message, message.size()).get(), message.size(),
                                          &header, error.outPtr()));
    ASSERT_TRUE(error);
    EXPECT_TRUE(g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_INVALID_DATA));
    EXPECT_NE(std::strstr(error->message, row.error), nullptr) << error->message;
    EXPECT_EQ(header.serial, 12345u) << "a refused header is left as it was";

    // The bus would never deliver it.
    DBusError dbus_error = DBUS_ERROR_INIT;
    kvconf::test::DBusMessagePtr loaded(dbus_message_demarshal(
        reinterpret_cast<const char *>(message.data()), int(message.size()), &dbus_error));
    EXPECT_FALSE(loaded);
    dbus_error_free(&dbus_error);
}

INSTANTIATE_TEST_SUITE_P(Malformed, BadHeaderTest, ::testing::ValuesIn(BadRows()),
                         [](const auto &info) { return std::string(info.param.name); });

// --- signatures ---

struct SignatureRow {
    const char *name;
    const char *signature;
    bool plain;
};

std::ostream &operator<<(std::ostream &out, const SignatureRow &row)
{
    return out << row.name;
}

class PlainSignatureTest : public ::testing::TestWithParam<SignatureRow>
{
};

TEST_P(PlainSignatureTest, Classifies)
{
    EXPECT_EQ(bool(kvconf_dbus_signature_is_plain(GetParam().signature)), GetParam().plain);
}

INSTANTIATE_TEST_SUITE_P(
    Signatures, PlainSignatureTest,
    ::testing::Values(
        SignatureRow{"Empty", "", true}, SignatureRow{"Strings", "as", true},
        SignatureRow{"Boolean", "b", true}, SignatureRow{"Bytes", "ay", true},
        SignatureRow{"ArrayOfArrays", "aas", true}, SignatureRow{"TwoBasic", "su", true},
        SignatureRow{"EveryBasic", "ybnqiuxtdsogh", true}, SignatureRow{"Struct", "(s)", false},
        SignatureRow{"Variant", "v", false}, SignatureRow{"Dict", "a{sv}", false},
        SignatureRow{"DictOfStrings", "a{ss}", false},
        SignatureRow{"ArrayOfStructs", "a(ss)", false}, SignatureRow{"DeepStruct", "aa(i)", false},
        SignatureRow{"ArrayOfVariants", "aav", false},
        SignatureRow{"DictAfterString", "sa{ss}", false}),
    [](const auto &info) { return std::string(info.param.name); });

// --- the stub ---

struct StubRow {
    const char *name;
    const char *signature;
};

std::ostream &operator<<(std::ostream &out, const StubRow &row)
{
    return out << row.name;
}

class StubTest : public ::testing::TestWithParam<std::tuple<StubRow, char>>
{
};

TEST_P(StubTest, DecodesWithTheCallsHeader)
{
    const auto &[row, order] = GetParam();
    KvconfDbusHeader call;
    call.byte_order = guint8(order);
    call.type = G_DBUS_MESSAGE_TYPE_METHOD_CALL;
    call.flags = G_DBUS_MESSAGE_FLAGS_NO_AUTO_START;
    call.serial = 77;
    call.path = kPath;
    call.interface = kInterface;
    call.member = "NoSuchMethod";
    call.destination = kDestination;
    call.sender = kSender;
    call.signature = row.signature;
    call.has_unknown_fields = TRUE;

    GUniqueOutPtr<GError> error;
    GUniquePtr<GBytes> stub(kvconf_dbus_method_call_stub(&call, error.outPtr()));
    ASSERT_TRUE(stub) << error->message;
    gsize size = 0;
    const auto *data = static_cast<const guint8 *>(g_bytes_get_data(stub.get(), &size));

    auto message = GRefPtr<GDBusMessage>::adopt(g_dbus_message_new_from_blob(
        const_cast<guint8 *>(data), size, G_DBUS_CAPABILITY_FLAGS_NONE, error.outPtr()));
    ASSERT_TRUE(message) << error->message;
    EXPECT_EQ(g_dbus_message_get_byte_order(message.get()), GlibOrder(order));
    EXPECT_EQ(g_dbus_message_get_message_type(message.get()), G_DBUS_MESSAGE_TYPE_METHOD_CALL);
    EXPECT_EQ(g_dbus_message_get_flags(message.get()), call.flags);
    EXPECT_EQ(g_dbus_message_get_serial(message.get()), call.serial);
    EXPECT_STREQ(g_dbus_message_get_path(message.get()), call.path);
    EXPECT_STREQ(g_dbus_message_get_interface(message.get()), call.interface);
    EXPECT_STREQ(g_dbus_message_get_member(message.get()), call.member);
    EXPECT_STREQ(g_dbus_message_get_destination(message.get()), call.destination);
    EXPECT_STREQ(g_dbus_message_get_sender(message.get()), call.sender);
    EXPECT_STREQ(g_dbus_message_get_signature(message.get()), row.signature);

    KvconfDbusHeader parsed;
    ASSERT_TRUE(kvconf_dbus_header_parse(data, size, &parsed, error.outPtr())) << error->message;
    EXPECT_EQ(parsed.message_bytes, size);
    EXPECT_STREQ(parsed.signature, row.signature);
    EXPECT_FALSE(parsed.has_unknown_fields);
}

INSTANTIATE_TEST_SUITE_P(
    Signatures, StubTest,
    ::testing::Combine(::testing::Values(StubRow{"Empty", ""}, StubRow{"Dict", "a{sv}"},
                                         StubRow{"StructAndVariant", "(ia(sv))v"},
                                         StubRow{"Handle", "h"}, StubRow{"ArrayOfBytes", "aay"},
                                         StubRow{"EveryBasic", "ybnqiuxtdsogh"},
                                         StubRow{"NestedStructs", "((y)(s(o)))"},
                                         StubRow{"Deep", "aaaaaaaa(((((((a{s(v)})))))))"}),
                       ::testing::Values('l', 'B')),
    [](const auto &info) {
        return std::string(std::get<0>(info.param).name) +
               (std::get<1>(info.param) == 'l' ? "Little" : "Big");
    });

TEST(MethodCallStub, RefusesWhatGlibCannotBuild)
{
    struct Case {
        const char *path;
        const char *member;
        const char *signature;
    };
    for (const Case &c :
         {Case{nullptr, "Get", ""}, Case{kPath, nullptr, ""}, Case{"a/b", "Get", ""},
          Case{kPath, "1Get", ""}, Case{kPath, "Get", "a{vs}"}}) {
        KvconfDbusHeader call;
        call.byte_order = 'l';
        call.type = G_DBUS_MESSAGE_TYPE_METHOD_CALL;
        call.serial = 1;
        call.path = c.path;
        call.member = c.member;
        call.signature = c.signature;
        GUniqueOutPtr<GError> error;
        GUniquePtr<GBytes> stub(kvconf_dbus_method_call_stub(&call, error.outPtr()));
        EXPECT_FALSE(stub) << (c.path ? c.path : "(no path)") << " "
                           << (c.member ? c.member : "(no member)") << " " << c.signature;
        EXPECT_TRUE(error);
    }
}

} // namespace

int main(int argc, char **argv)
{
    // A GLib critical is a programming error in the code under test.
    g_log_set_always_fatal(GLogLevelFlags(G_LOG_FATAL_MASK | G_LOG_LEVEL_CRITICAL));
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
