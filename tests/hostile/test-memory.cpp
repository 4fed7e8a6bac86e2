// SPDX-License-Identifier: LGPL-2.1-or-later
// What the largest calls a refused user can send leave in the daemon's
// memory. Built without sanitizers only: their allocator keeps what is freed
// on purpose, and glibc's, whose settings the daemon relies on, is not used.

#include "kvconf-test.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <string>

using namespace kvconf::test;

namespace
{

// The resident memory of a process, in KiB.
long ResidentKiB(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0)
            return std::atol(line.c_str() + 6);
    }
    return -1;
}

// One of the largest calls a refused user can send, and the error it gets.
struct LargeCallCase {
    const char *name;
    const char *method;
    const char *error; // D-Bus error name
};

class LargeCallTest : public DaemonTest, public testing::WithParamInterface<LargeCallCase>
{
};

// The largest call the bus carries (2 000 000 entries, 32 MB), whatever becomes
// of it, must not leave the daemon holding what it took to read it (some
// 360 MB), nor anything kept at its size: its resident memory falls back to
// near where it was after each call.
TEST_P(LargeCallTest, LeavesMemoryCloseToIdle)
{
    constexpr long kAllowanceKiB = 10 * 1024;
    ASSERT_TRUE(Replied(SetAllowed({"org.example.A"})));
    const long idle = ResidentKiB(m_daemon->Pid());
    ASSERT_GT(idle, 0);

    for (int round = 1; round <= 2; ++round) {
        const CommandResult caller =
            Run({KVCONF_LARGE_CALLER_PATH, "2000000", GetParam().method}, RunAs::Nobody, 120s);
        ASSERT_EQ(caller.status, ExitStatus::ExitedWith(0)) << caller;
        EXPECT_EQ(caller.out, std::string(GetParam().error) + "\n");

        long resident = 0;
        EXPECT_TRUE(PollUntil(
            [&] {
                resident = ResidentKiB(m_daemon->Pid());
                return resident < idle + kAllowanceKiB;
            },
            10s))
            << "resident " << resident << " KiB after call " << round << ", " << idle
            << " KiB before";
        std::cout << GetParam().name << ": resident " << resident << " KiB after call " << round
                  << ", " << idle << " KiB idle\n";
    }
    EXPECT_EQ(GetAllowed(), StringList{"org.example.A"});
}

INSTANTIATE_TEST_SUITE_P(Calls, LargeCallTest,
                         testing::Values(LargeCallCase{"RefusedSetAllowed", "SetAllowed",
                                                       kNotAuthorized},
                                         LargeCallCase{"GetAllowedWithArguments", "GetAllowed",
                                                       "org.freedesktop.DBus.Error.InvalidArgs"},
                                         LargeCallCase{"WrongSignature", "SetAllowAll",
                                                       "org.freedesktop.DBus.Error.InvalidArgs"},
                                         LargeCallCase{"UnknownMethod", "NoSuchMethod",
                                                       "org.freedesktop.DBus.Error.UnknownMethod"}),
                         [](const auto &info) { return std::string(info.param.name); });

// A large list that root stores: 500 000 entries, some 17 MB in a message.
class LargeListTest : public DaemonTest
{
  protected:
    static constexpr long kAllowanceKiB = 10 * 1024;

    static const StringList &Large()
    {
        static const StringList apis = [] {
            StringList list;
            for (int i = 0; i < 500000; ++i)
                list.push_back("com.example.Large.Api" + std::to_string(i));
            return list;
        }();
        return apis;
    }

    // The list's strings as they travel, each with its length, its nul and
    // padding to four bytes.
    static long MessageKiB(const StringList &apis)
    {
        size_t bytes = 0;
        for (const std::string &api : apis)
            bytes += (4 + api.size() + 1 + 3) / 4 * 4;
        return long(bytes / 1024);
    }

    // The daemon's resident memory once it has given back what the last call
    // took, which it does a second after a large one: unchanged over 2 s.
    long SettledKiB()
    {
        long last = ResidentKiB(m_daemon->Pid());
        auto since = std::chrono::steady_clock::now();
        EXPECT_TRUE(PollUntil(
            [&] {
                const long now = ResidentKiB(m_daemon->Pid());
                if (now != last) {
                    last = now;
                    since = std::chrono::steady_clock::now();
                }
                return std::chrono::steady_clock::now() - since >= 2s;
            },
            20s))
            << "resident memory still changing: " << last << " KiB";
        return last;
    }

    // Polls until the daemon's resident memory is below limit.
    ::testing::AssertionResult ResidentBelow(long limit, const std::string &after)
    {
        long resident = 0;
        const bool below = PollUntil(
            [&] {
                resident = ResidentKiB(m_daemon->Pid());
                return resident < limit;
            },
            10s);
        std::cout << "resident " << resident << " KiB after " << after << ", limit " << limit
                  << " KiB\n";
        if (below)
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "resident " << resident << " KiB after " << after
                                             << ", limit " << limit << " KiB";
    }
};

// Reading the list must leave no more behind than storing it did: the reply
// (some 17 MB serialized, and the values built to serialize it) is given back
// once it has been sent, as a large incoming message is once it has been read.
TEST_F(LargeListTest, ReplyLeavesMemoryCloseToIdle)
{
    ASSERT_TRUE(Replied(SetAllowed(Large())));
    const long stored = SettledKiB();
    ASSERT_GT(stored, 0);

    for (int round = 1; round <= 2; ++round) {
        const std::optional<StringList> read = GetAllowed();
        ASSERT_TRUE(read);
        EXPECT_TRUE(*read == Large()) << read->size() << " entries read back";
        EXPECT_TRUE(ResidentBelow(stored + kAllowanceKiB,
                                  "GetAllowed " + std::to_string(round) + " of the stored list"));
    }
}

// A small call that replaces the large list frees it (the list as the file
// holds it, and as it is kept for the reads): that memory goes back too,
// though neither of the call's messages is large, and nothing is kept at the
// size of the list's message.
struct SmallCallCase {
    const char *name;
    std::function<Answer()> call;
    StringList stored_after;
};

void PrintTo(const SmallCallCase &call, std::ostream *out)
{
    *out << call.name;
}

class SmallCallAfterLargeListTest : public LargeListTest,
                                    public testing::WithParamInterface<SmallCallCase>
{
};

TEST_P(SmallCallAfterLargeListTest, GivesTheListBack)
{
    ASSERT_TRUE(Replied(SetAllowed({"org.example.A"})));
    const long idle = ResidentKiB(m_daemon->Pid());
    ASSERT_GT(idle, 0);

    ASSERT_TRUE(Replied(SetAllowed(Large())));
    ASSERT_TRUE(GetAllowed());
    ASSERT_TRUE(Replied(GetParam().call()));
    EXPECT_TRUE(ResidentBelow(idle + kAllowanceKiB, GetParam().name))
        << "the list's message is " << MessageKiB(Large()) << " KiB";
    EXPECT_EQ(GetAllowed(), GetParam().stored_after);
}

INSTANTIATE_TEST_SUITE_P(
    Calls, SmallCallAfterLargeListTest,
    testing::Values(SmallCallCase{"SetAllowed", [] { return SetAllowed({"org.example.B"}); },
                                  StringList{"org.example.B"}},
                    SmallCallCase{"SetAllowAll", [] { return SetAllowAll(true); },
                                  StringList{"*"}}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
