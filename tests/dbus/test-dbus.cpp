// SPDX-License-Identifier: LGPL-2.1-or-later
// The D-Bus support layer in-process: the context that ties a skeleton to its
// handler table and its bus name, and the caller authorization check. Its
// lines reach the sandbox's syslog through libqxlog, as in the daemon.

#include "com.tevo.AddonDevMode1-generated.h"
#include "dbus-auth.h"
#include "dbus-context.h"
#include "kesl.h"
#include "kvconf-error.h"
#include "kvconf-test.h"
#include "qxlog.h"

#include <gtest/gtest.h>

#include <syslog.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

using namespace kvconf::test;

namespace
{

// The first half of a PolicyKit action id. The check joins it and an action with a dot, so
// "nosuchaction" becomes com.tevo.addondevmode1.nosuchaction, as the log line in
// UnregisteredAction spells out.
constexpr const char *kNamespace = "com.tevo.addondevmode1";

// kvconf_dbus_context_free() takes the address of a pointer and sets that pointer to null. Here it
// clears the deleter's own copy, which is enough because unique_ptr has already let go of its
// pointer.
struct ContextFree {
    void operator()(KvconfDbusContext *context) const { kvconf_dbus_context_free(&context); }
};
using ContextPtr = std::unique_ptr<KvconfDbusContext, ContextFree>;

// The three handlers differ in address and signature, which is what the tests use: they are
// connected and looked up, not called. FALSE would tell the skeleton that the call was not
// handled.
gboolean OnAllowAllSet(AddonDevMode1 *, GDBusMethodInvocation *, gboolean, gpointer)
{
    return FALSE;
}

gboolean OnAllowGet(AddonDevMode1 *, GDBusMethodInvocation *, gpointer)
{
    return FALSE;
}

gboolean OnAllowSet(AddonDevMode1 *, GDBusMethodInvocation *, const char *const *, gpointer)
{
    return FALSE;
}

// One row of a handler table. Create() splits the rows into the two parallel arrays that the
// context takes.
struct Entry {
    const char *signal;
    GCallback callback;
};

// The order matters: the tests compare kEntries[i] with context->signals[i], and UnknownSignalTest
// inserts its bad row by position.
const std::vector<Entry> kEntries = {
    {"handle-allow-all-set", G_CALLBACK(OnAllowAllSet)},
    {"handle-allow-get", G_CALLBACK(OnAllowGet)},
    {"handle-allow-set", G_CALLBACK(OnAllowSet)},
};

// Gives each test a new skeleton with one reference. That reference goes to the context that the
// test creates; where creation fails or no context is made, it stays with the test. m_alive shows
// when the last reference is gone.
class DbusTest : public SandboxTest
{
  protected:
    // Runs before the suite's first test, so that lines logged by the code under test reach the
    // syslog that OwnLines() and Logged() read.
    static void SetUpTestSuite() { qx_log_syslog(); }

    void Prepare() override
    {
        m_skeleton = G_DBUS_INTERFACE_SKELETON(addon_dev_mode1_skeleton_new());
        // A second pointer of type gpointer is needed because GObject writes null into it when the
        // skeleton goes away. m_skeleton keeps its old value and must not be used after that.
        m_alive = m_skeleton;
        g_object_add_weak_pointer(G_OBJECT(m_skeleton), &m_alive);
    }

    void CleanUp() override
    {
        // A skeleton that outlives the test still knows the address of m_alive and would later
        // write into a destroyed fixture. If it is already gone, m_alive is null and there is
        // nothing to unregister.
        if (m_alive)
            g_object_remove_weak_pointer(G_OBJECT(m_alive), &m_alive);
    }

    // Creates a context for the test's skeleton, which then owns it.
    ContextPtr Create(const std::vector<Entry> &entries)
    {
        // These arrays end with this function, while the context is used long after it, so the
        // context cannot rely on them once it is created. With no entries the count is 0, and the
        // array pointers do not matter.
        std::vector<const char *> names;
        std::vector<GCallback> callbacks;
        for (const Entry &entry : entries) {
            names.push_back(entry.signal);
            callbacks.push_back(entry.callback);
        }
        kvconf::GUniqueOutPtr<GError> error;
        ContextPtr context(kvconf_dbus_context_create(
            m_skeleton, guint(entries.size()), names.data(), callbacks.data(), error.outPtr()));
        // The message is evaluated only when the expectation fails, so error is not dereferenced
        // after a successful creation.
        EXPECT_TRUE(context) << error->message;
        EXPECT_FALSE(error);
        return context;
    }

