// SPDX-License-Identifier: LGPL-2.1-or-later
// Messages that GLib 2.74 cannot decode, though they are valid D-Bus and the
// bus delivers them: GDBus would close the daemon's connection on each. The
// daemon must keep them from GDBus and go on serving on the same connection:
// same process, the name kept, the list acknowledged before served at once.
// A call is answered as GDBus answers its header with the least body of its
// signature, with one detail line; a signal from anyone but the bus is
// ignored unread.
//
// All of them (in undecodable/, as libdbus marshalled them) are arrays of
// 8-byte aligned elements of no fixed size, structs or dict entries, whose
// length field ends 4 bytes short of such a boundary. GLib counts the array's
// length from the end of that field instead of from the first element, so it
// ends the array 4 bytes early: a last element of at most 4 bytes (padding
// included) is left out, and whatever follows in the message is read from
// the wrong place. Where nothing follows, the message is taken with that
// element missing, without an error.

#include "kvconf-test-wire.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <syslog.h>

#include <chrono>
#include <iostream>
#include <string>
#include <vector>

using namespace kvconf::test;

namespace
{

struct UndecodableCase {
    const char *name;
    const char *file;
    RunAs as;
    const char *glib_error; // what GLib says of the message; nullptr: not read
};

const UndecodableCase kUndecodable[] = {
    // SetAllowed, signature "gav": "as", [<{0xa9: "a{sv}", 0x70: ""}>].
    // The entry {0x70, ""} is left out; the outer array then goes on at its
    // bytes: a variant whose signature would be 0x70 bytes long.
    {"SetAllowedWithAVariant", "setallowed-gav.msg", RunAs::Nobody,
     "Wanted to read 112 bytes but only got 0"},
    // GetAllowed, "a{yg}s": {1: "a{sv}", 0x70: ""}, "x".
    {"DictThenString", "dict-then-string.msg", RunAs::Nobody,
     "Wanted to read 112 bytes but only got 0"},
    {"DictThenStringFromRoot", "dict-then-string.msg", RunAs::Root,
     "Wanted to read 112 bytes but only got 0"},
    // SetAllowAll, "a{yg}s": {1: "a{sv}", 1: ""}, 195 times "x": the string
    // read out of place is the byte 0xc3.
    {"DictThenLongString", "dict-then-long-string.msg", RunAs::Nobody,
     "Expected valid UTF-8 string"},
    // Peer.Ping, "a(ay)s": ([0x41 * 4]), ([]), "x".
    {"EmptyArrayInStructThenString", "struct-then-string.msg", RunAs::Nobody,
     "Expected NUL byte after the string"},
    // The signal PropertiesChanged of Properties, addressed to the service,
    // with the body of DictThenString.
    {"Signal", "signal.msg", RunAs::Nobody, nullptr},
    // Introspect to the daemon's unique name, with the body of DictThenString.
    {"ToTheUniqueName", "unique-name.msg", RunAs::Nobody,
     "Wanted to read 112 bytes but only got 0"},
    // As the fuzzer found it: GetAllowed to the unique name, "aa(g)u" with
    // arrays of (g) whose last signature is short.
    {"FoundByTheFuzzer", "fuzz-aa-g-u.msg", RunAs::Nobody,
     "Wanted to read 210 bytes but only got 0"},
};

const std::string kAnsweredLine = "drop_message: Answered a D-Bus message of ";

class UndecodableTest : public DaemonTest, public testing::WithParamInterface<UndecodableCase>
{
};

TEST_P(UndecodableTest, IsDroppedAndTheDaemonServesOn)
{
    const StringList list = {"com.example.Camera", "com.example.Audio"};
    ASSERT_TRUE(Replied(SetAllowed(list)));
    const WireMessage message =
        ReadWireFile(std::string(KVCONF_UNDECODABLE_DIR) + "/" + GetParam().file);
    ASSERT_FALSE(message.empty()) << GetParam().file;
    const pid_t pid = m_daemon->Pid();
    const size_t mark = Mark();

    {
        BusSender sender(GetParam().as);
        ASSERT_EQ(sender.Send(message), BusSender::Outcome::Pong) << Describe(message);
    }
    EXPECT_EQ(GetAllowed(), list);
    EXPECT_TRUE(m_daemon->Running());
    EXPECT_EQ(m_daemon->Pid(), pid);
    if (!GetParam().glib_error) {
        EXPECT_THAT(LinesSince(mark), testing::IsEmpty());
        return;
    }
    EXPECT_THAT(LinesSince(mark),
                testing::ElementsAre(LineIs(
                    LOG_DEBUG, testing::AllOf(testing::StartsWith(kAnsweredLine),
                                              testing::HasSubstr("(1 so far on this connection)"),
                                              testing::HasSubstr(GetParam().glib_error)))));
}

INSTANTIATE_TEST_SUITE_P(Messages, UndecodableTest, testing::ValuesIn(kUndecodable),
                         [](const auto &info) { return std::string(info.param.name); });

// A peer that sends nothing else cannot flood the log: such calls are logged
// at the first and then at every doubling of their count. Each is answered
// before the ping that follows it, so the bus takes the same serial again.
TEST_F(DaemonTest, UndecodableMessagesInALoopAreLoggedAtEveryDoubling)
{
    const WireMessage message =
        ReadWireFile(std::string(KVCONF_UNDECODABLE_DIR) + "/dict-then-string.msg");
    ASSERT_FALSE(message.empty());
    const size_t mark = Mark();

    BusSender sender(RunAs::Nobody);
    for (int i = 0; i < 9; i++)
        ASSERT_EQ(sender.Send(message), BusSender::Outcome::Pong) << "message " << i + 1;
    EXPECT_EQ(GetAllowed(), StringList{});
    EXPECT_TRUE(m_daemon->WaitForLog("(8 so far"));
    const auto dropped = [](const char *count) {
        return LineIs(LOG_DEBUG, testing::AllOf(testing::StartsWith(kAnsweredLine),
                                                testing::HasSubstr(count)));
    };
    EXPECT_THAT(LinesSince(mark), testing::ElementsAre(dropped("(1 so far"), dropped("(2 so far"),
                                                       dropped("(4 so far"), dropped("(8 so far")));
}

// The unique names of every bus connection that the daemon's process holds,
// as the bus knows them.
std::vector<std::string> ConnectionsOf(pid_t daemon)
{
    GDBusConnection *bus = SystemBus();
    kvconf::GUniqueOutPtr<GError> error;
    kvconf::GUniquePtr<GVariant> names(g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ListNames",
        nullptr, G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, error.outPtr()));
    if (!names) {
        ADD_FAILURE() << "ListNames: " << error->message;
        return {};
    }
    std::vector<std::string> connections;
    GVariantIter *iter = nullptr;
    g_variant_get(names.get(), "(as)", &iter);
    kvconf::GUniquePtr<GVariantIter> owned(iter);
    const char *name = nullptr;
    while (g_variant_iter_next(iter, "&s", &name)) {
        if (name[0] != ':')
            continue;
        // A connection that has gone since ListNames has no process.
        kvconf::GUniquePtr<GVariant> pid(g_dbus_connection_call_sync(
            bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "GetConnectionUnixProcessID", g_variant_new("(s)", name), G_VARIANT_TYPE("(u)"),
            G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr));
        guint32 value = 0;
        if (pid)
            g_variant_get(pid.get(), "(u)", &value);
        if (pid && pid_t(value) == daemon)
            connections.push_back(name);
    }
    return connections;
}

