// SPDX-License-Identifier: LGPL-2.1-or-later
#include "devmode-config.h"
#include "kvconf-error.h"
#include "kvconf-test.h"
#include "qxlog.h"
#include "unique-fd.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/file.h>
#include <sys/stat.h>
#include <syslog.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using kvconf::test::PollUntil;
using kvconf::test::ReadFile;
using kvconf::test::WriteFile;
using StringList = std::vector<std::string>;

namespace
{

// Null-terminated view of a list, for the store's const char *const * arguments.
class Strv
{
  public:
    // The pointers are borrowed from the list's own strings, so the list has to outlive the Strv.
    // In a call such as Strv({"a"}).get() both temporaries last until the end of the full
    // expression, which covers the call they are passed to.
    explicit Strv(const StringList &items)
    {
        for (const auto &item : items)
            m_pointers.push_back(item.c_str());
        // For an empty list this is the sole element, so get() still yields a valid array and not
        // a null pointer.
        m_pointers.push_back(nullptr);
    }
    const char *const *get() const { return m_pointers.data(); }

  private:
    std::vector<const char *> m_pointers;
};

std::optional<StringList> ToList(GVariant *apis)
{
    if (!apis)
        return std::nullopt;
    kvconf::GUniquePtr<GVariant> owned(apis);
    return kvconf::test::StringsOf(apis);
}

// The list as the store reports it: nullopt for none.
std::optional<StringList> StoredList()
{
    kvconf::GUniqueOutPtr<GError> error;
    auto list = ToList(get_devmode_allow(error.outPtr()));
    // A null list alone is ambiguous, since the getter returns null both for no list and for a
    // failure; the error tells them apart. The message is evaluated only when the check fails, so
    // a null error is not dereferenced.
    EXPECT_FALSE(error) << error->message;
    return list;
}

// The tests drive the store in-process through its global devmode_keyfile. Load() fills it,
// Update() changes it and the file together, and Reload() throws it away to see what the disk
// holds.
class DevmodeConfigTest : public kvconf::test::SandboxTest
{
  protected:
    static void SetUpTestSuite() { qx_log_syslog(); }

    // The key file is global to the process and would outlive the test. NoConfigLoaded, for one,
    // skips Load() and expects to find nothing there.
    void CleanUp() override { devmode_keyfile.reset(); }

    // A failed ASSERT leaves this helper but not the test that called it, so the test's later
    // lines still run.
    void Load()
    {
        kvconf::GUniqueOutPtr<GError> error;
        ASSERT_TRUE(load_devmode_config(error.outPtr())) << error->message;
        ASSERT_TRUE(devmode_keyfile);
    }

    void Update(const StringList &apis)
    {
        kvconf::GUniqueOutPtr<GError> error;
        ASSERT_TRUE(update_devmode_config(Strv(apis).get(), error.outPtr())) << error->message;
    }

    // What a restarted service would read back from disk.
    std::optional<StringList> Reload()
    {
        // Without this reset the list could be answered from memory and the test would prove
        // nothing about the file.
        devmode_keyfile.reset();
        Load();
        return StoredList();
    }

