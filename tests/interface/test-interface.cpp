// SPDX-License-Identifier: LGPL-2.1-or-later
// The com.tevo.AddonDevMode1 interface: what the running daemon publishes,
// and how the binding's skeleton dispatches calls when exported in-process.

#include "com.tevo.AddonDevMode1-generated.h"
#include "kvconf-test.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

using namespace kvconf::test;

namespace
{

// Both fields are compared as exact text with the parsed introspection data; type is a D-Bus
// signature such as "as", not a C++ type.
struct ExpectedArg {
    const char *name;
    const char *type;
};

// An empty vector states that there are no arguments in that direction, which is checked too, as 0
// elements.
struct ExpectedMethod {
    const char *name;
    std::vector<ExpectedArg> in;
    std::vector<ExpectedArg> out;
};

// In this order, each with the one annotation org.freedesktop.DBus.GLib.Async="yes".
const std::vector<ExpectedMethod> kMethods = {
    {"SetAllowAll", {{"state", "b"}}, {}},
    {"SetAllowed", {{"apis", "as"}}, {}},
    {"GetAllowed", {}, {{"apis", "as"}}},
};

// Counts the entries of a NULL-terminated pointer array, the form in which GDBus holds its info
// structs. A null array counts as 0, like one that holds just the terminator. The untyped
// parameter lets arrays of different info types be passed with a cast.
size_t Count(void *const *items)
{
    size_t n = 0;
    while (items && items[n])
        ++n;
    return n;
}

// The size assertion comes before the loop because the loop indexes args by the expected size;
// with nothing expected, args may be null and is not read. A failed ASSERT returns from this
// function alone, so the caller goes on to its next check.
void ExpectArgs(GDBusArgInfo **args, const std::vector<ExpectedArg> &expected,
                const char *direction)
{
    SCOPED_TRACE(direction);
    ASSERT_EQ(Count(reinterpret_cast<void **>(args)), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_STREQ(args[i]->name, expected[i].name);
        EXPECT_STREQ(args[i]->signature, expected[i].type);
        EXPECT_EQ(Count(reinterpret_cast<void **>(args[i]->annotations)), 0u);
    }
}

using IntrospectionTest = DaemonTest;

// Asks the running daemon for its introspection XML, parses it with GLib and compares it with
// kMethods. Methods and arguments are matched by index, so a changed order fails just as an added
// or missing entry does.
TEST_F(IntrospectionTest, DaemonPublishesExactlyTheThreeMethods)
{
    kvconf::GUniqueOutPtr<GError> error;
    kvconf::GUniquePtr<GVariant> reply(g_dbus_connection_call_sync(
        SystemBus(), kBusName, kObjectPath, "org.freedesktop.DBus.Introspectable", "Introspect",
        nullptr, G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, error.outPtr()));
    ASSERT_TRUE(reply) << error->message;
    // "&s" borrows the string from reply, so reply has to outlive xml.
    const char *xml = nullptr;
    g_variant_get(reply.get(), "(&s)", &xml);
    SCOPED_TRACE(xml);

    kvconf::GUniquePtr<GDBusNodeInfo> node(g_dbus_node_info_new_for_xml(xml, error.outPtr()));
    ASSERT_TRUE(node) << error->message;
    EXPECT_EQ(Count(reinterpret_cast<void **>(node->nodes)), 0u);
    // Counted by hand because the lookup below returns the first match and would not show a
    // duplicate. Other interfaces on the object are tolerated.
    int found = 0;
    for (GDBusInterfaceInfo **iface = node->interfaces; iface && *iface; ++iface)
        found += g_strcmp0((*iface)->name, kInterface) == 0;
    EXPECT_EQ(found, 1);
    GDBusInterfaceInfo *info = g_dbus_node_info_lookup_interface(node.get(), kInterface);
    ASSERT_TRUE(info);

    EXPECT_EQ(Count(reinterpret_cast<void **>(info->annotations)), 0u);
    EXPECT_EQ(Count(reinterpret_cast<void **>(info->properties)), 0u);
    EXPECT_EQ(Count(reinterpret_cast<void **>(info->signals)), 0u);
    // Has to be an ASSERT: the loop indexes info->methods by the size of kMethods.
    ASSERT_EQ(Count(reinterpret_cast<void **>(info->methods)), kMethods.size());
    for (size_t i = 0; i < kMethods.size(); ++i) {
        const GDBusMethodInfo *method = info->methods[i];
        SCOPED_TRACE(kMethods[i].name);
        EXPECT_STREQ(method->name, kMethods[i].name);
        ExpectArgs(method->in_args, kMethods[i].in, "in");
        ExpectArgs(method->out_args, kMethods[i].out, "out");
        // Guards the reads of annotations[0] that follow.
        ASSERT_EQ(Count(reinterpret_cast<void **>(method->annotations)), 1u);
        EXPECT_STREQ(method->annotations[0]->key, "org.freedesktop.DBus.GLib.Async");
        EXPECT_STREQ(method->annotations[0]->value, "yes");
        EXPECT_EQ(Count(reinterpret_cast<void **>(method->annotations[0]->annotations)), 0u);
    }

    EXPECT_EQ(m_daemon->Stop(), ExitStatus::ExitedWith(0));
}

// A skeleton of the binding served as a stand-in for the daemon, and called
// from another connection. The stand-in takes the service's name, which is
// the installed daemon's on the installed system.
KVCONF_SANDBOX_ONLY("SkeletonTest.*");

// Serves a generated skeleton in the test's own process. Each test connects the signal handlers it
// needs, or none, and then goes through CallSkeleton(), so a call travels over the bus and back
// before its Answer is examined.
class SkeletonTest : public SandboxTest
{
  protected:
    void Prepare() override
    {
        // The constructor returns a reference that the caller owns; adopt() takes it over without
        // adding one.
        m_skeleton = kvconf::GRefPtr<AddonDevMode1>::adopt(addon_dev_mode1_skeleton_new());
        ASSERT_TRUE(m_service.Serve(Skeleton()));
    }

