// SPDX-License-Identifier: LGPL-2.1-or-later
// A fuzzer of the daemon's bus connection: random well-formed messages, built
// and marshalled by libdbus (not GLib), sent by root and by uid 65534 to every
// interface of the object, to unknown interfaces, members and paths, as
// method calls and as signals addressed to the service, to its well-known or
// its unique name. Each message is followed by a ping on the same connection;
// every batch, root reads the list and at times stores a new one.
//
// No message may cost the daemon its bus connection: the daemon drops what
// GDBus cannot decode before GDBus reads it. A daemon that loses its
// connection (it then ends with status 75), keeps running deaf, crashes, or
// serves another list is a fault: the message is written to the findings
// directory (as lost-*, silenced-* or crashed-*.msg) and the case fails.
//
//     test-bus-fuzz [--seed=N] [--seconds=S] [--findings=DIR] [gtest options]
//
// It prints its seed; --seed=N replays a run (the messages depend on the seed
// alone). By default it runs 40 s and writes to <build>/tests/hostile/bus-fuzz.

#include "kvconf-test-wire.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <random>
#include <string>
#include <vector>

namespace
{

using namespace kvconf::test;
using Clock = std::chrono::steady_clock;

constexpr int kLostBusStatus = 75;
constexpr int kMessagesPerBatch = 50;
constexpr int kBatchesPerNewList = 5;

struct Options {
    std::uint64_t seed = 0;
    bool seed_given = false;
    double seconds = 40;
    std::string findings = KVCONF_BUS_FUZZ_FINDINGS;
};
Options options;

// One D-Bus type, as a tree.
struct Type {
    char code = 'y'; // a basic type code, 'a', '{' (dict entry), '(' or 'v'
    // The element, key and value, or fields; for 'v' a chosen content, if any.
    std::vector<Type> children;

    std::string Signature() const
    {
        switch (code) {
        case 'a':
            return "a" + children[0].Signature();
        case '{':
            return "{" + children[0].Signature() + children[1].Signature() + "}";
        case '(': {
            std::string text = "(";
            for (const Type &child : children)
                text += child.Signature();
            return text + ")";
        }
        default:
            return std::string(1, code);
        }
    }
};

// Every message and list it makes depends on the seed alone.
class Generator
{
  public:
    explicit Generator(std::uint64_t seed) : m_rng(seed) {}

    // A message that root or uid 65534 sends, marshalled. Root never calls
    // the setters, so that the list it stores itself stays the one to
    // expect. What libdbus would not accept off the wire (nested deeper than
    // the limits, for one) is made again.
    WireMessage Message(bool as_root)
    {
        while (true) {
            DBusMessagePtr message = TryMessage(as_root);
            if (!message)
                continue;
            WireMessage wire = Marshal(message.get());
            DBusMessagePtr valid(
                dbus_message_demarshal(wire.data(), static_cast<int>(wire.size()), nullptr));
            if (valid)
                return wire;
        }
    }

    StringList List()
    {
        StringList list;
        for (std::uint64_t i = Below(4); i > 0; --i)
            list.push_back("com.example.Api" + std::to_string(Below(1000)));
        return list;
    }

  private:
    std::uint64_t Below(std::uint64_t n) { return n ? m_rng() % n : 0; }
    bool Chance(unsigned percent) { return Below(100) < percent; }
    template <typename T, size_t N>
    const T &Pick(const T (&items)[N])
    {
        return items[Below(N)];
    }

    std::string Name(const char *first_chars)
    {
        static const char kRest[] =
            "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_";
        std::string name(1, first_chars[Below(std::strlen(first_chars))]);
        for (std::uint64_t i = Below(12); i > 0; --i)
            name += kRest[Below(sizeof(kRest) - 1)];
        return name;
    }

    std::string ObjectPath()
    {
        if (Chance(20))
            return "/";
        std::string path;
        for (std::uint64_t i = 1 + Below(4); i > 0; --i)
            path += "/" + Name("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_");
        return path;
    }

    std::string Interface()
    {
        std::string name = Name("abcdefghijklmnopqrstuvwxyz");
        for (std::uint64_t i = 1 + Below(3); i > 0; --i)
            name += "." + Name("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ_");
        return name;
    }

