// SPDX-License-Identifier: LGPL-2.1-or-later
// The daemon under faults from outside: killed in the middle of a stream of
// writes, a full or read-only file system under its configuration, many
// clients at once, and another process holding the configuration lock.

#include "kvconf-test.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <thread>

using namespace kvconf::test;

namespace
{

using Clock = std::chrono::steady_clock;

// The same seed gives the same lists and the same choice of moments; set
// KVCONF_FAULT_SEED to replay a run that failed.
unsigned FaultSeed()
{
    const char *value = std::getenv("KVCONF_FAULT_SEED");
    return value && *value ? unsigned(std::strtoul(value, nullptr, 10)) : 20240611u;
}

// Every entry names its round, its call and its position, so that no two
// calls send the same list and a file holding parts of two cannot pass for
// either. Some entries carry characters that the key file escapes.
StringList StreamList(unsigned round, unsigned call, size_t size)
{
    StringList list;
    list.reserve(size);
    const std::string stem = "org.example.r" + std::to_string(round) + ".c" + std::to_string(call);
    for (size_t i = 0; i < size; ++i)
        list.push_back(stem + ".e" + std::to_string(i) + (i % 7 == 3 ? " ;=[#\\" : ""));
    return list;
}

using KillTest = DaemonTest;

// The file is replaced by a rename, so whenever the daemon dies it holds one
// whole list: the last one acknowledged, or the one the daemon was writing.
TEST_F(KillTest, FileAlwaysHoldsTheLastAcknowledgedOrTheInFlightList)
{
    constexpr unsigned kRounds = 24;
    constexpr size_t kMaxEntries = 20000;
    const unsigned seed = FaultSeed();
    std::cout << "fault seed " << seed << " (replay with KVCONF_FAULT_SEED=" << seed << ")\n";
    RecordProperty("fault_seed", std::to_string(seed));
    std::mt19937 rng(seed);

    // How long a write of n entries takes here, so that the moments of the
    // kills spread over the whole call whatever the machine.
    auto timed_set = [&](const StringList &list) {
        const Clock::time_point start = Clock::now();
        EXPECT_TRUE(Replied(SetAllowed(list)));
        return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    };
    const double small_us = timed_set(StreamList(0, 0, 1));
    const double large_us = timed_set(StreamList(0, 1, kMaxEntries));
    const double per_entry_us = std::max(0.0, (large_us - small_us) / (kMaxEntries - 1));

    StringList acknowledged = StreamList(0, 2, 3);
    ASSERT_TRUE(Replied(SetAllowed(acknowledged)));
    unsigned in_flight_kept = 0, acknowledged_kept = 0, temporary_files = 0;

    for (unsigned round = 1; round <= kRounds; ++round) {
        SCOPED_TRACE("seed " + std::to_string(seed) + ", round " + std::to_string(round));
        // A restarted daemon serves what the file holds.
        ASSERT_EQ(GetAllowed(), acknowledged);

        const unsigned before_kill = std::uniform_int_distribution<unsigned>(0, 3)(rng);
        unsigned call = 0;
        for (; call < before_kill; ++call) {
            const size_t size = std::uniform_int_distribution<size_t>(1, kMaxEntries)(rng);
            StringList list = StreamList(round, call, size);
            ASSERT_TRUE(Replied(SetAllowed(list)));
            acknowledged = std::move(list);
        }

        const size_t size = std::uniform_int_distribution<size_t>(1, kMaxEntries)(rng);
        const StringList in_flight = StreamList(round, call, size);
        const double call_us = small_us + per_entry_us * double(size);
        const auto delay = std::chrono::microseconds(
            long(std::uniform_real_distribution<double>(0, 1.25 * call_us)(rng)));
        const PendingCall pending(SystemBus(), "SetAllowed", StrvTuple(in_flight));
        // The moment of the fault, not a wait for anything: the call may not
        // have arrived yet, be waiting for polkitd, be writing, or be done.
        std::this_thread::sleep_for(delay);
        ASSERT_TRUE(m_daemon->Signal(SIGKILL));
        ASSERT_EQ(m_daemon->WaitExit(), ExitStatus::KilledBy(SIGKILL));
        ASSERT_TRUE(PollUntil([&] { return pending.Done(); }));
        ASSERT_TRUE(WaitForNameOwner(kBusName, false));

        std::string why;
        const std::optional<StringList> stored = ListInFile(&why);
        ASSERT_TRUE(stored) << "after a kill " << delay.count() << " µs into a call of " << size
                            << " entries, the file does not parse: " << why << "; its start: \""
                            << ReadFile(kConfigPath).substr(0, 200) << "\"";
        if (pending.Result().reply) {
            ASSERT_EQ(*stored, in_flight) << "the file lost an acknowledged list";
        } else {
            ASSERT_TRUE(*stored == acknowledged || *stored == in_flight)
                << "after a kill " << delay.count() << " µs into a call of " << size
                << " entries, the file holds " << stored->size() << " entries, starting with \""
                << (stored->empty() ? "" : stored->front()) << "\"";
        }
        (*stored == in_flight ? in_flight_kept : acknowledged_kept)++;
        acknowledged = *stored;

        for (const std::string &name : DirectoryEntries(kConfigDir)) {
            if (name != "devmode.conf") {
                temporary_files++;
                std::filesystem::remove(std::string(kConfigDir) + "/" + name);
            }
        }
        StartDaemon();
        if (HasFatalFailure())
            return;
    }
    EXPECT_EQ(GetAllowed(), acknowledged);
    std::cout << "kills: " << in_flight_kept << " left the list in flight, " << acknowledged_kept
              << " the one before; " << temporary_files << " left a temporary file behind\n";
}

enum class Storage { Full, ReadOnly };

struct StorageFaultCase {
    const char *name;
    Storage storage;
    const char *method;
    const char *handler;
    const char *failure; // the code-7 message
};

// The configuration directory is a file system of its own, small enough to
// fill.
class SmallConfigDirTest : public DaemonTest
{
  protected:
    void BeforeStart() override
    {
        ASSERT_EQ(mkdir(kConfigDir, 0755), 0) << std::strerror(errno);
        ASSERT_EQ(
            mount("kvconf-fault", kConfigDir, "tmpfs", MS_NOSUID | MS_NODEV, "size=64k,mode=0755"),
            0)
            << std::strerror(errno);
        m_mounted = true;
    }

