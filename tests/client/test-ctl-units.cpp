// SPDX-License-Identifier: LGPL-2.1-or-later
// The parts of korvaneconfctl that need no bus: error classification for the
// failures the sandbox cannot produce on cue, and JSON string escaping.

#include "ctl-json.h"
#include "ctl-status.h"
#include "glib-ptr.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <string>

namespace
{

// Checks how the client turns a GError into an exit status and one line of text, and how it
// escapes strings for JSON. The tables pair a hand-made error with the status and the line it must
// give: DescribeRemote builds the errors that have a D-Bus name, and the local ones are built in
// the loop. The errors and the JSON input are made in memory, so the outcome depends on the
// classifier and the escaping alone. Json returns the whole array text, so that a stray comma or
// bracket shows as well.
struct Described {
    CtlExit status;
    std::string line;
};

// Built the way GDBus builds the error of a D-Bus error reply it receives.
Described DescribeRemote(const char *dbus_name, const char *message)
{
    // GLib stores the D-Bus name in front of the message, so the classifier can still read it when
    // the name belongs to no registered error domain.
    kvconf::GUniquePtr<GError> error(g_dbus_error_new_for_dbus_error(dbus_name, message));
    kvconf::GUniqueOutPtr<char> line;
    const CtlExit status = ctl_describe_call_failure(error.get(), line.outPtr());
    // A std::string cannot be built from a null pointer, so this relies on the classifier having
    // set a line for the error. The text is copied before the holder frees it.
    return {status, line.get()};
}

TEST(CtlDescribeCallFailure, SortsRemoteErrorsByName)
{
    const struct {
        const char *dbus_name;
        CtlExit status;
        const char *line;
    } cases[] = {
        {"org.gtk.GDBus.UnmappedGError.Quark._korvaneconf.Code3", CTL_EXIT_REFUSED, "refused: m"},
        {"org.gtk.GDBus.UnmappedGError.Quark._korvaneconf.Code2", CTL_EXIT_AUTH_FAILED,
         "authorization check failed: m"},
        {"com.tevo.AddonDevMode1.Error.DBusFailed", CTL_EXIT_SERVICE_FAILED, "service failure: m"},
        {"org.freedesktop.DBus.Error.AccessDenied", CTL_EXIT_REFUSED,
         "denied by the bus policy: m"},
        {"org.freedesktop.DBus.Error.ServiceUnknown", CTL_EXIT_NOT_RUNNING,
         "service not running: m"},
        {"org.freedesktop.DBus.Error.NameHasNoOwner", CTL_EXIT_NOT_RUNNING,
         "service not running: m"},
        {"org.freedesktop.DBus.Error.Spawn.ChildExited", CTL_EXIT_NOT_RUNNING,
         "service could not be started: m"},
        {"org.freedesktop.DBus.Error.NoReply", CTL_EXIT_OTHER, "no reply from the service: m"},
        // Other codes of the service's domain are never sent; if one were,
        // it must not pass for a refusal.
        {"org.gtk.GDBus.UnmappedGError.Quark._korvaneconf.Code7", CTL_EXIT_OTHER,
         "D-Bus error org.gtk.GDBus.UnmappedGError.Quark._korvaneconf.Code7: m"},
        {"org.freedesktop.DBus.Error.UnknownMethod", CTL_EXIT_OTHER,
         "D-Bus error org.freedesktop.DBus.Error.UnknownMethod: m"},
        {"com.example.Error.Whatever", CTL_EXIT_OTHER, "D-Bus error com.example.Error.Whatever: m"},
    };
    // The message is "m" in every row, so the expected line shows exactly which prefix was added
    // and that GLib's own prefix is gone.
    for (const auto &c : cases) {
        const Described described = DescribeRemote(c.dbus_name, "m");
        EXPECT_EQ(described.status, c.status) << c.dbus_name;
        EXPECT_EQ(described.line, c.line) << c.dbus_name;
    }
}

TEST(CtlDescribeCallFailure, SortsLocalErrors)
{
    const struct {
        GQuark domain;
        int code;
        CtlExit status;
        const char *line;
    } cases[] = {
        {G_IO_ERROR, G_IO_ERROR_TIMED_OUT, CTL_EXIT_OTHER, "no reply from the service: m"},
        {G_IO_ERROR, G_IO_ERROR_CLOSED, CTL_EXIT_NOT_RUNNING, "lost the connection to the bus: m"},
        {G_IO_ERROR, G_IO_ERROR_FAILED, CTL_EXIT_OTHER, "m"},
    };
    // These errors carry no D-Bus name, so domain and code must sort them. The last row is the
    // fallback: the message stands alone, without a prefix.
    for (const auto &c : cases) {
        kvconf::GUniquePtr<GError> error(g_error_new_literal(c.domain, c.code, "m"));
        kvconf::GUniqueOutPtr<char> line;
        EXPECT_EQ(ctl_describe_call_failure(error.get(), line.outPtr()), c.status) << c.line;
        EXPECT_STREQ(line.get(), c.line);
    }
}

TEST(CtlDescribeConnectFailure, NamesTheBus)
{
    kvconf::GUniquePtr<GError> local(
        g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "Could not connect"));
    kvconf::GUniqueOutPtr<char> line;
    EXPECT_EQ(ctl_describe_connect_failure(local.get(), "the system bus", line.outPtr()),
              CTL_EXIT_NOT_RUNNING);
    EXPECT_STREQ(line.get(), "cannot connect to the system bus: Could not connect");

    // A bus that answers and turns the client away says why.
    kvconf::GUniquePtr<GError> remote(
        g_dbus_error_new_for_dbus_error("org.freedesktop.DBus.Error.AccessDenied", "m"));
    EXPECT_EQ(ctl_describe_connect_failure(remote.get(), "the system bus", line.outPtr()),
              CTL_EXIT_REFUSED);
    EXPECT_STREQ(line.get(), "denied by the bus policy: m");
}

std::string Json(const char *const *strings)
{
    kvconf::GUniquePtr<GString> out(g_string_new(nullptr));
    ctl_json_append_string_array(out.get(), strings);
    // The length is passed on, so a NUL byte written into the array would show in the comparison
    // rather than cut the text short.
    return std::string(out->str, out->len);
}

TEST(CtlJson, EscapesEveryControlCharacter)
{
    // Starts at 1, as 0 ends a C string and cannot occur inside one.
    for (int c = 1; c < 0x20; ++c) {
        const char input[] = {static_cast<char>(c), '\0'};
        const char *const strings[] = {input, nullptr};
        const char *named = nullptr;
        switch (c) {
        case '\b':
            named = "\\b";
            break;
        case '\f':
            named = "\\f";
            break;
        case '\n':
            named = "\\n";
            break;
        case '\r':
            named = "\\r";
            break;
        case '\t':
            named = "\\t";
            break;
        }
        kvconf::GUniquePtr<char> expected(named ? g_strdup_printf("[\"%s\"]", named)
                                                : g_strdup_printf("[\"\\u%04x\"]", c));
        EXPECT_EQ(Json(strings), expected.get()) << "character " << c;
    }
}

TEST(CtlJson, WritesArrays)
{
    const char *const none[] = {nullptr};
    const char *const several[] = {"a", "", "\"\\/", "é☕𝄞", nullptr};
    EXPECT_EQ(Json(none), "[]");
    EXPECT_EQ(Json(nullptr), "[]");
    EXPECT_EQ(Json(several), "[\"a\",\"\",\"\\\"\\\\/\",\"é☕𝄞\"]");
}

} // namespace