    // Valid UTF-8 of every length class, noncharacters included.
    std::string Text()
    {
        static const char *const kPieces[] = {
            "a",
            "Z",
            " ",
            "*",
            ";",
            "\\",
            "\x7f",
            "\xc3\xa9",
            "\xe2\x98\x83",
            "\xef\xbf\xbe",
            "\xef\xb7\x90",
            "\xf0\x9f\x98\x80",
            "\xf4\x8f\xbf\xbf",
            "com.tevo.AddonDevMode1",
        };
        std::string text;
        const std::uint64_t pieces = Chance(5) ? 200 + Below(2000) : Below(12);
        for (std::uint64_t i = 0; i < pieces; ++i)
            text += Pick(kPieces);
        return text;
    }

    Type RandomType(int depth)
    {
        static const char kBasic[] = "ybnqiuxtdsog";
        // Signatures and bytes are the smallest values of no fixed size;
        // a reader that misplaces an element shows it on those first.
        static const char kSmall[] = "yggq";
        Type type;
        if (depth <= 0 || Chance(40)) {
            type.code =
                m_small ? kSmall[Below(sizeof(kSmall) - 1)] : kBasic[Below(sizeof(kBasic) - 1)];
            return type;
        }
        switch (Below(5)) {
        case 0:
            type.code = 'a';
            type.children.push_back(RandomType(depth - 1));
            break;
        case 1: {
            type.code = 'a';
            Type entry;
            entry.code = '{';
            Type key;
            key.code =
                m_small ? kSmall[Below(sizeof(kSmall) - 1)] : kBasic[Below(sizeof(kBasic) - 1)];
            entry.children.push_back(key);
            entry.children.push_back(RandomType(depth - 1));
            type.children.push_back(entry);
            break;
        }
        case 2:
            type.code = 'a';
            type.children.push_back(Struct(depth - 1));
            break;
        case 3:
            type = Struct(depth - 1);
            break;
        default:
            type.code = 'v';
            break;
        }
        return type;
    }

    Type Struct(int depth)
    {
        Type type;
        type.code = '(';
        for (std::uint64_t i = 1 + Below(3); i > 0; --i)
            type.children.push_back(RandomType(depth));
        return type;
    }

    // Mostly shallow; now and then nested as deep as the bus allows.
    Type AnyType()
    {
        if (Chance(1)) {
            Type inner;
            inner.code = 'y';
            const char wrapper = Pick({'a', '(', 'v'});
            for (std::uint64_t i = 1 + Below(wrapper == 'v' ? 70 : 34); i > 0; --i) {
                Type outer;
                outer.code = wrapper;
                outer.children.push_back(inner);
                inner = outer;
            }
            return inner;
        }
        return RandomType(static_cast<int>(1 + Below(4)));
    }

    std::string SignatureValue()
    {
        if (m_small)
            return Chance(50) ? "" : "y";
        std::string signature;
        for (std::uint64_t i = Below(4); i > 0; --i) {
            const std::string more = RandomType(static_cast<int>(Below(4))).Signature();
            if (signature.size() + more.size() <= DBUS_MAXIMUM_SIGNATURE_LENGTH &&
                dbus_signature_validate((signature + more).c_str(), nullptr))
                signature += more;
        }
        return signature;
    }

    std::uint64_t Count()
    {
        if (m_small)
            return Below(4);
        if (Chance(30))
            return 0;
        if (Chance(3))
            return 500 + Below(3000);
        return 1 + Below(4);
    }

    // A container left open would keep what libdbus allocated for it.
    static bool Close(DBusMessageIter *iter, DBusMessageIter *container, bool appended)
    {
        if (!appended) {
            dbus_message_iter_abandon_container(iter, container);
            return false;
        }
        return dbus_message_iter_close_container(iter, container);
    }

