// SPDX-License-Identifier: LGPL-2.1-or-later
// The korvaneconf process as it ships: its start and stop lines, its exit
// status, how start-up fails, and what it leaves alone at start.

#include "kvconf-test.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace kvconf::test;

namespace
{

const std::string kStopLine = "Received sigterm or sigint, exiting..";

// Counts every owner that the bus gives the service's name while it lives.
class NameOwnerWatch
{
  public:
    NameOwnerWatch()
    {
        m_id = g_dbus_connection_signal_subscribe(
            SystemBus(), "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged",
            "/org/freedesktop/DBus", kBusName, G_DBUS_SIGNAL_FLAGS_NONE, OnChanged, this, nullptr);
    }
    NameOwnerWatch(const NameOwnerWatch &) = delete;
    NameOwnerWatch &operator=(const NameOwnerWatch &) = delete;
    ~NameOwnerWatch() { g_dbus_connection_signal_unsubscribe(SystemBus(), m_id); }

    // Owners seen up to now: a call to the bus returns only after every
    // signal that the bus sent before its reply has been queued for us.
    int Owners()
    {
        (void)NameHasOwner(kBusName);
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        return m_owners;
    }

  private:
    static void OnChanged(GDBusConnection *, const char *, const char *, const char *, const char *,
                          GVariant *parameters, gpointer self)
    {
        const char *new_owner = nullptr;
        g_variant_get(parameters, "(&s&s&s)", nullptr, nullptr, &new_owner);
        if (*new_owner)
            static_cast<NameOwnerWatch *>(self)->m_owners++;
    }

