// SPDX-License-Identifier: LGPL-2.1-or-later
#include "kvconf-test.h"
#include "qxlog.h"

#include <glib.h>
#include <signal.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace
{

using namespace kvconf::test;

// The records of this process whose text is exactly message, once at least
// one has arrived.
std::vector<LogRecord> WaitForMessage(pid_t pid, const std::string &message)
{
    // On a timeout the poll's result is not looked at: the vector comes back empty, and the
    // callers' size check turns that into a failure.
    std::vector<LogRecord> found;
    PollUntil([&] {
        // The predicate runs again on each poll. Without the clear, the vector could still hold
        // entries from an earlier round.
        found.clear();
        for (LogRecord &record : RecordsOfPid(pid)) {
            if (record.message == message)
                found.push_back(std::move(record));
        }
        return !found.empty();
    });
    return found;
}

// Lets a test log at levels that the test binary makes fatal.
class NonFatalLevels
{
  public:
    // g_log_set_always_fatal() returns the previous mask, which is kept for the destructor.
    // G_LOG_FATAL_MASK still contains the error level, so g_error() stays fatal meanwhile. The
    // mask is process-wide.
    NonFatalLevels() : m_saved(g_log_set_always_fatal(GLogLevelFlags(G_LOG_FATAL_MASK))) {}
    // A copy would write the saved mask back a second time, at a moment of its own.
    NonFatalLevels(const NonFatalLevels &) = delete;
    NonFatalLevels &operator=(const NonFatalLevels &) = delete;
    ~NonFatalLevels() { g_log_set_always_fatal(m_saved); }

  private:
    GLogLevelFlags m_saved;
};

class QxlogTest : public SandboxTest
{
  protected:
    void Prepare() override
    {
        // Debug records must reach the system log whatever this says.
        g_unsetenv("G_MESSAGES_DEBUG");
        qx_log_syslog();
    }

    // Fails if the message is absent or was written twice. The ASSERT leaves only this helper, but
    // it does so before found[0] is read from an empty vector.
    void ExpectOneRecord(const std::string &message, int severity)
    {
        const std::vector<LogRecord> found = WaitForMessage(getpid(), message);
        ASSERT_EQ(found.size(), 1u) << "records with \"" << message << "\":\n"
                                    << FormatRecords(found);
        EXPECT_EQ(found[0].ident, "korvaneconf");
        EXPECT_EQ(found[0].facility, LOG_DAEMON);
        EXPECT_EQ(found[0].priority, severity) << found[0];
    }
};

// The level is an int because the user levels are computed by shifting and have no enumerator in
// GLogLevelFlags. A null domain logs without one.
struct LevelCase {
    const char *name;
    int level;
    const char *domain;
    int severity;
};

// googletest finds this operator when it prints a parameter, which would otherwise appear as raw
// bytes.
std::ostream &operator<<(std::ostream &out, const LevelCase &c)
{
    return out << c.name;
}

class QxlogLevelTest : public QxlogTest, public ::testing::WithParamInterface<LevelCase>
{
};

TEST_P(QxlogLevelTest, RecordArrivesWithMappedPriorityAndExactText)
{
    const LevelCase &c = GetParam();
    // Conversions and backslashes must reach the log as they stand, not be
    // interpreted a second time on the way.
    const std::string message = std::string("qxlog ") + c.name + " 100% %s %d \\ done";
    {
        // The scope ends before the expectations run, so a warning raised while polling is fatal
        // again.
        NonFatalLevels nonFatal;
        // The text goes in as an argument of "%s", so g_log() leaves its conversions alone. If it
        // were used as a format later on, "%s" and "%d" would be replaced and the exact comparison
        // would fail.
        g_log(c.domain, GLogLevelFlags(c.level), "%s", message.c_str());
    }
    ExpectOneRecord(message, c.severity);
}

// G_LOG_LEVEL_USER_SHIFT is 8, so the two user levels are 256 and 512. Both are expected at
// LOG_DEBUG, and a domain changes neither severity nor text.
INSTANTIATE_TEST_SUITE_P(
    Levels, QxlogLevelTest,
    ::testing::Values(
        LevelCase{"Critical", G_LOG_LEVEL_CRITICAL, nullptr, LOG_CRIT},
        LevelCase{"Warning", G_LOG_LEVEL_WARNING, nullptr, LOG_WARNING},
        LevelCase{"Message", G_LOG_LEVEL_MESSAGE, nullptr, LOG_NOTICE},
        LevelCase{"Info", G_LOG_LEVEL_INFO, nullptr, LOG_INFO},
        LevelCase{"Debug", G_LOG_LEVEL_DEBUG, nullptr, LOG_DEBUG},
        LevelCase{"Detail", 1 << G_LOG_LEVEL_USER_SHIFT, nullptr, LOG_DEBUG},
        LevelCase{"SecondUserLevel", 1 << (G_LOG_LEVEL_USER_SHIFT + 1), nullptr, LOG_DEBUG},
        LevelCase{"WarningOfDomain", G_LOG_LEVEL_WARNING, "kvconf-test", LOG_WARNING},
        LevelCase{"DetailOfDomain", 1 << G_LOG_LEVEL_USER_SHIFT, "kvconf-test", LOG_DEBUG}),
    [](const ::testing::TestParamInfo<LevelCase> &info) { return std::string(info.param.name); });

TEST_F(QxlogTest, ServiceLineFormsArriveAsTheirText)
{
    constexpr int kDetail = 1 << G_LOG_LEVEL_USER_SHIFT;
    g_log(nullptr, G_LOG_LEVEL_MESSAGE, "%sStarting Korvane configuration service", "");
    g_log(nullptr, GLogLevelFlags(kDetail), "%s%s: %s(%d)", "", "main",
          "Failed to own bus com.tevo.AddonDevMode1", 6);
    g_log(nullptr, G_LOG_LEVEL_INFO, "%sReceived sigterm or sigint, exiting..", "");

    // Records reach the log with a delay, so the order is compared only after three of them have
    // been seen for this pid.
    EXPECT_TRUE(PollUntil([] { return RecordsOfPid(getpid()).size() >= 3; }));
    EXPECT_TRUE(HasLogSequence(RecordsOfPid(getpid()),
                               {{LOG_NOTICE, "Starting Korvane configuration service"},
                                {LOG_DEBUG, "main: Failed to own bus com.tevo.AddonDevMode1(6)"},
                                {LOG_INFO, "Received sigterm or sigint, exiting.."}}));
}

TEST_F(QxlogTest, StructuredRecordsSendOnlyTheirMessage)
{
    // g_log_structured() takes key and value pairs, and MESSAGE has to come last because its
    // format arguments follow it. The CODE_FILE value must not show up in the record.
    g_log_structured("kvconf-test", G_LOG_LEVEL_WARNING, "CODE_FILE", "test-qxlog.cpp", "MESSAGE",
                     "structured %d of %s", 1, "two");
    ExpectOneRecord("structured 1 of two", LOG_WARNING);

    // A MESSAGE field with a length need not be NUL-terminated.
    static const char kText[] = "sized message and what follows it";
    // A length of -1 marks a NUL-terminated value. The 13 bytes given for MESSAGE end after "sized
    // message" (5 + 1 + 7), so a reader that ignores the length would log the rest of kText too.
    const GLogField fields[] = {
        {"PRIORITY", "6", -1},
        {"MESSAGE", kText, 13},
    };
    g_log_structured_array(G_LOG_LEVEL_INFO, fields, G_N_ELEMENTS(fields));
    ExpectOneRecord("sized message", LOG_INFO);
}

TEST_F(QxlogTest, SecondSetUpKeepsOneWriter)
{
    // Prepare() has made the first call. If this one added a second writer, the message would
    // arrive twice and the count of one would fail.
    qx_log_syslog();
    g_message("after the second set-up");
    ExpectOneRecord("after the second set-up", LOG_NOTICE);
}

TEST_F(QxlogTest, ErrorIsLoggedBeforeGLibEndsTheProcess)
{
    const std::string message = "qxlog fatal error 100% %s";
    // The error ends the process that logs it, so a child does the logging. GLib ends it with a
    // breakpoint trap or with abort(), hence the two accepted signals.
    const CommandResult result = Run({QXLOG_TEST_HELPER, message});
    EXPECT_TRUE(result.status == ExitStatus::KilledBy(SIGTRAP) ||
                result.status == ExitStatus::KilledBy(SIGABRT))
        << result;
    // The helper flushes its pid before it logs, so the line survives the crash. atoi() stops at
    // the newline and gives 0 for empty output, which the next check rejects.
    const pid_t pid = static_cast<pid_t>(std::atoi(result.out.c_str()));
    ASSERT_GT(pid, 0) << result;

    const std::vector<LogRecord> found = WaitForMessage(pid, message);
    // The whole log is printed here because found is empty in the likeliest failure and would
    // explain nothing.
    ASSERT_EQ(found.size(), 1u) << FormatRecords(ReadSyslog());
    EXPECT_EQ(found[0].ident, "korvaneconf");
    EXPECT_EQ(found[0].facility, LOG_DAEMON);
    EXPECT_EQ(found[0].priority, LOG_ERR);
}

} // namespace
