// SPDX-License-Identifier: LGPL-2.1-or-later
#include "kesl.h"
#include "kvconf-test.h"
#include "unique-fd.h"

#include <gmock/gmock.h>

#include <gio/gio.h>
#include <glib-unix.h>

#include <fcntl.h>
#include <unistd.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace
{

using namespace kvconf::test;

constexpr const char *kServiceActions[] = {
    "com.tevo.addondevmode1.setallowed",
    "com.tevo.addondevmode1.getallowed",
    "com.tevo.addondevmode1.setallowall",
};
constexpr const char *kGetAllowed = "com.tevo.addondevmode1.getallowed";
constexpr guint32 kNobody = 65534;

struct CheckResult {
    gboolean allowed = FALSE;
    bool hasError = false;
    GQuark domain = 0;
    int code = 0;
    std::string message;
};

std::ostream &operator<<(std::ostream &out, const CheckResult &result)
{
    out << (result.allowed ? "TRUE" : "FALSE");
    if (result.hasError)
        out << " with " << g_quark_to_string(result.domain) << " " << result.code << " \""
            << result.message << "\"";
    return out;
}

// interrupt_fd -1: kesl_check_auth(); any other: kesl_check_auth_interruptible().
CheckResult Check(const char *sender, const char *action, int interrupt_fd = -1)
{
    CheckResult result;
    kvconf::GUniqueOutPtr<GError> error;
    result.allowed = interrupt_fd < 0 ? kesl_check_auth(sender, action, error.outPtr())
                                      : kesl_check_auth_interruptible(sender, action, interrupt_fd,
                                                                      error.outPtr());
    if (error) {
        result.hasError = true;
        result.domain = error->domain;
        result.code = error->code;
        result.message = error->message;
    }
    return result;
}

// A decision was reached: TRUE with no error.
::testing::AssertionResult IsAllowed(const CheckResult &result)
{
    if (result.allowed && !result.hasError)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << result;
}

// FALSE with an error of the library's domain and code, and some text.
::testing::AssertionResult FailsWith(const CheckResult &result, int code)
{
    if (!result.allowed && result.hasError && result.domain == KESL_ERROR && result.code == code &&
        !result.message.empty())
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << result << ", expected FALSE with code " << code;
}

// A bus client of uid 65534, in a process of its own, for as long as this
// object lives.
class NobodyBusClient
{
  public:
    NobodyBusClient() = default;
    NobodyBusClient(const NobodyBusClient &) = delete;
    NobodyBusClient &operator=(const NobodyBusClient &) = delete;
    ~NobodyBusClient()
    {
        // The helper holds its connection until its stdin closes.
        m_process.CloseInput();
        if (m_process.Running())
            m_process.Reap();
    }

    [[nodiscard]] ::testing::AssertionResult Start()
    {
        ProcessOptions options;
        options.as = RunAs::Nobody;
        options.in = Stream::Pipe;
        options.err = Stream::Inherit;
        if (auto started = m_process.Start({KESL_TEST_HELPER, "bus-client"}, options); !started)
            return started;
        std::optional<std::string> line = m_process.ReadLine();
        if (!line)
            return ::testing::AssertionFailure() << "the helper gave no bus name";
        m_name = *line;
        return ::testing::AssertionSuccess();
    }

    const char *Name() const { return m_name.c_str(); }

  private:
    Process m_process;
    std::string m_name;
};

guint32 UidOfBusName(const char *name)
{
    kvconf::GUniqueOutPtr<GError> error;
    kvconf::GUniquePtr<GVariant> reply(g_dbus_connection_call_sync(
        SystemBus(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "GetConnectionUnixUser", g_variant_new("(s)", name), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, error.outPtr()));
    if (!reply) {
        ADD_FAILURE() << "GetConnectionUnixUser(" << name << "): " << error->message;
        return 0;
    }
    guint32 uid = 0;
    g_variant_get(reply.get(), "(u)", &uid);
    return uid;
}

// The connection the checks go over.
enum class Init {
    SharedBus,     // kesl_init(): GDBus's shared connection
    OwnConnection, // kesl_init_on_connection() with a connection of the test's own
};

class KeslTest : public SandboxTest
{
  protected:
    void Prepare() override
    {
        // GLib's and GVariant's argument checks warn as well as emit criticals.
        g_log_set_always_fatal(
            GLogLevelFlags(G_LOG_FATAL_MASK | G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING));

        kvconf::GUniqueOutPtr<GError> error;
        if (InitWith() == Init::OwnConnection) {
            m_connection = ConnectSystemBus();
            ASSERT_TRUE(m_connection);
            ASSERT_TRUE(kesl_init_on_connection(m_connection.get(), error.outPtr()))
                << error->message;
        } else {
            ASSERT_TRUE(kesl_init(error.outPtr())) << error->message;
        }
        ASSERT_FALSE(error);
        GDBusConnection *bus = SystemBus();
        ASSERT_NE(bus, nullptr);
        m_self = g_dbus_connection_get_unique_name(bus);
    }

    void CleanUp() override { kesl_release(); }

    virtual Init InitWith() const { return Init::SharedBus; }

    // The test process's own unique name: a client of uid 0.
    std::string m_self;
    // With Init::OwnConnection: the connection given to the library.
    kvconf::GRefPtr<GDBusConnection> m_connection;
};

// What a check decides, on either connection.
class KeslCheckTest : public KeslTest, public testing::WithParamInterface<Init>
{
  protected:
    Init InitWith() const override { return GetParam(); }
};

TEST_P(KeslCheckTest, RootIsAuthorizedForEveryServiceAction)
{
    for (const char *action : kServiceActions) {
        SCOPED_TRACE(action);
        EXPECT_TRUE(IsAllowed(Check(m_self.c_str(), action)));
    }
}

TEST_P(KeslCheckTest, OtherUserIsRefusedWithNotAuthorized)
{
    NobodyBusClient client;
    ASSERT_TRUE(client.Start());
    ASSERT_EQ(UidOfBusName(client.Name()), kNobody);

    for (const char *action : kServiceActions) {
        SCOPED_TRACE(action);
        const CheckResult result = Check(client.Name(), action);
        EXPECT_TRUE(FailsWith(result, KESL_ERROR_NOT_AUTHORIZED));
        EXPECT_NE(result.message.find(action), std::string::npos) << result;
    }
}

// Each action gets its own answer from a rule, so the decision is seen to be
// polkitd's for this subject and action, and an answer that would need the
// user to authenticate counts as a refusal.
TEST_P(KeslCheckTest, OtherUserGetsWhatPolkitRulesDecide)
{
    ASSERT_TRUE(WritePolkitRule("50-kesl-test.rules", R"(
polkit.addRule(function(action, subject) {
    if (subject.user != "nobody")
        return polkit.Result.NOT_HANDLED;
    if (action.id == "com.tevo.addondevmode1.getallowed")
        return polkit.Result.YES;
    if (action.id == "com.tevo.addondevmode1.setallowed")
        return polkit.Result.AUTH_ADMIN;
    return polkit.Result.NO;
});
)"));
    NobodyBusClient client;
    ASSERT_TRUE(client.Start());
    // polkitd was restarted for the rule: checks reach it once it owns its
    // name again.
    ASSERT_TRUE(PollUntil([&] { return Check(m_self.c_str(), kGetAllowed).allowed; }));

    EXPECT_TRUE(IsAllowed(Check(client.Name(), "com.tevo.addondevmode1.getallowed")));
    EXPECT_TRUE(FailsWith(Check(client.Name(), "com.tevo.addondevmode1.setallowed"),
                          KESL_ERROR_NOT_AUTHORIZED));
    EXPECT_TRUE(FailsWith(Check(client.Name(), "com.tevo.addondevmode1.setallowall"),
                          KESL_ERROR_NOT_AUTHORIZED));
}

struct FailedCheckCase {
    const char *name;
    const char *sender; // nullptr: the test process's own name
    const char *action;
    const char *message; // what polkitd says
    bool exact;          // the whole message, or a part of it
};

TEST_P(KeslCheckTest, FailedCheckIsNoRefusalAndCarriesPolkitsMessage)
{
    const FailedCheckCase cases[] = {
        {"unregistered action", nullptr, "com.tevo.addondevmode1.nosuchaction",
         "Action com.tevo.addondevmode1.nosuchaction is not registered", true},
        {"action of another namespace", nullptr, "org.example.setallowed",
         "Action org.example.setallowed is not registered", true},
        {"sender not on the bus", ":1.99999", kGetAllowed, "':1.99999'", false},
    };
    for (const FailedCheckCase &c : cases) {
        SCOPED_TRACE(c.name);
        const CheckResult result = Check(c.sender ? c.sender : m_self.c_str(), c.action);
        EXPECT_TRUE(FailsWith(result, KESL_ERROR_FAILED));
        if (c.exact) {
            EXPECT_EQ(result.message, c.message);
        } else {
            EXPECT_THAT(result.message, ::testing::HasSubstr(c.message));
        }
    }
}

TEST_P(KeslCheckTest, StoppedPolkitdFailsTheCheckUntilItIsBack)
{
    ASSERT_TRUE(StopPolkitd());
    for (const char *action : kServiceActions) {
        SCOPED_TRACE(action);
        EXPECT_TRUE(FailsWith(Check(m_self.c_str(), action), KESL_ERROR_FAILED));
    }

    ASSERT_TRUE(StartPolkitd());
    // Each check is addressed to polkitd's name: the first one made once the
    // new polkitd owns it is answered, with no main context run in between.
    EXPECT_TRUE(IsAllowed(Check(m_self.c_str(), kGetAllowed)));
}

// A program that is asked to stop must not wait for a polkitd that does not
// answer: a readable descriptor ends the wait, and one that is not readable
// changes nothing.
TEST_P(KeslCheckTest, ReadableInterruptDescriptorEndsTheWaitForPolkitd)
{
    int pipe_fds[2];
    ASSERT_TRUE(g_unix_open_pipe(pipe_fds, FD_CLOEXEC, nullptr));
    const kvconf::UniqueFd read_end(pipe_fds[0]), write_end(pipe_fds[1]);
    EXPECT_TRUE(IsAllowed(Check(m_self.c_str(), kGetAllowed, read_end.get())));

    {
        StoppedPolkitd polkitd;
        ASSERT_TRUE(polkitd.Stopped());
        ASSERT_EQ(write(write_end.get(), "x", 1), 1);
        EXPECT_TRUE(
            FailsWith(Check(m_self.c_str(), kGetAllowed, read_end.get()), KESL_ERROR_INTERRUPTED));
    }
    EXPECT_TRUE(IsAllowed(Check(m_self.c_str(), kGetAllowed)));
}

struct InvalidArgumentCase {
    const char *name;
    const char *sender; // "self": the test process's own name
    const char *action;
};

TEST_P(KeslCheckTest, InvalidArgumentsFailWithoutCriticals)
{
    const InvalidArgumentCase cases[] = {
        {"no sender", nullptr, kGetAllowed},
        {"empty sender", "", kGetAllowed},
        {"sender with spaces", "not a bus name", kGetAllowed},
        {"sender with empty element", "com..tevo", kGetAllowed},
        {"bare colon", ":", kGetAllowed},
        {"sender not UTF-8", ":1.\xff", kGetAllowed},
        {"no action", "self", nullptr},
        {"empty action", "self", ""},
        {"action not UTF-8", "self", "com.tevo.\xc3\x28"},
    };
    for (const InvalidArgumentCase &c : cases) {
        SCOPED_TRACE(c.name);
        const char *sender =
            c.sender && std::string(c.sender) == "self" ? m_self.c_str() : c.sender;
        EXPECT_TRUE(FailsWith(Check(sender, c.action), KESL_ERROR_INVALID_ARGUMENT));
        EXPECT_FALSE(kesl_check_auth(sender, c.action, nullptr));
    }
}

TEST_F(KeslTest, ReleaseInAnyStateAndInitAgain)
{
    kvconf::GUniqueOutPtr<GError> error;
    EXPECT_TRUE(kesl_init(error.outPtr()));
    EXPECT_FALSE(error);
    EXPECT_TRUE(IsAllowed(Check(m_self.c_str(), kGetAllowed)));

    kesl_release();
    kesl_release();
    EXPECT_TRUE(FailsWith(Check(m_self.c_str(), kGetAllowed), KESL_ERROR_NOT_INITIALIZED));
    EXPECT_FALSE(kesl_check_auth(m_self.c_str(), kGetAllowed, nullptr));

    EXPECT_TRUE(kesl_init(error.outPtr()));
    EXPECT_FALSE(error);
    EXPECT_TRUE(IsAllowed(Check(m_self.c_str(), kGetAllowed)));
}

// kesl_init() in a fresh process, where no earlier connection can hide the
// outcome; the helper also releases before and after.
TEST_F(KeslTest, InitReportsAnUnreachableBus)
{
    const CommandResult reachable = Run({KESL_TEST_HELPER, "init"});
    EXPECT_EQ(reachable.status, ExitStatus::ExitedWith(0)) << reachable;
    EXPECT_EQ(reachable.out, "1 - - -\n1 - - -\n");

    const CommandResult unreachable =
        Run({"env", "DBUS_SYSTEM_BUS_ADDRESS=unix:path=/run/kesl-test/no-such-socket",
             KESL_TEST_HELPER, "init"});
    EXPECT_EQ(unreachable.status, ExitStatus::ExitedWith(0)) << unreachable;
    const std::vector<std::string> lines = [&] {
        kvconf::GUniquePtr<char *> split(g_strsplit(unreachable.out.c_str(), "\n", -1));
        return std::vector<std::string>(split.get(), split.get() + g_strv_length(split.get()));
    }();
    ASSERT_EQ(lines.size(), 3u) << unreachable;
    for (size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(g_str_has_prefix(lines[i].c_str(), "0 kesl-error-quark 1 ")) << lines[i];
        EXPECT_GT(lines[i].size(), std::string("0 kesl-error-quark 1 ").size()) << lines[i];
    }
    EXPECT_EQ(lines[2], "");
}

// A call to polkit's authority as a bus monitor saw it: the member and the
// check's cancellation id (CheckAuthorization's fifth argument,
// CancelCheckAuthorization's first).
struct AuthorityCall {
    std::string member;
    std::string cancellation_id;
};

std::vector<AuthorityCall> AuthorityCalls(const BusWatch &watch)
{
    std::vector<AuthorityCall> calls;
    for (const kvconf::GRefPtr<GDBusMessage> &message : watch.Calls()) {
        AuthorityCall call{g_dbus_message_get_member(message.get()), ""};
        GVariant *body = g_dbus_message_get_body(message.get());
        const gsize index = call.member == "CheckAuthorization" ? 4 : 0;
        if (body && g_variant_n_children(body) > index) {
            kvconf::GUniquePtr<GVariant> id(g_variant_get_child_value(body, index));
            if (g_variant_is_of_type(id.get(), G_VARIANT_TYPE_STRING))
                call.cancellation_id = g_variant_get_string(id.get(), nullptr);
        }
        calls.push_back(call);
    }
    return calls;
}

// A check given up on, because polkitd did not answer within the bound or
// because the interrupt descriptor became readable, is withdrawn from polkitd
// with the cancellation id it was made with, and the next check, once polkitd
// runs again, is answered.
struct GivenUpCase {
    const char *name;
    bool interrupt; // else: the 20 s bound
    int code;
    const char *message;
};

class GivenUpCheckTest : public KeslTest, public testing::WithParamInterface<GivenUpCase>
{
  protected:
    Init InitWith() const override { return Init::OwnConnection; }
};

TEST_P(GivenUpCheckTest, IsWithdrawnFromPolkitdWithItsCancellationId)
{
    BusWatch watch;
    ASSERT_TRUE(watch.Start("type='method_call',interface='org.freedesktop.PolicyKit1.Authority'"));
    int pipe_fds[2];
    ASSERT_TRUE(g_unix_open_pipe(pipe_fds, FD_CLOEXEC, nullptr));
    const kvconf::UniqueFd read_end(pipe_fds[0]), write_end(pipe_fds[1]);
    if (GetParam().interrupt) {
        ASSERT_EQ(write(write_end.get(), "x", 1), 1);
    }

    {
        StoppedPolkitd polkitd;
        ASSERT_TRUE(polkitd.Stopped());
        const CheckResult result = Check(m_self.c_str(), kGetAllowed, read_end.get());
        EXPECT_TRUE(FailsWith(result, GetParam().code));
        EXPECT_EQ(result.message, GetParam().message);

        std::vector<AuthorityCall> calls;
        EXPECT_TRUE(PollUntil([&] {
            calls = AuthorityCalls(watch);
            return calls.size() >= 2;
        }));
        ASSERT_EQ(calls.size(), 2u);
        EXPECT_EQ(calls[0].member, "CheckAuthorization");
        EXPECT_FALSE(calls[0].cancellation_id.empty());
        EXPECT_EQ(calls[1].member, "CancelCheckAuthorization");
        EXPECT_EQ(calls[1].cancellation_id, calls[0].cancellation_id);
    }
    EXPECT_TRUE(IsAllowed(Check(m_self.c_str(), kGetAllowed)));
    // Each check has a cancellation id of its own: polkitd refuses one in use.
    const std::vector<AuthorityCall> calls = AuthorityCalls(watch);
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_NE(calls[2].cancellation_id, calls[0].cancellation_id);
}

INSTANTIATE_TEST_SUITE_P(Causes, GivenUpCheckTest,
                         testing::Values(GivenUpCase{"Interrupt", true, KESL_ERROR_INTERRUPTED,
                                                     "The check was interrupted"},
                                         GivenUpCase{"Timeout", false, KESL_ERROR_FAILED,
                                                     "PolicyKit did not answer within 20 seconds"}),
                         [](const auto &info) { return std::string(info.param.name); });

// The library keeps the connection it is given and asks over it alone: once
// that connection is closed, checks fail, though GDBus's shared connection
// and polkitd are there; kesl_init() then changes nothing, and kesl_release()
// drops the library's reference.
TEST_F(KeslTest, InitOnConnectionAsksOverThatConnectionUntilReleased)
{
    kvconf::GRefPtr<GDBusConnection> connection = ConnectSystemBus();
    ASSERT_TRUE(connection);
    gpointer alive = connection.get();
    g_object_add_weak_pointer(G_OBJECT(connection.get()), &alive);

    kvconf::GUniqueOutPtr<GError> error;
    ASSERT_TRUE(kesl_init_on_connection(connection.get(), error.outPtr())) << error->message;
    EXPECT_TRUE(IsAllowed(Check(m_self.c_str(), kGetAllowed)));
    ASSERT_TRUE(kesl_init(error.outPtr())) << error->message;

    ASSERT_TRUE(g_dbus_connection_close_sync(connection.get(), nullptr, error.outPtr()))
        << error->message;
    const CheckResult closed = Check(m_self.c_str(), kGetAllowed);
    EXPECT_TRUE(FailsWith(closed, KESL_ERROR_FAILED));
    EXPECT_EQ(closed.message, "The connection is closed");

    // A closed connection and no connection at all are refused, and the
    // library keeps what it had.
    EXPECT_FALSE(kesl_init_on_connection(connection.get(), error.outPtr()));
    EXPECT_TRUE(g_error_matches(error.get(), KESL_ERROR, KESL_ERROR_FAILED)) << error->message;
    error.reset();
    EXPECT_FALSE(kesl_init_on_connection(nullptr, error.outPtr()));
    EXPECT_TRUE(g_error_matches(error.get(), KESL_ERROR, KESL_ERROR_INVALID_ARGUMENT))
        << error->message;
    EXPECT_FALSE(kesl_init_on_connection(nullptr, nullptr));

    kesl_release();
    connection.reset();
    EXPECT_TRUE(PollUntil([&] { return alive == nullptr; }));
    EXPECT_TRUE(FailsWith(Check(m_self.c_str(), kGetAllowed), KESL_ERROR_NOT_INITIALIZED));
}

INSTANTIATE_TEST_SUITE_P(Inits, KeslCheckTest,
                         testing::Values(Init::SharedBus, Init::OwnConnection),
                         [](const auto &info) {
                             return std::string(info.param == Init::SharedBus ? "SharedBus"
                                                                              : "OwnConnection");
                         });

} // namespace
