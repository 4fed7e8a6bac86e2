// SPDX-License-Identifier: LGPL-2.1-or-later
// Root is served while ordinary users flood the service with what the bus
// lets them send (kvconf-flood), for KVCONF_FLOOD_SECONDS (default 60): root
// calls GetAllowed every 0.5 s during the flood and the 10 s after it, with
// GDBus's default 25 s timeout, and every call must be answered with the
// list, none timed out. The bus may refuse a few of them, at most one in ten,
// because its queue to the service is full ("destination has a full message
// queue"): dbus-daemon takes the largest calls from several connections
// faster than it passes them on, however fast the service reads, so a burst
// of them fills its 127 MiB for the service. Root calls here as any program
// may; korvaneconfctl makes such a call again (tests/system/flood-test.sh
// holds it to every call served). Any other failure fails. The
// daemon must be the same process, owning the name, at the end. What the
// flood cost is printed whatever the outcome: root's slowest call, the
// daemon's resident peak (VmHWM), and its log lines per attacker message.

#include "kvconf-test.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

using namespace kvconf::test;
using kvconf::GUniquePtr;

namespace
{

using Clock = std::chrono::steady_clock;

constexpr auto kRootInterval = 500ms;
constexpr auto kAfterFlood = 10s;
constexpr int kBusFullAllowedOneIn = 10;
constexpr const char *kBusFullMessage = "destination has a full message queue";
// nobody, then users of the sandbox's own: the bus needs a user's groups.
constexpr uid_t kNobody = 65534;
constexpr uid_t kOtherUsers = 61000;

std::chrono::seconds FloodDuration()
{
    const char *text = std::getenv("KVCONF_FLOOD_SECONDS");
    const long seconds = text ? std::atol(text) : 0;
    return std::chrono::seconds(seconds > 0 ? seconds : 60);
}

long StatusKiB(pid_t pid, const std::string &field)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field, 0) == 0)
            return std::atol(line.c_str() + field.size());
    }
    return -1;
}

