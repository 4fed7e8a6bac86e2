// SPDX-License-Identifier: LGPL-2.1-or-later
// What a local user who is refused by polkit can still do to the device: lay
// traps where the daemon keeps its lock and its configuration, hold the lock,
// stop polkitd from answering, and signal the daemon's session; and what a
// stop does to the calls that wait. (The largest calls the bus
// lets through are in test-memory.cpp.)

#include "kvconf-test.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>

using namespace kvconf::test;
namespace fs = std::filesystem;

namespace
{

constexpr uid_t kNobody = 65534;

// What a user could have left at the lock path or in place of its directory.
struct LockTrapCase {
    const char *name;
    std::function<void()> lay;
    // A path the trap would make the daemon create; "" for none.
    const char *must_not_exist;
};

class LockTrapTest : public DaemonTest, public testing::WithParamInterface<LockTrapCase>
{
  protected:
    void AfterStop() override
    {
        std::error_code ignored;
        fs::remove_all("/run/kvconf-trap", ignored);
    }
};

void MakeUserDirectory(const char *path, mode_t mode)
{
    ASSERT_EQ(mkdir(path, mode), 0) << path << ": " << std::strerror(errno);
    ASSERT_EQ(chmod(path, mode), 0);
    ASSERT_EQ(chown(path, kNobody, kNobody), 0);
}

// Inode, owner, group and mode of the entry at path, without opening it (it
// may be a FIFO); nullopt when there is none.
std::optional<std::tuple<ino_t, uid_t, gid_t, mode_t>> EntryAt(const char *path)
{
    struct stat st;
    if (lstat(path, &st) != 0)
        return std::nullopt;
    return std::tuple(st.st_ino, st.st_uid, st.st_gid, st.st_mode);
}

// The lock directory replaced by one of the user's, or the lock file by
// something that is not the daemon's own regular file.
void ReplaceLockDirectory(const std::function<void()> &make)
{
    fs::remove_all(kLockDir);
    make();
}

TEST_P(LockTrapTest, RefusesTheWriteAndKeepsTheList)
{
    ASSERT_TRUE(Replied(SetAllowed({"org.example.Old"})));
    const std::optional<FileState> before = AgedStateOf(kConfigPath);
    ASSERT_TRUE(before);
    GetParam().lay();
    ASSERT_FALSE(HasFailure());
    const auto trap = EntryAt(kLockPath);
    const size_t mark = Mark();

    EXPECT_TRUE(
        FailedWith(SetAllowed({"org.example.New"}), kDbusFailed, "Failed to set developer mode"));
    EXPECT_THAT(
        LinesSince(mark),
        testing::Contains(Line{LOG_DEBUG, "update_devmode_config: Cannot get devmode lock file."}));
    EXPECT_EQ(StateOf(kConfigPath), before);
    EXPECT_EQ(EntryAt(kLockPath), trap) << "the trap was changed";
    EXPECT_EQ(GetAllowed(), StringList{"org.example.Old"});
    if (*GetParam().must_not_exist) {
        EXPECT_FALSE(fs::exists(fs::symlink_status(GetParam().must_not_exist)))
            << GetParam().must_not_exist << " was created through the trap";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Traps, LockTrapTest,
    testing::Values(LockTrapCase{"FileIsASymlink",
                                 [] {
                                     fs::remove(kLockPath);
                                     fs::create_symlink("/etc/kvconf-trap-target", kLockPath);
                                 },
                                 "/etc/kvconf-trap-target"},
                    LockTrapCase{"FileIsAFifo",
                                 [] {
                                     fs::remove(kLockPath);
                                     ASSERT_EQ(mkfifo(kLockPath, 0600), 0) << std::strerror(errno);
                                 },
                                 ""},
                    LockTrapCase{"FileOfAnotherUser",
                                 [] {
                                     std::ofstream(kLockPath).put('\n');
                                     ASSERT_EQ(chown(kLockPath, kNobody, kNobody), 0);
                                     ASSERT_EQ(chmod(kLockPath, 0600), 0);
                                 },
                                 ""},
                    LockTrapCase{"FileWritableByOthers",
                                 [] {
                                     std::ofstream(kLockPath).put('\n');
                                     ASSERT_EQ(chmod(kLockPath, 0666), 0);
                                 },
                                 ""},
                    LockTrapCase{"FileWritableByItsGroup",
                                 [] {
                                     ASSERT_EQ(chown(kLockPath, 0, kNobody), 0);
                                     ASSERT_EQ(chmod(kLockPath, 0660), 0);
                                 },
                                 ""},
                    // The case of a device whose tmpfiles did not run: the user made the
                    // directory, with a link at the lock path.
                    LockTrapCase{"DirectoryOfAnotherUser",
                                 [] {
                                     ReplaceLockDirectory([] {
                                         MakeUserDirectory(kLockDir, 0755);
                                         fs::create_symlink("/etc/kvconf-trap-target", kLockPath);
                                     });
                                 },
                                 "/etc/kvconf-trap-target"},
                    LockTrapCase{"DirectoryWritableByOthers",
                                 [] { ASSERT_EQ(chmod(kLockDir, 01777), 0); }, ""},
                    LockTrapCase{"DirectoryIsASymlink",
                                 [] {
                                     ReplaceLockDirectory([] {
                                         ASSERT_EQ(mkdir("/run/kvconf-trap", 0755), 0);
                                         fs::create_symlink("/run/kvconf-trap", kLockDir);
                                     });
                                 },
                                 "/run/kvconf-trap/devmode.lock"}),
    [](const auto &info) { return std::string(info.param.name); });

// A lock file of root's that others could open, as another of root's tools
// that shares the lock may create it: flock() locks a descriptor opened for
// reading alone, so the daemon makes it root's alone, in place (the same
// inode, so the same lock for every process), says so, and uses it.
struct OpenLockFileCase {
    const char *name;
    mode_t mode;
    bool at_start; // there before the daemon starts, or made before a save
};

class OpenLockFileTest : public DaemonTest, public testing::WithParamInterface<OpenLockFileCase>
{
  protected:
    void BeforeStart() override
    {
        if (GetParam().at_start)
            Lay();
    }

    void Lay()
    {
        std::ofstream(kLockPath).put('\n');
        ASSERT_EQ(chmod(kLockPath, GetParam().mode), 0);
        m_laid = StateOf(kLockPath);
        ASSERT_TRUE(m_laid);
    }

    std::optional<FileState> m_laid;
};

TEST_P(OpenLockFileTest, IsMadePrivateAndUsed)
{
    if (!GetParam().at_start) {
        ASSERT_NO_FATAL_FAILURE(Lay());
    }

    ASSERT_TRUE(Replied(SetAllowed({"org.example.New"})));
    EXPECT_EQ(ListInFile(), StringList{"org.example.New"});
    const std::optional<FileState> now = StateOf(kLockPath);
    ASSERT_TRUE(now);
    EXPECT_EQ(now->inode, m_laid->inode);
    EXPECT_EQ(now->owner, 0u);
    EXPECT_EQ(now->mode & 07777, 0600u);
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", unsigned(GetParam().mode));
    EXPECT_THAT(LinesSince(0),
                testing::Contains(Line{LOG_DEBUG, std::string("lock_entry_is_safe: The lock file "
                                                              "could be opened by others (mode ") +
                                                      mode + "): made it 0600"}));
}

INSTANTIATE_TEST_SUITE_P(Modes, OpenLockFileTest,
                         testing::Values(OpenLockFileCase{"ReadableByAllAtStart", 0644, true},
                                         OpenLockFileCase{"ReadableByAll", 0644, false},
                                         OpenLockFileCase{"WritableByRootsGroup", 0660, false},
                                         OpenLockFileCase{"ReadableByOthersOnly", 0604, false}),
                         [](const auto &info) { return std::string(info.param.name); });

// What stands at the configuration path when the daemon starts.
struct ConfigPathCase {
    const char *name;
    std::function<void()> lay;
};

class ConfigPathTest : public DaemonTest, public testing::WithParamInterface<ConfigPathCase>
{
  protected:
    bool StartsAtSetUp() const override { return false; }
    void BeforeStart() override
    {
        ASSERT_EQ(mkdir(kConfigDir, 0744), 0) << std::strerror(errno);
        GetParam().lay();
    }
};

// Without blocking in open(): the daemon ends at once with its reason, and
// never takes the name.
TEST_P(ConfigPathTest, StartFailsAtOnceWithTheReason)
{
    Daemon daemon;
    ASSERT_TRUE(daemon.Start());
    EXPECT_EQ(daemon.WaitExit(), ExitStatus::ExitedWith(1));
    EXPECT_THAT(
        ServiceLines(daemon.Log()),
        testing::Contains(LineIs(LOG_DEBUG, testing::StartsWith("main: The configuration file " +
                                                                std::string(kConfigPath) +
                                                                " is not a regular file"))));
    EXPECT_FALSE(NameHasOwner(kBusName));
    if (daemon.Running())
        daemon.Stop(SIGKILL);
}

INSTANTIATE_TEST_SUITE_P(
    NotRegular, ConfigPathTest,
    testing::Values(ConfigPathCase{"Fifo", [] { ASSERT_EQ(mkfifo(kConfigPath, 0600), 0); }},
                    ConfigPathCase{"SymlinkToAFifo",
                                   [] {
                                       ASSERT_EQ(mkfifo("/etc/korvaneconf/fifo", 0600), 0);
                                       fs::create_symlink("fifo", kConfigPath);
                                   }},
                    ConfigPathCase{"Directory", [] { ASSERT_EQ(mkdir(kConfigPath, 0700), 0); }}),
    [](const auto &info) { return std::string(info.param.name); });

class ConfigSymlinkTest : public DaemonTest
{
  protected:
    void BeforeStart() override
    {
        WriteFile("/etc/korvaneconf/real.conf", "[Developer mode]\nallowed_apis=org.example.A;\n");
        fs::create_symlink("real.conf", kConfigPath);
    }
};

// A link to a regular file is read as before.
TEST_F(ConfigSymlinkTest, ServesTheListItPointsTo)
{
    EXPECT_EQ(GetAllowed(), StringList{"org.example.A"});
}

using SignalTest = DaemonTest;

// A hang-up of the session that started it is no reason to stop.
TEST_F(SignalTest, SighupIsIgnored)
{
    ASSERT_TRUE(Replied(SetAllowed({"org.example.A"})));
    ASSERT_TRUE(m_daemon->Signal(SIGHUP));
    // The answer comes after the signal has been delivered.
    EXPECT_EQ(GetAllowed(), StringList{"org.example.A"});
    EXPECT_TRUE(m_daemon->Running());
}

using HungPolkitdTest = DaemonTest;

// polkitd is there but does not answer. A caller with GDBus's default timeout
// (25 s) gets the failed-check answer once the daemon's bound has passed, not
// its own timeout, and the daemon goes on serving.
TEST_F(HungPolkitdTest, DefaultCallerGetsTheFailedCheckAndTheNextIsServed)
{
    ASSERT_TRUE(Replied(SetAllowed({"org.example.A"})));
    StoppedPolkitd polkitd;
    ASSERT_TRUE(polkitd.Stopped());
    const size_t mark = Mark();

    kvconf::GUniqueOutPtr<GError> error;
    kvconf::GUniquePtr<GVariant> reply(g_dbus_connection_call_sync(
        SystemBus(), kBusName, kObjectPath, kInterface, "GetAllowed", nullptr, nullptr,
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, error.outPtr()));
    const Answer answer = Answer::From(reply.release(), error.get());
    EXPECT_TRUE(FailedWith(answer, kAuthFailed, "Failed to authorize caller"));
    EXPECT_THAT(
        LinesSince(mark),
        testing::Contains(
            LineIs(LOG_WARNING, testing::HasSubstr("PolicyKit did not answer within 20 seconds"))));

    polkitd.Continue();
    EXPECT_EQ(GetAllowed(), StringList{"org.example.A"});
}

using LockWaitTest = DaemonTest;

// A process that took the lock before its file was made private to root
// (or any holder that does not let go) fails the calls that need the lock
// after a bounded wait, instead of freezing the daemon; the calls queued
// behind are served, and so is the next write once the lock is free.
TEST_F(LockWaitTest, HolderThatKeepsTheLockFailsTheWriteAfterABoundedWait)
{
    ASSERT_TRUE(Replied(SetAllowed({"org.example.Old"})));
    LockHolder holder;
    ASSERT_TRUE(holder.Take());
    const size_t mark = Mark();

    PendingCall write(SystemBus(), "SetAllowed", StrvTuple({"org.example.New"}));
    PendingCall read(SystemBus(), "GetAllowed", nullptr);
    EXPECT_TRUE(FailedWith(write.Wait(20s), kDbusFailed, "Failed to set developer mode"));
    const Answer read_answer = read.Wait();
    EXPECT_TRUE(Replied(read_answer, "(['org.example.Old'],)"));
    const std::vector<Line> lines = LinesSince(mark);
    EXPECT_THAT(lines, testing::Contains(LineIs(
                           LOG_DEBUG, testing::HasSubstr("stayed locked by another process"))));
    EXPECT_THAT(lines, testing::Contains(Line{
                           LOG_DEBUG, "update_devmode_config: Cannot get devmode lock file."}));
    EXPECT_EQ(ListInFile(), StringList{"org.example.Old"});

    EXPECT_EQ(holder.Release(), ExitStatus::ExitedWith(0));
    EXPECT_TRUE(Replied(SetAllowed({"org.example.New"})));
    EXPECT_EQ(ListInFile(), StringList{"org.example.New"});
}

class StopTest;

// What the first of several queued calls waits for when the stop comes.
struct StopCase {
    const char *name;
    // Makes the next call wait, and gives the condition that shows it does.
    std::function<std::function<bool()>(StopTest &)> block;
};

class StopTest : public DaemonTest, public testing::WithParamInterface<StopCase>
{
  public:
    pid_t DaemonPid() const { return m_daemon->Pid(); }

    std::optional<StoppedPolkitd> m_polkitd;
    BusWatch m_watch;
    LockHolder m_holder;

  protected:
    // A first call that waits as the case says, and two queued behind it.
    void QueueCallsBehindAWait()
    {
        ASSERT_TRUE(Replied(SetAllowed({"org.example.Old"})));
        const std::function<bool()> waiting = GetParam().block(*this);
        ASSERT_FALSE(HasFailure());

        m_calls.push_back(std::make_unique<PendingCall>(SystemBus(), "SetAllowed",
                                                        StrvTuple({"org.example.First"})));
        ASSERT_TRUE(PollUntil(waiting)) << "the first call does not wait";
        for (const char *api : {"org.example.Second", "org.example.Third"})
            m_calls.push_back(
                std::make_unique<PendingCall>(SystemBus(), "SetAllowed", StrvTuple({api})));
    }

    // The daemon logged its stop line, and no call was served: each got an
    // error rather than a wait.
    void ExpectStoppedServingNothing()
    {
        EXPECT_TRUE(
            HasLogSequence(m_daemon->Log(), {{LOG_INFO, "Received sigterm or sigint, exiting.."}}));
        for (const auto &call : m_calls) {
            const Answer answer = call->Wait(5s);
            EXPECT_FALSE(answer.reply) << answer;
            EXPECT_TRUE(answer.error) << answer;
        }
        EXPECT_EQ(ListInFile(), StringList{"org.example.Old"});
    }

    std::vector<std::unique_ptr<PendingCall>> m_calls;
};

// SIGTERM ends the daemon at once, whatever it waits for: it logs its stop
// line and exits with status 0, and neither the waiting call nor those queued
// behind it are served.
TEST_P(StopTest, SigtermEndsTheWaitAndServesNothingMore)
{
    ASSERT_NO_FATAL_FAILURE(QueueCallsBehindAWait());
    EXPECT_EQ(m_daemon->Stop(SIGTERM, 5s), ExitStatus::ExitedWith(0));
    ExpectStoppedServingNothing();
}

// A second SIGTERM 0.3 s after the first, which may come before the daemon
// has acted on the first, changes nothing: the same stop, not an end by the
// signal.
TEST_P(StopTest, SecondSigtermEndsItAsOneDoes)
{
    ASSERT_NO_FATAL_FAILURE(QueueCallsBehindAWait());
    EXPECT_EQ(m_daemon->StopTwice(SIGTERM, 5s), ExitStatus::ExitedWith(0));
    ExpectStoppedServingNothing();
}

INSTANTIATE_TEST_SUITE_P(
    Waits, StopTest,
    testing::Values(StopCase{"ForPolkitd",
                             [](StopTest &test) -> std::function<bool()> {
                                 EXPECT_TRUE(test.m_watch.Start(
                                     "type='method_call',"
                                     "interface='org.freedesktop.PolicyKit1.Authority',"
                                     "member='CheckAuthorization'"));
                                 test.m_polkitd.emplace();
                                 EXPECT_TRUE(test.m_polkitd->Stopped());
                                 return [&test] { return test.m_watch.Count() > 0; };
                             }},
                    StopCase{"ForTheLock",
                             [](StopTest &test) -> std::function<bool()> {
                                 EXPECT_TRUE(test.m_holder.Take());
                                 return [pid = test.DaemonPid()] {
                                     return HasFileOpen(pid, kLockPath);
                                 };
                             }}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace

namespace
{

// A caller refused in a loop cannot fill the log or wear the flash: the
// refusals of an interval are logged in full up to a bound, and one line at
// the interval's end says how many more there were.
TEST_F(DaemonTest, RefusalsInALoopAreLoggedInFullOnlyUpToABound)
{
    constexpr int kLogged = 10;
    constexpr int kCalls = 25;
    const size_t mark = Mark();
    for (int i = 0; i < kCalls; i++) {
        ASSERT_TRUE(FailedWith(CallAs(RunAs::Nobody, "GetAllowed", {}), kNotAuthorized,
                               "Caller is not authorized to perform this action"))
            << "call " << i + 1;
    }
    ASSERT_TRUE(m_daemon->WaitForLog("Left out the lines of", 15s));

    std::vector<Line> expected;
    for (int i = 0; i < kLogged; i++) {
        expected.push_back({LOG_WARNING, "kvconf_dbus_is_action_allowed: Caller not authorized to "
                                         "perform action (com.tevo.addondevmode1.getallowed)"});
        expected.push_back({LOG_WARNING, "Caller is not authorized to perform this action"});
    }
    expected.push_back({LOG_WARNING, "kvconf_dbus_is_action_allowed: Left out the lines of " +
                                         std::to_string(kCalls - kLogged) +
                                         " more refused or failed checks in the last 10 seconds"});
    EXPECT_EQ(LinesSince(mark), expected);
}

} // namespace
