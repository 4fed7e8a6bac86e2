// SPDX-License-Identifier: LGPL-2.1-or-later
// korvaneconfctl against the real daemon in the sandbox: what it sends, what it
// prints, and how it reports each kind of failure.

#include "kvconf-test.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace kvconf::test;

namespace
{

// Exit statuses as korvaneconfctl --help documents them.
constexpr int kExitUsage = 1;
constexpr int kExitRefused = 2;
constexpr int kExitAuthFailed = 3;
constexpr int kExitServiceFailed = 4;
constexpr int kExitNotRunning = 5;
constexpr int kExitOther = 6;

// Every run treats a GLib critical in the client as a crash.
CommandResult Ctl(const StringList &args, RunAs as = RunAs::Root, const StringList &env = {})
{
    StringList argv = {"env", "G_DEBUG=fatal-criticals"};
    argv.insert(argv.end(), env.begin(), env.end());
    argv.push_back(KVCONF_CLIENT_PATH);
    argv.insert(argv.end(), args.begin(), args.end());
    return Run(argv, as);
}

std::string Lines(const StringList &items)
{
    std::string text;
    for (const auto &item : items)
        text += item + "\n";
    return text;
}

::testing::AssertionResult ExitedWith(const CommandResult &result, int code)
{
    if (result.status == ExitStatus::ExitedWith(code))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "expected exit " << code << ", got " << result;
}

// A failure is one line on stderr and nothing on stdout.
::testing::AssertionResult FailedWithLine(const CommandResult &result, int code,
                                          const std::string &line_prefix)
{
    if (result.status != ExitStatus::ExitedWith(code))
        return ::testing::AssertionFailure() << "expected exit " << code << ", got " << result;
    if (!result.out.empty())
        return ::testing::AssertionFailure() << "stdout not empty: " << result;
    const std::string expected = "korvaneconfctl: " + line_prefix;
    if (result.err.compare(0, expected.size(), expected) != 0 || result.err.back() != '\n' ||
        result.err.find('\n') != result.err.size() - 1)
        return ::testing::AssertionFailure()
               << "expected one stderr line starting \"" << expected << "\", got " << result;
    return ::testing::AssertionSuccess();
}

using ClientTest = DaemonTest;

// Each direction is checked against the daemon itself, so that a fault in
// sending cannot hide behind the same fault in printing.
TEST_F(ClientTest, SetStoresExactlyTheApisGiven)
{
    const std::vector<std::pair<StringList, StringList>> cases = {
        {{"set", "org.example.Camera", "org.example.Mic"},
         {"org.example.Camera", "org.example.Mic"}},
        {{"set", "*"}, {"*"}},
        {{"set", "a", "a", " spaced name ", "café", ""}, {"a", "a", " spaced name ", "café", ""}},
        {{"set", "--", "-x", "--json", "b"}, {"-x", "--json", "b"}},
        {{"set", "before", "--", "-after"}, {"before", "-after"}},
        {{"set"}, {}},
        {{"set", "--"}, {}},
    };
    for (const auto &[args, stored] : cases) {
        ASSERT_TRUE(Replied(SetAllowed({"previous"})));
        const CommandResult result = Ctl(args);
        EXPECT_TRUE(ExitedWith(result, 0)) << args.size();
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(GetAllowed(), stored) << "after " << ::testing::PrintToString(args);
    }
}

TEST_F(ClientTest, GetPrintsOneApiPerLine)
{
    for (const StringList &list : {StringList{"org.example.Camera", "*", "café"}, StringList{}}) {
        ASSERT_TRUE(Replied(SetAllowed(list)));
        const CommandResult result = Ctl({"get"});
        EXPECT_TRUE(ExitedWith(result, 0));
        EXPECT_EQ(result.out, Lines(list));
        EXPECT_EQ(result.err, "");
    }
}

TEST_F(ClientTest, GetBeforeAnyConfigurationPrintsNothing)
{
    const CommandResult result = Ctl({"get"});
    EXPECT_TRUE(ExitedWith(result, 0));
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(Ctl({"get", "--json"}).out, "[]\n");
}

TEST_F(ClientTest, GetJsonEscapesEveryStringCorrectly)
{
    ASSERT_TRUE(Replied(SetAllowed({"plain", "quo\"te", "back\\slash", "line\nbreak", "tab\there",
                                    "\x01\x1f\x7f", "\b\f\r", "café ☕ 𝄞", "", "/slash"})));
    const CommandResult result = Ctl({"--json", "get"});
    EXPECT_TRUE(ExitedWith(result, 0));
    EXPECT_EQ(result.out, "[\"plain\",\"quo\\\"te\",\"back\\\\slash\",\"line\\nbreak\","
                          "\"tab\\there\",\"\\u0001\\u001f\\u007f\",\"\\b\\f\\r\","
                          "\"café ☕ 𝄞\",\"\",\"/slash\"]\n");
    EXPECT_EQ(result.err, "");
}

TEST_F(ClientTest, AllowAllSwitchesBetweenEveryApiAndNone)
{
    ASSERT_TRUE(Replied(SetAllowed({"org.example.Camera", "org.example.Mic"})));
    EXPECT_TRUE(ExitedWith(Ctl({"allow-all", "on"}), 0));
    EXPECT_EQ(GetAllowed(), StringList{"*"});
    EXPECT_EQ(Ctl({"get", "--json"}).out, "[\"*\"]\n");
    EXPECT_TRUE(ExitedWith(Ctl({"allow-all", "on"}), 0));
    EXPECT_EQ(GetAllowed(), StringList{"*"});

    EXPECT_TRUE(ExitedWith(Ctl({"allow-all", "off"}), 0));
    EXPECT_EQ(GetAllowed(), StringList{});
    EXPECT_EQ(Ctl({"get"}).out, "");
}

// The sandbox's own variable is replaced by a dead address, so only the
// option can reach the daemon.
TEST_F(ClientTest, AddressOptionChoosesTheBus)
{
    const char *inside = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
    const char *outside = std::getenv("KVCONF_SANDBOX_OUTSIDE_BUS_ADDRESS");
    ASSERT_NE(inside, nullptr);
    ASSERT_NE(outside, nullptr);
    const std::string dead = "DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent/bus";

    ASSERT_TRUE(Replied(SetAllowed({"org.example.Camera"})));
    for (const std::string address : {inside, outside}) {
        const CommandResult result = Ctl({"--address", address, "get"}, RunAs::Root, {dead});
        EXPECT_TRUE(ExitedWith(result, 0)) << address;
        EXPECT_EQ(result.out, "org.example.Camera\n");
    }
    EXPECT_TRUE(ExitedWith(Ctl({"--address=" + std::string(outside), "set", "x"}), 0));
    EXPECT_EQ(GetAllowed(), StringList{"x"});

    EXPECT_TRUE(FailedWithLine(Ctl({"get"}, RunAs::Root, {dead}), kExitNotRunning,
                               "cannot connect to the system bus: "));
    EXPECT_TRUE(FailedWithLine(Ctl({"--system", "get"}, RunAs::Root, {dead}), kExitNotRunning,
                               "cannot connect to the system bus: "));
    EXPECT_TRUE(FailedWithLine(Ctl({"--address=unix:path=/nonexistent/bus", "get"}),
                               kExitNotRunning,
                               "cannot connect to the bus at unix:path=/nonexistent/bus: "));
}

const std::vector<StringList> kEveryCommand = {{"get"}, {"set", "a"}, {"allow-all", "on"}};

TEST_F(ClientTest, RefusedCallerGetsTheRefusedExit)
{
    ASSERT_TRUE(Replied(SetAllowed({"kept"})));
    for (const StringList &args : kEveryCommand) {
        const CommandResult result = Ctl(args, RunAs::Nobody);
        EXPECT_TRUE(FailedWithLine(result, kExitRefused, ""));
        EXPECT_EQ(result.err,
                  "korvaneconfctl: refused: Caller is not authorized to perform this action\n");
    }
    EXPECT_EQ(GetAllowed(), StringList{"kept"});
}

TEST_F(ClientTest, BusPolicyDenialGetsTheRefusedExit)
{
    {
        std::ofstream policy("/etc/dbus-1/system.d/zz-deny-nobody.conf");
        policy << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration "
                  "1.0//EN\" \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                  "<busconfig><policy user=\"nobody\">"
                  "<deny send_destination=\"com.tevo.AddonDevMode1\"/>"
                  "</policy></busconfig>\n";
    }
    kvconf::GUniqueOutPtr<GError> error;
    kvconf::GUniquePtr<GVariant> reply(g_dbus_connection_call_sync(
        SystemBus(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "ReloadConfig", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, error.outPtr()));
    ASSERT_TRUE(reply) << error->message;

    CommandResult result;
    EXPECT_TRUE(PollUntil([&] {
        result = Ctl({"get"}, RunAs::Nobody);
        return result.status != ExitStatus::ExitedWith(kExitRefused) ||
               result.err.find("denied by the bus policy") != std::string::npos;
    }));
    EXPECT_TRUE(FailedWithLine(result, kExitRefused, "denied by the bus policy: "));
}

TEST_F(ClientTest, FailedAuthorizationCheckGetsItsOwnExit)
{
    ASSERT_TRUE(StopPolkitd());
    for (const StringList &args : kEveryCommand) {
        const CommandResult result = Ctl(args);
        EXPECT_TRUE(FailedWithLine(result, kExitAuthFailed, ""));
        EXPECT_EQ(result.err, "korvaneconfctl: authorization check failed: Failed to authorize "
                              "caller\n");
    }
}

TEST_F(ClientTest, ServiceFailurePrintsTheServiceMessage)
{
    const CommandResult result = Ctl({"set", "org.example.Camera", "com.tevo.AddonDevMode1"});
    EXPECT_TRUE(FailedWithLine(result, kExitServiceFailed, ""));
    EXPECT_EQ(result.err, "korvaneconfctl: service failure: Failed to set developer mode\n");
}

// A value the key file cannot read as a list loads, but then fails every read.
TEST_F(ClientTest, UnreadableListFailsGetAndAllowAll)
{
    StopDaemon();
    WriteFile(kConfigPath, "[Developer mode]\nallowed_apis=bad\\qescape;\n");
    StartDaemon();

    const std::vector<std::pair<StringList, std::string>> cases = {
        {{"get"}, "Failed to get current developer mode"},
        {{"get", "--json"}, "Failed to get current developer mode"},
        {{"allow-all", "off"}, "Failed to set new developer mode state"},
    };
    for (const auto &[args, message] : cases) {
        const CommandResult result = Ctl(args);
        EXPECT_TRUE(FailedWithLine(result, kExitServiceFailed, ""));
        EXPECT_EQ(result.err, "korvaneconfctl: service failure: " + message + "\n");
    }
}

TEST_F(ClientTest, StoppedServiceGetsTheNotRunningExit)
{
    StopDaemon();
    for (const StringList &args : kEveryCommand) {
        const CommandResult result = Ctl(args);
        EXPECT_TRUE(FailedWithLine(result, kExitNotRunning, "service not running: "));
        EXPECT_NE(result.err.find(kBusName), std::string::npos) << result;
    }
}

TEST_F(ClientTest, UnwritableOutputGetsTheOtherExit)
{
    ASSERT_TRUE(Replied(SetAllowed({"org.example.Camera"})));
    const CommandResult result =
        Run({"sh", "-c", std::string(KVCONF_CLIENT_PATH) + " get >/dev/full"});
    EXPECT_TRUE(FailedWithLine(result, kExitOther, "cannot write the output: "));
}

// Nothing reaches the daemon: it logs nothing and stores nothing.
TEST_F(ClientTest, UsageErrorsAreReportedBeforeAnyCall)
{
    const std::vector<StringList> cases = {
        {},
        {"frobnicate"},
        {"--bogus", "get"},
        {"get", "extra"},
        {"set", "-x"},
        {"set", "\xff"},
        {"allow-all"},
        {"allow-all", "yes"},
        {"allow-all", "on", "off"},
        {"--json", "set", "a"},
        {"allow-all", "on", "--json"},
        {"--system", "--address=unix:path=/nonexistent/bus", "get"},
        {"--address=no-colon", "get"},
        {"--address=", "get"},
    };
    const size_t daemon_records = m_daemon->Log().size();
    for (const StringList &args : cases) {
        const CommandResult result = Ctl(args);
        EXPECT_TRUE(FailedWithLine(result, kExitUsage, "")) << ::testing::PrintToString(args);
    }
    EXPECT_FALSE(fs::exists(kConfigPath));
    EXPECT_EQ(m_daemon->Log().size(), daemon_records) << FormatRecords(m_daemon->Log());
}

TEST_F(ClientTest, HelpListsTheCommandsAndExitStatuses)
{
    const CommandResult result = Ctl({"--help"});
    EXPECT_TRUE(ExitedWith(result, 0));
    EXPECT_EQ(result.err, "");
    for (const char *text : {"  get ", "  set [--] [API…] ", "  allow-all on|off ", "--json",
                             "--system", "--address=ADDRESS", "  0  success", "  1  usage error",
                             "  2  refused", "  3  the authorization check", "  4  the service",
                             "  5  the service is not running", "  6  any other failure"})
        EXPECT_NE(result.out.find(text), std::string::npos) << text;
}

} // namespace
