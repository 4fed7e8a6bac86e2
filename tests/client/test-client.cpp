// SPDX-License-Identifier: LGPL-2.1-or-later
// korvaneconfctl against the real daemon in the sandbox: what it sends, what it
// prints, and how it reports each kind of failure.

#include "com.tevo.AddonDevMode1-generated.h"
#include "kvconf-test.h"

#include <gtest/gtest.h>

#include <csignal>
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

// The built client, or the installed one when the installed service is tested.
std::string ClientPath()
{
    return OnInstalledSystem() ? KVCONF_INSTALLED_CLIENT_PATH : BuildTreePath(KVCONF_CLIENT_PATH);
}

// Every run treats a GLib critical in the client as a crash.
StringList CtlArgv(const StringList &args, const StringList &env = {})
{
    StringList argv = {"env", "G_DEBUG=fatal-criticals"};
    argv.insert(argv.end(), env.begin(), env.end());
    argv.push_back(ClientPath());
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

CommandResult Ctl(const StringList &args, RunAs as = RunAs::Root, const StringList &env = {})
{
    return Run(CtlArgv(args, env), as);
}

// Runs the client as root, as Ctl() does, without blocking this thread's main
// context, which keeps running meanwhile, so that a service of the test
// itself can answer it. out is its standard output: Stream::Pipe captures it.
CommandResult CtlAsync(const StringList &args, Stream out = Stream::Pipe)
{
    ProcessOptions options;
    options.out = out;
    options.dispatch = true;
    return Run(CtlArgv(args), options);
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
// option can reach the daemon, through the sandbox's bus seen from outside.
KVCONF_SANDBOX_ONLY("ClientTest.AddressOptionChoosesTheBus");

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

// It changes the bus's policy for good.
KVCONF_SANDBOX_ONLY("ClientTest.BusPolicyDenialGetsTheRefusedExit");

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
        {{"status"}, "Failed to get current developer mode"},
        {{"allow-all", "off"}, "Failed to set new developer mode state"},
    };
    for (const auto &[args, message] : cases) {
        const CommandResult result = Ctl(args);
        EXPECT_TRUE(FailedWithLine(result, kExitServiceFailed, ""));
        EXPECT_EQ(result.err, "korvaneconfctl: service failure: " + message + "\n");
    }
}

// The installed service is started by the call: the bus activates it.
KVCONF_SANDBOX_ONLY("ClientTest.StoppedServiceGetsTheNotRunningExit");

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
    const CommandResult result = Run({"sh", "-c", std::string(ClientPath()) + " get >/dev/full"});
    EXPECT_TRUE(FailedWithLine(result, kExitOther, "cannot write the output: "));
}