    guint m_id = 0;
    int m_owners = 0;
};

// Each case starts and stops the daemon itself.
class ServiceTest : public DaemonTest
{
  protected:
    bool StartsAtSetUp() const override { return false; }
};

TEST_F(ServiceTest, StartLineIsTheFirstRecordAtNotice)
{
    StartDaemon();
    ASSERT_TRUE(SyncSyslog());

    const std::vector<LogRecord> records = m_daemon->Log();
    ASSERT_FALSE(records.empty());
    const LogRecord &first = records.front();
    EXPECT_EQ(first.message, kStartLine);
    EXPECT_EQ(first.facility | first.priority, LOG_DAEMON | LOG_NOTICE) << first;
    EXPECT_EQ(first.ident, "korvaneconf");
    EXPECT_EQ(ServiceLines(records),
              (std::vector<Line>{{LOG_NOTICE, kStartLine}, {LOG_INFO, kAcquiredLine}}));
}

#if !KVCONF_TEST_SANITIZED
// Started by hand under a checker that runs it on a simulated CPU, as under
// valgrind, the daemon serves as the process that was started: one that
// executed itself again on the way in would leave the checker behind and run
// on its own. (A sanitizer build cannot run under valgrind.)
// It starts the built daemon by hand; systemd starts the installed one.
KVCONF_SANDBOX_ONLY("ServiceTest.StartedUnderValgrindServesAsThatProcess");

TEST_F(ServiceTest, StartedUnderValgrindServesAsThatProcess)
{
    // The valgrind tests bring their own.
    setenv("KVCONF_DAEMON_WRAPPER", "valgrind --tool=none --quiet", 0);
    StartDaemon();

    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/" + std::to_string(m_daemon->Pid()) + "/exe", ec);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_NE(exe, fs::canonical(DaemonPath())) << "pid " << m_daemon->Pid() << " left valgrind";
    EXPECT_EQ(ServiceLines(m_daemon->Log()),
              (std::vector<Line>{{LOG_NOTICE, kStartLine}, {LOG_INFO, kAcquiredLine}}));
}
#endif

class StopSignalTest : public ServiceTest, public testing::WithParamInterface<int>
{
};

TEST_P(StopSignalTest, StopsWithStatusZeroAfterTheStopLine)
{
    StartDaemon();
    EXPECT_EQ(m_daemon->Stop(GetParam()), ExitStatus::ExitedWith(0));
    EXPECT_EQ(ServiceLines(m_daemon->Log()),
              (std::vector<Line>{
                  {LOG_NOTICE, kStartLine}, {LOG_INFO, kAcquiredLine}, {LOG_INFO, kStopLine}}));
    EXPECT_FALSE(NameHasOwner(kBusName));
}

std::string SignalName(const testing::TestParamInfo<int> &info)
{
    return info.param == SIGTERM ? "Sigterm" : "Sigint";
}

INSTANTIATE_TEST_SUITE_P(Signals, StopSignalTest, testing::Values(SIGTERM, SIGINT), SignalName);

// The stop handling itself, in a process of its own (kvconf-stop-helper),
// which raises the signals and does what the main loop does in the order
// given.
struct StopStepsCase {
    const char *name;
    StringList steps;
    std::string out; // after each step: whether a stop is requested
    ExitStatus status;
};

class StopStepsTest : public SandboxTest, public testing::WithParamInterface<StopStepsCase>
{
};

// The helper is not installed.
KVCONF_SANDBOX_ONLY("*/StopStepsTest.*");

// A stop signal requests the stop; a repeat of it ends the process only once
// the main loop has acted on the stop, and the signal not yet received stays
// caught.
TEST_P(StopStepsTest, RepeatEndsTheProcessOnlyOnceTheStopWasActedOn)
{
    // Found from where the test runs: no build path is built into it.
    StringList argv = {BuildTreePath(KVCONF_STOP_HELPER)};
    argv.insert(argv.end(), GetParam().steps.begin(), GetParam().steps.end());
    const CommandResult result = Run(argv);
    EXPECT_EQ(result.status, GetParam().status) << result;
    EXPECT_EQ(result.out, GetParam().out) << result;
}

INSTANTIATE_TEST_SUITE_P(Steps, StopStepsTest,
                         testing::Values(StopStepsCase{"RepeatsBeforeTheStopIsActedOn",
                                                       {"TERM", "TERM", "INT", "INT"},
                                                       "stop\nstop\nstop\nstop\n",
                                                       ExitStatus::ExitedWith(0)},
                                         StopStepsCase{"SigtermAfterTheStopIsActedOn",
                                                       {"TERM", "acted", "TERM"},
                                                       "stop\nstop\n",
                                                       ExitStatus::KilledBy(SIGTERM)},
                                         StopStepsCase{"SigintAfterTheStopIsActedOn",
                                                       {"INT", "acted", "INT"},
                                                       "stop\nstop\n",
                                                       ExitStatus::KilledBy(SIGINT)},
                                         StopStepsCase{"BothReceivedBeforeTheStopIsActedOn",
                                                       {"TERM", "INT", "acted", "INT"},
                                                       "stop\nstop\nstop\n",
                                                       ExitStatus::KilledBy(SIGINT)},
                                         StopStepsCase{"OtherSignalStaysCaught",
                                                       {"TERM", "acted", "INT"},
                                                       "stop\nstop\nstop\n",
                                                       ExitStatus::ExitedWith(0)},
                                         StopStepsCase{"NothingToActOnBeforeASignal",
                                                       {"acted", "TERM", "TERM"},
                                                       "none\nstop\nstop\n",
                                                       ExitStatus::ExitedWith(0)}),
                         [](const auto &info) { return std::string(info.param.name); });

class HeldStartTest : public ServiceTest, public testing::WithParamInterface<int>
{
};

// It holds the sandbox's bus and starts the daemon itself.
KVCONF_SANDBOX_ONLY("*/HeldStartTest.*");

// While start-up waits for the bus, a second stop signal only repeats the
// request: once the bus answers, the daemon acts on the stop as on one.
TEST_P(HeldStartTest, SecondSignalWhileWaitingForTheBusDoesNotEndIt)
{
    Daemon daemon;
    {
        StoppedBus bus;
        ASSERT_TRUE(bus.Stopped());
        ASSERT_TRUE(daemon.Start());
        ASSERT_TRUE(SignalTwice(daemon.Pid(), GetParam()));
        EXPECT_TRUE(daemon.Running()) << "ended by the second signal: " << daemon.WaitExit();
    }
    EXPECT_EQ(daemon.WaitExit(), ExitStatus::ExitedWith(0));
    const std::vector<Line> lines = ServiceLines(daemon.Log());
    EXPECT_THAT(lines, testing::Contains(Line{LOG_INFO, kStopLine}));
    EXPECT_THAT(lines,
                testing::Not(testing::Contains(LineIs(LOG_DEBUG, testing::StartsWith("main: ")))));
}

INSTANTIATE_TEST_SUITE_P(Signals, HeldStartTest, testing::Values(SIGTERM, SIGINT), SignalName);

struct StartFailureCase {
    const char *name;
    // Prepares the device and returns the lines the daemon is to write.
    std::function<std::vector<testing::Matcher<Line>>()> prepare;
    std::optional<std::string> file; // what the configuration file holds, if any
};

class StartFailureTest : public ServiceTest, public testing::WithParamInterface<StartFailureCase>
{
};

// Each starts the daemon itself, with an environment of its own.
KVCONF_SANDBOX_ONLY("*/StartFailureTest.*");

TEST_P(StartFailureTest, ExitsWithStatusOneAndTheMainDetailLine)
{
    const char *address = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
    ASSERT_NE(address, nullptr);
    const std::string bus_address = address;
    NameOwnerWatch watch;

    if (GetParam().file)
        WriteFile(kConfigPath, *GetParam().file);
    const std::vector<testing::Matcher<Line>> expected = GetParam().prepare();
    Daemon daemon;
    const bool started = !HasFailure() && daemon.Start();
    setenv("DBUS_SYSTEM_BUS_ADDRESS", bus_address.c_str(), 1);
    ASSERT_TRUE(started);
    EXPECT_EQ(daemon.WaitExit(), ExitStatus::ExitedWith(1));
    EXPECT_THAT(ServiceLines(daemon.Log()), testing::ElementsAreArray(expected));
    EXPECT_EQ(watch.Owners(), 0);
    if (GetParam().file) {
        EXPECT_EQ(ReadFile(kConfigPath), *GetParam().file);
    }
}

// The key-file library's own words for the file, as the daemon must pass them on.
std::vector<testing::Matcher<Line>> MalformedFileLines()
{
    kvconf::GUniquePtr<GKeyFile> keyfile(g_key_file_new());
    kvconf::GUniqueOutPtr<GError> error;
    EXPECT_FALSE(
        g_key_file_load_from_file(keyfile.get(), kConfigPath, G_KEY_FILE_NONE, error.outPtr()));
    if (!error)
        return {};
    EXPECT_TRUE(g_error_matches(error.get(), G_KEY_FILE_ERROR, G_KEY_FILE_ERROR_PARSE));
    return {LineIs(LOG_NOTICE, kStartLine),
            LineIs(LOG_DEBUG, "main: " + std::string(error->message) + "(" +
                                  std::to_string(error->code) + ")")};
}

std::vector<testing::Matcher<Line>> MissingLockDirectoryLines()
{
    std::error_code ec;
    fs::remove_all(kLockDir, ec);
    EXPECT_FALSE(ec) << ec.message();
    return {LineIs(LOG_NOTICE, kStartLine),
            LineIs(LOG_DEBUG, "load_devmode_config: Cannot get devmode lock file."),
            LineIs(LOG_WARNING, "Failed to acquire the devmode config lock"),
            LineIs(LOG_DEBUG, "main: Failed to acquire the devmode config lock(10)")};
}

// The access-control library cannot reach a bus that is not there. Its
// message is its own (polkit's, around GDBus's words); its code is 1.
std::vector<testing::Matcher<Line>> UnreachableBusLines()
{
    const char *address = "unix:path=/nonexistent/system_bus_socket";
    kvconf::GUniqueOutPtr<GError> error;
    kvconf::GRefPtr<GDBusConnection> connection =
        kvconf::GRefPtr<GDBusConnection>::adopt(g_dbus_connection_new_for_address_sync(
            address,
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, error.outPtr()));
    EXPECT_FALSE(connection);
    if (!error)
        return {};
    // Only the daemon started next sees this address; the test's own
    // connection exists already and the test puts the address back.
    setenv("DBUS_SYSTEM_BUS_ADDRESS", address, 1);
    return {LineIs(LOG_NOTICE, kStartLine),
            LineIs(LOG_DEBUG,
                   testing::AllOf(testing::StartsWith("main: "), testing::HasSubstr(error->message),
                                  testing::EndsWith("(1)")))};
}

INSTANTIATE_TEST_SUITE_P(
    Causes, StartFailureTest,
    testing::Values(StartFailureCase{"MalformedFile", MalformedFileLines,
                                     "this is not a key file\n[Developer mode]\n"},
                    StartFailureCase{"MissingLockDirectory", MissingLockDirectoryLines,
                                     "[Developer mode]\nallowed_apis=a;\n"},
                    StartFailureCase{"UnreachableBus", UnreachableBusLines, std::nullopt}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(ServiceTest, RestartServesTheListStoredBefore)
{
    const std::vector<StringList> lists = {
        {"org.example.Camera", "org.example.Mic"},
        {"*"},
        {"a;b", " spaced ", "", "café"},
        {},
    };
    for (const StringList &list : lists) {
        SCOPED_TRACE(testing::PrintToString(list));
        StartDaemon();
        ASSERT_TRUE(Replied(SetAllowed(list)));
        StopDaemon();

        StartDaemon();
        EXPECT_EQ(GetAllowed(), list);
        StopDaemon();
    }
}

// The file is read once at start, never written then: not its content, owner,
// mode nor the file itself.
TEST_F(ServiceTest, StartLeavesTheFileAlone)
{
    WriteFile(kConfigPath, "# set by the device\n"
                           "[Developer mode]\n"
                           "allowed_apis=org.example.Camera;\n"
                           "\n"
                           "[Other]\n"
                           "key=value\n");
    // The installed unit holds no capability: as root it reads only what
    // root owns, or what others may read.
    if (!OnInstalledSystem()) {
        ASSERT_EQ(chown(kConfigPath, 65534, 65534), 0);
    }
    ASSERT_EQ(chmod(kConfigPath, 0640), 0);
    const std::optional<FileState> before = AgedStateOf(kConfigPath);
    ASSERT_TRUE(before);

    StartDaemon();
    EXPECT_EQ(GetAllowed(), StringList{"org.example.Camera"});
    EXPECT_EQ(StateOf(kConfigPath), before);

    StopDaemon();
    EXPECT_EQ(StateOf(kConfigPath), before);
}

TEST_F(ServiceTest, StartOnAFreshDeviceCreatesNothing)
{
    StartDaemon();
    EXPECT_EQ(GetAllowed(), StringList{});
    StopDaemon();
    EXPECT_TRUE(ConfigDirIsFresh());
    EXPECT_TRUE(LockFileIsFresh());
}

// A daemon killed outright writes nothing on its way out: what it has
// acknowledged is in the file already, whole, and the next process serves it.
TEST_F(ServiceTest, KillLosesNoAcknowledgedList)
{
    const StringList list = {"org.example.Camera", "a;b", " spaced ", "", "café"};
    StartDaemon();
    ASSERT_TRUE(Replied(SetAllowed({"org.example.Old"})));
    ASSERT_TRUE(Replied(SetAllowed(list)));

    ASSERT_TRUE(m_daemon->Signal(SIGKILL));
    EXPECT_EQ(m_daemon->WaitExit(), ExitStatus::KilledBy(SIGKILL));
    EXPECT_EQ(ListInFile(), list);
    EXPECT_EQ(DirectoryEntries(kConfigDir), StringList{"devmode.conf"});

    StartDaemon();
    EXPECT_EQ(GetAllowed(), list);
}

} // namespace
