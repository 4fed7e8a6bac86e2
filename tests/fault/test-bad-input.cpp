// SPDX-License-Identifier: LGPL-2.1-or-later
// Hostile input: lists holding every kind of character that a D-Bus string
// may carry, which must come back exactly through the daemon, the file and a
// restart; and calls that do not fit the interface, which must be refused
// without harm to the daemon.

#include "kvconf-test.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>

#include <string>
#include <vector>

using namespace kvconf::test;

namespace
{

// Every byte value that a D-Bus string may hold on its own: all of ASCII but
// NUL, control characters and DEL included.
StringList EveryAsciiCharacter()
{
    StringList list;
    for (int c = 1; c < 128; ++c)
        list.push_back(std::string(1, char(c)));
    return list;
}

StringList AsciiCharactersInContext()
{
    StringList list;
    for (int c = 1; c < 128; ++c) {
        const std::string ch(1, char(c));
        list.push_back(ch + "lead");
        list.push_back("trail" + ch);
        list.push_back("in" + ch + "side");
        list.push_back(ch + ch);
    }
    return list;
}

// The characters that mean something in a key file, alone and together.
const StringList kKeyFileSyntax = {
    ";",         "a;b",
    ";;",        "a;",
    ";a",        "=",
    "a=b",       "[",
    "]",         "[Developer mode]",
    "#",         "# comment",
    "#;",        "\\",
    "\\\\",      "\\s",
    "\\n",       "\\t",
    "\\r",       "\\;",
    "end\\",     "\\x",
    "\\u00e9",   "a\\;b",
    "[a]=b;c#d", "allowed_apis=x",
    "\\\\;\\;",  "\n[Developer mode]\nallowed_apis=evil;\n",
};

const StringList kSpaces = {" ",    "  ",   " lead", "trail ", " both ", "in side", "\t",    " \t ",
                            "\t\t", "\v",   "\f",    " \v\f ", "\r",     "\r\n",    "\n",    "\n\n",
                            "\v\v", "\f\f", " \n",   "\n ",    "\u00a0", "\u2028",  "\u3000"};

const StringList kUnicode = {"café",       "日本語",     "𝄞",          "\u200b", "\ufeff",
                             "e\u0301",    "\u202eevil", "\U0010ffff", "\ufffe", "\uffff",
                             "\ufdd0",     "\u00ff",     "\xc2\x80",   "\u07ff", "\u0800",
                             "\U00010000", "مرحبا",      "🙂"};

// Every pattern above, many times over.
StringList HundredThousandEntries()
{
    StringList patterns = kKeyFileSyntax;
    patterns.insert(patterns.end(), kSpaces.begin(), kSpaces.end());
    patterns.insert(patterns.end(), kUnicode.begin(), kUnicode.end());
    const StringList ascii = EveryAsciiCharacter();
    patterns.insert(patterns.end(), ascii.begin(), ascii.end());
    StringList list;
    list.reserve(100000);
    for (size_t i = 0; i < 100000; ++i)
        list.push_back(i % 3 ? patterns[i % patterns.size()] + std::to_string(i)
                             : patterns[i % patterns.size()]);
    return list;
}

StringList LongEntries()
{
    std::string mixed;
    for (size_t i = 0; mixed.size() < 300000; ++i)
        mixed += kKeyFileSyntax[i % kKeyFileSyntax.size()] + kSpaces[i % kSpaces.size()];
    return {std::string(1 << 20, 'a'), " " + std::string(100000, ';') + " ",
            std::string(100000, '\\'), mixed, std::string(65536, '\n')};
}

struct RoundTripCase {
    const char *name;
    StringList (*list)();
};

class RoundTripTest : public DaemonTest, public testing::WithParamInterface<RoundTripCase>
{
};

TEST_P(RoundTripTest, ListComesBackExactlyThroughDaemonFileAndRestart)
{
    const StringList list = GetParam().list();
    ASSERT_TRUE(Replied(SetAllowed(list)));
    EXPECT_EQ(GetAllowed(), list) << "through the daemon";
    EXPECT_EQ(ListInFile(), list) << "in the file, as the key-file library reads it";
    RestartDaemon();
    EXPECT_EQ(GetAllowed(), list) << "after a restart";
}

using SingleEntryTest = DaemonTest;

// A list of one element each, so that each one is also the first and the
// last of its list, where a key file trims and splits.
TEST_F(SingleEntryTest, EachCharacterAloneComesBackExactly)
{
    StringList singles = EveryAsciiCharacter();
    singles.insert(singles.end(), kKeyFileSyntax.begin(), kKeyFileSyntax.end());
    singles.insert(singles.end(), kSpaces.begin(), kSpaces.end());
    singles.push_back("x");
    singles.push_back("");
    for (const std::string &entry : singles) {
        SCOPED_TRACE(testing::PrintToString(entry));
        // The key-file format cannot keep a form feed at the start of a value
        // (its reader skips it as a blank), so the store refuses those.
        if (entry.front() == '\f') {
            EXPECT_TRUE(
                FailedWith(SetAllowed({entry}), kDbusFailed, "Failed to set developer mode"));
            continue;
        }
        ASSERT_TRUE(Replied(SetAllowed({entry})));
        EXPECT_EQ(ListInFile(), StringList{entry});
    }
    // The last one is also read back by a new daemon.
    RestartDaemon();
    EXPECT_EQ(GetAllowed(), StringList{singles.back()});
}

INSTANTIATE_TEST_SUITE_P(
    Lists, RoundTripTest,
    testing::Values(RoundTripCase{"EveryAsciiCharacter", EveryAsciiCharacter},
                    RoundTripCase{"AsciiCharactersInContext", AsciiCharactersInContext},
                    RoundTripCase{"KeyFileSyntax", [] { return kKeyFileSyntax; }},
                    RoundTripCase{"Spaces", [] { return kSpaces; }},
                    RoundTripCase{"Unicode", [] { return kUnicode; }},
                    RoundTripCase{"EmptyEntriesAndDuplicates",
                                  [] { return StringList{"", "", "a", "a", "", ";", ";", ""}; }},
                    RoundTripCase{"OnlyAnEmptyEntry", [] { return StringList{""}; }},
                    RoundTripCase{"LongEntries", LongEntries},
                    RoundTripCase{"HundredThousandEntries", HundredThousandEntries}),
    [](const auto &info) { return std::string(info.param.name); });

struct BadCall {
    const char *name;
    const char *interface; // nullptr: a call without an interface
    const char *method;
    const char *parameters; // GVariant text, nullptr for none
    const char *error_name;
    const char *path = kObjectPath;
};

std::ostream &operator<<(std::ostream &out, const BadCall &call)
{
    return out << call.name;
}

// Who refuses each: the bus for interfaces that its policy does not let
// through to the service, GDBus in the daemon for the rest, checking the call
// against the interface before any handler of the service runs.
const BadCall kBadCalls[] = {
    {"UnknownMethod", kInterface, "SetAllowedNow", "(['a'],)",
     "org.freedesktop.DBus.Error.UnknownMethod"},
    {"MethodInOtherCase", kInterface, "getallowed", nullptr,
     "org.freedesktop.DBus.Error.UnknownMethod"},
    {"UnknownInterface", "com.tevo.AddonDevMode2", "GetAllowed", nullptr,
     "org.freedesktop.DBus.Error.AccessDenied"},
    {"InterfaceOfAnotherService", "org.freedesktop.PolicyKit1.Authority", "CheckAuthorization",
     nullptr, "org.freedesktop.DBus.Error.AccessDenied"},
    {"UnknownMethodOfAllowedInterface", "org.freedesktop.DBus.Peer", "Reboot", nullptr,
     "org.freedesktop.DBus.Error.UnknownMethod"},
    {"UnknownObject", kInterface, "GetAllowed", nullptr, "org.freedesktop.DBus.Error.UnknownMethod",
     "/com/tevo/AddonDevMode1/other"},
    {"RootObject", kInterface, "SetAllowed", "(['a'],)", "org.freedesktop.DBus.Error.UnknownMethod",
     "/"},
    {"MissingProperty", "org.freedesktop.DBus.Properties", "Get",
     "('com.tevo.AddonDevMode1', 'AllowedApis')", "org.freedesktop.DBus.Error.InvalidArgs"},
    {"SetMissingProperty", "org.freedesktop.DBus.Properties", "Set",
     "('com.tevo.AddonDevMode1', 'AllowedApis', <['a']>)",
     "org.freedesktop.DBus.Error.InvalidArgs"},
    {"PropertiesOfUnknownInterface", "org.freedesktop.DBus.Properties", "GetAll",
     "('com.tevo.Nothing',)", "org.freedesktop.DBus.Error.InvalidArgs"},
    // Arguments that do not fit the method's signature.
    {"SetAllowedWithBytes", kInterface, "SetAllowed", "(b'abc',)",
     "org.freedesktop.DBus.Error.InvalidArgs"},
    {"SetAllowedWithNestedArrays", kInterface, "SetAllowed", "([['a']],)",
     "org.freedesktop.DBus.Error.InvalidArgs"},
    {"SetAllowedWithVariant", kInterface, "SetAllowed", "(<['a']>,)",
     "org.freedesktop.DBus.Error.InvalidArgs"},
    {"SetAllowedWithIntegers", kInterface, "SetAllowed", "([1, 2],)",
     "org.freedesktop.DBus.Error.InvalidArgs"},
    {"SetAllowedWithObjectPaths", kInterface, "SetAllowed", "([objectpath '/a'],)",
     "org.freedesktop.DBus.Error.InvalidArgs"},
    {"SetAllowedWithString", kInterface, "SetAllowed", "('a',)",
     "org.freedesktop.DBus.Error.InvalidArgs"},
    {"SetAllowedWithExtraArgument", kInterface, "SetAllowed", "(['a'], true)",
     "org.freedesktop.DBus.Error.InvalidArgs"},
    {"SetAllowedWithoutArgument", kInterface, "SetAllowed", "()",
     "org.freedesktop.DBus.Error.InvalidArgs"},
    {"SetAllowAllWithInteger", kInterface, "SetAllowAll", "(1,)",
     "org.freedesktop.DBus.Error.InvalidArgs"},
    {"SetAllowAllWithArray", kInterface, "SetAllowAll", "([true],)",
     "org.freedesktop.DBus.Error.InvalidArgs"},
    {"SetAllowAllWithString", kInterface, "SetAllowAll", "('true',)",
     "org.freedesktop.DBus.Error.InvalidArgs"},
    {"SetAllowAllWithExtraArgument", kInterface, "SetAllowAll", "(true, true)",
     "org.freedesktop.DBus.Error.InvalidArgs"},
    {"GetAllowedWithEmptyArray", kInterface, "GetAllowed", "(@as [],)",
     "org.freedesktop.DBus.Error.InvalidArgs"},
    {"GetAllowedWithArgument", kInterface, "GetAllowed", "('a',)",
     "org.freedesktop.DBus.Error.InvalidArgs"},
};

class BadCallTest : public DaemonTest, public testing::WithParamInterface<BadCall>
{
};

// The call is answered with an error and changes nothing; the daemon logs
// nothing and serves the next calls as before.
TEST_P(BadCallTest, GetsAnErrorAndTheDaemonKeepsServing)
{
    const BadCall &call = GetParam();
    ASSERT_TRUE(Replied(SetAllowed({"org.example.Kept"})));
    const std::optional<FileState> before = AgedStateOf(kConfigPath);
    ASSERT_TRUE(before);
    const size_t mark = Mark();

    kvconf::GUniquePtr<GVariant> parameters;
    if (call.parameters) {
        kvconf::GUniqueOutPtr<GError> error;
        parameters.reset(
            g_variant_parse(nullptr, call.parameters, nullptr, nullptr, error.outPtr()));
        ASSERT_TRUE(parameters) << call.parameters << ": " << error->message;
    }
    const Answer answer =
        CallOn(SystemBus(), call.interface, call.method, parameters.get(), call.path);
    EXPECT_FALSE(answer.reply) << answer;
    EXPECT_EQ(answer.error_name, call.error_name) << answer;
    const std::vector<LogRecord> records = RecordsSince(mark);
    EXPECT_TRUE(records.empty()) << FormatRecords(records);
    EXPECT_EQ(StateOf(kConfigPath), before);

    ASSERT_TRUE(m_daemon->Running());
    EXPECT_TRUE(Replied(CallOn(SystemBus(), "org.freedesktop.DBus.Peer", "Ping", nullptr)));
    EXPECT_EQ(GetAllowed(), StringList{"org.example.Kept"});
    EXPECT_TRUE(Replied(SetAllowed({"org.example.After"})));
    EXPECT_EQ(GetAllowed(), StringList{"org.example.After"});
}

INSTANTIATE_TEST_SUITE_P(Calls, BadCallTest, testing::ValuesIn(kBadCalls),
                         [](const auto &info) { return std::string(info.param.name); });

// D-Bus lets a method call leave out its interface, which the bus policy
// does not let through, so that no call reaches a method it does not name.
// GDBus's call helpers insist on an interface: the message is built by hand.
TEST_F(BadCallTest, CallWithoutInterfaceIsRefusedByTheBus)
{
    ASSERT_TRUE(Replied(SetAllowed({"org.example.Kept"})));
    auto call = kvconf::GRefPtr<GDBusMessage>::adopt(
        g_dbus_message_new_method_call(kBusName, kObjectPath, nullptr, "SetAllowed"));
    g_dbus_message_set_body(call.get(), StrvTuple({"org.example.Sneaked"}));
    kvconf::GUniqueOutPtr<GError> error;
    auto reply =
        kvconf::GRefPtr<GDBusMessage>::adopt(g_dbus_connection_send_message_with_reply_sync(
            SystemBus(), call.get(), G_DBUS_SEND_MESSAGE_FLAGS_NONE, -1, nullptr, nullptr,
            error.outPtr()));
    ASSERT_TRUE(reply) << error->message;
    EXPECT_EQ(g_dbus_message_get_message_type(reply.get()), G_DBUS_MESSAGE_TYPE_ERROR);
    EXPECT_STREQ(g_dbus_message_get_error_name(reply.get()),
                 "org.freedesktop.DBus.Error.AccessDenied");
    EXPECT_TRUE(m_daemon->Running());
    EXPECT_EQ(GetAllowed(), StringList{"org.example.Kept"});
}

} // namespace