    // The sink receives our records asynchronously, so wait for them.
    testing::AssertionResult LoggedInOrder(const std::vector<kvconf::test::ExpectedLog> &expected)
    {
        // Filtering by our own pid keeps records of other processes from completing or breaking
        // the expected sequence.
        auto own = [this] { return kvconf::test::RecordsOfPid(TestLog(), getpid()); };
        // The poll's result is dropped on purpose: the comparison is made once more below, so that
        // a timeout returns the assertion result and its explanation instead of a bare false.
        PollUntil([&] { return bool(kvconf::test::HasLogSequence(own(), expected)); });
        return kvconf::test::HasLogSequence(own(), expected);
    }
};

TEST_F(DevmodeConfigTest, LoadWithoutFileStartsEmptyAndTakesNoLock)
{
    Load();
    EXPECT_EQ(StoredList(), std::nullopt);
    // Loading must leave the disk alone when there is nothing to read: neither the lock file nor
    // the config directory may appear.
    EXPECT_FALSE(fs::exists(KVCONF_DEVMODE_LOCK_PATH));
    EXPECT_FALSE(fs::exists(KVCONF_DEVMODE_CONFIG_DIR));
}

struct LoadCase {
    const char *name;
    const char *content;
    // nullopt stands for no stored list, which differs from a stored list without entries.
    std::optional<StringList> expected;
};

class DevmodeConfigLoadTest : public DevmodeConfigTest, public testing::WithParamInterface<LoadCase>
{
};

TEST_P(DevmodeConfigLoadTest, ReadsTheStoredList)
{
    WriteFile(KVCONF_DEVMODE_CONFIG_PATH, GetParam().content);
    Load();
    EXPECT_EQ(StoredList(), GetParam().expected);
}

// A separator ends an entry rather than starting the next, so "a.b;c;" is two entries and "a;b"
// reads the same as "a;b;". An empty value gives an empty list, whereas a missing key or group
// gives none. The names become part of the test names, so they must be unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Files, DevmodeConfigLoadTest,
    testing::Values(
        LoadCase{"List", "[Developer mode]\nallowed_apis=a.b;c;\n", StringList{"a.b", "c"}},
        LoadCase{"AllApis", "[Developer mode]\nallowed_apis=*;\n", StringList{"*"}},
        LoadCase{"LastSeparatorOptional", "[Developer mode]\nallowed_apis=a;b\n",
                 StringList{"a", "b"}},
        LoadCase{"EmptyValueIsEmptyList", "[Developer mode]\nallowed_apis=\n", StringList{}},
        LoadCase{"KeyMissing", "[Developer mode]\nother=1\n", std::nullopt},
        LoadCase{"GroupMissing", "[Other]\nallowed_apis=a;\n", std::nullopt},
        LoadCase{"EmptyFile", "", std::nullopt}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(DevmodeConfigTest, MalformedFileFailsLoadWithParseError)
{
    WriteFile(KVCONF_DEVMODE_CONFIG_PATH, "this is not a key file\n");
    kvconf::GUniqueOutPtr<GError> error;
    EXPECT_FALSE(load_devmode_config(error.outPtr()));
    ASSERT_TRUE(error);
    EXPECT_TRUE(g_error_matches(error.get(), G_KEY_FILE_ERROR, G_KEY_FILE_ERROR_PARSE));
    // A failed load must not leave a half-usable key file behind, or later calls would act as if a
    // config were loaded.
    EXPECT_FALSE(devmode_keyfile);
}

TEST_F(DevmodeConfigTest, UnreadableValueLoadsButFailsGetUntilRewritten)
{
    WriteFile(KVCONF_DEVMODE_CONFIG_PATH, "[Developer mode]\nallowed_apis=bad\\qescape;\n");
    Load();

    kvconf::GUniqueOutPtr<GError> error;
    EXPECT_EQ(get_devmode_allow(error.outPtr()), nullptr);
    ASSERT_TRUE(error);
    EXPECT_TRUE(g_error_matches(error.get(), G_KEY_FILE_ERROR, G_KEY_FILE_ERROR_INVALID_VALUE));

    // An update that fails puts the value back, and with it the failure.
    const fs::path lock_dir = fs::path(KVCONF_DEVMODE_LOCK_PATH).parent_path();
    fs::remove_all(lock_dir);
    EXPECT_FALSE(update_devmode_config(Strv({"never", "stored"}).get(), error.outPtr()));
    error.reset();
    EXPECT_EQ(get_devmode_allow(error.outPtr()), nullptr);
    ASSERT_TRUE(error);
    EXPECT_TRUE(g_error_matches(error.get(), G_KEY_FILE_ERROR, G_KEY_FILE_ERROR_INVALID_VALUE));

    fs::create_directories(lock_dir);
    fs::permissions(lock_dir, fs::perms(0755));
    Update({"fixed"});
    EXPECT_EQ(StoredList(), StringList{"fixed"});
}

// The bus carries only UTF-8, but the store itself takes any bytes: a list
// the key-file library cannot read back fails every read, as it does after
// a load.
TEST_F(DevmodeConfigTest, ListThatIsNotUtf8FailsGetUntilRewritten)
{
    Load();
    Update({"ok", "bad\xff"});
    kvconf::GUniqueOutPtr<GError> error;
    EXPECT_EQ(get_devmode_allow(error.outPtr()), nullptr);
    ASSERT_TRUE(error);
    EXPECT_TRUE(g_error_matches(error.get(), G_KEY_FILE_ERROR, G_KEY_FILE_ERROR_UNKNOWN_ENCODING));

    Update({"fixed"});
    EXPECT_EQ(StoredList(), StringList{"fixed"});
}

struct RoundTripCase {
    const char *name;
    StringList apis;
};

class DevmodeConfigRoundTripTest : public DevmodeConfigTest,
                                   public testing::WithParamInterface<RoundTripCase>
{
};

TEST_P(DevmodeConfigRoundTripTest, SurvivesRewriteAndReload)
{
    // An update needs a loaded config, even one that came from no file; without it the store
    // answers with KVCONF_ERROR_NO_CONFIG.
    Load();
    Update(GetParam().apis);
    // This reads what memory holds and the next line what the file holds, so a mistake in writing
    // the file shows up in the second check.
    EXPECT_EQ(StoredList(), GetParam().apis);
    EXPECT_EQ(Reload(), GetParam().apis);
}

INSTANTIATE_TEST_SUITE_P(
    Entries, DevmodeConfigRoundTripTest,
    testing::Values(RoundTripCase{"Empty", {}}, RoundTripCase{"OneEmptyEntry", {""}},
                    RoundTripCase{"EmptyEntries", {"", "a", ""}},
                    RoundTripCase{"Separator", {"a;b", ";", "c;"}},
                    RoundTripCase{"Spaces", {" lead", "trail ", "  ", "in side"}},
                    RoundTripCase{"Newlines", {"a\nb", "\n", "\r\n"}},
                    RoundTripCase{"Backslashes", {"\\", "a\\sb", "\\;", "end\\"}},
                    RoundTripCase{"KeyFileSyntax", {"[group]", "key=value", "#comment", "=", "*"}},
                    RoundTripCase{"ControlCharacters", {"\t", "a\tb", "\x01\x1f"}},
                    RoundTripCase{"NonAscii", {"ümlaut", "日本語", "emoji 🚀"}},
                    RoundTripCase{"FormFeedsAfterTheStart", {"a\fb", "\f", "\fc\f"}},
                    RoundTripCase{"Duplicates", {"a", "a", "*", "*"}},
                    // The read value frames its entries with offsets of 1, 2
                    // or 4 bytes, the fewest that reach its end.
                    RoundTripCase{"LongestWithOneByteOffsets", {std::string(253, 'a')}},
                    RoundTripCase{"ShortestWithTwoByteOffsets", {std::string(254, 'a')}},
                    RoundTripCase{"ManyWithTwoByteOffsets", StringList(8000, "com.a.B")},
                    RoundTripCase{"FourByteOffsets", {"a", std::string(70000, 'b'), ""}}),
    [](const auto &info) { return std::string(info.param.name); });

// The key-file format cannot keep a form feed at the start of a value, so
// such a list would come back changed after a restart.
TEST_F(DevmodeConfigTest, RefusesListWhoseFirstEntryStartsWithFormFeed)
{
    Load();
    Update({"kept"});
    // Comparing the whole file later also catches a rewrite that keeps the list but alters
    // something else.
    std::string file_before = ReadFile(KVCONF_DEVMODE_CONFIG_PATH);

    kvconf::GUniqueOutPtr<GError> error;
    // Only the position at the start of the whole value matters: the round-trip cases accept "\f"
    // and "\fc\f" as second and third entries.
    EXPECT_FALSE(update_devmode_config(Strv({"\fx", "b"}).get(), error.outPtr()));
    EXPECT_TRUE(g_error_matches(error.get(), KVCONF_ERROR, KVCONF_ERROR_INVALID_ARGUMENT));
    EXPECT_EQ(StoredList(), StringList{"kept"});
    EXPECT_EQ(ReadFile(KVCONF_DEVMODE_CONFIG_PATH), file_before);
}

TEST_F(DevmodeConfigTest, FileUsesListSyntax)
{
    Load();
    Update({"*"});
    EXPECT_EQ(ReadFile(KVCONF_DEVMODE_CONFIG_PATH), "[Developer mode]\nallowed_apis=*;\n");
    Update({});
    // Clearing the list keeps the key with an empty value, so a reload gives an empty list and not
    // nullopt.
    EXPECT_EQ(ReadFile(KVCONF_DEVMODE_CONFIG_PATH), "[Developer mode]\nallowed_apis=\n");
}

TEST_F(DevmodeConfigTest, FirstUpdateCreatesDirectoryAndFile)
{
    Load();
    Update({"a"});
    EXPECT_TRUE(fs::is_directory(KVCONF_DEVMODE_CONFIG_DIR));
    EXPECT_TRUE(fs::is_regular_file(KVCONF_DEVMODE_CONFIG_PATH));
    EXPECT_EQ(Reload(), StringList{"a"});
}

TEST_F(DevmodeConfigTest, RewriteKeepsOtherGroupsAndDropsComments)
{
    // The fixture has comments both before a group and inside one, and a foreign key beside
    // allowed_apis, to show what a rewrite carries over.
    WriteFile(KVCONF_DEVMODE_CONFIG_PATH, "# device defaults\n"
                                          "[Other]\n"
                                          "# about key\n"
                                          "key=value\n"
                                          "\n"
                                          "[Developer mode]\n"
                                          "extra=kept\n"
                                          "allowed_apis=old;\n");
    Load();
    Update({"new"});

    std::string content = ReadFile(KVCONF_DEVMODE_CONFIG_PATH);
    // Searching for a bare '#' works because no value in the fixture contains one.
    EXPECT_EQ(content.find('#'), std::string::npos) << content;
    // Header and key must be adjacent now, which also shows that the comment between them is gone.
    EXPECT_NE(content.find("[Other]\nkey=value\n"), std::string::npos) << content;
    EXPECT_NE(content.find("extra=kept\n"), std::string::npos) << content;
    EXPECT_EQ(Reload(), StringList{"new"});
}

TEST_F(DevmodeConfigTest, LockFileIsNeverWritten)
{
    // The text is a marker: opening the lock file with truncation, or writing to it, would change
    // it.
    WriteFile(KVCONF_DEVMODE_LOCK_PATH, "belongs to someone else");
    chmod(KVCONF_DEVMODE_LOCK_PATH, 0600);
    Load();
    Update({"a"});
    EXPECT_EQ(ReadFile(KVCONF_DEVMODE_LOCK_PATH), "belongs to someone else");
}

TEST_F(DevmodeConfigTest, NewLockFileIsPrivate)
{
    Load();
    Update({"a"});
    struct stat st;
    ASSERT_EQ(stat(KVCONF_DEVMODE_LOCK_PATH, &st), 0);
    // The mask drops the file type bits and leaves the permissions, which must be read and write
    // for the owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// No Load() here, so both calls meet a store without a key file.
TEST_F(DevmodeConfigTest, NoConfigLoaded)
{
    kvconf::GUniqueOutPtr<GError> error;
    EXPECT_EQ(get_devmode_allow(error.outPtr()), nullptr);
    EXPECT_TRUE(g_error_matches(error.get(), KVCONF_ERROR, KVCONF_ERROR_NO_CONFIG));
    EXPECT_STREQ(error->message, "No developer mode config loaded");

    EXPECT_FALSE(update_devmode_config(Strv({"a"}).get(), error.outPtr()));
    EXPECT_TRUE(g_error_matches(error.get(), KVCONF_ERROR, KVCONF_ERROR_NO_CONFIG));
    // The missing config has to be noticed before the directory step, or the refused update would
    // leave a new directory behind.
    EXPECT_FALSE(fs::exists(KVCONF_DEVMODE_CONFIG_DIR));
}

TEST_F(DevmodeConfigTest, UncreatableDirectoryFailsWithCode9)
{
    // Loading happens while the path is still free, so the obstacle below is met by the update
    // alone.
    Load();
    WriteFile(KVCONF_DEVMODE_CONFIG_DIR, "a file where the directory should be");

    kvconf::GUniqueOutPtr<GError> error;
    EXPECT_FALSE(update_devmode_config(Strv({"a"}).get(), error.outPtr()));
    EXPECT_TRUE(g_error_matches(error.get(), KVCONF_ERROR, KVCONF_ERROR_CONFIG_DIR));
    EXPECT_STREQ(error->message, "Failed to create config directory");
    // The log names what could not be created and why.
    EXPECT_TRUE(LoggedInOrder(
        {{LOG_DEBUG, "prepare_config_directory: Cannot create " +
                         std::string(KVCONF_DEVMODE_CONFIG_DIR) + ": " + std::strerror(ENOTDIR)},
         {LOG_WARNING, "Failed to create config directory"}}));
}

TEST_F(DevmodeConfigTest, MissingLockDirectoryFailsLoadWithCode10)
{
    // The file must exist for this test: loading without one takes no lock, and the missing
    // directory would go unnoticed.
    WriteFile(KVCONF_DEVMODE_CONFIG_PATH, "[Developer mode]\nallowed_apis=a;\n");
    fs::remove_all(fs::path(KVCONF_DEVMODE_LOCK_PATH).parent_path());

    kvconf::GUniqueOutPtr<GError> error;
    EXPECT_FALSE(load_devmode_config(error.outPtr()));
    EXPECT_TRUE(g_error_matches(error.get(), KVCONF_ERROR, KVCONF_ERROR_CONFIG_LOCK));
    EXPECT_STREQ(error->message, "Failed to acquire the devmode config lock");
    EXPECT_FALSE(devmode_keyfile);

    EXPECT_TRUE(LoggedInOrder({{LOG_DEBUG, "load_devmode_config: Cannot get devmode lock file."},
                               {LOG_WARNING, "Failed to acquire the devmode config lock"}}));
}

TEST_F(DevmodeConfigTest, MissingLockDirectoryFailsUpdateWithCode10)
{
    // With no file there is no lock to take, so this load does not depend on the directory removed
    // next.
    Load();
    fs::remove_all(fs::path(KVCONF_DEVMODE_LOCK_PATH).parent_path());

    kvconf::GUniqueOutPtr<GError> error;
    EXPECT_FALSE(update_devmode_config(Strv({"a"}).get(), error.outPtr()));
    EXPECT_TRUE(g_error_matches(error.get(), KVCONF_ERROR, KVCONF_ERROR_CONFIG_LOCK));
    EXPECT_TRUE(LoggedInOrder({{LOG_DEBUG, "update_devmode_config: Cannot get devmode lock file."},
                               {LOG_WARNING, "Failed to acquire the devmode config lock"}}));
    // The directory step ran before the lock.
    EXPECT_TRUE(fs::is_directory(KVCONF_DEVMODE_CONFIG_DIR));
    EXPECT_FALSE(fs::exists(KVCONF_DEVMODE_CONFIG_PATH));
}

// "file" is the content on disk before loading, with nullopt for no file, and "before" is the list
// that must still be reported after the failed update.
struct FailedUpdateCase {
    const char *name;
    std::optional<std::string> file;
    std::optional<StringList> before;
};

class DevmodeConfigFailedUpdateTest : public DevmodeConfigTest,
                                      public testing::WithParamInterface<FailedUpdateCase>
{
};

// A list that was never stored must not be reported afterwards.
TEST_P(DevmodeConfigFailedUpdateTest, LeavesListInMemoryAsItWas)
{
    if (GetParam().file)
        WriteFile(KVCONF_DEVMODE_CONFIG_PATH, *GetParam().file);
    Load();
    std::string file_before = ReadFile(KVCONF_DEVMODE_CONFIG_PATH);
    // Removing the lock directory makes the update fail after the config was loaded, when the new
    // list must not take the old one's place.
    fs::remove_all(fs::path(KVCONF_DEVMODE_LOCK_PATH).parent_path());

    kvconf::GUniqueOutPtr<GError> error;
    EXPECT_FALSE(update_devmode_config(Strv({"never", "stored"}).get(), error.outPtr()));
    EXPECT_EQ(StoredList(), GetParam().before);
    EXPECT_EQ(ReadFile(KVCONF_DEVMODE_CONFIG_PATH), file_before);

    // Once the lock is back, what is written holds nothing of the failed call.
    // (As tmpfiles makes it: a directory others may write to is refused.)
    const fs::path lock_dir = fs::path(KVCONF_DEVMODE_LOCK_PATH).parent_path();
    fs::create_directories(lock_dir);
    fs::permissions(lock_dir, fs::perms(0755));
    Update({"later"});
    EXPECT_EQ(ReadFile(KVCONF_DEVMODE_CONFIG_PATH).find("never"), std::string::npos);
}

// Restoring has to bring back the exact earlier state: no key where there was none, an empty list
// where it was empty, and escapes intact. For instance a\;b;\s; reads as "a;b" and a single space,
// before and after the failure.
INSTANTIATE_TEST_SUITE_P(
    Before, DevmodeConfigFailedUpdateTest,
    testing::Values(
        FailedUpdateCase{"NoFile", std::nullopt, std::nullopt},
        FailedUpdateCase{"GroupWithoutKey", "[Developer mode]\nother=1\n", std::nullopt},
        FailedUpdateCase{"EscapedList", "[Developer mode]\nallowed_apis=a\\;b;\\s;\n",
                         StringList{"a;b", " "}},
        FailedUpdateCase{"EmptyList", "[Developer mode]\nallowed_apis=\n", StringList{}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(DevmodeConfigTest, UpdateWaitsForLockHeldElsewhere)
{
    Load();
    // This creates the lock file, which the open below relies on as it passes no O_CREAT, and
    // stores a list that can be recognised while the updater waits.
    Update({"first"});

    // flock() conflicts between open file descriptions, so a descriptor of our
    // own stands in for another process.
    kvconf::UniqueFd holder(open(KVCONF_DEVMODE_LOCK_PATH, O_RDWR | O_CLOEXEC));
    ASSERT_TRUE(holder);
    ASSERT_EQ(flock(holder.get(), LOCK_EX), 0);

    std::atomic<bool> done{false};
    std::thread updater([&] {
        kvconf::GUniqueOutPtr<GError> error;
        EXPECT_TRUE(update_devmode_config(Strv({"second"}).get(), error.outPtr()));
        // Set after the call has returned, so a false value means the update is still under way.
        // It is atomic because the main thread reads it meanwhile.
        done = true;
    });

    // The updater has a descriptor of its own of the lock file while it waits.
    const auto waiter_has_lock_open = [&] {
        // Entries of /proc/self/fd are links to the open files, so a second link to the lock file,
        // besides the holder's, belongs to the updater.
        for (const auto &entry : fs::directory_iterator("/proc/self/fd")) {
            std::error_code ec;
            // A descriptor can be closed between listing and reading. With the error code the read
            // then yields an empty path, which does not match, instead of throwing.
            if (fs::read_symlink(entry.path(), ec) == fs::canonical(KVCONF_DEVMODE_LOCK_PATH) &&
                std::stoi(entry.path().filename()) != holder.get())
                return true;
        }
        return false;
    };
    // Waiting for this first gives the next check its meaning: before the updater has opened the
    // lock, "done" would be false anyway.
    EXPECT_TRUE(PollUntil(waiter_has_lock_open));
    EXPECT_FALSE(done);
    EXPECT_NE(ReadFile(KVCONF_DEVMODE_CONFIG_PATH).find("first"), std::string::npos);

    // The waiting descriptor must not leak into programs the service starts.
    bool checked_cloexec = false;
    for (const auto &entry : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        if (fs::read_symlink(entry.path(), ec) != fs::canonical(KVCONF_DEVMODE_LOCK_PATH) ||
            std::stoi(entry.path().filename()) == holder.get())
            continue;
        std::string info = ReadFile("/proc/self/fdinfo/" + entry.path().filename().string());
        // The kernel prints the flags in octal after "flags:", whose length is the 6 skipped here;
        // stoul passes over the blank that follows. Parsed as decimal, the digits would give the
        // wrong bits.
        unsigned long flags = std::stoul(info.substr(info.find("flags:") + 6), nullptr, 8);
        EXPECT_TRUE(flags & O_CLOEXEC);
        checked_cloexec = true;
    }
    // Guards against a loop that matched no descriptor and so checked nothing.
    EXPECT_TRUE(checked_cloexec);

    flock(holder.get(), LOCK_UN);
    holder.reset();
    // The join has to follow the release, as the updater cannot finish while the lock is held. It
    // also has to precede Reload(), which resets the key file the updater works on.
    updater.join();
    EXPECT_TRUE(done);
    EXPECT_EQ(Reload(), StringList{"second"});
}

struct EqualCase {
    const char *name;
    std::optional<StringList> current;
    StringList target;
    bool equal;
};

// Needs no sandbox or key file, since the comparison depends on its two arguments alone.
class AllowedApisEqualTest : public testing::TestWithParam<EqualCase>
{
};

TEST_P(AllowedApisEqualTest, ComparesInOrder)
{
    // Holds the pointer array for the duration of the call; the strings themselves stay in the
    // test parameter.
    std::optional<Strv> current;
    if (GetParam().current)
        current.emplace(*GetParam().current);
    // nullopt is passed as a null pointer, the form in which the getter reports that there is no
    // list.
    EXPECT_EQ(allowed_apis_equal(current ? current->get() : nullptr, Strv(GetParam().target).get()),
              GetParam().equal);
}

// No list and an empty list count as equal, but {""} and {} do not, as one empty entry is still an
// entry. Order, case and repeated entries matter as well.
INSTANTIATE_TEST_SUITE_P(
    Lists, AllowedApisEqualTest,
    testing::Values(EqualCase{"NoneAndEmpty", std::nullopt, {}, true},
                    EqualCase{"NoneAndAll", std::nullopt, {"*"}, false},
                    EqualCase{"BothEmpty", StringList{}, {}, true},
                    EqualCase{"Same", StringList{"a", "b"}, {"a", "b"}, true},
                    EqualCase{"OtherOrder", StringList{"a", "b"}, {"b", "a"}, false},
                    EqualCase{"Duplicates", StringList{"a", "a"}, {"a"}, false},
                    EqualCase{"Longer", StringList{"a"}, {"a", "b"}, false},
                    EqualCase{"CaseMatters", StringList{"*", "A"}, {"*", "a"}, false},
                    EqualCase{"EmptyEntry", StringList{""}, {}, false}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