    bool HasHandler(const char *signal) const
    {
        // The lookup gives 0 for a name the type does not have. Without this check a misspelt
        // signal would look like one that merely has no handler.
        guint id = g_signal_lookup(signal, addon_dev_mode1_get_type());
        EXPECT_NE(id, 0u) << signal;
        // FALSE leaves blocked handlers out, so a handler counts only if an emission would reach
        // it.
        return g_signal_has_handler_pending(m_skeleton, id, 0, FALSE);
    }

    // The test process's own lines since the test began.
    std::vector<Line> OwnLines() const
    {
        // Callers compare the whole list exactly, so the log is synced before it is read; a line
        // still on its way would make the result too short.
        EXPECT_TRUE(SyncSyslog());
        return ServiceLines(RecordsOfPid(TestLog(), getpid()));
    }

    // For lines that come from main context callbacks, such as the one for an acquired name. It
    // polls until the message appears, whereas OwnLines() reads the log once. The priority is not
    // compared.
    bool Logged(const std::string &message) const
    {
        return PollUntil([&] {
            for (const LogRecord &record : RecordsOfPid(TestLog(), getpid())) {
                if (record.message == message)
                    return true;
            }
            return false;
        });
    }

    GDBusInterfaceSkeleton *m_skeleton = nullptr;
    gpointer m_alive = nullptr; // the skeleton until it is finalized
};

::testing::AssertionResult FailedWith(const GError *error, int code, const std::string &message)
{
    // Has to come first, as the comparison below dereferences the error.
    if (!error)
        return ::testing::AssertionFailure() << "no error set";
    // The domain is part of the match because a code has a meaning only within its domain: code 1
    // from GIO is a different error from code 1 of KVCONF_ERROR.
    if (error->domain != KVCONF_ERROR || error->code != code || error->message != message)
        return ::testing::AssertionFailure()
               << "got " << g_quark_to_string(error->domain) << " " << error->code << " \""
               << error->message << "\", expected korvaneconf " << code << " \"" << message << "\"";
    return ::testing::AssertionSuccess();
}

// An empty table is valid at creation and refused only when its signals are to be connected. This
// lets the ownership tests use a context without handlers.
TEST_F(DbusTest, ContextWithoutEntriesIsCreatedButCannotConnect)
{
    kvconf::GUniqueOutPtr<GError> error;
    ContextPtr context(kvconf_dbus_context_create(m_skeleton, 0, nullptr, nullptr, error.outPtr()));
    ASSERT_TRUE(context);
    EXPECT_FALSE(error);
    EXPECT_TRUE(context->initialized);
    EXPECT_EQ(context->n_signals, 0u);
    EXPECT_FALSE(context->signals);
    EXPECT_EQ(context->owner_id, 0u);
    EXPECT_EQ(context->interface.get(), m_skeleton);
    // Still one reference: creation took over the caller's and added none of its own.
    EXPECT_EQ(G_OBJECT(m_skeleton)->ref_count, 1u);

    EXPECT_FALSE(kvconf_dbus_signals_connect(context.get(), error.outPtr()));
    EXPECT_TRUE(
        FailedWith(error.get(), KVCONF_ERROR_NO_SIGNALS, "No signals defined in D-Bus context"));
    // Disconnecting with nothing connected counts as success and logs nothing, so the warning
    // expected below comes from the failed connect alone.
    EXPECT_TRUE(kvconf_dbus_signals_disconnect(context.get()));
    EXPECT_EQ(OwnLines(),
              (std::vector<Line>{{LOG_WARNING, "No signals defined in D-Bus context"}}));

    // The context held the caller's only reference.
    KvconfDbusContext *raw = context.release();
    // Called directly rather than through ContextPtr, whose deleter would hide that the caller's
    // pointer is set to null.
    kvconf_dbus_context_free(&raw);
    EXPECT_EQ(raw, nullptr);
    EXPECT_EQ(m_alive, nullptr);
}

// A false flag passes null for that argument. The count passed stays at 3, so missing names or
// callbacks contradict it.
struct CreateFailureCase {
    const char *name;
    bool interface;
    bool names;
    bool callbacks;
    const char *message;
};

class CreateFailureTest : public DbusTest, public testing::WithParamInterface<CreateFailureCase>
{
};

TEST_P(CreateFailureTest, FailsWithCode1AndTheCallerKeepsItsReference)
{
    const CreateFailureCase &c = GetParam();
    const char *names[] = {"handle-allow-all-set", "handle-allow-get", "handle-allow-set"};
    const GCallback callbacks[] = {G_CALLBACK(OnAllowAllSet), G_CALLBACK(OnAllowGet),
                                   G_CALLBACK(OnAllowSet)};

    kvconf::GUniqueOutPtr<GError> error;
    ContextPtr context(
        kvconf_dbus_context_create(c.interface ? m_skeleton : nullptr, 3, c.names ? names : nullptr,
                                   c.callbacks ? callbacks : nullptr, error.outPtr()));
    EXPECT_FALSE(context);
    EXPECT_TRUE(FailedWith(error.get(), KVCONF_ERROR_INVALID_ARGUMENT, c.message));
    EXPECT_EQ(OwnLines(), (std::vector<Line>{{LOG_WARNING, c.message}}));

    // A failed creation must not consume the reference. The count is still 1, and the test drops
    // it itself, which finalizes the skeleton and clears m_alive. Had creation kept a hidden
    // reference, m_alive would stay set.
    EXPECT_EQ(G_OBJECT(m_skeleton)->ref_count, 1u);
    g_object_unref(m_skeleton);
    EXPECT_EQ(m_alive, nullptr);
}

// The last case fixes the order of the checks: with both arrays missing, the message is the one
// about names.
INSTANTIATE_TEST_SUITE_P(
    Arguments, CreateFailureTest,
    testing::Values(
        CreateFailureCase{"NoInterface", false, true, true, "D-Bus interface is NULL"},
        CreateFailureCase{"NoNames", true, false, true,
                          "Signal length is larger than zero but no signal names are given"},
        CreateFailureCase{"NoCallbacks", true, true, false,
                          "Signal length is larger than zero but no signal callbacks are given"},
        CreateFailureCase{"NeitherNamesNorCallbacks", true, false, false,
                          "Signal length is larger than zero but no signal names are given"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(DbusTest, ConnectsEachEntryToItsOwnSignalAndDisconnectsThemAll)
{
    ContextPtr context = Create(kEntries);
    ASSERT_TRUE(context);
    // Creation only records the table; no handler may be on the skeleton before
    // kvconf_dbus_signals_connect().
    for (const Entry &entry : kEntries)
        EXPECT_FALSE(HasHandler(entry.signal)) << entry.signal;

    kvconf::GUniqueOutPtr<GError> error;
    ASSERT_TRUE(kvconf_dbus_signals_connect(context.get(), error.outPtr())) << error->message;
    EXPECT_FALSE(error);
    ASSERT_EQ(context->n_signals, kEntries.size());
    for (size_t i = 0; i < kEntries.size(); ++i) {
        SCOPED_TRACE(kEntries[i].signal);
        EXPECT_STREQ(context->signals[i].name.get(), kEntries[i].signal);
        EXPECT_NE(context->signals[i].handler_id, 0u);
        const guint id = g_signal_lookup(kEntries[i].signal, addon_dev_mode1_get_type());
        // Searches by signal id, function and null user data together and expects the id stored in
        // the same row. If two callbacks were swapped, say OnAllowGet on handle-allow-set, the
        // search would find nothing and return 0.
        EXPECT_EQ(g_signal_handler_find(m_skeleton,
                                        GSignalMatchType(G_SIGNAL_MATCH_ID | G_SIGNAL_MATCH_FUNC |
                                                         G_SIGNAL_MATCH_DATA),
                                        id, 0, nullptr,
                                        reinterpret_cast<gpointer>(kEntries[i].callback), nullptr),
                  context->signals[i].handler_id);
    }

    EXPECT_TRUE(kvconf_dbus_signals_disconnect(context.get()));
    for (size_t i = 0; i < kEntries.size(); ++i) {
        EXPECT_FALSE(HasHandler(kEntries[i].signal)) << kEntries[i].signal;
        // The stored id has to be reset along with the real handler. GLib complains about
        // disconnecting an id that no longer exists, and the second disconnect below must succeed
        // without a log line.
        EXPECT_EQ(context->signals[i].handler_id, 0u);
    }
    EXPECT_TRUE(kvconf_dbus_signals_disconnect(context.get()));
    EXPECT_EQ(OwnLines(), std::vector<Line>{});
}

// The parameter is the index at which the unknown signal is inserted, which is also the number of
// valid rows ahead of it.
class UnknownSignalTest : public DbusTest, public testing::WithParamInterface<size_t>
{
};

TEST_P(UnknownSignalTest, FailsWithCode5AndLeavesNoHandlerConnected)
{
    // At index 0 nothing is connected before the failure, at 1 one handler is, and at 3 all three
    // are. Those handlers have to be taken off again, which is why both the stored ids and the
    // skeleton itself are checked.
    std::vector<Entry> entries = kEntries;
    entries.insert(entries.begin() + std::ptrdiff_t(GetParam()),
                   Entry{"no-such-signal", G_CALLBACK(OnAllowGet)});
    ContextPtr context = Create(entries);
    ASSERT_TRUE(context);

    kvconf::GUniqueOutPtr<GError> error;
    EXPECT_FALSE(kvconf_dbus_signals_connect(context.get(), error.outPtr()));
    EXPECT_TRUE(FailedWith(error.get(), KVCONF_ERROR_SIGNAL_CONNECT,
                           "Failed to connect signal no-such-signal"));
    for (size_t i = 0; i < entries.size(); ++i)
        EXPECT_EQ(context->signals[i].handler_id, 0u) << entries[i].signal;
    for (const Entry &entry : kEntries)
        EXPECT_FALSE(HasHandler(entry.signal)) << entry.signal;
    EXPECT_EQ(OwnLines(),
              (std::vector<Line>{{LOG_WARNING, "Failed to connect signal no-such-signal"}}));
}

INSTANTIATE_TEST_SUITE_P(
    Positions, UnknownSignalTest, testing::Values(0, 1, 3), [](const auto &info) {
        // Index 3 is the end of the three valid rows, so the bad row comes last; index 1 leaves
        // two valid rows after it.
        return std::string(info.param == 0 ? "First" : info.param == 3 ? "Last" : "Middle");
    });

// A request that would have reached the bus shows up before the valid one
// made afterwards is acquired: its callbacks come first on this main context,
// and GDBus makes an empty name or path a fatal critical here.
TEST_F(DbusTest, OwnRefusesAnEmptyNameOrPathBeforeAnyBusActivity)
{
    ContextPtr context = Create({});
    ASSERT_TRUE(context);

    struct OwnCase {
        const char *name;
        const char *path;
        const char *message;
    };
    // The name is checked before the path: with both empty, the last case expects the message
    // about the name.
    const OwnCase cases[] = {
        {"", kObjectPath, "D-Bus name is NULL or empty"},
        {nullptr, kObjectPath, "D-Bus name is NULL or empty"},
        {kBusName, "", "D-Bus object path is NULL or empty"},
        {kBusName, nullptr, "D-Bus object path is NULL or empty"},
        {"", "", "D-Bus name is NULL or empty"},
    };
    std::vector<Line> expected;
    for (const OwnCase &c : cases) {
        SCOPED_TRACE(std::string(c.name ? c.name : "(null)") + " " + (c.path ? c.path : "(null)"));
        kvconf::GUniqueOutPtr<GError> error;
        EXPECT_FALSE(kvconf_dbus_own(context.get(), c.name, c.path, error.outPtr()));
        EXPECT_TRUE(FailedWith(error.get(), KVCONF_ERROR_INVALID_ARGUMENT, c.message));
        EXPECT_EQ(context->owner_id, 0u);
        // The refusals are collected in call order, so the comparison at the end also shows that
        // each logged exactly one line.
        expected.push_back({LOG_WARNING, c.message});
    }
    // A refused request must not leave a reference to the skeleton behind, as a started ownership
    // holds one of its own.
    EXPECT_EQ(G_OBJECT(m_skeleton)->ref_count, 1u);
    EXPECT_FALSE(NameHasOwner(kBusName));

    kvconf::GUniqueOutPtr<GError> error;
    ASSERT_TRUE(kvconf_dbus_own(context.get(), kBusName, kObjectPath, error.outPtr()))
        << error->message;
    // kvconf_dbus_own() returns before the name is acquired. Waiting for this line runs the main
    // context, and only then is the whole log compared.
    EXPECT_TRUE(Logged(kAcquiredLine));
    expected.push_back({LOG_INFO, kAcquiredLine});
    EXPECT_EQ(OwnLines(), expected);

    EXPECT_TRUE(kvconf_dbus_unown(context.get()));
}

TEST_F(DbusTest, OwnExportsTheSkeletonAndUnownUndoesIt)
{
    ContextPtr context = Create({});
    ASSERT_TRUE(context);

    kvconf::GUniqueOutPtr<GError> error;
    ASSERT_TRUE(kvconf_dbus_own(context.get(), kBusName, kObjectPath, error.outPtr()))
        << error->message;
    EXPECT_NE(context->owner_id, 0u);
    // Fatal on failure, because the connection and object path checked next are set only once the
    // skeleton has been exported.
    ASSERT_TRUE(Logged(kAcquiredLine));
    EXPECT_TRUE(NameHasOwner(kBusName));
    // On a connection of its own, not GDBus's shared one.
    GDBusConnection *connection = g_dbus_interface_skeleton_get_connection(m_skeleton);
    EXPECT_NE(connection, nullptr);
    EXPECT_NE(connection, SystemBus());
    EXPECT_STREQ(g_dbus_interface_skeleton_get_object_path(m_skeleton), kObjectPath);

    EXPECT_TRUE(kvconf_dbus_unown(context.get()));
    EXPECT_EQ(context->owner_id, 0u);
    // The skeleton is off its connection as soon as unown returns, but the bus gives up the name
    // in its own time, so the next check waits.
    EXPECT_EQ(g_dbus_interface_skeleton_get_connection(m_skeleton), nullptr);
    EXPECT_TRUE(WaitForNameOwner(kBusName, false));
    // With owner_id back at 0, a second unown has nothing to do and still reports success.
    EXPECT_TRUE(kvconf_dbus_unown(context.get()));

    // The ownership's own reference went with it.
    context.reset();
    // Polled rather than checked once, since the ownership's reference may be released from the
    // main context after unown has returned. The log then holds only the acquired line: giving up
    // the name on purpose is not logged as a loss.
    EXPECT_TRUE(PollUntil([&] { return m_alive == nullptr; }));
    EXPECT_EQ(OwnLines(), (std::vector<Line>{{LOG_INFO, kAcquiredLine}}));
}

struct UnusableCase {
    const char *name;
    bool initialized_record; // a record that was never created, or none at all
    const char *message;
};

class UnusableContextTest : public DbusTest, public testing::WithParamInterface<UnusableCase>
{
};

TEST_P(UnusableContextTest, EveryOperationRefusesIt)
{
    // A default-constructed record on the stack, which did not come from
    // kvconf_dbus_context_create(). It must not be passed to kvconf_dbus_context_free(), so the
    // calls at the end use only null.
    KvconfDbusContext never_created;
    KvconfDbusContext *context = GetParam().initialized_record ? &never_created : nullptr;
    const std::string message = GetParam().message;

    kvconf::GUniqueOutPtr<GError> error;
    EXPECT_FALSE(check_dbus_context(context, error.outPtr()));
    EXPECT_TRUE(FailedWith(error.get(), KVCONF_ERROR_INVALID_ARGUMENT, message));
    // The error argument is optional: without it the refusal shows in the result and the log
    // alone.
    EXPECT_FALSE(check_dbus_context(context, nullptr));
    EXPECT_FALSE(kvconf_dbus_signals_connect(context, error.outPtr()));
    EXPECT_TRUE(FailedWith(error.get(), KVCONF_ERROR_INVALID_ARGUMENT, message));
    EXPECT_FALSE(kvconf_dbus_own(context, kBusName, kObjectPath, error.outPtr()));
    EXPECT_TRUE(FailedWith(error.get(), KVCONF_ERROR_INVALID_ARGUMENT, message));
    // These two take no error argument, so a refusal shows only in the return value and the log
    // line.
    EXPECT_FALSE(kvconf_dbus_signals_disconnect(context));
    EXPECT_FALSE(kvconf_dbus_unown(context));

    // Six refusals, one line each: two from check_dbus_context() and one each from connect, own,
    // disconnect and unown. A second line from any of them would break the count.
    EXPECT_EQ(OwnLines(), std::vector<Line>(6, Line{LOG_WARNING, message}));
    EXPECT_FALSE(NameHasOwner(kBusName));

    KvconfDbusContext *none = nullptr;
    // Both a pointer to null and a null address are accepted, so cleanup code may free a context
    // that was never created.
    kvconf_dbus_context_free(&none);
    kvconf_dbus_context_free(nullptr);
    // No context took the skeleton over in this test, so its only reference is dropped here.
    g_object_unref(m_skeleton);
}

INSTANTIATE_TEST_SUITE_P(Contexts, UnusableContextTest,
                         testing::Values(UnusableCase{"NoContext", false, "D-Bus context is NULL"},
                                         UnusableCase{"NotInitialized", true,
                                                      "D-Bus context is not initialized"}),
                         [](const auto &info) { return std::string(info.param.name); });

// A missing argument and a failed authorization are told apart: the first denies with a debug line
// and no error (code 0), the second denies with an error and warnings. The lines must match in
// full and in order.
struct AuthCase {
    const char *name;
    bool invocation;
    const char *action_namespace;
    const char *action;
    bool allowed;
    int code; // 0: no error
    std::vector<Line> lines;
};

// The check runs inside a real method call from the test's root connection
// to the skeleton, served as a stand-in for the daemon.
class ActionAllowedTest : public DbusTest, public testing::WithParamInterface<AuthCase>
{
  protected:
    void Prepare() override
    {
        // An ASSERT inside the base Prepare() leaves only that function. This wrapper makes such a
        // failure end this one too, before the skeleton is used.
        ASSERT_NO_FATAL_FAILURE(DbusTest::Prepare());
        kvconf::GUniqueOutPtr<GError> error;
        ASSERT_TRUE(kesl_init(error.outPtr())) << error->message;

        // Connected before the skeleton is served, so that a call cannot arrive without a handler.
        // The fixture is passed as user data because the callback is static.
        g_signal_connect(m_skeleton, "handle-allow-get", G_CALLBACK(OnGet), this);
        ASSERT_TRUE(m_service.Serve(m_skeleton));
    }

    void CleanUp() override
    {
        // Undoes Prepare() in reverse. The service stops before the skeleton is dropped, and no
        // context owns it here, so the fixture releases the reference. The base CleanUp() comes
        // last, as it reads m_alive, which that release may have cleared.
        m_service.Stop();
        if (m_skeleton)
            g_object_unref(m_skeleton);
        kesl_release();
        DbusTest::CleanUp();
    }

    static gboolean OnGet(AddonDevMode1 *object, GDBusMethodInvocation *invocation, gpointer self)
    {
        auto *test = static_cast<ActionAllowedTest *>(self);
        const AuthCase &c = GetParam();
        // The check comes before the reply because completing the call consumes the invocation.
        // Its result is stored rather than asserted here, for the test body to judge.
        test->m_allowed =
            kvconf_dbus_is_action_allowed(c.invocation ? invocation : nullptr, c.action_namespace,
                                          c.action, test->m_error.outPtr());
        test->m_checked = true;
        const char *const none[] = {nullptr};
        // The real invocation is answered even when the check was given null; otherwise the caller
        // would go on waiting and call.Done() would not turn true. The array holds only its
        // terminator, which is an empty list.
        addon_dev_mode1_complete_allow_get(object, invocation, none);
        return TRUE;
    }

    StandInService m_service;
    // Tells a denial from a handler that never ran, as m_allowed starts out FALSE.
    bool m_checked = false;
    gboolean m_allowed = FALSE;
    kvconf::GUniqueOutPtr<GError> m_error;
};

TEST_P(ActionAllowedTest, AnswersAndLogsAsTheCaseRequires)
{
    const AuthCase &c = GetParam();
    // Answered by the handler of this process, while PollUntil iterates.
    PendingCall call(SystemBus(), "GetAllowed", nullptr);
    // The call has to be asynchronous: its handler runs on this thread's main context, so a
    // blocking call would keep its own answer from being produced.
    ASSERT_TRUE(PollUntil([&] { return call.Done(); }));
    ASSERT_TRUE(m_checked);

    EXPECT_EQ(bool(m_allowed), c.allowed);
    if (c.code == 0) {
        EXPECT_FALSE(m_error) << m_error->message;
    } else {
        // The error carries only this general message; the cause, such as an unregistered action,
        // is found in the log lines.
        EXPECT_TRUE(FailedWith(m_error.get(), c.code, "Failed to authorize caller"));
    }
    EXPECT_EQ(OwnLines(), c.lines);
}

// Starts the lines in which the check gives its reason. The line that repeats the error message,
// "Failed to authorize caller", comes without it.
const std::string kFunction = "kvconf_dbus_is_action_allowed: ";

INSTANTIATE_TEST_SUITE_P(
    Cases, ActionAllowedTest,
    testing::Values(
        AuthCase{"Authorized", true, kNamespace, "getallowed", true, 0, {}},
        AuthCase{"NoInvocation",
                 false,
                 kNamespace,
                 "getallowed",
                 false,
                 0,
                 {{LOG_DEBUG, kFunction + "D-Bus method invocation is NULL"}}},
        AuthCase{"NullNamespace",
                 true,
                 nullptr,
                 "getallowed",
                 false,
                 0,
                 {{LOG_DEBUG, kFunction + "PolicyKit action namespace is NULL or empty"}}},
        AuthCase{"EmptyNamespace",
                 true,
                 "",
                 "getallowed",
                 false,
                 0,
                 {{LOG_DEBUG, kFunction + "PolicyKit action namespace is NULL or empty"}}},
        AuthCase{"NullAction",
                 true,
                 kNamespace,
                 nullptr,
                 false,
                 0,
                 {{LOG_DEBUG, kFunction + "PolicyKit action is NULL or empty"}}},
        AuthCase{"EmptyAction",
                 true,
                 kNamespace,
                 "",
                 false,
                 0,
                 {{LOG_DEBUG, kFunction + "PolicyKit action is NULL or empty"}}},
        AuthCase{"UnregisteredAction",
                 true,
                 kNamespace,
                 "nosuchaction",
                 false,
                 KVCONF_ERROR_AUTH_FAILED,
                 {{LOG_WARNING, kFunction + "kesl_check_auth: Action "
                                            "com.tevo.addondevmode1.nosuchaction is not "
                                            "registered (1)"},
                  {LOG_WARNING, "Failed to authorize caller"}}}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace

namespace
{

// The name is lost either behind another owner, on a connection that still
// works, or with the connection itself, which GDBus closes on a message it
// cannot decode: only that is logged as a closed connection.
struct NameLostCase {
    const char *name;
    // A function rather than a connection, so that the connection is made while the test runs and
    // not when the list of cases is built.
    std::function<kvconf::GRefPtr<GDBusConnection>()> connection;
    // Whether the closed handler is expected to run. This is also true for a null connection,
    // which is what GDBus passes when there is no connection left.
    bool closed;
};

class NameLostTest : public DbusTest, public testing::WithParamInterface<NameLostCase>
{
};

TEST_P(NameLostTest, CallsTheClosedHandlerOnlyForAClosedConnection)
{
    const kvconf::GRefPtr<GDBusConnection> connection = GetParam().connection();
    KvconfDbusOwnerData owner_data{
        kvconf::GRefPtr<GDBusInterfaceSkeleton>::addRef(m_skeleton),
        kvconf::GUniquePtr<char>(g_strdup(kObjectPath)),
        {},
        0,
        {},
    };

    on_name_lost(connection.get(), kBusName, &owner_data);

    const std::string lost = "on_name_lost: Lost the name com.tevo.AddonDevMode1 on the system "
                             "bus for path /com/tevo/AddonDevMode1";
    std::vector<Line> expected = {{LOG_INFO, lost}};
    if (GetParam().closed)
        expected.push_back(
            {LOG_WARNING, "on_name_lost: The connection to the system bus is closed"});
    EXPECT_TRUE(Logged(expected.back().message));
    EXPECT_EQ(OwnLines(), expected);
}

// Closes a connection made for this purpose; closing the shared one would break other users of the
// bus in this process. The synchronous close means the connection already reports itself closed
// when on_name_lost() looks at it.
kvconf::GRefPtr<GDBusConnection> ClosedConnection()
{
    kvconf::GRefPtr<GDBusConnection> connection = ConnectSystemBus();
    kvconf::GUniqueOutPtr<GError> error;
    if (connection && !g_dbus_connection_close_sync(connection.get(), nullptr, error.outPtr()))
        ADD_FAILURE() << error->message;
    return connection;
}

// None and Closed must end the same way, with the warning and one handler call. Open stands for a
// name taken by another owner and logs only the loss.
INSTANTIATE_TEST_SUITE_P(
    Connections, NameLostTest,
    testing::Values(NameLostCase{"None", [] { return kvconf::GRefPtr<GDBusConnection>(); }, true},
                    NameLostCase{"Closed", ClosedConnection, true},
                    NameLostCase{"Open", [] { return ConnectSystemBus(); }, false}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