    // Random variant contents nest only so deep; chosen ones as deep as
    // they were chosen.
    bool AppendValue(DBusMessageIter *iter, const Type &type, int variant_depth)
    {
        if (m_values_left > 0)
            --m_values_left;
        switch (type.code) {
        case 'a': {
            DBusMessageIter array;
            const std::string element = type.children[0].Signature();
            if (!dbus_signature_validate_single(element.c_str(), nullptr) ||
                !dbus_message_iter_open_container(iter, DBUS_TYPE_ARRAY, element.c_str(), &array))
                return false;
            if (type.children[0].code == 'y' && Chance(3)) {
                const std::vector<unsigned char> data(Below(100000), 0x5a);
                const unsigned char *start = data.data();
                return Close(iter, &array,
                             dbus_message_iter_append_fixed_array(&array, DBUS_TYPE_BYTE, &start,
                                                                  static_cast<int>(data.size())));
            }
            bool appended = true;
            for (std::uint64_t i = std::min(Count(), m_values_left); appended && i > 0; --i)
                appended = AppendValue(&array, type.children[0], variant_depth);
            return Close(iter, &array, appended);
        }
        case '{':
        case '(': {
            DBusMessageIter inner;
            if (!dbus_message_iter_open_container(
                    iter, type.code == '{' ? DBUS_TYPE_DICT_ENTRY : DBUS_TYPE_STRUCT, nullptr,
                    &inner))
                return false;
            bool appended = true;
            for (size_t i = 0; appended && i < type.children.size(); ++i)
                appended = AppendValue(&inner, type.children[i], variant_depth);
            return Close(iter, &inner, appended);
        }
        case 'v': {
            Type content;
            if (!type.children.empty())
                content = type.children[0];
            else if (variant_depth < 8)
                content = Chance(40) ? AnyType() : RandomType(2);
            const std::string signature = content.Signature();
            DBusMessageIter variant;
            if (!dbus_signature_validate_single(signature.c_str(), nullptr) ||
                !dbus_message_iter_open_container(iter, DBUS_TYPE_VARIANT, signature.c_str(),
                                                  &variant))
                return false;
            return Close(iter, &variant, AppendValue(&variant, content, variant_depth + 1));
        }
        default:
            return AppendBasic(iter, type.code);
        }
    }

    bool AppendBasic(DBusMessageIter *iter, char code)
    {
        static const std::uint64_t kEdges[] = {0,
                                               1,
                                               0x7f,
                                               0x80,
                                               0xff,
                                               0x7fff,
                                               0x8000,
                                               0xffff,
                                               0x7fffffff,
                                               0x80000000,
                                               0xffffffff,
                                               0x7fffffffffffffff,
                                               0x8000000000000000,
                                               0xffffffffffffffff};
        const std::uint64_t bits = Chance(50) ? Pick(kEdges) : m_rng();
        switch (code) {
        case 's':
        case 'o':
        case 'g': {
            const std::string text = code == 's'   ? Text()
                                     : code == 'o' ? ObjectPath()
                                                   : SignatureValue();
            const char *value = text.c_str();
            return dbus_message_iter_append_basic(iter, code, &value);
        }
        case 'b': {
            dbus_bool_t value = bits & 1;
            return dbus_message_iter_append_basic(iter, code, &value);
        }
        case 'd': {
            double value;
            std::memcpy(&value, &bits, sizeof(value));
            return dbus_message_iter_append_basic(iter, code, &value);
        }
        default: {
            // Every integer type reads its own width from the front.
            dbus_uint64_t value = bits;
            return dbus_message_iter_append_basic(iter, code, &value);
        }
        }
    }

    bool AppendStrings(DBusMessageIter *iter)
    {
        DBusMessageIter array;
        if (!dbus_message_iter_open_container(iter, DBUS_TYPE_ARRAY, "s", &array))
            return false;
        bool appended = true;
        for (std::uint64_t i = Count(); appended && i > 0; --i)
            appended = AppendBasic(&array, 's');
        return Close(iter, &array, appended);
    }