std::string OwnerOf(const char *name)
{
    GUniquePtr<GVariant> reply(g_dbus_connection_call_sync(
        SystemBus(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "GetNameOwner", g_variant_new("(s)", name), G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE,
        -1, nullptr, nullptr));
    if (!reply)
        return "";
    const char *owner = nullptr;
    g_variant_get(reply.get(), "(&s)", &owner);
    return owner;
}

// One flood process, as an ordinary user of its own uid.
class Attacker
{
  public:
    ::testing::AssertionResult Start(uid_t uid, const StringList &args)
    {
        const std::string id = std::to_string(uid);
        StringList argv = {"setpriv", "--reuid=" + id,  "--regid=" + id, "--clear-groups",
                           "--",      KVCONF_FLOOD_PATH};
        argv.insert(argv.end(), args.begin(), args.end());
        ::testing::AssertionResult started = m_process.Start(argv);
        if (!started)
            return started;
        // Building the largest call takes a while.
        const std::optional<std::string> line = m_process.ReadLine(60s);
        if (line != "flooding")
            return ::testing::AssertionFailure()
                   << "kvconf-flood as uid " << uid << " did not start: " << line.value_or("");
        return ::testing::AssertionSuccess();
    }

    // Its report; false when it did not end by the timeout.
    bool Finish(std::chrono::milliseconds timeout)
    {
        std::string err;
        const bool ended = m_process.Collect(&m_report, &err, timeout);
        m_report += err;
        return ended && m_process.Reap() == ExitStatus::ExitedWith(0);
    }

    const std::string &Report() const { return m_report; }
    // The messages it sent, from "sent=N" in its report.
    unsigned long long Sent() const
    {
        const size_t at = m_report.find(" sent=");
        return at == std::string::npos ? 0 : std::strtoull(m_report.c_str() + at + 6, nullptr, 10);
    }

  private:
    Process m_process;
    std::string m_report;
};

// Root's calls: one every kRootInterval, not waiting for the ones before.
class RootCalls
{
  public:
    // Also a SetAllowed of a list of its own every other round.
    explicit RootCalls(bool stores) : m_stores(stores) {}

    // Calls until `until`, then waits for the answers still to come.
    void RunUntil(Clock::time_point until)
    {
        Clock::time_point next = Clock::now();
        while (Clock::now() < until) {
            Start();
            next += kRootInterval;
            PollUntil(
                [&] {
                    Collect();
                    return Clock::now() >= next;
                },
                kRootInterval + 100ms);
        }
        // GDBus ends each call by its 25 s timeout at the latest.
        PollUntil(
            [&] {
                Collect();
                return m_pending.empty();
            },
            40s);
    }

    int Made() const { return m_made; }
    int Served() const { return m_served; }
    // Refused by the bus for its full queue to the service.
    int BusFull() const { return m_bus_full; }
    std::chrono::milliseconds Slowest() const { return m_slowest; }
    const StringList &Failures() const { return m_failures; }
    bool Unanswered() const { return !m_pending.empty(); }
    // The lists of root's SetAllowed calls that failed, and of the last that succeeded.
    const std::vector<StringList> &FailedLists() const { return m_failed_lists; }
    const StringList &LastStored() const { return m_last_stored; }

  private:
    struct Pending {
        Clock::time_point started;
        std::unique_ptr<PendingCall> call;
        std::optional<StringList> stores;
    };

    void Start()
    {
        const bool store = m_stores && m_made % 2 == 1;
        Pending pending{Clock::now(), nullptr, std::nullopt};
        if (store) {
            pending.stores = StringList{"org.example.Root" + std::to_string(m_made)};
            pending.call = std::make_unique<PendingCall>(SystemBus(), "SetAllowed",
                                                         StrvTuple(*pending.stores));
        } else {
            pending.call =
                std::make_unique<PendingCall>(SystemBus(), "GetAllowed", g_variant_new("()"));
        }
        ++m_made;
        m_pending.push_back(std::move(pending));
    }

    void Collect()
    {
        const Clock::time_point now = Clock::now();
        for (auto it = m_pending.begin(); it != m_pending.end();) {
            if (!it->call->Done()) {
                ++it;
                continue;
            }
            const auto took =
                std::chrono::duration_cast<std::chrono::milliseconds>(now - it->started);
            m_slowest = std::max(m_slowest, took);
            const Answer &answer = it->call->Result();
            if (answer.reply) {
                ++m_served;
                if (it->stores)
                    m_last_stored = *it->stores;
            } else {
                if (answer.error_name == "org.freedesktop.DBus.Error.LimitsExceeded" &&
                    answer.error_message.find(kBusFullMessage) != std::string::npos)
                    ++m_bus_full;
                std::ostringstream failure;
                failure << (it->stores ? "SetAllowed" : "GetAllowed") << " after " << took.count()
                        << " ms: " << answer;
                m_failures.push_back(failure.str());
                if (it->stores)
                    m_failed_lists.push_back(*it->stores);
            }
            it = m_pending.erase(it);
        }
    }

    bool m_stores;
    int m_made = 0;
    int m_served = 0;
    int m_bus_full = 0;
    std::chrono::milliseconds m_slowest{0};
    StringList m_failures;
    std::vector<StringList> m_failed_lists;
    StringList m_last_stored;
    std::vector<Pending> m_pending;
};

::testing::AssertionResult AllServed(const RootCalls &root)
{
    const int failed = root.Made() - root.Served();
    if (failed == root.BusFull() && root.BusFull() * kBusFullAllowedOneIn <= root.Made() &&
        !root.Unanswered())
        return ::testing::AssertionSuccess();
    auto failure = ::testing::AssertionFailure();
    failure << "root was served " << root.Served() << " of " << root.Made() << " calls, "
            << root.BusFull() << " refused by the bus for its full queue (at most one in "
            << kBusFullAllowedOneIn << " may be)";
    if (root.Unanswered())
        failure << ", some never answered";
    const StringList &failures = root.Failures();
    for (size_t i = 0; i < failures.size() && i < 10; ++i)
        failure << "\n  " << failures[i];
    if (failures.size() > 10)
        failure << "\n  ... " << failures.size() - 10 << " more";
    return failure;
}

struct FloodCase {
    const char *name;
    StringList args; // kvconf-flood's
    int users;       // each a flood of its own, from uids 65534, 65533, ...
    bool root_stores;
};

void PrintTo(const FloodCase &flood, std::ostream *out)
{
    *out << flood.name;
}

class FloodTest : public DaemonTest, public testing::WithParamInterface<FloodCase>
{
  protected:
    void BeforeStart() override
    {
        for (int i = 1; i < GetParam().users; ++i) {
            const std::string uid = std::to_string(kOtherUsers + static_cast<uid_t>(i));
            const CommandResult added =
                Run({"useradd", "--no-create-home", "--uid", uid, "--gid", std::to_string(kNobody),
                     "--shell", "/usr/sbin/nologin", "kvconf-flood" + uid});
            ASSERT_EQ(added.status, ExitStatus::ExitedWith(0)) << added;
        }
    }

    static uid_t AttackerUid(int i)
    {
        return i == 0 ? kNobody : kOtherUsers + static_cast<uid_t>(i);
    }
};

TEST_P(FloodTest, RootIsServed)
{
    const FloodCase &flood = GetParam();
    const pid_t daemon = m_daemon->Pid();
    const std::string owner = OwnerOf(kBusName);
    ASSERT_FALSE(owner.empty());
    const size_t mark = Mark();

    const std::chrono::seconds seconds = FloodDuration();
    StringList args = flood.args;
    args.insert(args.end(), {"--seconds", std::to_string(seconds.count())});
    std::vector<std::unique_ptr<Attacker>> attackers;
    for (int i = 0; i < flood.users; ++i) {
        attackers.push_back(std::make_unique<Attacker>());
        ASSERT_TRUE(attackers.back()->Start(AttackerUid(i), args));
    }
    RootCalls root(flood.root_stores);
    root.RunUntil(Clock::now() + seconds + kAfterFlood);

    unsigned long long sent = 0;
    std::string reports;
    for (const auto &attacker : attackers) {
        EXPECT_TRUE(attacker->Finish(60s)) << attacker->Report();
        sent += attacker->Sent();
        reports += attacker->Report();
    }
    const long peak = StatusKiB(daemon, "VmHWM:");
    const size_t lines = LinesSince(mark).size();
    std::cout << "flood " << flood.name << " (" << seconds.count() << " s, " << flood.users
              << " user(s)): root served " << root.Served() << " of " << root.Made() << " calls ("
              << root.BusFull() << " refused by the bus for its full queue), slowest "
              << root.Slowest().count() << " ms; daemon peak " << peak << " KiB; " << lines
              << " log lines for " << sent << " attacker messages ("
              << (sent ? static_cast<double>(lines) / static_cast<double>(sent) : 0.0)
              << " per message)\n"
              << reports << std::flush;

    EXPECT_TRUE(AllServed(root));
    EXPECT_TRUE(m_daemon->Running());
    EXPECT_EQ(OwnerOf(kBusName), owner);
    if (flood.root_stores) {
        // A call that was reported as failed must not be carried out later:
        // once the daemon has caught up, the list is the last one stored.
        std::optional<StringList> list;
        Answer answer;
        PollUntil(
            [&] {
                list = GetAllowed(SystemBus(), &answer);
                return list.has_value();
            },
            120s);
        ASSERT_TRUE(list.has_value()) << answer;
        EXPECT_EQ(*list, root.LastStored());
        for (const StringList &failed : root.FailedLists())
            EXPECT_NE(*list, failed) << "a SetAllowed reported as failed was carried out";
    }
}

// Sizes and connection counts: refused and unknown calls on all 256
// connections the bus allows a user; large signals and the largest calls on
// a few, since the bus holds a message of each connection while it waits to
// pass it on, and 256 of them would exhaust the machine before the service;
// the largest calls one at a time on each of 2 connections of 3 users, so
// that the daemon, which has no memory limit here, holds a bounded number.
INSTANTIATE_TEST_SUITE_P(
    Kinds, FloodTest,
    testing::Values(
        FloodCase{"RefusedReplies", {"refused", "--reply", "expected"}, 1, false},
        FloodCase{"Signals", {"signal", "--size", "524288", "--connections", "8"}, 1, false},
        FloodCase{"HugeSignals", {"signal", "--size", "8388608", "--connections", "4"}, 1, false},
        FloodCase{"Unknown", {"unknown", "--size", "65536"}, 1, false},
        FloodCase{"Largest", {"largest", "--connections", "2", "--in-flight", "1"}, 3, false},
        FloodCase{"Mix", {"mix", "--connections", "64"}, 1, false}),
    [](const auto &info) { return std::string(info.param.name); });

// Refused calls as fast as 256 connections can send them: the bus itself,
// one thread, is then the bottleneck, and every message through it, polkitd's
// questions about each caller included, waits seconds while the flood lasts.
// Root's calls made while one check waits are served after one check.
INSTANTIATE_TEST_SUITE_P(
    Saturating, FloodTest,
    testing::Values(FloodCase{"Refused", {"refused"}, 1, true},
                    FloodCase{"RefusedNoReply", {"refused", "--reply", "none"}, 1, false}),
    [](const auto &info) { return std::string(info.param.name); });

// A sender that has gone is owed nothing: the calls it left waiting are
// dropped when the bus says that it has gone, not checked with polkitd one by
// one, which would keep polkitd and the bus busy long after a flood ended.
// While the daemon waits for the file lock, nobody's connection leaves 32
// calls waiting and goes; a call of root's waits beside them.
using GoneSenderTest = DaemonTest;

TEST_F(GoneSenderTest, ItsWaitingCallsAreDroppedUnchecked)
{
    ASSERT_TRUE(Replied(SetAllowed({"org.example.Old"})));
    BusWatch checks, calls;
    ASSERT_TRUE(checks.Start("type='method_call',interface='org.freedesktop.PolicyKit1.Authority',"
                             "member='CheckAuthorization'"));
    ASSERT_TRUE(calls.Start(std::string("type='method_call',interface='") + kInterface + "'"));
    LockHolder holder;
    ASSERT_TRUE(holder.Take());
    PendingCall write(SystemBus(), "SetAllowed", StrvTuple({"org.example.New"}));
    ASSERT_TRUE(PollUntil([pid = m_daemon->Pid()] { return HasFileOpen(pid, kLockPath); }));

    Attacker attacker;
    ASSERT_TRUE(attacker.Start(kNobody, {"refused", "--connections", "1", "--in-flight", "32",
                                         "--reply", "expected", "--seconds", "1"}));
    ASSERT_TRUE(attacker.Finish(30s)) << attacker.Report();
    ASSERT_EQ(attacker.Sent(), 32u) << attacker.Report();
    PendingCall read(SystemBus(), "GetAllowed", nullptr);
    const std::string own = g_dbus_connection_get_unique_name(SystemBus());
    std::string gone;
    ASSERT_TRUE(PollUntil([&] {
        for (const auto &call : calls.Calls()) {
            if (g_dbus_message_get_sender(call.get()) != own)
                gone = g_dbus_message_get_sender(call.get());
        }
        return !gone.empty() && !NameHasOwner(gone.c_str());
    }));
    // The bus sent the daemon its word of the sender before this ping, which
    // GDBus's worker thread answers while the main thread waits for the lock.
    ASSERT_TRUE(Replied(CallOn(SystemBus(), "org.freedesktop.DBus.Peer", "Ping", nullptr)));

    const int before = checks.Count();
    EXPECT_EQ(holder.Release(), ExitStatus::ExitedWith(0));
    EXPECT_TRUE(Replied(write.Wait()));
    EXPECT_TRUE(Replied(read.Wait(), "(['org.example.New'],)"));
    // Served after what waited: the checks since are root's read and its own.
    EXPECT_TRUE(FailedWith(CallAs(RunAs::Nobody, "GetAllowed", {}), kNotAuthorized,
                           "Caller is not authorized to perform this action"));
    EXPECT_TRUE(PollUntil([&] { return checks.Count() >= before + 2; }));
    EXPECT_EQ(checks.Count() - before, 2) << attacker.Report();
}

// During a flood of new connections to the bus the daemon starts, again and
// again, and each time takes its name, at the latest 30 s after the flood.
// The flood keeps the bus itself too busy to answer anyone promptly, so the
// daemon's own line says that it took the name, and no call of the test's
// waits on the bus.
class ConnectionFloodTest : public DaemonTest
{
  protected:
    bool StartsAtSetUp() const override { return false; }

    bool Acquired()
    {
        for (const LogRecord &record : m_daemon->Log()) {
            if (record.message == kAcquiredLine)
                return true;
        }
        return false;
    }
};

TEST_F(ConnectionFloodTest, DaemonTakesItsName)
{
    const std::chrono::seconds seconds = FloodDuration();
    Attacker attacker;
    ASSERT_TRUE(attacker.Start(kNobody, {"connect", "--seconds", std::to_string(seconds.count())}));

    const Clock::time_point end = Clock::now() + seconds;
    int starts = 0, named = 0;
    std::chrono::milliseconds slowest{0};
    StringList failures;
    while (Clock::now() < end) {
        ++starts;
        m_daemon.emplace();
        ASSERT_TRUE(m_daemon->Start());
        const Clock::time_point started = Clock::now();
        // The bus may answer no one until the flood ends; then it must.
        const auto bound = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::max(end - started, Clock::duration::zero()) + 30s);
        PollUntil([&] { return Acquired() || !m_daemon->Running(); }, bound);
        if (!Acquired()) {
            std::ostringstream failure;
            failure << "start " << starts << ": no name, " << m_daemon->WaitExit(10s) << "\n"
                    << FormatRecords(m_daemon->Log());
            failures.push_back(failure.str());
            continue;
        }
        ++named;
        slowest = std::max(
            slowest, std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started));
        ASSERT_EQ(m_daemon->Stop(SIGTERM, 30s), ExitStatus::ExitedWith(0));
    }
    EXPECT_TRUE(attacker.Finish(60s)) << attacker.Report();
    std::cout << "connection flood (" << seconds.count() << " s): the daemon took its name in "
              << named << " of " << starts << " starts, the slowest after " << slowest.count()
              << " ms\n"
              << attacker.Report() << std::flush;
    EXPECT_EQ(named, starts);
    for (const std::string &failure : failures)
        ADD_FAILURE() << failure;
}

} // namespace