// Nothing reaches the daemon: it logs nothing and stores nothing.
TEST_F(ClientTest, UsageErrorsAreReportedBeforeAnyCall)
{
    const std::vector<StringList> cases = {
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
        {"status", "extra"},
        {"help", "get"},
        {"version", "now"},
        {"--timeout"},
        {"--timeout=0", "get"},
        {"--timeout", "soon", "get"},
        {"--null", "set", "a"},
        {"-0", "status"},
        {"--json", "--null", "get"},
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
    for (const char *text : {"  status ",
                             "  get ",
                             "  set [--] [API…] ",
                             "  allow-all on|off ",
                             "  help ",
                             "  version ",
                             "--json",
                             "-0, --null",
                             "--system",
                             "--address=ADDRESS",
                             "--timeout=SECONDS",
                             "(default 25)",
                             "--version",
                             "  0  success",
                             "  1  usage error",
                             "  2  refused",
                             "  3  the authorization check",
                             "  4  the service",
                             "  5  the service is not running",
                             "  6  any other failure",
                             "status 141",
                             "  Allowed APIs: 2\n",
                             "  {\"reachable\":true,\"allowed_apis\":2,\"all_apis\":false}\n"})
        EXPECT_NE(result.out.find(text), std::string::npos) << text;
}

// Without a command, the client says whether the service answers and what
// the list allows; "*" anywhere in the list stands for every API.
struct StatusCase {
    const char *name;
    std::optional<StringList> stored; // nullopt: nothing was ever stored
    unsigned count;
    bool every_api;
};

class StatusTest : public DaemonTest, public testing::WithParamInterface<StatusCase>
{
};

TEST_P(StatusTest, SaysHowManyApisAreAllowedAndWhetherAllAre)
{
    const StatusCase &c = GetParam();
    if (c.stored) {
        ASSERT_TRUE(Replied(SetAllowed(*c.stored)));
    }
    const std::string count = std::to_string(c.count);
    const std::string words =
        "Service:      reachable\nAllowed APIs: " + count +
        "\nAll APIs:     " + (c.every_api ? "yes (the list holds \"*\")" : "no") + "\n";
    const std::string json = "{\"reachable\":true,\"allowed_apis\":" + count +
                             ",\"all_apis\":" + (c.every_api ? "true" : "false") + "}\n";
    const std::vector<std::pair<StringList, std::string>> runs = {
        {{}, words},
        {{"status"}, words},
        {{"--json"}, json},
        {{"status", "--json"}, json},
    };
    for (const auto &[args, expected] : runs) {
        const CommandResult result = Ctl(args);
        EXPECT_TRUE(ExitedWith(result, 0)) << testing::PrintToString(args);
        EXPECT_EQ(result.out, expected) << testing::PrintToString(args);
        EXPECT_EQ(result.err, "");
    }
    EXPECT_EQ(GetAllowed(), c.stored.value_or(StringList{}));
}

INSTANTIATE_TEST_SUITE_P(
    Lists, StatusTest,
    testing::Values(
        StatusCase{"NothingStored", std::nullopt, 0, false},
        StatusCase{"Specific", StringList{"org.example.Camera", "org.example.Mic"}, 2, false},
        StatusCase{"EveryApi", StringList{"*"}, 1, true},
        StatusCase{"EveryApiAmongOthers", StringList{"org.example.Camera", "*"}, 2, true},
        StatusCase{"LookalikesOfTheStar", StringList{"**", " *", "*.*", "", ""}, 5, false}),
    [](const auto &info) { return std::string(info.param.name); });

// A user who cannot get the list from status learns why exactly as from get.
// (Its last step stops the service, which the installed bus would activate.)
KVCONF_SANDBOX_ONLY("ClientTest.StatusFailsExactlyAsGetDoes");

TEST_F(ClientTest, StatusFailsExactlyAsGetDoes)
{
    const auto fails_as_get = [](RunAs as, const StringList &env, int code) {
        const CommandResult get = Ctl({"get"}, as, env);
        EXPECT_TRUE(FailedWithLine(get, code, ""));
        for (const StringList &args : {StringList{}, StringList{"status"}, StringList{"--json"}}) {
            const CommandResult status = Ctl(args, as, env);
            EXPECT_EQ(status.status, get.status) << testing::PrintToString(args) << status;
            EXPECT_EQ(status.out, "") << testing::PrintToString(args);
            EXPECT_EQ(status.err, get.err) << testing::PrintToString(args);
        }
    };
    {
        SCOPED_TRACE("refused by polkit");
        fails_as_get(RunAs::Nobody, {}, kExitRefused);
    }
    {
        SCOPED_TRACE("no bus at DBUS_SYSTEM_BUS_ADDRESS");
        fails_as_get(RunAs::Root, {"DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent/bus"},
                     kExitNotRunning);
    }
    ASSERT_TRUE(StopPolkitd());
    {
        SCOPED_TRACE("polkitd stopped");
        fails_as_get(RunAs::Root, {}, kExitAuthFailed);
    }
    ASSERT_TRUE(StartPolkitd());
    StopDaemon();
    {
        SCOPED_TRACE("service stopped");
        fails_as_get(RunAs::Root, {}, kExitNotRunning);
    }
}

// help and version are commands as well as options, and win over the rest of
// the command line: nothing is sent.
TEST_F(ClientTest, HelpAndVersionAreCommandsAndOptions)
{
    const CommandResult help = Ctl({"--help"});
    ASSERT_TRUE(ExitedWith(help, 0));
    ASSERT_NE(help.out.find("Usage:"), std::string::npos) << help;
    for (const StringList &args :
         {StringList{"help"}, StringList{"-h"}, StringList{"set", "x", "--help"},
          StringList{"--help", "frob"}}) {
        const CommandResult result = Ctl(args);
        EXPECT_TRUE(ExitedWith(result, 0)) << testing::PrintToString(args);
        EXPECT_EQ(result.out, help.out) << testing::PrintToString(args);
        EXPECT_EQ(result.err, "");
    }
    for (const StringList &args :
         {StringList{"version"}, StringList{"--version"}, StringList{"--version", "set", "x"}}) {
        const CommandResult result = Ctl(args);
        EXPECT_TRUE(ExitedWith(result, 0)) << testing::PrintToString(args);
        EXPECT_EQ(result.out, "korvaneconfctl " KVCONF_VERSION "\n")
            << testing::PrintToString(args);
        EXPECT_EQ(result.err, "");
    }
    EXPECT_FALSE(fs::exists(kConfigPath));
}

// With NUL after each entry, a newline inside one no longer splits it.
TEST_F(ClientTest, GetNullEndsEachApiWithANul)
{
    for (const StringList &list :
         {StringList{"org.example.Camera", "line\nbreak", "", "café", "*"}, StringList{}}) {
        ASSERT_TRUE(Replied(SetAllowed(list)));
        std::string expected;
        for (const std::string &api : list)
            expected += api + '\0';
        for (const StringList &args : {StringList{"get", "--null"}, StringList{"-0", "get"}}) {
            const CommandResult result = Ctl(args);
            EXPECT_TRUE(ExitedWith(result, 0)) << testing::PrintToString(args);
            EXPECT_EQ(result.out, expected) << testing::PrintToString(args);
            EXPECT_EQ(result.err, "");
        }
    }
}

// As in "korvaneconfctl get | head -1": the reader has gone, and the client
// ends as the other programs of a pipeline do, by SIGPIPE and without a word.
TEST_F(ClientTest, ReaderGoneEndsQuietlyBySigpipe)
{
    ASSERT_TRUE(Replied(SetAllowed({"org.example.Camera", "org.example.Mic"})));
    for (const StringList &args :
         {StringList{"get"}, StringList{"get", "--json"}, StringList{"get", "-0"}, StringList{},
          StringList{"status", "--json"}, StringList{"help"}, StringList{"--version"}}) {
        const CommandResult result = CtlAsync(args, Stream::BrokenPipe);
        EXPECT_EQ(result.status, ExitStatus::KilledBy(SIGPIPE))
            << testing::PrintToString(args) << result;
        EXPECT_EQ(result.err, "") << testing::PrintToString(args);
    }
}

// GLib would open its own descriptors, the bus connection among them, in the
// place of a closed standard output: the output would go there. A command
// that prints refuses to run; one that prints nothing works as ever.
TEST_F(ClientTest, ClosedStdoutGetsTheOtherExitBeforeAnyCall)
{
    ASSERT_TRUE(Replied(SetAllowed({"org.example.Camera"})));
    const size_t mark = Mark();
    for (const StringList &args : {StringList{"get"}, StringList{"get", "--json"}, StringList{},
                                   StringList{"help"}, StringList{"version"}}) {
        const CommandResult result = CtlAsync(args, Stream::Closed);
        EXPECT_TRUE(FailedWithLine(result, kExitOther,
                                   "cannot write the output: standard output is closed"))
            << testing::PrintToString(args);
    }
    EXPECT_EQ(RecordsSince(mark).size(), 0u) << FormatRecords(RecordsSince(mark));

    EXPECT_TRUE(ExitedWith(CtlAsync({"set", "org.example.Mic"}, Stream::Closed), 0));
    EXPECT_EQ(GetAllowed(), StringList{"org.example.Mic"});
    EXPECT_TRUE(ExitedWith(CtlAsync({"allow-all", "on"}, Stream::Closed), 0));
    EXPECT_EQ(GetAllowed(), StringList{"*"});
}

// Whatever an argument holds, a failure stays one line on the terminal.
TEST_F(ClientTest, ArgumentsInTheErrorLineAreEscaped)
{
    const struct {
        StringList args;
        int code;
        const char *line;
    } cases[] = {
        {{"fr\nob\x1b[0m"},
         kExitUsage,
         "korvaneconfctl: unknown command \"fr\\nob\\x1b[0m\" (see korvaneconfctl --help)\n"},
        {{"--bo\ngus"},
         kExitUsage,
         "korvaneconfctl: Unknown option --bo\\ngus (see korvaneconfctl --help)\n"},
        {{"--address=unix:path=/no\nwhere\t\\", "get"},
         kExitNotRunning,
         "korvaneconfctl: cannot connect to the bus at unix:path=/no\\nwhere\\t\\\\: Could not "
         "connect: No such file or directory\n"},
    };
    for (const auto &c : cases) {
        const CommandResult result = Ctl(c.args);
        EXPECT_TRUE(ExitedWith(result, c.code)) << testing::PrintToString(c.args);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, c.line);
    }
}

