// SPDX-License-Identifier: LGPL-2.1-or-later
// The sandbox and the test fixture, as the end-to-end tests rely on them.

#include "kvconf-test.h"

#include <gtest/gtest-spi.h>

#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <set>

namespace kvconf::test
{
namespace
{

namespace fs = std::filesystem;

// Returns bare file names, not paths, as a set, so that a comparison does not depend on the order
// in which the directory lists them.
std::set<std::string> Entries(const char *dir)
{
    std::set<std::string> names;
    // With the error_code overload, a directory that cannot be opened gives an empty set and a
    // test failure instead of an exception. An expected empty set therefore cannot pass for a
    // missing directory.
    std::error_code error;
    for (const fs::directory_entry &entry : fs::directory_iterator(dir, error))
        names.insert(entry.path().filename());
    EXPECT_FALSE(error) << dir << ": " << error.message();
    return names;
}

// False for a missing path as well as for one of another type. stat() follows symbolic links, so a
// link to a socket counts.
bool IsSocket(const char *path)
{
    struct stat info;
    return stat(path, &info) == 0 && S_ISSOCK(info.st_mode);
}

using Sandbox = SandboxTest;

TEST_F(Sandbox, LooksLikeAFreshDevice)
{
    // The configuration directory must be absent, while the lock directory below must exist and be
    // empty.
    EXPECT_FALSE(fs::exists("/etc/korvaneconf"));
    EXPECT_TRUE(fs::is_directory("/var/lock/korvaneconf"));
    EXPECT_EQ(Entries("/var/lock/korvaneconf"), std::set<std::string>{});
    EXPECT_TRUE(IsSocket("/dev/log"));
    EXPECT_EQ(Entries("/etc/polkit-1/rules.d"), std::set<std::string>{});
    EXPECT_EQ(Entries("/usr/share/polkit-1/rules.d"), std::set<std::string>{});
    EXPECT_EQ(Entries("/usr/share/polkit-1/actions"),
              std::set<std::string>{"com.tevo.addondevmode1.policy"});
    // With no service file here, the bus has nothing in this directory from which to activate a
    // polkitd that a test has stopped.
    EXPECT_EQ(Entries("/usr/share/dbus-1/system-services"), std::set<std::string>{});
    EXPECT_TRUE(fs::exists("/etc/dbus-1/system.d/com.tevo.AddonDevMode1.conf"));
    EXPECT_TRUE(NameHasOwner("org.freedesktop.PolicyKit1"));
    // The test runs in a PID namespace whose init is the sandbox.
    std::ifstream init_cmdline("/proc/1/cmdline");
    // The arguments in cmdline are separated by NUL bytes. The first read takes argv[0] and the
    // second overwrites it with argv[1], which is the one compared, as for a script whose
    // interpreter comes first.
    std::string init;
    std::getline(init_cmdline, init, '\0');
    std::getline(init_cmdline, init, '\0');
    EXPECT_EQ(fs::path(init).filename(), "kvconf-sandbox");
}

// A test binary run by hand runs all its cases in one sandbox: each SetUp must
// undo what the previous case left.
TEST_F(Sandbox, SetUpUndoesWhatATestLeft)
{
    // From here to StopPolkitd() the test changes each thing that is checked after the second
    // SetUp(): configuration, lock file, directory mode, both rule directories and the running
    // polkitd.
    fs::create_directories("/etc/korvaneconf");
    std::ofstream("/etc/korvaneconf/devmode.conf") << "[Developer mode]\nallowed_apis=*\n";
    std::ofstream("/var/lock/korvaneconf/devmode.lock");
    // Mode 0700 shuts out other users. The permissions check further down expects 0755 again.
    ASSERT_EQ(chmod("/var/lock/korvaneconf", 0700), 0);
    ASSERT_TRUE(WritePolkitRule("50-left-over.rules", "polkit.addRule(function() {});\n"));
    std::ofstream("/usr/share/polkit-1/rules.d/60-left-over.rules")
        << "polkit.addRule(function() {});\n";
    ASSERT_TRUE(StopPolkitd());

    // Called directly, with no TearDown() in between, to stand for the start of a next case in the
    // same sandbox.
    SetUp();
    // A failed ASSERT inside SetUp() returns only from SetUp(), so this test has to ask for it
    // before going on.
    ASSERT_FALSE(HasFatalFailure());

    EXPECT_FALSE(fs::exists("/etc/korvaneconf"));
    EXPECT_EQ(Entries("/var/lock/korvaneconf"), std::set<std::string>{});
    EXPECT_EQ(fs::status("/var/lock/korvaneconf").permissions(),
              fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                  fs::perms::others_read | fs::perms::others_exec);
    EXPECT_EQ(Entries("/etc/polkit-1/rules.d"), std::set<std::string>{});
    EXPECT_EQ(Entries("/usr/share/polkit-1/rules.d"), std::set<std::string>{});
    EXPECT_TRUE(NameHasOwner("org.freedesktop.PolicyKit1"));
}

struct SyslogCase {
    const char *name;
    int priority;
    const char *message;
};

// Gives each instance its readable name in place of an index. googletest accepts only letters,
// digits and underscores there, and the names within one suite must differ.
template <typename Case>
std::string CaseName(const ::testing::TestParamInfo<Case> &info)
{
    return info.param.name;
}

class SyslogRecords : public SandboxTest, public ::testing::WithParamInterface<SyslogCase>
{
};

// The record keeps priority, ident, pid and the exact message, whatever bytes
// the file format has to escape.
TEST_P(SyslogRecords, ArriveAsSent)
{
    // The reference stays valid for the whole test, since googletest owns the parameter.
    const SyslogCase &param = GetParam();
    // LOG_PID puts the pid into the record, and RecordsOfPid() finds it by that. openlog() may
    // keep the ident pointer rather than a copy, which a string literal allows.
    openlog("kvconf-probe", LOG_PID, LOG_DAEMON);
    // The priority carries no facility bits, so the facility given to openlog() applies. Passing
    // the text through "%s" keeps it from being read as a format.
    syslog(param.priority, "%s", param.message);
    closelog();

    std::vector<LogRecord> mine;
    ASSERT_TRUE(PollUntil([&] {
        mine = RecordsOfPid(getpid());
        return !mine.empty();
    })) << FormatRecords(ReadSyslog());
    // One record exactly: the newline in the NewlineAndTab message must not split it into two.
    ASSERT_EQ(mine.size(), 1u) << FormatRecords(mine);
    EXPECT_EQ(mine[0].priority, param.priority);
    EXPECT_EQ(mine[0].facility, LOG_DAEMON);
    EXPECT_EQ(mine[0].ident, "kvconf-probe");
    EXPECT_EQ(mine[0].message, param.message);
}

// The texts contain what could be confused with the log's own syntax: a backslash followed by n, a
// real newline, and a bracketed number with a colon as in a record header.
INSTANTIATE_TEST_SUITE_P(
    Messages, SyslogRecords,
    ::testing::Values(SyslogCase{"Plain", LOG_INFO, "plain words"},
                      SyslogCase{"Tagged", LOG_WARNING, "main: cause(10)"},
                      SyslogCase{"Backslashes", LOG_DEBUG, "back\\slash \\n not a newline"},
                      SyslogCase{"NewlineAndTab", LOG_ERR, "two\nlines\tand a tab"},
                      SyslogCase{"HeaderLike", LOG_NOTICE, "x[1]: <2> : colon"},
                      SyslogCase{"Empty", LOG_CRIT, ""}),
    CaseName<SyslogCase>);

// Any user may log, as on a device; a sender that gives no pid gets pid 0.
TEST_F(Sandbox, NobodyCanLog)
{
    // The command has no --id option, so the record carries no pid of its sender.
    CommandResult logged =
        Run({"logger", "-u", "/dev/log", "-t", "nobody-probe", "-p", "daemon.err", "from nobody"},
            RunAs::Nobody);
    ASSERT_EQ(logged.status, ExitStatus::ExitedWith(0)) << logged;
    // The wait goes by ident, since there is no pid to look for. The pid 0 is then checked
    // separately below.
    ASSERT_TRUE(PollUntil([] {
        for (const LogRecord &record : ReadSyslog()) {
            if (record.ident == "nobody-probe")
                return true;
        }
        return false;
    })) << FormatRecords(ReadSyslog());
    EXPECT_TRUE(HasLogSequence(RecordsOfPid(0), {{LOG_ERR, "from nobody"}}));
}

// Uses TEST rather than the fixture, because the matcher works on records in memory and needs no
// log or bus.
TEST(LogSequence, MatchesAnOrderedSubsequenceOfExactLines)
{
    const std::vector<LogRecord> records = {
        {LOG_NOTICE, LOG_DAEMON, "korvaneconf", 7, "Starting"},
        {LOG_DEBUG, LOG_DAEMON, "korvaneconf", 7, "noise"},
        {LOG_INFO, LOG_DAEMON, "korvaneconf", 7, "Received sigterm or sigint, exiting.."},
    };
    struct Case {
        std::vector<ExpectedLog> expected;
        bool matches;
    };
    // An empty expectation matches anything and unlisted records may lie in between. Swapped
    // order, another priority and the prefix "Start" must all fail. The last case lists "Starting"
    // twice against one such record, so a record may be used only once.
    const Case cases[] = {
        {{}, true},
        {{{LOG_NOTICE, "Starting"}, {LOG_INFO, "Received sigterm or sigint, exiting.."}}, true},
        {{{LOG_INFO, "Received sigterm or sigint, exiting.."}, {LOG_NOTICE, "Starting"}}, false},
        {{{LOG_WARNING, "Starting"}}, false},
        {{{LOG_NOTICE, "Start"}}, false},
        {{{LOG_NOTICE, "Starting"}, {LOG_NOTICE, "Starting"}}, false},
    };
    for (const Case &c : cases) {
        // The expected lines are spelled out to tell which unnamed case failed, for example "<5>
        // Starting; " for LOG_NOTICE.
        std::string expected;
        for (const ExpectedLog &line : c.expected)
            expected += "<" + std::to_string(line.priority) + "> " + line.message + "; ";
        EXPECT_EQ(static_cast<bool>(HasLogSequence(records, c.expected)), c.matches) << expected;
    }
}

struct PolkitCase {
    const char *name;
    const char *action;
    RunAs as;
    int pkcheck_status; // 0 authorized, 1 not authorized
};

// The check of a process, as polkit answers it for the project's own policy.
CommandResult CheckProcess(const char *action, RunAs as)
{
    // The second "sh" becomes $0 and the action $1, so the action needs no quoting inside the
    // script. exec keeps the process id, so $$ names pkcheck itself, running as the chosen user,
    // and that is the subject polkit judges.
    return Run({"sh", "-c", "exec pkcheck --action-id \"$1\" --process $$", "sh", action}, as);
}

class PolkitDecisions : public SandboxTest, public ::testing::WithParamInterface<PolkitCase>
{
};

// Nobody is authorized by the shipped defaults: only an administrator is, and
// root is one.
TEST_P(PolkitDecisions, FollowTheShippedPolicy)
{
    const PolkitCase &param = GetParam();
    CommandResult checked = CheckProcess(param.action, param.as);
    EXPECT_EQ(checked.status, ExitStatus::ExitedWith(param.pkcheck_status)) << checked;
}

// Each action is asked for once as root and once as nobody, so a policy change that opens one
// action to everybody shows up under that action's name.
INSTANTIATE_TEST_SUITE_P(
    Actions, PolkitDecisions,
    ::testing::Values(
        PolkitCase{"RootSetAllowed", "com.tevo.addondevmode1.setallowed", RunAs::Root, 0},
        PolkitCase{"RootGetAllowed", "com.tevo.addondevmode1.getallowed", RunAs::Root, 0},
        PolkitCase{"RootSetAllowAll", "com.tevo.addondevmode1.setallowall", RunAs::Root, 0},
        PolkitCase{"NobodySetAllowed", "com.tevo.addondevmode1.setallowed", RunAs::Nobody, 1},
        PolkitCase{"NobodyGetAllowed", "com.tevo.addondevmode1.getallowed", RunAs::Nobody, 1},
        PolkitCase{"NobodySetAllowAll", "com.tevo.addondevmode1.setallowall", RunAs::Nobody, 1}),
    CaseName<PolkitCase>);

TEST_F(Sandbox, PolkitKnowsOnlyTheProjectActions)
{
    // The first name shares the project's prefix but is not declared. The second is an action of
    // polkit's own, which would be known if its policy file were installed too.
    for (const char *action : {"com.tevo.addondevmode1.other", "org.freedesktop.policykit.exec"}) {
        // Root is authorized for the registered actions, so a failure here comes from the unknown
        // action and not from the caller.
        CommandResult checked = CheckProcess(action, RunAs::Root);
        EXPECT_NE(checked.status, ExitStatus::ExitedWith(0)) << checked;
        // The text tells an unknown action from a plain refusal, which also gives a non-zero
        // status.
        EXPECT_NE(checked.err.find("is not registered"), std::string::npos) << checked;
    }
}

TEST_F(Sandbox, PolkitRulesTakeEffectAndAreRemoved)
{
    // The rule returns nothing for any other user or action, and polkit then goes on to the
    // defaults of the policy. That is why setallowed stays refused for nobody below.
    ASSERT_TRUE(WritePolkitRule("50-nobody-reads.rules", R"(
polkit.addRule(function(action, subject) {
    if (action.id == "com.tevo.addondevmode1.getallowed" && subject.user == "nobody")
        return polkit.Result.YES;
});
)"));
    CommandResult read = CheckProcess("com.tevo.addondevmode1.getallowed", RunAs::Nobody);
    EXPECT_EQ(read.status, ExitStatus::ExitedWith(0)) << read;
    CommandResult write = CheckProcess("com.tevo.addondevmode1.setallowed", RunAs::Nobody);
    EXPECT_EQ(write.status, ExitStatus::ExitedWith(1)) << write;

    // The same check that passed above must fail right after this call, with no polling, so the
    // removal has to be in effect when it returns.
    ASSERT_TRUE(RemovePolkitRules());
    read = CheckProcess("com.tevo.addondevmode1.getallowed", RunAs::Nobody);
    EXPECT_EQ(read.status, ExitStatus::ExitedWith(1)) << read;
}

TEST_F(Sandbox, PolkitdStaysStoppedUntilStarted)
{
    ASSERT_TRUE(StopPolkitd());
    // The bus must see the name as free already, or the call below could still reach the old
    // process.
    EXPECT_FALSE(NameHasOwner("org.freedesktop.PolicyKit1"));
    // A call to the stopped polkitd fails instead of activating a new one.
    CommandResult checked = CheckProcess("com.tevo.addondevmode1.getallowed", RunAs::Root);
    EXPECT_NE(checked.status, ExitStatus::ExitedWith(0)) << checked;
    // Asked again after the failed call, because activation would have been set off by that very
    // call.
    EXPECT_FALSE(NameHasOwner("org.freedesktop.PolicyKit1"));

    ASSERT_TRUE(StartPolkitd());
    EXPECT_TRUE(NameHasOwner("org.freedesktop.PolicyKit1"));
    // Checked at once after the start, so StartPolkitd() must not return before polkitd answers.
    checked = CheckProcess("com.tevo.addondevmode1.getallowed", RunAs::Root);
    EXPECT_EQ(checked.status, ExitStatus::ExitedWith(0)) << checked;
}

TEST(Run, CapturesStatusAndOutputAndDropsToNobody)
{
    struct Case {
        std::vector<std::string> argv;
        RunAs as;
        CommandResult expected;
    };
    // The cases cover an exit code kept apart from both output streams, death by a signal, and the
    // identity of the child. For nobody, "id -G" must print 65534 alone: a supplementary group
    // left over from root would appear there.
    const Case cases[] = {
        {{"sh", "-c", "echo out; echo err >&2; exit 3"},
         RunAs::Root,
         {ExitStatus::ExitedWith(3), "out\n", "err\n"}},
        {{"sh", "-c", "kill -TERM $$"}, RunAs::Root, {ExitStatus::KilledBy(SIGTERM), "", ""}},
        {{"sh", "-c", "id -u; id -g; id -G"},
         RunAs::Nobody,
         {ExitStatus::ExitedWith(0), "65534\n65534\n65534\n", ""}},
        {{"sh", "-c", "id -u; id -G"}, RunAs::Root, {ExitStatus::ExitedWith(0), "0\n0\n", ""}},
    };
    for (const Case &c : cases) {
        // The qualified name is needed, since googletest's Test base class has a member called Run
        // that would be found first.
        CommandResult result = test::Run(c.argv, c.as);
        EXPECT_EQ(result.status, c.expected.status) << c.argv.back() << ": " << result;
        EXPECT_EQ(result.out, c.expected.out) << c.argv.back();
        EXPECT_EQ(result.err, c.expected.err) << c.argv.back();
    }
}

// test-main.cpp makes them fatal, so that no test passes over a programming
// error that GLib reports.
TEST(TestMain, GLibCriticalsAreFatal)
{
    // In this style the child starts the test binary anew, so the fatal levels are set in it by
    // its own main().
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // This is the function that a failed g_return_if_fail() calls. The child must die of the
    // critical, and the pattern is matched against its stderr.
    EXPECT_DEATH(g_return_if_fail_warning(nullptr, "probe", "condition"),
                 "probe: assertion 'condition' failed");
}

// A stand-in that behaves like the daemon: logs with its pid, stops on SIGTERM.
const char *const kStandIn = R"(
logger -u /dev/log --id=$$ -t stand-in -p daemon.notice "stand-in started"
trap 'logger -u /dev/log --id=$$ -t stand-in -p daemon.info "stand-in stopping"; exit 7' TERM
while :; do sleep 0.02; done
)";

TEST_F(Sandbox, DaemonSeesOnlyItsOwnRecordsAndStatus)
{
    openlog("stand-in", LOG_PID, LOG_DAEMON);
    syslog(LOG_NOTICE, "not the stand-in's own line");
    closelog();

    Daemon daemon("sh", {"-c", kStandIn});
    ASSERT_TRUE(daemon.Start());
    ASSERT_TRUE(daemon.WaitForLog("started"));
    // The wait is meant to run out, so it is short. It comes after "started" has been seen, which
    // shows that the daemon's records do arrive.
    EXPECT_FALSE(daemon.WaitForLog("own line", 200ms));
    EXPECT_TRUE(daemon.Running());
    // A wait that ends with the process still alive reports no status at all, not an exit with 0.
    EXPECT_EQ(daemon.WaitExit(100ms).kind, ExitStatus::Kind::None);

    // Code 7 comes from the trap, so it shows that the daemon received SIGTERM and ran its handler
    // to the end.
    EXPECT_EQ(daemon.Stop(), ExitStatus::ExitedWith(7));
    EXPECT_FALSE(daemon.Running());
    // The log and the pid can still be asked for after the process has ended.
    EXPECT_TRUE(HasLogSequence(
        daemon.Log(), {{LOG_NOTICE, "stand-in started"}, {LOG_INFO, "stand-in stopping"}}));
    for (const LogRecord &record : daemon.Log())
        EXPECT_EQ(record.pid, daemon.Pid()) << record;

    // This one sets no trap, and SIGKILL could not be caught anyway, so the status must name the
    // signal instead of an exit code.
    Daemon killed("sh", {"-c", "while :; do sleep 0.02; done"});
    ASSERT_TRUE(killed.Start());
    EXPECT_EQ(killed.Stop(SIGKILL), ExitStatus::KilledBy(SIGKILL));
}

// A stand-in daemon that answers SIGTERM with exit_code, once its trap is set.
std::vector<std::string> TrappingDaemonArgs(int exit_code)
{
    // The shell sets the trap first and creates the file second, so whoever sees the file knows
    // that SIGTERM will be answered. With exit_code 3 the trap reads: exit 3.
    return {"-c", "trap 'exit " + std::to_string(exit_code) +
                      "' TERM; : > /run/trap-set; while :; do sleep 0.02; done"};
}

TEST_F(Sandbox, DaemonLeftRunningIsStoppedByItsDestructor)
{
    // Declared outside the block because the pid is needed after the daemon object is gone.
    pid_t pid;
    {
        Daemon daemon("sh", TrappingDaemonArgs(0));
        ASSERT_TRUE(daemon.Start());
        pid = daemon.Pid();
        // Without this wait, SIGTERM could arrive before the trap is set and kill the shell, which
        // is not a clean exit.
        ASSERT_TRUE(PollUntil([] { return std::filesystem::exists("/run/trap-set"); }));
    }
    // Signal 0 only asks whether the process exists. A child that had ended but was not reaped
    // would still be found, so ESRCH shows that the destructor also waited for it.
    EXPECT_EQ(kill(pid, 0), -1);
    EXPECT_EQ(errno, ESRCH);
}

TEST_F(Sandbox, DaemonLeftRunningThatDoesNotStopCleanlyFailsTheTest)
{
    // The destructor runs when the lambda returns, which puts its failure inside the macro below.
    auto leave_running = [] {
        Daemon daemon("sh", TrappingDaemonArgs(3));
        EXPECT_TRUE(daemon.Start());
        EXPECT_TRUE(PollUntil([] { return std::filesystem::exists("/run/trap-set"); }));
    };
    // The macro wants exactly one non-fatal failure with this text. If the start or the poll
    // failed as well, the count would be wrong and the test would fail.
    EXPECT_NONFATAL_FAILURE(leave_running(), "did not stop cleanly");
}

// What the shipped bus policy lets through. A call that the policy denies gets
// AccessDenied from the bus; one that it lets through reaches the connection
// owning the name, which has no objects and answers UnknownMethod, or answers
// Peer and Introspectable itself.
struct BusCase {
    const char *name;
    RunAs as;
    // Interface and member joined by a dot, the form in which dbus-send takes them.
    const char *interface_member;
    const char *error; // nullptr: the call succeeds
};

class BusPolicy : public SandboxTest, public ::testing::WithParamInterface<BusCase>
{
  protected:
    // The test's own connection takes the service's name, so the answers show what the bus lets
    // through and not what the service does.
    void Prepare() override
    {
        m_owner = ConnectSystemBus();
        ASSERT_TRUE(m_owner);
        ASSERT_TRUE(RequestName(m_owner.get(), kBusName));
    }
    void CleanUp() override
    {
        // The pointer is empty if connecting failed in Prepare(). Closing the connection makes the
        // bus free the name for the next case.
        if (m_owner)
            g_dbus_connection_close_sync(m_owner.get(), nullptr, nullptr);
    }