    DBusMessagePtr TryMessage(bool as_root)
    {
        // Large containers, but not large containers of large containers.
        m_values_left = 20000;
        m_small = Chance(30);
        static const char *const kKnownInterfaces[] = {
            kInterface, kInterface, "org.freedesktop.DBus.Introspectable",
            "org.freedesktop.DBus.Properties", "org.freedesktop.DBus.Peer"};
        std::string interface;
        if (Chance(15))
            interface = Interface();
        else if (!Chance(10))
            interface = Pick(kKnownInterfaces);

        std::string member;
        const bool known_member = Chance(60);
        if (!known_member) {
            member = Name("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ_");
        } else if (interface == kInterface || interface.empty()) {
            static const char *const kOwn[] = {"GetAllowed", "SetAllowed", "SetAllowAll"};
            member = Pick(kOwn);
        } else if (interface == "org.freedesktop.DBus.Properties") {
            static const char *const kProperties[] = {"Get", "GetAll", "Set"};
            member = Pick(kProperties);
        } else if (interface == "org.freedesktop.DBus.Peer") {
            static const char *const kPeer[] = {"Ping", "GetMachineId"};
            member = Pick(kPeer);
        } else {
            member = "Introspect";
        }
        if (as_root && (member == "SetAllowed" || member == "SetAllowAll"))
            return nullptr;

        const std::string path = Chance(60) ? kObjectPath : ObjectPath();
        const bool signal = Chance(15) && !interface.empty();
        DBusMessagePtr message(
            signal ? dbus_message_new_signal(path.c_str(), interface.c_str(), member.c_str())
                   : dbus_message_new_method_call(kBusName, path.c_str(),
                                                  interface.empty() ? nullptr : interface.c_str(),
                                                  member.c_str()));
        // kvconf-bus-send puts the daemon's unique name in place of ":1.0".
        dbus_message_set_destination(message.get(), Chance(20) ? ":1.0" : kBusName);
        dbus_message_set_no_reply(message.get(), Chance(40));
        dbus_message_set_auto_start(message.get(), !Chance(20));
        dbus_message_set_allow_interactive_authorization(message.get(), Chance(10));

        DBusMessageIter iter;
        dbus_message_iter_init_append(message.get(), &iter);
        if (member == "SetAllowed" && Chance(40)) {
            if (!AppendStrings(&iter))
                return nullptr;
            return message;
        }
        std::string signature;
        for (std::uint64_t i = Chance(20) ? 0 : 1 + Below(4); i > 0; --i) {
            const Type type = AnyType();
            signature += type.Signature();
            // libdbus checks what it is given by aborting.
            if (signature.size() > DBUS_MAXIMUM_SIGNATURE_LENGTH ||
                !dbus_signature_validate_single(type.Signature().c_str(), nullptr))
                return nullptr;
            if (!AppendValue(&iter, type, 0))
                return nullptr;
        }
        return message;
    }