// An address that does not parse is one more bus that cannot be reached.
TEST_F(ClientTest, BadAddressGetsTheNotRunningExit)
{
    for (const std::string address : {"no-colon", "", "unix:", "frob:x=y",
                                      "unix:path=/nonexistent/bus", "unix:path=/dev/null"}) {
        EXPECT_TRUE(FailedWithLine(Ctl({"--address=" + address, "get"}), kExitNotRunning,
                                   "cannot connect to the bus at " + address + ": "))
            << address;
        EXPECT_TRUE(
            FailedWithLine(Ctl({"get"}, RunAs::Root, {"DBUS_SYSTEM_BUS_ADDRESS=" + address}),
                           kExitNotRunning, "cannot connect to the system bus: "))
            << address;
    }
}

// A service that does not answer is given up after --timeout, not after the
// 25 s of the default, which the bound of each run here would not wait for.
TEST_F(ClientTest, TimeoutEndsTheWaitForAnAnswer)
{
    ASSERT_TRUE(Replied(SetAllowed({"org.example.Camera"})));
    const CommandResult answered = Ctl({"--timeout=20", "get"});
    EXPECT_TRUE(ExitedWith(answered, 0));
    EXPECT_EQ(answered.out, "org.example.Camera\n");

    ASSERT_TRUE(m_daemon->Signal(SIGSTOP));
    // Only reads: a change sent now would still be carried out later.
    for (const StringList &args :
         {StringList{"--timeout=0.5", "get"}, StringList{"status", "--timeout", "0.5"}}) {
        const CommandResult result = Run(CtlArgv(args), RunAs::Root, 10s);
        EXPECT_TRUE(FailedWithLine(result, kExitOther, "")) << testing::PrintToString(args);
        EXPECT_EQ(result.err, "korvaneconfctl: no reply from the service: Timeout was reached\n");
    }
    ASSERT_TRUE(m_daemon->Signal(SIGCONT));
    EXPECT_EQ(GetAllowed(), StringList{"org.example.Camera"});
}

