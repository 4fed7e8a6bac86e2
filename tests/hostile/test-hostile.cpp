// SPDX-License-Identifier: LGPL-2.1-or-later
// What a local user who is refused by polkit can still do to the device: lay
// traps where the daemon keeps its lock and its configuration, stop polkitd
// from answering, and signal the daemon's session. (The largest calls the bus
// lets through are in test-memory.cpp.)

#include "kvconf-test.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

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
    const size_t mark = Mark();

    EXPECT_TRUE(
        FailedWith(SetAllowed({"org.example.New"}), kDbusFailed, "Failed to set developer mode"));
    EXPECT_THAT(
        LinesSince(mark),
        testing::Contains(Line{LOG_DEBUG, "update_devmode_config: Cannot get devmode lock file."}));
    EXPECT_EQ(StateOf(kConfigPath), before);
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

// Continues polkitd whatever the test's outcome, so that the sandbox can
// stop it.
class StoppedPolkitd
{
  public:
    StoppedPolkitd()
    {
        const char *pidfile = std::getenv("KVCONF_POLKITD_PIDFILE");
        if (!pidfile) {
            ADD_FAILURE() << "KVCONF_POLKITD_PIDFILE is not set";
            return;
        }
        m_pid = std::atoi(ReadFile(pidfile).c_str());
        if (m_pid <= 0 || kill(m_pid, SIGSTOP) != 0) {
            ADD_FAILURE() << "cannot stop polkitd (pid " << m_pid << ")";
            m_pid = -1;
        }
    }
    StoppedPolkitd(const StoppedPolkitd &) = delete;
    StoppedPolkitd &operator=(const StoppedPolkitd &) = delete;
    ~StoppedPolkitd() { Continue(); }

    bool Stopped() const { return m_pid > 0; }
    void Continue()
    {
        if (m_pid > 0)
            kill(m_pid, SIGCONT);
        m_pid = -1;
    }

  private:
    pid_t m_pid = -1;
};

using HungPolkitdTest = DaemonTest;

// polkitd is there but does not answer. The call that waits for it gets the
// failed-check answer once the daemon's bound (25 s) has passed, well within
// this client's own minute, and the daemon goes on serving.
TEST_F(HungPolkitdTest, CallFailsAfterTheBoundAndTheNextIsServed)
{
    ASSERT_TRUE(Replied(SetAllowed({"org.example.A"})));
    StoppedPolkitd polkitd;
    ASSERT_TRUE(polkitd.Stopped());
    const size_t mark = Mark();

    kvconf::GUniqueOutPtr<GError> error;
    kvconf::GUniquePtr<GVariant> reply(g_dbus_connection_call_sync(
        SystemBus(), kBusName, kObjectPath, kInterface, "GetAllowed", nullptr, nullptr,
        G_DBUS_CALL_FLAGS_NONE, 60000, nullptr, error.outPtr()));
    const Answer answer = Answer::From(reply.release(), error.get());
    EXPECT_TRUE(FailedWith(answer, kAuthFailed, "Failed to authorize caller"));
    EXPECT_THAT(
        LinesSince(mark),
        testing::Contains(
            LineIs(LOG_WARNING, testing::HasSubstr("PolicyKit did not answer within 25 seconds"))));

    polkitd.Continue();
    EXPECT_EQ(GetAllowed(), StringList{"org.example.A"});
}

} // namespace