    void CleanUp() override { m_service.Stop(); }

    GDBusInterfaceSkeleton *Skeleton() const { return G_DBUS_INTERFACE_SKELETON(m_skeleton.get()); }

    // Through a connection of the test's own to the skeleton, which answers
    // only while this thread's main context is iterated.
    Answer CallSkeleton(const char *method, const char *parameters)
    {
        // parameters is a tuple in GVariant text form, so a single argument needs the trailing
        // comma, as in "(true,)". No type is given to the parser: it is inferred from the text.
        kvconf::GUniqueOutPtr<GError> error;
        kvconf::GUniquePtr<GVariant> args(
            g_variant_parse(nullptr, parameters, nullptr, nullptr, error.outPtr()));
        EXPECT_TRUE(args) << parameters << ": " << error->message;
        // A g_dbus_connection_call_sync() here would block the very thread that has to run the
        // skeleton's handler, and the call would time out.
        return PendingCall(SystemBus(), method, args.get()).Wait();
    }

    // Declared before m_service and therefore destroyed after it.
    kvconf::GRefPtr<AddonDevMode1> m_skeleton;
    StandInService m_service;
};

struct MethodCall {
    const char *method;
    const char *parameters;
};

// The arguments match each method's signature, so an error can't come from their types.
const MethodCall kCalls[] = {
    {"SetAllowAll", "(true,)"},
    {"SetAllowed", "(['org.example.Camera'],)"},
    {"GetAllowed", "()"},
};

// With no handler connected, the signal emitted for a call is left unhandled and the generated
// code answers with the error itself.
TEST_F(SkeletonTest, MethodWithoutHandlerIsUnknownMethod)
{
    for (const MethodCall &call : kCalls) {
        SCOPED_TRACE(call.method);
        Answer answer = CallSkeleton(call.method, call.parameters);
        EXPECT_FALSE(answer.reply);
        ASSERT_TRUE(answer.error);
        EXPECT_EQ(answer.error_name, "org.freedesktop.DBus.Error.UnknownMethod");
        EXPECT_TRUE(g_error_matches(answer.error.get(), G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD));
        // The right side is a std::string, so == compares the text and not the pointers. The whole
        // message is compared, without the "GDBus.Error:" prefix that GDBus puts before a remote
        // error's message.
        EXPECT_EQ(answer.error->message, "Method " + std::string(call.method) +
                                             " is not implemented on interface " + kInterface);
    }
}

// Returning FALSE leaves the invocation to the skeleton, so the handler must not complete it. The
// counter proves that the handler ran, which the error alone would not tell from having no
// handler.
TEST_F(SkeletonTest, HandlerThatDeclinesLeavesTheCallUnknown)
{
    int calls = 0;
    // The binding's signal names differ from the D-Bus names: SetAllowed arrives as
    // "handle-allow-set". The unary + turns the lambda into a plain function pointer, which rules
    // out captures, so state is passed as user data.
    g_signal_connect(m_skeleton.get(), "handle-allow-set",
                     G_CALLBACK(+[](AddonDevMode1 *, GDBusMethodInvocation *, const char *const *,
                                    gpointer count) -> gboolean {
                         ++*static_cast<int *>(count);
                         return FALSE;
                     }),
                     &calls);
    Answer answer = CallSkeleton("SetAllowed", "(['a'],)");
    EXPECT_EQ(calls, 1);
    ASSERT_TRUE(answer.error);
    EXPECT_TRUE(g_error_matches(answer.error.get(), G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD));
    EXPECT_STREQ(answer.error->message,
                 "Method SetAllowed is not implemented on interface com.tevo.AddonDevMode1");
}

// Handlers get natural values, never raw variants, and the setters' replies
// are empty.
TEST_F(SkeletonTest, HandlersGetTheArgumentsAndCompleteWithEmptyReplies)
{
    std::vector<bool> states;
    std::vector<StringList> lists;
    g_signal_connect(m_skeleton.get(), "handle-allow-all-set",
                     G_CALLBACK(+[](AddonDevMode1 *object, GDBusMethodInvocation *invocation,
                                    gboolean state, gpointer seen) -> gboolean {
                         static_cast<std::vector<bool> *>(seen)->push_back(state);
                         // Completing sends the reply and gives up the invocation. TRUE then tells
                         // the skeleton that the call is taken; FALSE would make it answer the
                         // same invocation again.
                         addon_dev_mode1_complete_allow_all_set(object, invocation);
                         return TRUE;
                     }),
                     &states);
    g_signal_connect(m_skeleton.get(), "handle-allow-set",
                     G_CALLBACK(+[](AddonDevMode1 *object, GDBusMethodInvocation *invocation,
                                    const char *const *apis, gpointer seen) -> gboolean {
                         StringList list;
                         // The strings are copied because the array belongs to the caller of the
                         // handler and the list is compared after the call has ended.
                         for (const char *const *api = apis; api && *api; ++api)
                             list.push_back(*api);
                         static_cast<std::vector<StringList> *>(seen)->push_back(list);
                         addon_dev_mode1_complete_allow_set(object, invocation);
                         return TRUE;
                     }),
                     &lists);

    for (const char *parameters : {"(true,)", "(false,)"}) {
        Answer answer = CallSkeleton("SetAllowAll", parameters);
        ASSERT_TRUE(answer.reply) << answer;
        EXPECT_TRUE(g_variant_is_of_type(answer.reply.get(), G_VARIANT_TYPE_UNIT));
    }
    EXPECT_EQ(states, (std::vector<bool>{true, false}));

    // "@as" names the type of the empty array, which can't be inferred without elements. "*" and
    // "" are there to show that the binding passes such strings on unchanged.
    for (const char *parameters : {"(['org.example.Camera', '*', ''],)", "(@as [],)"}) {
        Answer answer = CallSkeleton("SetAllowed", parameters);
        ASSERT_TRUE(answer.reply) << answer;
        EXPECT_TRUE(g_variant_is_of_type(answer.reply.get(), G_VARIANT_TYPE_UNIT));
    }
    // The empty list is recorded as an element of its own: the handler ran for it as well.
    EXPECT_EQ(lists, (std::vector<StringList>{{"org.example.Camera", "*", ""}, {}}));
}

// The handler gets the vector's address and calls data() during each call. The list can thus be
// refilled between calls, even if that moves its storage, with the handler connected once.
TEST_F(SkeletonTest, GetAllowedCompletedWithAListRepliesWithThatArray)
{
    std::vector<const char *> apis;
    g_signal_connect(m_skeleton.get(), "handle-allow-get",
                     G_CALLBACK(+[](AddonDevMode1 *object, GDBusMethodInvocation *invocation,
                                    gpointer list) -> gboolean {
                         addon_dev_mode1_complete_allow_get(
                             object, invocation,
                             static_cast<std::vector<const char *> *>(list)->data());
                         return TRUE;
                     }),
                     &apis);

    const std::vector<StringList> lists = {{}, {"org.example.Camera", "*", ""}};
    for (const StringList &list : lists) {
        SCOPED_TRACE(testing::PrintToString(list));
        // Drops the previous round's terminator. After the empty list apis is {nullptr}; appending
        // to that would put the terminator first, and the second list would be sent as empty.
        apis.clear();
        for (const std::string &api : list)
            apis.push_back(api.c_str());
        // The completion function reads up to a null pointer. For an empty list this makes data()
        // point to an array of just the terminator.
        apis.push_back(nullptr);

        Answer answer = CallSkeleton("GetAllowed", "()");
        ASSERT_TRUE(answer.reply) << answer;
        // Asserted because taking child 0 and reading it as a string array both rely on this type.
        ASSERT_TRUE(g_variant_is_of_type(answer.reply.get(), G_VARIANT_TYPE("(as)")))
            << g_variant_get_type_string(answer.reply.get());
        kvconf::GUniquePtr<GVariant> array(g_variant_get_child_value(answer.reply.get(), 0));
        gsize length = 0;
        // The returned array is allocated but its strings still belong to the variant, so g_free()
        // releases the array alone, once StringList has copied the strings.
        const char **items = g_variant_get_strv(array.get(), &length);
        EXPECT_EQ(StringList(items, items + length), list);
        g_free(items);
    }
}

} // namespace