// The service's own messages are shown as the client's arguments are. The
// daemon sends none that would need it, so a service of the test's own takes
// its name and answers with such messages.
struct ServiceMessageCase {
    const char *name;
    const char *error_name;
    const char *message;
    int code;
    const char *line;
};

// The service's name is the installed daemon's.
KVCONF_SANDBOX_ONLY("*/ServiceMessageTest.*");

class ServiceMessageTest : public SandboxTest,
                           public testing::WithParamInterface<ServiceMessageCase>
{
  protected:
    void Prepare() override
    {
        m_skeleton = kvconf::GRefPtr<AddonDevMode1>::adopt(addon_dev_mode1_skeleton_new());
        g_signal_connect(m_skeleton.get(), "handle-allow-get",
                         G_CALLBACK(+[](AddonDevMode1 *, GDBusMethodInvocation *invocation,
                                        gpointer data) -> gboolean {
                             const auto *c = static_cast<const ServiceMessageCase *>(data);
                             g_dbus_method_invocation_return_dbus_error(invocation, c->error_name,
                                                                        c->message);
                             return TRUE;
                         }),
                         const_cast<ServiceMessageCase *>(&GetParam()));
        ASSERT_TRUE(m_service.Serve(G_DBUS_INTERFACE_SKELETON(m_skeleton.get())));
    }

    void CleanUp() override { m_service.Stop(); }

    kvconf::GRefPtr<AddonDevMode1> m_skeleton;
    StandInService m_service;
};

