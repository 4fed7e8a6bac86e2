// SPDX-License-Identifier: LGPL-2.1-or-later
// What the fault-injection and bad-input tests share: calls to the daemon on
// any connection, the configuration file as the key-file library reads it,
// and a fixture that runs and restarts the daemon.

#pragma once

#include "kvconf-test.h"

#include <gtest/gtest.h>

#include <syslog.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kvconf::test::fault
{

using StringList = std::vector<std::string>;

// The answer to one call: the reply, or the D-Bus error name and the message
// without GDBus's "GDBus.Error:<name>: " wrapping.
struct Answer {
    kvconf::GUniquePtr<GVariant> reply;
    std::string error_name;
    std::string error_message;

    static Answer From(GVariant *reply, GError *error)
    {
        Answer answer;
        answer.reply.reset(reply);
        if (reply)
            return answer;
        kvconf::GUniquePtr<char> name(g_dbus_error_get_remote_error(error));
        answer.error_name = name ? name.get() : "";
        g_dbus_error_strip_remote_error(error);
        answer.error_message = error->message;
        return answer;
    }
};

inline std::ostream &operator<<(std::ostream &out, const Answer &answer)
{
    if (answer.reply) {
        kvconf::GUniquePtr<char> text(g_variant_print(answer.reply.get(), TRUE));
        return out << "reply " << text.get();
    }
    return out << "error " << answer.error_name << ": \"" << answer.error_message << "\"";
}

inline ::testing::AssertionResult Replied(const Answer &answer)
{
    if (answer.reply)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "expected a reply, got " << answer;
}

inline ::testing::AssertionResult FailedWith(const Answer &answer, const std::string &name,
                                             const std::string &message)
{
    if (!answer.reply && answer.error_name == name && answer.error_message == message)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "expected error " << name << ": \"" << message << "\", got " << answer;
}

// One call to the daemon's object; interface may be nullptr.
inline Answer CallOn(GDBusConnection *bus, const char *interface, const char *method,
                     GVariant *parameters, const char *path = kObjectPath)
{
    kvconf::GUniqueOutPtr<GError> error;
    GVariant *reply =
        g_dbus_connection_call_sync(bus, kBusName, path, interface, method, parameters, nullptr,
                                    G_DBUS_CALL_FLAGS_NONE, -1, nullptr, error.outPtr());
    return Answer::From(reply, error.get());
}

inline Answer SetAllowed(GDBusConnection *bus, const StringList &apis)
{
    return CallOn(bus, kInterface, "SetAllowed", StrvTuple(apis));
}

inline Answer SetAllowAll(GDBusConnection *bus, bool state)
{
    return CallOn(bus, kInterface, "SetAllowAll", g_variant_new("(b)", state));
}

// The list, or nullopt with the error in *answer_out (when given) or a failure.
inline std::optional<StringList> GetAllowed(GDBusConnection *bus, Answer *answer_out = nullptr)
{
    Answer answer = CallOn(bus, kInterface, "GetAllowed", nullptr);
    if (!answer.reply || !g_variant_is_of_type(answer.reply.get(), G_VARIANT_TYPE("(as)"))) {
        if (answer_out)
            *answer_out = std::move(answer);
        else
            ADD_FAILURE() << "GetAllowed: " << answer;
        return std::nullopt;
    }
    kvconf::GUniquePtr<GVariant> array(g_variant_get_child_value(answer.reply.get(), 0));
    return StringsOf(array.get());
}

// The list in the configuration file as the key-file library reads it, or
// nullopt with the reason in *why: a missing, unparsable or incomplete file.
inline std::optional<StringList> ListInFile(std::string *why = nullptr)
{
    kvconf::GUniquePtr<GKeyFile> file(g_key_file_new());
    kvconf::GUniqueOutPtr<GError> error;
    if (!g_key_file_load_from_file(file.get(), kConfigPath, G_KEY_FILE_NONE, error.outPtr())) {
        if (why)
            *why = error->message;
        return std::nullopt;
    }
    gsize length = 0;
    kvconf::GUniquePtr<char *> apis(g_key_file_get_string_list(
        file.get(), "Developer mode", "allowed_apis", &length, error.outPtr()));
    if (!apis) {
        if (why)
            *why = error->message;
        return std::nullopt;
    }
    return StringList(apis.get(), apis.get() + length);
}

// The names in a directory, sorted.
inline StringList DirectoryEntries(const std::string &dir)
{
    StringList names;
    std::error_code error;
    for (const auto &entry : std::filesystem::directory_iterator(dir, error))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Runs the daemon for each case and checks, whatever the case did, that the
// daemon still serves and stops cleanly.
class DaemonTest : public SandboxTest
{
  protected:
    void SetUp() override
    {
        SandboxTest::SetUp();
        if (HasFatalFailure())
            return;
        BeforeStart();
        if (HasFatalFailure())
            return;
        StartDaemon();
    }

    void TearDown() override
    {
        if (m_daemon && m_daemon->Pid() > 0) {
            EXPECT_TRUE(m_daemon->Running()) << "the daemon ended: " << m_daemon->WaitExit();
            if (m_daemon->Running()) {
                EXPECT_EQ(m_daemon->Stop(), ExitStatus::ExitedWith(0));
            }
        }
        AfterStop();
        SandboxTest::TearDown();
    }

    virtual void BeforeStart() {}
    virtual void AfterStop() {}

    void StartDaemon()
    {
        m_daemon.emplace();
        ASSERT_TRUE(m_daemon->Start());
        ASSERT_TRUE(m_daemon->WaitForLog(kAcquiredLine));
    }

    // A clean stop and a new start: what the new process reads from the file.
    void RestartDaemon()
    {
        ASSERT_EQ(m_daemon->Stop(), ExitStatus::ExitedWith(0));
        ASSERT_TRUE(WaitForNameOwner(kBusName, false));
        StartDaemon();
    }

    // The daemon's records from mark on, once every record sent so far is in,
    // GDBus's sandbox note left out.
    std::vector<LogRecord> RecordsSince(size_t mark)
    {
        EXPECT_TRUE(SyncSyslog());
        const std::vector<LogRecord> records = m_daemon->Log();
        std::vector<LogRecord> result;
        for (size_t i = mark; i < records.size(); ++i) {
            if (!IsSandboxNote(records[i]))
                result.push_back(records[i]);
        }
        return result;
    }

    size_t Mark()
    {
        EXPECT_TRUE(SyncSyslog());
        return m_daemon->Log().size();
    }

    std::optional<Daemon> m_daemon;
};

} // namespace kvconf::test::fault
