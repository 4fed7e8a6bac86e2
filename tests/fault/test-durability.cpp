// SPDX-License-Identifier: LGPL-2.1-or-later
// What makes an acknowledged list survive a power cut: the daemon syncs the
// new file before it renames it over the old one, the directory after the
// rename, and the parent of a directory that a first write creates. The
// built daemon runs under strace(1), which records those calls or makes one
// of them fail as a failing disk would.

#include "kvconf-test.h"

#include <gtest/gtest.h>

#include <syslog.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

using namespace kvconf::test;

namespace
{

const StringList kBefore = {"org.example.Before", "org.example.Kept"};
const StringList kAfter = {"org.example.After", "org.example.Added"};
// strace injects faults only into calls that it traces.
constexpr const char *kFaultSyscalls = "trace=fsync,fdatasync,rename,renameat,renameat2";
const std::string kBeforeFile = "[Developer mode]\n"
                                "allowed_apis=org.example.Before;org.example.Kept;\n";

// The daemon as it ships, traced. -D keeps the daemon itself the test's child
// (strace runs as its grandchild), so its pid, its log records and its exit
// status are the daemon's own; the record of each traced call goes to
// kTracePath.
class TracedDaemonTest : public DaemonTest
{
  protected:
    bool StartsAtSetUp() const override { return false; }

    void StartTraced(const StringList &strace_options)
    {
        ASSERT_FALSE(DaemonPath().empty()) << "this build has no korvaneconf target";
        StringList args = {"-D", "-f", "-q", "-o", kTracePath};
        args.insert(args.end(), strace_options.begin(), strace_options.end());
        args.push_back("--");
        args.push_back(DaemonPath());
        m_daemon.emplace("strace", args);

        // LeakSanitizer cannot stop the threads of a traced process and ends
        // it with an error instead; a build with sanitizers checks the same
        // paths for leaks in the untraced tests.
        const char *asan_options = std::getenv("ASAN_OPTIONS");
        const bool had_options = asan_options != nullptr;
        const std::string saved = had_options ? asan_options : "";
        setenv("ASAN_OPTIONS", (saved.empty() ? "" : saved + ":").append("detect_leaks=0").c_str(),
               1);
        const bool started = m_daemon->Start();
        if (had_options)
            setenv("ASAN_OPTIONS", saved.c_str(), 1);
        else
            unsetenv("ASAN_OPTIONS");
        ASSERT_TRUE(started);
        ASSERT_TRUE(m_daemon->WaitForLog(StartedLine()));
        ASSERT_TRUE(WaitForNameOwner(kBusName));
    }

    // The trace of the daemon's main thread, where every call is served, once
    // the daemon has stopped and strace has written its last line.
    std::vector<std::string> StopAndReadTrace()
    {
        const pid_t pid = m_daemon->Pid();
        EXPECT_EQ(m_daemon->Stop(), ExitStatus::ExitedWith(0));
        // strace puts the thread's id and some blanks before each line.
        const std::string prefix = std::to_string(pid) + " ";
        auto own_lines = [&] {
            std::vector<std::string> lines;
            const std::string trace = ReadFile(kTracePath);
            size_t start = 0;
            while (start < trace.size()) {
                size_t end = trace.find('\n', start);
                if (end == std::string::npos)
                    end = trace.size();
                const std::string line = trace.substr(start, end - start);
                if (line.starts_with(prefix)) {
                    const size_t text = line.find_first_not_of(' ', prefix.size());
                    lines.push_back(text == std::string::npos ? "" : line.substr(text));
                }
                start = end + 1;
            }
            return lines;
        };
        EXPECT_TRUE(PollUntil([&] {
            const std::vector<std::string> lines = own_lines();
            return !lines.empty() && lines.back() == "+++ exited with 0 +++";
        })) << "strace did not record the end of the daemon:\n"
            << ReadFile(kTracePath);
        return own_lines();
    }