TEST_P(ServiceMessageTest, IsEscapedIntoOneLine)
{
    const ServiceMessageCase &c = GetParam();
    for (const StringList &args : {StringList{"get"}, StringList{"status"}}) {
        const CommandResult result = CtlAsync(args);
        EXPECT_TRUE(ExitedWith(result, c.code)) << testing::PrintToString(args);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, std::string("korvaneconfctl: ") + c.line + "\n");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Messages, ServiceMessageTest,
    testing::Values(
        ServiceMessageCase{"NewlinesTabsAndBackslashes", kDbusFailed, "two\nlines\tand \\ more",
                           kExitServiceFailed, "service failure: two\\nlines\\tand \\\\ more"},
        ServiceMessageCase{"TerminalEscape", kNotAuthorized, "\x1b]0;title\x07\x1b[2J",
                           kExitRefused, "refused: \\x1b]0;title\\x07\\x1b[2J"},
        ServiceMessageCase{"UnicodeLineBreakAndCarriageReturn", "com.example.Error.Odd",
                           "next\xc2\x85line\rover", kExitOther,
                           "D-Bus error com.example.Error.Odd: next\\xc2\\x85line\\rover"}),
    [](const auto &info) { return std::string(info.param.name); });

// The bus refuses calls to the service while its queue for the service is
// full, and the service a call that does not fit among those waiting, each
// with LimitsExceeded and without carrying it out. The client makes such a
// call again while its time-out lasts, and reports any other refusal at once.
// A service of the test's own refuses the first calls it is sent.
struct RefusalCase {
    const char *name;
    const char *error_name;
    int refusals; // before it serves the call; -1 for every call
    StringList options;
    int code;
    const char *line; // how the error line starts, on failure
};

constexpr const char *kLimitsExceeded = "org.freedesktop.DBus.Error.LimitsExceeded";
constexpr const char *kQueueFull = "Rejected: destination has a full message queue";

// The service's name is the installed daemon's.
KVCONF_SANDBOX_ONLY("*/RefusalTest.*");

class RefusalTest : public SandboxTest, public testing::WithParamInterface<RefusalCase>
{
  protected:
    static constexpr const char *kServed[] = {"com.example.Camera", nullptr};

    void Prepare() override
    {
        m_skeleton = kvconf::GRefPtr<AddonDevMode1>::adopt(addon_dev_mode1_skeleton_new());
        g_signal_connect(m_skeleton.get(), "handle-allow-get",
                         G_CALLBACK(+[](AddonDevMode1 *object, GDBusMethodInvocation *invocation,
                                        gpointer data) -> gboolean {
                             auto *self = static_cast<RefusalTest *>(data);
                             if (!self->Refused(invocation))
                                 addon_dev_mode1_complete_allow_get(object, invocation, kServed);
                             return TRUE;
                         }),
                         this);
        g_signal_connect(m_skeleton.get(), "handle-allow-set",
                         G_CALLBACK(+[](AddonDevMode1 *object, GDBusMethodInvocation *invocation,
                                        const char *const *apis, gpointer data) -> gboolean {
                             auto *self = static_cast<RefusalTest *>(data);
                             if (!self->Refused(invocation)) {
                                 self->Store(apis);
                                 addon_dev_mode1_complete_allow_set(object, invocation);
                             }
                             return TRUE;
                         }),
                         this);
        ASSERT_TRUE(m_service.Serve(G_DBUS_INTERFACE_SKELETON(m_skeleton.get())));
    }

    void CleanUp() override { m_service.Stop(); }

    bool Refused(GDBusMethodInvocation *invocation)
    {
        const RefusalCase &c = GetParam();
        ++m_calls;
        if (c.refusals >= 0 && m_calls > c.refusals)
            return false;
        g_dbus_method_invocation_return_dbus_error(
            invocation, c.error_name, c.error_name == kLimitsExceeded ? kQueueFull : "no");
        return true;
    }

    void Store(const char *const *apis)
    {
        StringList list;
        for (const char *const *api = apis; *api; ++api)
            list.emplace_back(*api);
        m_stored.push_back(list);
    }

    kvconf::GRefPtr<AddonDevMode1> m_skeleton;
    StandInService m_service;
    int m_calls = 0;
    std::vector<StringList> m_stored;
};