  private:
    GRefPtr<GDBusConnection> m_owner;
};

TEST_P(BusPolicy, LetsCallersReachTheService)
{
    const BusCase &param = GetParam();
    // The call comes from a separate process, so that the bus sees the uid of the chosen user.
    CommandResult sent =
        Run({"dbus-send", "--system", "--print-reply", "--dest=" + std::string(kBusName),
             kObjectPath, param.interface_member},
            param.as);
    if (!param.error) {
        EXPECT_EQ(sent.status, ExitStatus::ExitedWith(0)) << sent;
    } else {
        EXPECT_NE(sent.status, ExitStatus::ExitedWith(0)) << sent;
        // The error's name makes the difference: UnknownMethod means that the call was delivered,
        // AccessDenied that the bus stopped it. The exit status is non-zero for both.
        EXPECT_NE(sent.err.find(param.error), std::string::npos) << sent;
    }
}

// com.tevo.Other is denied to root too, so the policy limits callers by interface and not just by
// user.
INSTANTIATE_TEST_SUITE_P(
    Calls, BusPolicy,
    ::testing::Values(
        BusCase{"NobodyServiceInterface", RunAs::Nobody, "com.tevo.AddonDevMode1.GetAllowed",
                "org.freedesktop.DBus.Error.UnknownMethod"},
        BusCase{"NobodyProperties", RunAs::Nobody, "org.freedesktop.DBus.Properties.GetAll",
                "org.freedesktop.DBus.Error.UnknownMethod"},
        BusCase{"NobodyPeer", RunAs::Nobody, "org.freedesktop.DBus.Peer.Ping", nullptr},
        BusCase{"NobodyIntrospectable", RunAs::Nobody,
                "org.freedesktop.DBus.Introspectable.Introspect", nullptr},
        BusCase{"NobodyOtherInterface", RunAs::Nobody, "com.tevo.Other.GetAllowed",
                "org.freedesktop.DBus.Error.AccessDenied"},
        BusCase{"RootServiceInterface", RunAs::Root, "com.tevo.AddonDevMode1.SetAllowAll",
                "org.freedesktop.DBus.Error.UnknownMethod"},
        BusCase{"RootOtherInterface", RunAs::Root, "com.tevo.Other.GetAllowed",
                "org.freedesktop.DBus.Error.AccessDenied"}),
    CaseName<BusCase>);

TEST_F(Sandbox, OnlyRootMayOwnTheServiceName)
{
    const std::string request = "org.freedesktop.DBus.RequestName";
    // The name is free at each turn, since this test does not use the BusPolicy fixture, and the
    // bus releases a name when its owner disconnects, as dbus-send does on exit.
    for (RunAs as : {RunAs::Nobody, RunAs::Root}) {
        CommandResult owned =
            Run({"dbus-send", "--system", "--print-reply", "--dest=org.freedesktop.DBus",
                 "/org/freedesktop/DBus", request, "string:" + std::string(kBusName), "uint32:0"},
                as);
        if (as == RunAs::Root) {
            EXPECT_EQ(owned.status, ExitStatus::ExitedWith(0)) << owned;
        } else {
            // The error is checked by name, because a request could also fail for reasons that
            // have nothing to do with the policy.
            EXPECT_NE(owned.err.find("org.freedesktop.DBus.Error.AccessDenied"), std::string::npos)
                << owned;
        }
    }
}

} // namespace
} // namespace kvconf::test