    std::mt19937_64 m_rng;
    std::uint64_t m_values_left = 0;
    bool m_small = false; // a message of small values only
};

// A finding: what it did, the message, where it is kept.
void Report(const std::string &what, std::uint64_t index, bool as_root, const WireMessage &message,
            bool keep)
{
    std::string path;
    if (keep && !options.findings.empty()) {
        mkdir(options.findings.c_str(), 0755);
        path = options.findings + "/" + what + "-" + std::to_string(options.seed) + "-" +
               std::to_string(index) + (as_root ? "-root" : "-nobody") + ".msg";
        if (!WriteWireFile(path, message))
            path = "(cannot write " + path + ")";
    }
    std::cout << "bus fuzz: " << what << ": message " << index << " of seed " << options.seed
              << " from " << (as_root ? "root" : "uid 65534") << ": " << Describe(message)
              << (path.empty() ? "" : "; kept as " + path) << "\n";
}

class BusFuzzTest : public DaemonTest
{
  protected:
    // The daemon's list, read by root within a bound that a deaf daemon
    // cannot meet.
    std::optional<StringList> ListWithin(std::chrono::milliseconds timeout)
    {
        kvconf::GUniqueOutPtr<GError> error;
        kvconf::GUniquePtr<GVariant> reply(g_dbus_connection_call_sync(
            SystemBus(), kBusName, kObjectPath, kInterface, "GetAllowed", nullptr,
            G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, static_cast<int>(timeout.count()),
            nullptr, error.outPtr()));
        if (!reply)
            return std::nullopt;
        kvconf::GUniquePtr<GVariant> apis(g_variant_get_child_value(reply.get(), 0));
        return StringsOf(apis.get());
    }
};

TEST_F(BusFuzzTest, EveryMessageLeavesTheServiceServingTheList)
{
    std::cout << "bus fuzz: seed " << options.seed << " (replay with --seed=" << options.seed
              << "), " << options.seconds << " s\n";
    Generator generator(options.seed);
    StringList acknowledged;
    std::optional<BusSender> root(std::in_place, RunAs::Root);
    std::optional<BusSender> nobody(std::in_place, RunAs::Nobody);

    std::uint64_t sent = 0, bytes = 0;
    const Clock::time_point start = Clock::now();
    const Clock::time_point deadline =
        start + std::chrono::milliseconds(static_cast<long>(options.seconds * 1000));
    for (std::uint64_t batch = 0; Clock::now() < deadline; ++batch) {
        if (batch % kBatchesPerNewList == 0) {
            const StringList list = generator.List();
            ASSERT_TRUE(Replied(SetAllowed(list))) << "batch " << batch;
            acknowledged = list;
        }
        for (int i = 0; i < kMessagesPerBatch; ++i, ++sent) {
            const bool as_root = sent % 3 == 0;
            const WireMessage wire = generator.Message(as_root);
            bytes += wire.size();
            const BusSender::Outcome outcome = (as_root ? *root : *nobody).Send(wire);
            ASSERT_NE(outcome, BusSender::Outcome::Unusable)
                << "kvconf-bus-send failed on message " << sent << ": " << Describe(wire);
            if (outcome == BusSender::Outcome::Pong)
                continue;

            // No pong: the daemon ends, or has gone deaf, or only the
            // sender's connection is gone.
            // The bounds are long: a daemon that is only slow must not pass
            // for a deaf one.
            PollUntil([this] { return !m_daemon->Running(); }, 5s);
            if (m_daemon->Running()) {
                if (ListWithin(10s)) {
                    (as_root ? root : nobody).emplace(as_root ? RunAs::Root : RunAs::Nobody);
                    continue;
                }
                Report("silenced", sent, as_root, wire, true);
                FAIL() << "the daemon still runs but does not answer root after message " << sent
                       << " of seed " << options.seed << ": " << Describe(wire) << "\n"
                       << HexDump(wire);
            }
            const ExitStatus status = m_daemon->WaitExit();
            const bool lost = status == ExitStatus::ExitedWith(kLostBusStatus);
            Report(lost ? "lost" : "crashed", sent, as_root, wire, true);
            FAIL() << "the daemon " << (lost ? "lost its bus connection" : "crashed") << " ("
                   << status << ") after message " << sent << " of seed " << options.seed << ": "
                   << Describe(wire) << "\n"
                   << HexDump(wire);
        }
        ASSERT_EQ(ListWithin(10s), acknowledged)
            << "after batch " << batch << " (message " << sent << ") of seed " << options.seed;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::cout << "bus fuzz: seed " << options.seed << ": " << sent << " messages (" << bytes
              << " bytes) in " << seconds << " s, none cost the daemon its bus connection\n";
}

bool TakeOption(const char *arg, const char *name, std::string *value)
{
    const size_t length = std::strlen(name);
    if (std::strncmp(arg, name, length) != 0 || arg[length] != '=')
        return false;
    *value = arg + length + 1;
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    std::vector<char *> rest = {argv[0]};
    for (int i = 1; i < argc; ++i) {
        std::string value;
        if (TakeOption(argv[i], "--seed", &value)) {
            options.seed = std::strtoull(value.c_str(), nullptr, 0);
            options.seed_given = true;
        } else if (TakeOption(argv[i], "--seconds", &value)) {
            options.seconds = std::strtod(value.c_str(), nullptr);
        } else if (TakeOption(argv[i], "--findings", &value)) {
            options.findings = value;
        } else {
            rest.push_back(argv[i]);
        }
    }
    if (!options.seed_given)
        options.seed = std::random_device{}();
    rest.push_back(nullptr);
    return RunTests(static_cast<int>(rest.size() - 1), rest.data());
}