TEST_P(RefusalTest, IsMadeAgainOnlyWhenRefusedForLoad)
{
    const RefusalCase &c = GetParam();
    for (const StringList &command : {StringList{"get"}, StringList{"set", "com.example.Audio"}}) {
        SCOPED_TRACE(testing::PrintToString(command));
        m_calls = 0;
        m_stored.clear();
        StringList args = c.options;
        args.insert(args.end(), command.begin(), command.end());
        const CommandResult result = CtlAsync(args);
        if (c.code != 0) {
            EXPECT_TRUE(FailedWithLine(result, c.code, c.line));
            EXPECT_TRUE(m_stored.empty());
        } else {
            EXPECT_TRUE(ExitedWith(result, 0));
            EXPECT_EQ(result.out, command[0] == "get" ? "com.example.Camera\n" : "");
            if (command[0] == "set") {
                EXPECT_EQ(m_stored, std::vector<StringList>{{"com.example.Audio"}});
            }
        }
        if (c.refusals < 0) {
            EXPECT_GT(m_calls, 2); // as long as the time-out lasts
        } else {
            EXPECT_EQ(m_calls, c.code == 0 ? c.refusals + 1 : 1);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, RefusalTest,
    testing::Values(
        RefusalCase{"QueueFullForAMoment", kLimitsExceeded, 3, {}, 0, ""},
        RefusalCase{"QueueFullUntilTheTimeout",
                    kLimitsExceeded,
                    -1,
                    {"--timeout=1"},
                    kExitOther,
                    "D-Bus error org.freedesktop.DBus.Error.LimitsExceeded: Rejected: destination "
                    "has a full message queue"},
        RefusalCase{"NotAuthorized", kNotAuthorized, 1, {}, kExitRefused, "refused: no"},
        RefusalCase{
            "ServiceFailed", kDbusFailed, 1, {}, kExitServiceFailed, "service failure: no"}),
    [](const auto &info) { return std::string(info.param.name); });

// GLib 2.74 cannot decode some valid messages (tests/hostile/test-undecodable.cpp)
// and closes the connection that brought one. A reply of that kind, from a
// service of the test's own, must end the client with its one line, not leave
// it waiting.
// The service of the test's own takes the service's name, the installed daemon's.
KVCONF_SANDBOX_ONLY("UndecodableReplyTest.*");

class UndecodableReplyTest : public SandboxTest
{
  protected:
    void Prepare() override
    {
        m_service = ConnectSystemBus();
        ASSERT_TRUE(m_service);
        m_filter =
            g_dbus_connection_add_filter(m_service.get(), AnswerUndecodably, nullptr, nullptr);
        ASSERT_TRUE(RequestName(m_service.get(), kBusName));
    }

    void CleanUp() override
    {
        if (m_filter)
            g_dbus_connection_remove_filter(m_service.get(), m_filter);
    }

    // Runs in GDBus's worker thread: answers every call of the service's
    // interface with "a{yg}s" {1: "a{sv}", 0x70: ""}, "x". GLib ends the array
    // before its last entry, then reads the string from the wrong place.
    static GDBusMessage *AnswerUndecodably(GDBusConnection *connection, GDBusMessage *message,
                                           gboolean incoming, gpointer)
    {
        if (!incoming ||
            g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL ||
            g_strcmp0(g_dbus_message_get_interface(message), kInterface) != 0)
            return message;
        GVariantBuilder entries;
        g_variant_builder_init(&entries, G_VARIANT_TYPE("a{yg}"));
        g_variant_builder_add(&entries, "{yg}", guchar(1), "a{sv}");
        g_variant_builder_add(&entries, "{yg}", guchar(0x70), "");
        auto reply = kvconf::GRefPtr<GDBusMessage>::adopt(g_dbus_message_new_method_reply(message));
        g_dbus_message_set_body(reply.get(), g_variant_new("(a{yg}s)", &entries, "x"));
        g_dbus_connection_send_message(connection, reply.get(), G_DBUS_SEND_MESSAGE_FLAGS_NONE,
                                       nullptr, nullptr);
        g_object_unref(message);
        return nullptr;
    }

    kvconf::GRefPtr<GDBusConnection> m_service;
    guint m_filter = 0;
};

TEST_F(UndecodableReplyTest, EndsTheClientWithItsLine)
{
    for (const StringList &args :
         {StringList{"get"}, StringList{"status"}, StringList{"set", "com.example.Camera"},
          StringList{"allow-all", "on"}}) {
        const CommandResult result = CtlAsync(args);
        EXPECT_TRUE(FailedWithLine(result, kExitNotRunning, "lost the connection to the bus: "))
            << testing::PrintToString(args);
    }
}

} // namespace
