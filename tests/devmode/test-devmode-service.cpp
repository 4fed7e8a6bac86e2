// SPDX-License-Identifier: LGPL-2.1-or-later
// The developer-mode service as clients meet it: the built daemon on the
// sandbox's system bus, called as root through GDBus and as another user
// through gdbus(1), with its file, its replies and its log lines checked.

#include "kvconf-test.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace fs = std::filesystem;
using namespace kvconf::test;

namespace
{

// The same words are expected in the D-Bus reply and in the log, so one constant serves both.
constexpr const char *kNotAuthorizedMessage = "Caller is not authorized to perform this action";

// Expected from a daemon that starts while another connection owns the name; NameTakenTest takes
// it as the sign of a completed start.
const std::string kLostLine = "on_name_lost: Lost the name com.tevo.AddonDevMode1 on the system "
                              "bus for path /com/tevo/AddonDevMode1";

// The value is raw key-file text, so callers supply separators and escapes themselves: "a;b;"
// stands for two entries and "" for the empty list.
std::string FileWith(const std::string &value)
{
    return "[Developer mode]\nallowed_apis=" + value + "\n";
}

// One call in two spellings, since gdbus takes the arguments as separate words while the GDBus
// call takes a single tuple. The action is the last part of the polkit action id, appended to
// "com.tevo.addondevmode1.".
struct MethodCase {
    const char *name;
    const char *method;
    const char *action;
    StringList gdbus_args;
    const char *parameters; // the same, as GVariant text
};

// gtest prints parameters with this operator; without it a failure would show the bytes of the
// struct.
std::ostream &operator<<(std::ostream &out, const MethodCase &c)
{
    return out << c.method;
}

// The authorization suites below are all built from this table, and GrantedActionTest also loops
// over it, so a new entry is tested there without further code. The arguments must be valid, so
// that a failure can be put down to authorization.
const std::vector<MethodCase> kMethods = {
    {"SetAllowed",
     "SetAllowed",
     "setallowed",
     {"['org.example.Camera']"},
     "(['org.example.Camera'],)"},
    {"GetAllowed", "GetAllowed", "getallowed", {}, "()"},
    {"SetAllowAll", "SetAllowAll", "setallowall", {"true"}, "(true,)"},
};

std::string MethodName(const testing::TestParamInfo<MethodCase> &info)
{
    return info.param.name;
}

// Every case here starts the daemon and, whatever it did, leaves it serving.
using DevmodeServiceTest = DaemonTest;

TEST_F(DevmodeServiceTest, SetAllowedStoresTheListAsGiven)
{
    ASSERT_TRUE(Replied(SetAllowed({"org.example.Camera", "org.example.Mic"})));
    EXPECT_TRUE(fs::is_directory(kConfigDir));
    // The separator follows the last entry as well.
    EXPECT_EQ(ReadFile(kConfigPath), FileWith("org.example.Camera;org.example.Mic;"));
    EXPECT_EQ(GetAllowed(), (StringList{"org.example.Camera", "org.example.Mic"}));

    // No trimming, no removal of duplicates, no special meaning of "*".
    const StringList raw = {"a", "a", " spaced ", "", "*", "a;b", "line\nbreak", "café"};
    // Some of these entries need escapes in the file, so the list is compared as the service
    // returns it and not as file text.
    ASSERT_TRUE(Replied(SetAllowed(raw)));
    EXPECT_EQ(GetAllowed(), raw);
}

TEST_F(DevmodeServiceTest, GetAllowedBeforeAnyFileIsAnEmptyArray)
{
    // GVariant text has to spell out the element type of an empty array, hence the @as. The reply
    // is an empty array even though no list is stored, because D-Bus has no null to send.
    EXPECT_TRUE(Replied(Call("GetAllowed", "()"), "(@as [],)"));
    // A read must leave a fresh device as it was, with no directory or lock file made along the
    // way.
    EXPECT_TRUE(ConfigDirIsFresh());
    EXPECT_TRUE(LockFileIsFresh());
}

TEST_F(DevmodeServiceTest, EmptyListRoundTrip)
{
    // Stores something first, so that the empty list has an entry to clear.
    ASSERT_TRUE(Replied(SetAllowed({"org.example.Camera"})));
    ASSERT_TRUE(Replied(SetAllowed({})));
    EXPECT_EQ(ReadFile(kConfigPath), FileWith(""));
    EXPECT_EQ(GetAllowed(), StringList{});
    EXPECT_TRUE(Replied(Call("GetAllowed", "()"), "(@as [],)"));
}

// Unlike SetAllowAll, this method does not compare first: an equal list is written again.
TEST_F(DevmodeServiceTest, SetAllowedWithAnUnchangedListRewritesTheFile)
{
    ASSERT_TRUE(Replied(SetAllowed({"a", "b"})));
    // Modification times are compared in whole seconds, so two writes in quick succession could
    // look alike. The aged state makes the rewrite visible in the time too.
    const std::optional<FileState> before = AgedStateOf(kConfigPath);
    ASSERT_TRUE(before);

    ASSERT_TRUE(Replied(SetAllowed({"a", "b"})));
    const std::optional<FileState> after = StateOf(kConfigPath);
    ASSERT_TRUE(after);
    // A different inode means that the file was replaced by a new one and not written in place.
    EXPECT_NE(after->inode, before->inode);
    EXPECT_NE(after->mtime_sec, before->mtime_sec);
    EXPECT_EQ(after->content, FileWith("a;b;"));
}

// Names that come close to the interface's are not it: the check is exact.
TEST_F(DevmodeServiceTest, NamesNearTheInterfaceNameAreStored)
{
    // These differ from the real name by case, a suffix, a leading space, a missing last character
    // and a wildcard. A check that folds case, trims, or matches prefixes or patterns would refuse
    // at least one of them.
    const StringList near = {"com.tevo.addondevmode1", "com.tevo.AddonDevMode1.Sub",
                             " com.tevo.AddonDevMode1", "com.tevo.AddonDevMode", "com.tevo.*"};
    ASSERT_TRUE(Replied(SetAllowed(near)));
    EXPECT_EQ(GetAllowed(), near);
}

class ProhibitedApiTest : public DevmodeServiceTest,
                          public testing::WithParamInterface<std::pair<const char *, StringList>>
{
};

TEST_P(ProhibitedApiTest, IsRefusedAndChangesNothing)
{
    ASSERT_TRUE(Replied(SetAllowed({"before"})));
    const std::optional<FileState> before = AgedStateOf(kConfigPath);
    ASSERT_TRUE(before);
    // Marks the current end of the log, so that the lines of the start and of the SetAllowed above
    // are left out of the comparison.
    const size_t mark = Mark();

    EXPECT_TRUE(
        FailedWith(SetAllowed(GetParam().second), kDbusFailed, "Failed to set developer mode"));
    // The whole vector is compared, so an extra, missing or reordered line fails the test. The
    // texts are matched letter for letter and have to change together with the daemon's. The
    // number in brackets is the error's code.
    EXPECT_EQ(
        LinesSince(mark),
        (std::vector<Line>{
            {LOG_WARNING, "Attempt to set an prohibited API as allowed."},
            {LOG_DEBUG, "on_handle_allow_set: Attempt to set an prohibited API as allowed.(12)"},
            {LOG_WARNING, "Failed to set developer mode"}}));
    // Equality covers the inode and time as well as the content, so rewriting the same list would
    // also be noticed.
    EXPECT_EQ(StateOf(kConfigPath), before);
    EXPECT_EQ(GetAllowed(), StringList{"before"});
}

// The name is put at both ends, in between and alone, so a check that looks at part of the list
// cannot pass.
INSTANTIATE_TEST_SUITE_P(
    Positions, ProhibitedApiTest,
    testing::Values(std::pair("First", StringList{"com.tevo.AddonDevMode1", "a", "b"}),
                    std::pair("Middle", StringList{"a", "com.tevo.AddonDevMode1", "b"}),
                    std::pair("Last", StringList{"a", "b", "com.tevo.AddonDevMode1"}),
                    std::pair("Alone", StringList{"com.tevo.AddonDevMode1"})),
    [](const auto &info) { return std::string(info.param.first); });

// "after" is the list expected from GetAllowed, and "rewrites" tells whether the file must have
// been replaced to get there.
struct AllowAllCase {
    const char *name;
    std::optional<StringList> before; // stored with SetAllowed; none: a fresh device
    bool state;
    StringList after;
    bool rewrites;
};

class AllowAllTest : public DevmodeServiceTest, public testing::WithParamInterface<AllowAllCase>
{
};

// The file is written only when the list changes, and a fresh device that is
// switched off gets no file, no directory and no lock file.
TEST_P(AllowAllTest, StoresAllOrNothingAndWritesOnlyAChange)
{
    const AllowAllCase &c = GetParam();
    std::optional<FileState> before;
    if (c.before) {
        ASSERT_TRUE(Replied(SetAllowed(*c.before)));
        // Stays empty for a fresh device, where there is no file to take the state of.
        before = AgedStateOf(kConfigPath);
        ASSERT_TRUE(before);
    }

    ASSERT_TRUE(Replied(SetAllowAll(c.state)));
    EXPECT_EQ(GetAllowed(), c.after);

    const std::optional<FileState> after = StateOf(kConfigPath);
    if (!c.rewrites) {
        // In the FreshOff case both sides are empty, so this also checks that no file was created.
        EXPECT_EQ(after, before);
    } else {
        ASSERT_TRUE(after);
        EXPECT_EQ(after->content, FileWith(c.state ? "*;" : ""));
        // FreshOn has no earlier file to compare with; there the content check above is enough.
        if (before) {
            EXPECT_NE(after->inode, before->inode);
            EXPECT_NE(after->mtime_sec, before->mtime_sec);
        }
    }
    if (!c.before && !c.rewrites) {
        EXPECT_TRUE(ConfigDirIsFresh());
        EXPECT_TRUE(LockFileIsFresh());
    }
}

// The switch compares whole lists, not just whether "*" is present. {"*", "a"} and {"*", "*"}
// already allow everything by their first entry, yet differ from {"*"} and are rewritten. In the
// same way {""} is not yet {}, so switching off clears it, while a fresh device counts as already
// off.
INSTANTIATE_TEST_SUITE_P(
    Transitions, AllowAllTest,
    testing::Values(AllowAllCase{"FreshOff", std::nullopt, false, {}, false},
                    AllowAllCase{"FreshOn", std::nullopt, true, {"*"}, true},
                    AllowAllCase{"OnWhenOn", StringList{"*"}, true, {"*"}, false},
                    AllowAllCase{"OffWhenEmpty", StringList{}, false, {}, false},
                    AllowAllCase{"OffClearsAList", StringList{"a", "b"}, false, {}, true},
                    AllowAllCase{"OnReplacesAList", StringList{"a", "b"}, true, {"*"}, true},
                    AllowAllCase{"OffClearsAll", StringList{"*"}, false, {}, true},
                    AllowAllCase{"OnOverAllAndMore", StringList{"*", "a"}, true, {"*"}, true},
                    AllowAllCase{"OnOverDuplicateAll", StringList{"*", "*"}, true, {"*"}, true},
                    AllowAllCase{"OffClearsAnEmptyEntry", StringList{""}, false, {}, true}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(DevmodeServiceTest, SetAllowAllOnTwiceWritesOnlyOnce)
{
    ASSERT_TRUE(Replied(SetAllowAll(true)));
    // Taken after the first call, so any write by the second one would change the inode or the
    // time.
    const std::optional<FileState> first = AgedStateOf(kConfigPath);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->content, FileWith("*;"));

    EXPECT_TRUE(Replied(SetAllowAll(true)));
    EXPECT_EQ(StateOf(kConfigPath), first);
    EXPECT_EQ(GetAllowed(), StringList{"*"});
}

TEST_F(DevmodeServiceTest, AuthorizedSuccessfulCallsLogNothing)
{
    const size_t mark = Mark();
    EXPECT_TRUE(Replied(SetAllowed({"a", "b"})));
    EXPECT_EQ(GetAllowed(), (StringList{"a", "b"}));
    EXPECT_TRUE(Replied(SetAllowAll(true)));
    // The repeated call covers the path that finds nothing to change, which has to be as quiet as
    // a real write.
    EXPECT_TRUE(Replied(SetAllowAll(true)));
    EXPECT_TRUE(Replied(SetAllowAll(false)));
    EXPECT_TRUE(Replied(SetAllowed({})));
    EXPECT_EQ(LinesSince(mark), std::vector<Line>{});
}

// "message" is what the client sees and "lines" is what the log must hold; the detailed cause
// appears in the log alone.
struct LockFailureCase {
    const char *name;
    const char *method;
    const char *parameters;
    StringList stored; // what the call stores once the lock is back
    std::string message;
    std::vector<Line> lines;
};

class LockFailureTest : public DevmodeServiceTest,
                        public testing::WithParamInterface<LockFailureCase>
{
};

// The installed unit binds the lock directory into its own namespace at
// start, so one removed and made again under it is never the one it sees.
KVCONF_SANDBOX_ONLY("*/LockFailureTest.*");

// The lock directory goes away while the daemon runs.
TEST_P(LockFailureTest, FailsWithCode7AndKeepsTheOldList)
{
    const LockFailureCase &c = GetParam();
    ASSERT_TRUE(Replied(SetAllowed({"old"})));
    const std::optional<FileState> before = AgedStateOf(kConfigPath);
    ASSERT_TRUE(before);
    // Done after the list is stored, because that SetAllowed needs the lock as well.
    fs::remove_all(kLockDir);
    const size_t mark = Mark();

    EXPECT_TRUE(FailedWith(Call(c.method, c.parameters), kDbusFailed, c.message));
    EXPECT_EQ(LinesSince(mark), c.lines);
    EXPECT_EQ(StateOf(kConfigPath), before);
    // Reading the list still works at this point, although the lock directory is gone.
    EXPECT_EQ(GetAllowed(), StringList{"old"});

    // Nothing of the failed call is left to make the next one look needless.
    // As tmpfiles makes it: a directory others may write to is refused.
    ASSERT_TRUE(fs::create_directory(kLockDir));
    // The mode is set explicitly because that of a newly created directory depends on the umask.
    fs::permissions(kLockDir, fs::perms(0755));
    EXPECT_TRUE(Replied(Call(c.method, c.parameters)));
    EXPECT_EQ(GetAllowed(), c.stored);
    // The reply and the list alone would not reveal a skipped write. Had "*" stayed in memory
    // after the failed SetAllowAll(true), the retry would find nothing to change and report
    // success while the file still held "old".
    EXPECT_NE(StateOf(kConfigPath), before);
}

// Both methods store through update_devmode_config, so their expected logs begin with the same two
// lines.
const Line kCannotLock = {LOG_DEBUG, "update_devmode_config: Cannot get devmode lock file."};
const Line kLockWarning = {LOG_WARNING, "Failed to acquire the devmode config lock"};

// The lines run from the innermost function outwards, and the code 10 is passed along unchanged.
// SetAllowed goes through set_devmode_allow, which adds a line of its own, so its log is one line
// longer than that of SetAllowAll.
INSTANTIATE_TEST_SUITE_P(
    Methods, LockFailureTest,
    testing::Values(
        LockFailureCase{
            "SetAllowed",
            "SetAllowed",
            "(['new'],)",
            {"new"},
            "Failed to set developer mode",
            {kCannotLock,
             kLockWarning,
             {LOG_DEBUG, "set_devmode_allow: Failed to acquire the devmode config lock(10)"},
             {LOG_DEBUG, "on_handle_allow_set: Failed to acquire the devmode config lock(10)"},
             {LOG_WARNING, "Failed to set developer mode"}}},
        LockFailureCase{
            "SetAllowAll",
            "SetAllowAll",
            "(true,)",
            {"*"},
            "Failed to set new developer mode state",
            {kCannotLock,
             kLockWarning,
             {LOG_DEBUG, "on_handle_allow_all_set: Failed to acquire the devmode config lock(10)"},
             {LOG_WARNING, "Failed to set new developer mode state"}}}),
    [](const auto &info) { return std::string(info.param.name); });

// A value that the key file cannot read as a list loads, then fails every
// read until a SetAllowed replaces it.
class UnreadableListTest : public DevmodeServiceTest
{
  protected:
    // Written before the daemon starts, so that it begins with the bad value loaded.
    void BeforeStart() override { WriteFile(kConfigPath, FileWith("bad\\qescape;")); }
};

TEST_F(UnreadableListTest, FailsGetAndAllowAllUntilRewritten)
{
    // The expected cause is obtained by making GLib fail on the same file. That way the test does
    // not depend on the wording of GLib's message.
    kvconf::GUniquePtr<GKeyFile> keyfile(g_key_file_new());
    kvconf::GUniqueOutPtr<GError> error;
    ASSERT_TRUE(
        g_key_file_load_from_file(keyfile.get(), kConfigPath, G_KEY_FILE_NONE, error.outPtr()));
    kvconf::GUniquePtr<char *> list(g_key_file_get_string_list(
        keyfile.get(), "Developer mode", "allowed_apis", nullptr, error.outPtr()));
    ASSERT_TRUE(error);
    // Follows the daemon's log format, message and then code in brackets, as in "lock(10)" above.
    const std::string cause = std::string(error->message) + "(" + std::to_string(error->code) + ")";
    const std::optional<FileState> before = AgedStateOf(kConfigPath);

    size_t mark = Mark();
    EXPECT_TRUE(
        FailedWith(Call("GetAllowed", "()"), kDbusFailed, "Failed to get current developer mode"));
    EXPECT_EQ(LinesSince(mark),
              (std::vector<Line>{{LOG_DEBUG, "on_handle_allow_get: " + cause},
                                 {LOG_WARNING, "Failed to get current developer mode"}}));

    mark = Mark();
    // Switching off fails too, as the current list has to be read before it can be compared with
    // the new one.
    EXPECT_TRUE(
        FailedWith(SetAllowAll(false), kDbusFailed, "Failed to set new developer mode state"));
    EXPECT_EQ(LinesSince(mark),
              (std::vector<Line>{{LOG_DEBUG, "on_handle_allow_all_set: " + cause},
                                 {LOG_WARNING, "Failed to set new developer mode state"}}));
    EXPECT_EQ(StateOf(kConfigPath), before);

    // SetAllowed does not need the old value, which makes it the way out of this state.
    EXPECT_TRUE(Replied(SetAllowed({"fixed"})));
    EXPECT_EQ(GetAllowed(), StringList{"fixed"});
    EXPECT_TRUE(Replied(SetAllowAll(false)));
    // With a readable list in place the comparison works again, and the switch can clear it.
    EXPECT_EQ(GetAllowed(), StringList{});
}

class RefusedCallerTest : public DevmodeServiceTest, public testing::WithParamInterface<MethodCase>
{
};

// Under the shipped policy no ordinary user may call any method.
TEST_P(RefusedCallerTest, GetsCode3AndTheFileIsUntouched)
{
    const MethodCase &c = GetParam();
    // Stored as root, so there is a file and a list whose survival can be checked.
    ASSERT_TRUE(Replied(SetAllowed({"kept"})));
    const std::optional<FileState> before = AgedStateOf(kConfigPath);
    const size_t mark = Mark();

    EXPECT_TRUE(FailedWith(CallAs(RunAs::Nobody, c.method, c.gdbus_args), kNotAuthorized,
                           kNotAuthorizedMessage));
    // The action id in the log shows which permission was asked for, so a method that checks
    // another method's action fails here.
    EXPECT_EQ(LinesSince(mark),
              (std::vector<Line>{{LOG_WARNING, "kvconf_dbus_is_action_allowed: Caller not "
                                               "authorized to perform action (com.tevo."
                                               "addondevmode1." +
                                                   std::string(c.action) + ")"},
                                 {LOG_WARNING, kNotAuthorizedMessage}}));
    EXPECT_EQ(StateOf(kConfigPath), before);
    EXPECT_EQ(GetAllowed(), StringList{"kept"});
}

INSTANTIATE_TEST_SUITE_P(Methods, RefusedCallerTest, testing::ValuesIn(kMethods), MethodName);

// Calls sent without waiting wait for the service together, and the calls of
// one action share a check's answer: each is still carried out on its own,
// in the order sent.
TEST_F(DevmodeServiceTest, CallsSentTogetherAreEachCarriedOutInOrder)
{
    constexpr int kRounds = 8;
    const size_t mark = Mark();
    std::vector<std::pair<std::unique_ptr<PendingCall>, std::string>> calls;
    for (int i = 0; i < kRounds; i++) {
        const std::string api = "org.example.Round" + std::to_string(i);
        calls.emplace_back(
            std::make_unique<PendingCall>(SystemBus(), "SetAllowed", StrvTuple({api})), "()");
        calls.emplace_back(
            std::make_unique<PendingCall>(SystemBus(), "GetAllowed", g_variant_new("()")),
            "(['" + api + "'],)");
        calls.emplace_back(
            std::make_unique<PendingCall>(SystemBus(), "SetAllowAll", g_variant_new("(b)", TRUE)),
            "()");
        calls.emplace_back(
            std::make_unique<PendingCall>(SystemBus(), "GetAllowed", g_variant_new("()")),
            "(['*'],)");
    }
    for (size_t i = 0; i < calls.size(); i++) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(Replied(calls[i].first->Wait(), calls[i].second));
    }
    EXPECT_EQ(LinesSince(mark), std::vector<Line>{});
}

// Here the authority cannot be asked at all. That must be reported as a different error from a
// refusal, and must not let the call through, even for root.
class StoppedPolkitdTest : public DevmodeServiceTest, public testing::WithParamInterface<MethodCase>
{
};

TEST_P(StoppedPolkitdTest, GetsCode2AndPolkitsMessageIsLogged)
{
    const MethodCase &c = GetParam();
    // Has to come before polkitd is stopped, since afterwards this call would be turned away too.
    ASSERT_TRUE(Replied(SetAllowed({"kept"})));
    const std::optional<FileState> before = AgedStateOf(kConfigPath);
    ASSERT_TRUE(StopPolkitd());
    const size_t mark = Mark();

    EXPECT_TRUE(
        FailedWith(Call(c.method, c.parameters), kAuthFailed, "Failed to authorize caller"));
    // The words are polkit's or the bus's; the code is the library's 1.
    const std::string prefix = "kvconf_dbus_is_action_allowed: kesl_check_auth: ";
    // As the middle of the first line varies, it is checked by shape. The 4 is the length of "
    // (1)", so the size condition demands some text between prefix and code. The negative matchers
    // rule out a raw GDBus error prefix and a placeholder for an absent message.
    EXPECT_THAT(LinesSince(mark),
                testing::ElementsAre(
                    LineIs(LOG_WARNING,
                           testing::AllOf(testing::StartsWith(prefix), testing::EndsWith(" (1)"),
                                          testing::SizeIs(testing::Gt(prefix.size() + 4)),
                                          testing::Not(testing::HasSubstr("GDBus.Error")),
                                          testing::Not(testing::HasSubstr("<no message>")))),
                    LineIs(LOG_WARNING, "Failed to authorize caller")));
    // The file is examined instead of calling GetAllowed, which would fail as well while polkitd
    // is stopped.
    EXPECT_EQ(StateOf(kConfigPath), before);
}

INSTANTIATE_TEST_SUITE_P(Methods, StoppedPolkitdTest, testing::ValuesIn(kMethods), MethodName);

// A rule grants user nobody the one action; each method asks for its own.
class GrantedActionTest : public DevmodeServiceTest, public testing::WithParamInterface<MethodCase>
{
  protected:
    void BeforeStart() override
    {
        // The rule says yes for a single user and action. NOT_HANDLED leaves other requests to the
        // remaining rules and the action's defaults, so the other methods are still refused.
        ASSERT_TRUE(WritePolkitRule("50-devmode-test.rules",
                                    "polkit.addRule(function(action, subject) {\n"
                                    "    if (subject.user == \"nobody\" &&\n"
                                    "        action.id == \"com.tevo.addondevmode1." +
                                        std::string(GetParam().action) +
                                        "\")\n"
                                        "        return polkit.Result.YES;\n"
                                        "    return polkit.Result.NOT_HANDLED;\n"
                                        "});\n"));
    }
};

TEST_P(GrantedActionTest, LetsNobodyCallExactlyThatMethod)
{
    // With three instances and three methods this makes nine calls, of which one per instance may
    // succeed. That catches methods that share an action or have theirs swapped.
    for (const MethodCase &c : kMethods) {
        SCOPED_TRACE(c.method);
        const size_t mark = Mark();
        const Answer answer = CallAs(RunAs::Nobody, c.method, c.gdbus_args);
        // Converting one side to std::string makes this a comparison of characters and not of
        // pointers.
        if (c.action == std::string(GetParam().action)) {
            // GetAllowed gives an empty array here because in its instance SetAllowed was refused
            // just before, so nothing has been stored.
            EXPECT_TRUE(
                Replied(answer, c.method == std::string("GetAllowed") ? "(@as [],)" : "()"));
            EXPECT_EQ(LinesSince(mark), std::vector<Line>{});
        } else {
            EXPECT_TRUE(FailedWith(answer, kNotAuthorized, kNotAuthorizedMessage));
            // The end of the first line is enough, as the action id in it is what differs from
            // method to method.
            EXPECT_THAT(LinesSince(mark),
                        testing::ElementsAre(
                            LineIs(LOG_WARNING, testing::EndsWith("(com.tevo.addondevmode1." +
                                                                  std::string(c.action) + ")")),
                            LineIs(LOG_WARNING, kNotAuthorizedMessage)));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Actions, GrantedActionTest, testing::ValuesIn(kMethods), MethodName);

// Root may own the service's name under the bus policy, so a connection of the
// test's own can hold it before the daemon starts. (systemd waits for a
// Type=dbus unit to take its name, so the installed unit never starts so.)
KVCONF_SANDBOX_ONLY("NameTakenTest.*");

class NameTakenTest : public DevmodeServiceTest
{
  protected:
    void BeforeStart() override
    {
        // Kept in a member because the bus gives up a name when its owner disconnects; a local
        // connection would free the name before the daemon starts.
        m_holder = ConnectSystemBus();
        ASSERT_TRUE(m_holder);
        // Flags of 0 ask for plain ownership, and the answer 1 means that the caller is now the
        // primary owner.
        EXPECT_EQ(BusCall("RequestName", g_variant_new("(su)", kBusName, 0u)), 1u);
    }

    std::string StartedLine() const override { return kLostLine; }

    // The result of a name request or release by the holder.
    guint32 BusCall(const char *method, GVariant *parameters)
    {
        // The parameters may be a floating variant, as the callers pass straight from
        // g_variant_new, since the GDBus call takes over a floating reference.
        kvconf::GUniqueOutPtr<GError> error;
        kvconf::GUniquePtr<GVariant> reply(g_dbus_connection_call_sync(
            m_holder.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            method, parameters, G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
            error.outPtr()));
        if (!reply) {
            ADD_FAILURE() << method << ": " << error->message;
            // The bus numbers its results for these two methods from 1, so 0 cannot be taken for a
            // real answer.
            return 0;
        }
        guint32 result = 0;
        g_variant_get(reply.get(), "(u)", &result);
        return result;
    }

    // The unique name of the daemon's connection that waits for the name
    // (the daemon has another one, to polkitd).
    std::string DaemonConnection()
    {
        kvconf::GUniqueOutPtr<GError> error;
        // The queue holds the current owner as well as the connections waiting behind it, so the
        // entries still have to be told apart by process.
        kvconf::GUniquePtr<GVariant> names(g_dbus_connection_call_sync(
            SystemBus(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "ListQueuedOwners", g_variant_new("(s)", kBusName), G_VARIANT_TYPE("(as)"),
            G_DBUS_CALL_FLAGS_NONE, -1, nullptr, error.outPtr()));
        if (!names) {
            ADD_FAILURE() << "ListQueuedOwners: " << error->message;
            return "";
        }
        GVariantIter *iter = nullptr;
        const char *name = nullptr;
        g_variant_get(names.get(), "(as)", &iter);
        // Unpacking "as" allocates the iterator, and the caller has to free it; the owner covers
        // the early return in the loop too.
        kvconf::GUniquePtr<GVariantIter> owned(iter);
        // With "&s" the string is borrowed from the names variant and not copied. It stays valid
        // for as long as that variant lives, and returning it makes a copy.
        while (g_variant_iter_next(iter, "&s", &name)) {
            // Unique connection names begin with a colon.
            if (name[0] != ':')
                continue;
            kvconf::GUniquePtr<GVariant> pid(g_dbus_connection_call_sync(
                SystemBus(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                "org.freedesktop.DBus", "GetConnectionUnixProcessID", g_variant_new("(s)", name),
                G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr));
            guint32 value = 0;
            if (pid)
                g_variant_get(pid.get(), "(u)", &value);
            // The holder belongs to the test's own process, so comparing pids picks out the
            // daemon. A connection whose pid could not be obtained is passed over.
            if (pid && pid_t(value) == m_daemon->Pid())
                return name;
        }
        ADD_FAILURE() << "the daemon has no connection to the bus";
        return "";
    }

    kvconf::GRefPtr<GDBusConnection> m_holder;
};

TEST_F(NameTakenTest, DaemonWaitsForTheNameAndThenServesIt)
{
    EXPECT_TRUE(m_daemon->Running());
    const size_t mark = Mark();
    // Reading from 0 takes the log from its beginning: the start line and the lost name, with
    // nothing in between.
    EXPECT_EQ(LinesSince(0), (std::vector<Line>{{LOG_NOTICE, kStartLine}, {LOG_INFO, kLostLine}}));

    // Exported all the same, and serving on its own connection.
    const std::string unique = DaemonConnection();
    ASSERT_FALSE(unique.empty());
    kvconf::GUniqueOutPtr<GError> error;
    // Addressing the unique name reaches the daemon directly, which the well-known name could not
    // do while the test holds it.
    kvconf::GUniquePtr<GVariant> reply(g_dbus_connection_call_sync(
        SystemBus(), unique.c_str(), kObjectPath, "org.freedesktop.DBus.Introspectable",
        "Introspect", nullptr, G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
        error.outPtr()));
    ASSERT_TRUE(reply) << error->message;
    const char *xml = nullptr;
    // The text is borrowed from the reply, which therefore has to outlive its use below.
    g_variant_get(reply.get(), "(&s)", &xml);
    EXPECT_THAT(xml, testing::HasSubstr("<interface name=\"com.tevo.AddonDevMode1\">"));

    // The answer 1 means the name was released. The bus then hands it to the next connection in
    // the queue, so the daemon gets it without asking again.
    EXPECT_EQ(BusCall("ReleaseName", g_variant_new("(s)", kBusName)), 1u);
    // The handover is asynchronous: without this wait the log check and the calls below could run
    // before the daemon owns the name.
    EXPECT_TRUE(m_daemon->WaitForLog(kAcquiredLine));
    EXPECT_EQ(LinesSince(mark), (std::vector<Line>{{LOG_INFO, kAcquiredLine}}));

    // This call shows that the daemon can be used normally after the handover, storing the list as
    // well as answering.
    EXPECT_TRUE(Replied(SetAllowed({"after"})));
    EXPECT_EQ(GetAllowed(), StringList{"after"});
    EXPECT_TRUE(m_daemon->Running());
}

} // namespace