// The daemon has two connections, both read through its filter: the one
// that owns its name, and the one it asks polkitd over, which the bus policy
// keeps ordinary users from. Whoever sends a message GDBus cannot decode to
// any connection of the daemon's, root included, finds the same process
// serving the same list on the same connections, and one line per message
// that reached one.
class EveryConnectionTest : public DaemonTest, public testing::WithParamInterface<RunAs>
{
};

TEST_P(EveryConnectionTest, IsReadThroughTheFilterAndAnswersUndecodableMessages)
{
    const StringList list = {"com.example.Camera"};
    ASSERT_TRUE(Replied(SetAllowed(list)));
    const pid_t pid = m_daemon->Pid();
    const std::vector<std::string> connections = ConnectionsOf(pid);
    ASSERT_FALSE(connections.empty());
    EXPECT_EQ(connections.size(), 2u) << testing::PrintToString(connections);
    const WireMessage call = ReadWireFile(std::string(KVCONF_UNDECODABLE_DIR) + "/unique-name.msg");
    ASSERT_FALSE(call.empty());
    const size_t mark = Mark();

    for (const std::string &connection : connections) {
        SCOPED_TRACE(connection);
        DBusMessagePtr message(dbus_message_demarshal(call.data(), int(call.size()), nullptr));
        ASSERT_TRUE(message);
        dbus_message_set_destination(message.get(), connection.c_str());
        const WireMessage wire = Marshal(message.get());
        BusSender sender(GetParam());
        // The ping after it goes to the name's connection: answered after the
        // message only where that is the same connection.
        EXPECT_NE(sender.Send(wire), BusSender::Outcome::Unusable) << Describe(wire);
    }
    EXPECT_EQ(GetAllowed(), list);
    EXPECT_TRUE(m_daemon->Running());
    EXPECT_EQ(m_daemon->Pid(), pid);
    EXPECT_EQ(ConnectionsOf(pid), connections);
    EXPECT_THAT(LinesSince(mark),
                testing::Each(LineIs(LOG_DEBUG, testing::StartsWith(kAnsweredLine))));
    EXPECT_EQ(LinesSince(mark).size(), GetParam() == RunAs::Root ? connections.size() : 1u);
}

INSTANTIATE_TEST_SUITE_P(Senders, EveryConnectionTest, testing::Values(RunAs::Nobody, RunAs::Root),
                         [](const auto &info) {
                             return std::string(info.param == RunAs::Root ? "FromRoot"
                                                                          : "FromAnOrdinaryUser");
                         });

} // namespace