    void AfterStop() override
    {
        if (m_mounted) {
            EXPECT_EQ(umount2(kConfigDir, MNT_DETACH), 0) << std::strerror(errno);
        }
    }

    // Writes path until the file system is full.
    static void FillWith(const std::string &path)
    {
        kvconf::UniqueFd filler(open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
        ASSERT_TRUE(filler) << std::strerror(errno);
        const std::string block(4096, 'x');
        while (write(filler.get(), block.data(), block.size()) > 0) {
        }
        const int write_error = errno;
        filler.reset();
        ASSERT_EQ(write_error, ENOSPC) << std::strerror(write_error);
    }

    const StringList kAfter = {"org.example.After", std::string(20000, 'a')};

  private:
    bool m_mounted = false;
};

class StorageFaultTest : public SmallConfigDirTest,
                         public testing::WithParamInterface<StorageFaultCase>
{
  protected:
    void Inflict()
    {
        if (GetParam().storage == Storage::ReadOnly) {
            ASSERT_EQ(mount(nullptr, kConfigDir, nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0)
                << std::strerror(errno);
            return;
        }
        FillWith(kFillerPath);
    }

    void Repair()
    {
        if (GetParam().storage == Storage::ReadOnly) {
            ASSERT_EQ(mount(nullptr, kConfigDir, nullptr, MS_REMOUNT, nullptr), 0)
                << std::strerror(errno);
            return;
        }
        ASSERT_EQ(unlink(kFillerPath), 0) << std::strerror(errno);
    }

    Answer CallMethod()
    {
        if (std::strcmp(GetParam().method, "SetAllowAll") == 0)
            return SetAllowAll(true);
        return SetAllowed(kAfter);
    }

    StringList Requested() const
    {
        return std::strcmp(GetParam().method, "SetAllowAll") == 0 ? StringList{"*"} : kAfter;
    }

    static constexpr const char *kFillerPath = "/etc/korvaneconf/filler";
    const StringList kBefore = {"org.example.Before", "org.example.Kept"};
};

// The store puts the previous list back in memory when the save fails.
TEST_P(StorageFaultTest, FailsWithCode7AndChangesNeitherFileNorList)
{
    ASSERT_TRUE(Replied(SetAllowed(kBefore)));
    const std::optional<FileState> before = AgedStateOf(kConfigPath);
    ASSERT_TRUE(before);
    Inflict();
    const StringList entries = DirectoryEntries(kConfigDir);
    const size_t mark = Mark();

    EXPECT_TRUE(FailedWith(CallMethod(), kDbusFailed, GetParam().failure));
    EXPECT_EQ(StateOf(kConfigPath), before);
    EXPECT_EQ(DirectoryEntries(kConfigDir), entries) << "a temporary file was left behind";
    EXPECT_EQ(GetAllowed(), kBefore);
    const std::vector<LogRecord> records = RecordsSince(mark);
    EXPECT_TRUE(HasLogSequence(records, {{LOG_WARNING, GetParam().failure}}));
    EXPECT_TRUE(std::any_of(records.begin(), records.end(),
                            [](const LogRecord &record) {
                                return record.priority == LOG_DEBUG &&
                                       record.message.starts_with(std::string(GetParam().handler) +
                                                                  ": ");
                            }))
        << "no detail line of " << GetParam().handler << ":\n"
        << FormatRecords(records);

    // Nothing of the failed call lingers: once there is room, the same call
    // stores its list, and a restarted daemon reads it back.
    Repair();
    EXPECT_TRUE(Replied(CallMethod()));
    EXPECT_EQ(ListInFile(), Requested());
    EXPECT_EQ(GetAllowed(), Requested());
    RestartDaemon();
    EXPECT_EQ(GetAllowed(), Requested());
}

INSTANTIATE_TEST_SUITE_P(
    Storage, StorageFaultTest,
    testing::Values(StorageFaultCase{"FullSetAllowed", Storage::Full, "SetAllowed",
                                     "on_handle_allow_set", "Failed to set developer mode"},
                    StorageFaultCase{"FullSetAllowAll", Storage::Full, "SetAllowAll",
                                     "on_handle_allow_all_set",
                                     "Failed to set new developer mode state"},
                    StorageFaultCase{"ReadOnlySetAllowed", Storage::ReadOnly, "SetAllowed",
                                     "on_handle_allow_set", "Failed to set developer mode"},
                    StorageFaultCase{"ReadOnlySetAllowAll", Storage::ReadOnly, "SetAllowAll",
                                     "on_handle_allow_all_set",
                                     "Failed to set new developer mode state"}),
    [](const auto &info) { return std::string(info.param.name); });

using LeftoverTest = SmallConfigDirTest;

// The new files of saves cut short (the daemon killed, the power lost) are
// removed by the next save, so they never leave it without room; nothing
// else in the directory is touched, whatever its name looks like.
TEST_F(LeftoverTest, NextSaveRemovesLeftoversAndNothingElse)
{
    ASSERT_TRUE(Replied(SetAllowed({"org.example.Before"})));
    const std::string dir = std::string(kConfigDir) + "/";
    const StringList kept = {"devmode.conf.ABCDE",  "devmode.conf.ABCDEFG", "devmode.conf.ABC-EF",
                             "devmode.conf.Linked", "devmode.conf.Nobody",  "devmode.conf.Subdir",
                             "devmodeXconf.ABCDEF", "other.conf.ABCDEF"};
    for (const char *name : {"devmode.conf.ABCDE", "devmode.conf.ABCDEFG", "devmode.conf.ABC-EF",
                             "devmodeXconf.ABCDEF", "other.conf.ABCDEF", "devmode.conf.Nobody"})
        WriteFile(dir + name, "x");
    ASSERT_EQ(chown((dir + "devmode.conf.Nobody").c_str(), 65534, 65534), 0);
    ASSERT_EQ(symlink("devmode.conf", (dir + "devmode.conf.Linked").c_str()), 0);
    ASSERT_EQ(mkdir((dir + "devmode.conf.Subdir").c_str(), 0700), 0);
    // Leftovers of the daemon's own pattern fill the rest.
    for (const char *name : {"devmode.conf.Left01", "devmode.conf.Left02", "devmode.conf.9zA0bY"})
        WriteFile(dir + name, std::string(8192, 'x'));
    FillWith(dir + "devmode.conf.Left03");
    ASSERT_FALSE(HasFailure());

    EXPECT_TRUE(Replied(SetAllowed(kAfter)));
    EXPECT_EQ(ListInFile(), kAfter);
    StringList expected = kept;
    expected.push_back("devmode.conf");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(DirectoryEntries(kConfigDir), expected);
}

using ConcurrencyTest = DaemonTest;

// Calls are served one at a time, so every one is answered, every read sees
// a whole list that some client wrote, and what remains is the last write of
// one of the clients.
TEST_F(ConcurrencyTest, ManyClientsAreAllAnsweredAndTheFileHoldsALastWrite)
{
    constexpr int kClients = 16;
    constexpr int kCalls = 200;
    const StringList initial = {"org.example.Initial"};
    ASSERT_TRUE(Replied(SetAllowed(initial)));

    struct ClientRecord {
        std::vector<std::string> failures;
        std::vector<StringList> writes;
        std::vector<StringList> reads;
    };
    std::vector<ClientRecord> records(kClients);
    std::vector<std::thread> clients;
    for (int client = 0; client < kClients; ++client) {
        clients.emplace_back([client, &record = records[client]] {
            kvconf::GRefPtr<GDBusConnection> bus = ConnectSystemBus();
            if (!bus) {
                record.failures.push_back("no connection");
                return;
            }
            for (int call = 0; call < kCalls; ++call) {
                std::ostringstream what;
                Answer answer;
                switch ((client + call) % 3) {
                case 0: {
                    StringList list = {"org.example.client" + std::to_string(client) + ".call" +
                                           std::to_string(call),
                                       "org.example.Shared"};
                    answer = SetAllowed(bus.get(), list);
                    if (answer.reply)
                        record.writes.push_back(std::move(list));
                    break;
                }
                case 1: {
                    std::optional<StringList> list = GetAllowed(bus.get(), &answer);
                    if (list)
                        record.reads.push_back(std::move(*list));
                    else
                        record.failures.push_back(
                            "GetAllowed: " + testing::PrintToString(answer.error_name) + " " +
                            answer.error_message);
                    continue;
                }
                default: {
                    const bool state = (call / 3) % 2 == 0;
                    answer = SetAllowAll(bus.get(), state);
                    if (answer.reply)
                        record.writes.push_back(state ? StringList{"*"} : StringList{});
                    break;
                }
                }
                if (!answer.reply) {
                    what << "call " << call << ": " << answer;
                    record.failures.push_back(what.str());
                }
            }
        });
    }
    for (std::thread &client : clients)
        client.join();

    std::set<StringList> written = {initial};
    std::set<StringList> last_writes;
    size_t answered = 0;
    for (int client = 0; client < kClients; ++client) {
        const ClientRecord &record = records[client];
        EXPECT_EQ(record.failures, std::vector<std::string>{}) << "client " << client;
        answered += record.writes.size() + record.reads.size();
        written.insert(record.writes.begin(), record.writes.end());
        if (!record.writes.empty())
            last_writes.insert(record.writes.back());
    }
    EXPECT_EQ(answered, size_t(kClients * kCalls));
    for (int client = 0; client < kClients; ++client) {
        for (const StringList &read : records[client].reads)
            EXPECT_TRUE(written.count(read))
                << "client " << client
                << " read a list nobody wrote: " << testing::PrintToString(read);
    }

    const std::optional<StringList> final_list = GetAllowed();
    ASSERT_TRUE(final_list);
    EXPECT_TRUE(last_writes.count(*final_list))
        << "the list left is no client's last write: " << testing::PrintToString(*final_list);
    EXPECT_EQ(ListInFile(), final_list);
    RestartDaemon();
    EXPECT_EQ(GetAllowed(), final_list);
}

using LockTest = DaemonTest;

TEST_F(LockTest, HolderElsewhereDelaysCallsButLosesNone)
{
    ASSERT_TRUE(Replied(SetAllowed({"org.example.Before"})));
    const size_t mark = Mark();

    LockHolder holder;
    ASSERT_TRUE(holder.Take());
    // One connection keeps the three calls in this order.
    const PendingCall first(SystemBus(), "SetAllowed", StrvTuple({"org.example.First"}));
    const PendingCall read(SystemBus(), "GetAllowed", nullptr);
    const PendingCall second(SystemBus(), "SetAllowed", StrvTuple({"org.example.Second"}));

    ASSERT_TRUE(PollUntil([&] { return HasFileOpen(m_daemon->Pid(), kLockPath); }))
        << "the daemon does not wait for the lock";
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    EXPECT_FALSE(first.Done() || read.Done() || second.Done())
        << "a call was answered under the lock";
    EXPECT_EQ(ListInFile(), StringList{"org.example.Before"});

    EXPECT_EQ(holder.Release(), ExitStatus::ExitedWith(0));
    ASSERT_TRUE(PollUntil([&] { return first.Done() && read.Done() && second.Done(); }));
    EXPECT_TRUE(Replied(first.Result()));
    EXPECT_TRUE(Replied(second.Result()));
    ASSERT_TRUE(read.Result().reply) << read.Result();
    kvconf::GUniquePtr<GVariant> read_list(g_variant_get_child_value(read.Result().reply.get(), 0));
    EXPECT_EQ(StringsOf(read_list.get()), StringList{"org.example.First"});
    EXPECT_EQ(ListInFile(), StringList{"org.example.Second"});
    EXPECT_EQ(GetAllowed(), StringList{"org.example.Second"});
    EXPECT_EQ(RecordsSince(mark).size(), 0u) << FormatRecords(RecordsSince(mark));
}

} // namespace