    static constexpr const char *kTracePath = "/run/kvconf-durability.trace";
};

// The calls that decide what stays on the disk, one word each: "mkdir
// <path>", "sync <path>" and "rename <from> <to>", with the random part of the
// new file's name as XXXXXX. strace's -y gives the path behind each
// descriptor.
std::vector<std::string> StorageSteps(const std::vector<std::string> &trace)
{
    static const std::vector<std::string> calls = {"mkdir",  "mkdirat",  "fsync",    "fdatasync",
                                                   "rename", "renameat", "renameat2"};
    // The strings between open and close, in order.
    auto enclosed = [](const std::string &args, char open, char close) {
        std::vector<std::string> found;
        size_t start = args.find(open);
        while (start != std::string::npos) {
            const size_t end = args.find(close, start + 1);
            if (end == std::string::npos)
                break;
            found.push_back(args.substr(start + 1, end - start - 1));
            start = args.find(open, end + 1);
        }
        return found;
    };

    std::vector<std::string> steps;
    for (const std::string &line : trace) {
        const size_t paren = line.find('(');
        const size_t result = line.rfind(" = ");
        if (paren == std::string::npos || result == std::string::npos || result < paren ||
            line.substr(result) != " = 0")
            continue;
        const std::string call = line.substr(0, paren);
        if (std::find(calls.begin(), calls.end(), call) == calls.end())
            continue;
        const std::string args = line.substr(paren + 1, result - paren - 1);

        const bool is_sync = call == "fsync" || call == "fdatasync";
        std::string text = is_sync ? "sync" : call.starts_with("mkdir") ? "mkdir" : "rename";
        for (const std::string &path :
             is_sync ? enclosed(args, '<', '>') : enclosed(args, '"', '"'))
            text += " " + path;

        const std::string stem = "devmode.conf.";
        for (size_t at = text.find(stem); at != std::string::npos;
             at = text.find(stem, at + stem.size()))
            text.replace(at + stem.size(), 6, "XXXXXX");
        steps.push_back(text);
    }
    return steps;
}

// A table's row says whether the daemon starts over a stored file.
template <typename Case>
class DurabilityTest : public TracedDaemonTest, public testing::WithParamInterface<Case>
{
  protected:
    void BeforeStart() override
    {
        if (this->GetParam().existing_file)
            WriteFile(kConfigPath, kBeforeFile);
    }
};

struct SyncOrderCase {
    const char *name;
    bool existing_file;
    StringList steps;
};

void PrintTo(const SyncOrderCase &row, std::ostream *out)
{
    *out << row.name;
}

using SyncOrderTest = DurabilityTest<SyncOrderCase>;

// A power cut after the reply finds the new list: its data is on the disk
// before the rename makes it the file, and the directory entry (and that of a
// directory just created) after.
TEST_P(SyncOrderTest, SetAllowedSyncsFileThenRenamesThenSyncsDirectories)
{
    ASSERT_NO_FATAL_FAILURE(StartTraced({"-y", "-e",
                                         "trace=mkdir,mkdirat,fsync,fdatasync,rename,renameat,"
                                         "renameat2"}));
    ASSERT_TRUE(Replied(SetAllowed(kAfter)));
    EXPECT_EQ(ListInFile(), kAfter);

    const std::vector<std::string> trace = StopAndReadTrace();
    EXPECT_EQ(StorageSteps(trace), GetParam().steps) << "the daemon's main thread:\n"
                                                     << testing::PrintToString(trace);
}

INSTANTIATE_TEST_SUITE_P(
    Durability, SyncOrderTest,
    testing::Values(
        SyncOrderCase{"OverExistingFile",
                      true,
                      {"sync /etc/korvaneconf/devmode.conf.XXXXXX",
                       "rename /etc/korvaneconf/devmode.conf.XXXXXX /etc/korvaneconf/devmode.conf",
                       "sync /etc/korvaneconf"}},
        SyncOrderCase{"FirstWriteOnFreshDevice",
                      false,
                      {"mkdir /etc/korvaneconf", "sync /etc",
                       "sync /etc/korvaneconf/devmode.conf.XXXXXX",
                       "rename /etc/korvaneconf/devmode.conf.XXXXXX /etc/korvaneconf/devmode.conf",
                       "sync /etc/korvaneconf"}}),
    [](const auto &info) { return std::string(info.param.name); });

// What each step's failure leaves: before the rename, the old file and the
// old list; after it, the new list in the file and in memory, as a restart
// would serve it. Either way the call fails, since the list is not known to
// be on the disk.
struct SyncFaultCase {
    const char *name;
    bool existing_file;
    const char *inject; // strace's -e inject= expression
    const char *cause;  // the warning that names what failed
    bool new_list_kept;
};

void PrintTo(const SyncFaultCase &row, std::ostream *out)
{
    *out << row.name;
}

using SyncFaultTest = DurabilityTest<SyncFaultCase>;

TEST_P(SyncFaultTest, FailsWithCode7AndKeepsFileAndListAlike)
{
    const SyncFaultCase &fault = GetParam();
    ASSERT_NO_FATAL_FAILURE(
        StartTraced({"-e", kFaultSyscalls, "-e", std::string("inject=") + fault.inject}));
    std::optional<FileState> before;
    if (fault.existing_file) {
        before = AgedStateOf(kConfigPath);
        ASSERT_TRUE(before);
    }
    const size_t mark = Mark();

    EXPECT_TRUE(FailedWith(SetAllowed(kAfter), kDbusFailed, "Failed to set developer mode"));
    EXPECT_TRUE(
        HasLogSequence(RecordsSince(mark), {{LOG_WARNING, fault.cause},
                                            {LOG_WARNING, "Failed to set developer mode"}}));

    const StringList old_list = fault.existing_file ? kBefore : StringList{};
    if (fault.new_list_kept) {
        EXPECT_EQ(ListInFile(), kAfter);
        EXPECT_EQ(GetAllowed(), kAfter);
    } else {
        EXPECT_EQ(StateOf(kConfigPath), before);
        EXPECT_EQ(GetAllowed(), old_list);
    }
    const StringList entries =
        fault.existing_file || fault.new_list_kept ? StringList{"devmode.conf"} : StringList{};
    EXPECT_EQ(DirectoryEntries(kConfigDir), entries) << "a temporary file was left behind";

    // The fault was one call's: the same request then stores its list, and a
    // new daemon reads it back.
    EXPECT_TRUE(Replied(SetAllowed(kAfter)));
    EXPECT_EQ(ListInFile(), kAfter);
    RestartDaemon();
    EXPECT_EQ(GetAllowed(), kAfter);
}

INSTANTIATE_TEST_SUITE_P(
    Durability, SyncFaultTest,
    testing::Values(
        SyncFaultCase{"NewFileSync", true, "fsync,fdatasync:error=EIO:when=1",
                      "Failed to sync the new /etc/korvaneconf/devmode.conf: Input/output error",
                      false},
        SyncFaultCase{"Rename", true, "rename,renameat,renameat2:error=EIO:when=1",
                      "Failed to rename the new /etc/korvaneconf/devmode.conf: Input/output error",
                      false},
        SyncFaultCase{"DirectorySync", true, "fsync,fdatasync:error=EIO:when=2",
                      "Failed to sync directory /etc/korvaneconf: Input/output error", true},
        SyncFaultCase{"ParentSyncOnFirstWrite", false, "fsync,fdatasync:error=EIO:when=1",
                      "Failed to sync directory /etc: Input/output error", false},
        SyncFaultCase{"NewFileSyncOnFirstWrite", false, "fsync,fdatasync:error=EIO:when=2",
                      "Failed to sync the new /etc/korvaneconf/devmode.conf: Input/output error",
                      false},
        SyncFaultCase{"DirectorySyncOnFirstWrite", false, "fsync,fdatasync:error=EIO:when=3",
                      "Failed to sync directory /etc/korvaneconf: Input/output error", true}),
    [](const auto &info) { return std::string(info.param.name); });

class UnsyncedListTest : public TracedDaemonTest
{
  protected:
    void BeforeStart() override { WriteFile(kConfigPath, kBeforeFile); }
};

// SetAllowAll writes nothing when the list is already what it asks for; a
// list whose directory sync failed is not known to be on the disk, so asking
// for it again must write and sync it.
TEST_F(UnsyncedListTest, SetAllowAllRewritesAListWhoseDirectorySyncFailed)
{
    ASSERT_NO_FATAL_FAILURE(
        StartTraced({"-e", kFaultSyscalls, "-e", "inject=fsync,fdatasync:error=EIO:when=2"}));
    EXPECT_TRUE(
        FailedWith(SetAllowAll(true), kDbusFailed, "Failed to set new developer mode state"));
    EXPECT_EQ(GetAllowed(), StringList{"*"});
    const std::optional<FileState> unsynced = AgedStateOf(kConfigPath);
    ASSERT_TRUE(unsynced);

    EXPECT_TRUE(Replied(SetAllowAll(true)));
    const std::optional<FileState> after = StateOf(kConfigPath);
    ASSERT_TRUE(after);
    EXPECT_NE(after->inode, unsynced->inode) << "the list was not written again";
    EXPECT_EQ(ListInFile(), StringList{"*"});

    // Once stored, the same request writes nothing.
    const std::optional<FileState> synced = AgedStateOf(kConfigPath);
    EXPECT_TRUE(Replied(SetAllowAll(true)));
    EXPECT_EQ(StateOf(kConfigPath), synced);
}

} // namespace
