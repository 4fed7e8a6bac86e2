// SPDX-License-Identifier: LGPL-2.1-or-later
// Test support for korvaneconf: everything a test needs to drive the daemon as
// it ships, inside the sandbox of tests/sandbox/kvconf-sandbox.
//
// What a new test uses, so that there is one way to do each thing:
//   - A test of the daemon as clients meet it derives from DaemonTest, which
//     starts the built daemon (after BeforeStart()) and checks at the end that
//     it still runs and stops cleanly. Its Mark() and LinesSince() give the
//     daemon's log lines of one step.
//   - Any other test of the sandbox derives from SandboxTest and puts its own
//     set-up in Prepare() and its clean-up in CleanUp(); SetUp and TearDown
//     are SandboxTest's.
//   - Calls: Call() (as root, the test's connection), CallOn() (any connection,
//     interface, object), the shorthands SetAllowed(), SetAllowAll() and
//     GetAllowed(), CallAs() (another user, through gdbus(1)), PendingCall (a
//     call not waited for). Each gives an Answer, checked with Replied() or
//     FailedWith().
//   - Files: AgedStateOf() before a call that must or must not rewrite a file,
//     StateOf() after it; ListInFile() for the list as the key-file library
//     reads it.
//   - Other processes: Run() for a command to wait for, with its output;
//     Process for one that runs beside the test (ReadLine(), CloseInput());
//     both take ProcessOptions. StandInService serves a skeleton of the test's
//     own in the daemon's place.
//   - Descriptors: kvconf::UniqueFd (unique-fd.h), never a bare close().
//   - Table-driven cases use INSTANTIATE_TEST_SUITE_P with a name per row.
//
// Every test binary made with kvconf_add_sandbox_test() runs each case in its
// own sandbox, as root: a private /etc, /dev, /run and /var/lock, a private
// system bus (DBUS_SYSTEM_BUS_ADDRESS) with the real polkitd on it, and a
// syslog receiver on /dev/log. The helpers here refuse to work outside one, so
// that no test can touch the host's files, bus or log.
//
// The same binaries, given --installed, test the installed service instead
// (Target::Installed): the unit korvaneconf.service that systemd starts, on
// the machine's own system bus, with its polkitd, the installed policies and
// the journal. That run is for a machine given over to the tests (it keeps
// the stored list, but stops and starts the service and polkitd), as root:
// the installed tests of the korvaneconf-tests package. Cases that need what
// only the sandbox has are left out of it with KVCONF_SANDBOX_ONLY.
//
// The syslog file (KVCONF_SYSLOG_FILE) has one record per line:
//
//     PRI <TAB> IDENT <TAB> PID <TAB> MESSAGE
//
// PRI is the number from the "<PRI>" header (facility * 8 + severity), IDENT
// the tag before "[PID]:" or ":", PID the number in brackets (0 when the
// sender logged without one; syslog(3) adds it with LOG_PID). Within IDENT and
// MESSAGE a backslash is written "\\", a newline "\n" and a tab "\t".
// ReadSyslog() undoes all of this.

#pragma once

#include "glib-ptr.h"
#include "kvconf-test-names.h"
#include "unique-fd.h"

#include <gio/gio.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/types.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace kvconf::test
{

using namespace std::chrono_literals;
using StringList = std::vector<std::string>;

// GoogleTest's main: GLib criticals fatal, cases only inside the sandbox (or,
// given --installed, as root against the installed service, the cases marked
// KVCONF_SANDBOX_ONLY left out), a skipped case a failure in CI. A binary with
// options of its own takes them out of argv first.
int RunTests(int argc, char **argv);

// True when running inside kvconf-sandbox (KVCONF_SANDBOX_DIR is set).
bool InSandbox();

// Where the tests meet the service; main() chooses, once.
enum class Target {
    Sandbox,   // the built daemon, which each case starts, inside kvconf-sandbox
    Installed, // the installed unit under systemd, on the machine's system bus
};
void SetTarget(Target target);
Target CurrentTarget();
bool OnInstalledSystem();

// Leaves the cases whose full names match pattern (as --gtest_filter takes
// it) out of the run against the installed service. Used at namespace scope
// through KVCONF_SANDBOX_ONLY, beside a comment saying what they need.
bool RegisterSandboxOnly(const char *pattern);
// The patterns registered, joined by ':'.
std::string SandboxOnlyFilter();

#define KVCONF_TEST_CONCAT_(a, b) a##b
#define KVCONF_TEST_CONCAT(a, b) KVCONF_TEST_CONCAT_(a, b)
#define KVCONF_SANDBOX_ONLY(pattern)                                                               \
    [[maybe_unused]] const bool KVCONF_TEST_CONCAT(kvconf_sandbox_only_, __LINE__) =               \
        ::kvconf::test::RegisterSandboxOnly(pattern)

// Polls cond every few milliseconds until it holds or timeout has passed, and
// returns its last result. Between polls it dispatches what is pending on the
// thread-default main context, so GDBus callbacks of the test itself run.
bool PollUntil(const std::function<bool()> &cond, std::chrono::milliseconds timeout = 10s);

struct LogRecord {
    int priority = 0; // severity, LOG_EMERG .. LOG_DEBUG
    int facility = 0; // as in <syslog.h>, e.g. LOG_DAEMON
    std::string ident;
    pid_t pid = 0;
    std::string message;
};
std::ostream &operator<<(std::ostream &out, const LogRecord &record);

// Every record received so far, oldest first: in the sandbox those of its
// syslog file; on the installed system those of the journal since the test
// program started, with the same fields (SYSLOG_PID for the pid).
std::vector<LogRecord> ReadSyslog();
// Waits until every record sent to /dev/log before the call is in the file.
// (It sends a marker record, ident "kvconf-test-sync", which ReadSyslog() leaves out.)
[[nodiscard]] bool SyncSyslog(std::chrono::milliseconds timeout = 10s);
// The records of one process, oldest first.
std::vector<LogRecord> RecordsOfPid(pid_t pid);
std::vector<LogRecord> RecordsOfPid(const std::vector<LogRecord> &records, pid_t pid);
// One line per record, for failure messages.
std::string FormatRecords(const std::vector<LogRecord> &records);

// What GLib notes at debug level of where the daemon runs, which the code
// under test never writes: that GDBus authenticates across PID namespaces
// (in the sandbox, and under the installed unit's restrictions), and that a
// new thread could not take its creator's scheduling attributes (the
// installed unit's system call filter denies sched_setattr).
bool IsPlatformNote(const LogRecord &record);

// One log line as the code under test writes it: severity and text.
struct Line {
    int priority;
    std::string message;
    bool operator==(const Line &) const = default;
};
std::ostream &operator<<(std::ostream &out, const Line &line);
::testing::Matcher<Line> LineIs(int priority, ::testing::Matcher<std::string> message);
// The records as lines, GLib's notes of the platform left out.
std::vector<Line> ServiceLines(const std::vector<LogRecord> &records);

struct ExpectedLog {
    int priority; // severity, e.g. LOG_INFO
    std::string message;
};

// Succeeds when the records contain the expected (severity, exact message)
// pairs in this order, other records in between allowed. The failure message
// names the first pair that was not found and lists the records.
::testing::AssertionResult HasLogSequence(const std::vector<LogRecord> &records,
                                          const std::vector<ExpectedLog> &expected);

// The whole file, or "" when it cannot be read.
std::string ReadFile(const std::string &path);
// Creates the missing parent directories, then replaces the file.
void WriteFile(const std::string &path, const std::string &content);

// A list as the floating GVariant tuple "(as)", for SetAllowed.
GVariant *StrvTuple(const std::vector<std::string> &apis);
// The strings of an "as" value.
std::vector<std::string> StringsOf(GVariant *strv);
// Makes connection the primary owner of name.
::testing::AssertionResult RequestName(GDBusConnection *connection, const char *name);

// What a rewrite of a file changes: a new file renamed over the old one has
// another inode, and may have another owner, mode and mtime.
struct FileState {
    ino_t inode = 0;
    uid_t owner = 0;
    mode_t mode = 0;
    time_t mtime_sec = 0; // as st_mtim.tv_sec, 64-bit on Debian 13 armhf too
    long mtime_nsec = 0;
    std::string content;
    bool operator==(const FileState &) const = default;
};
std::ostream &operator<<(std::ostream &out, const FileState &state);
// The state of path itself (not of what a link points to), nullopt when it
// does not exist.
std::optional<FileState> StateOf(const std::string &path);
// Dates the file back, then gives its state: a rewrite within the same clock
// tick still shows in its mtime. nullopt, with a test failure, when it cannot.
std::optional<FileState> AgedStateOf(const std::string &path);

// The list in the configuration file as the key-file library reads it, or
// nullopt with the reason in *why: a missing, unparsable or incomplete file.
std::optional<StringList> ListInFile(std::string *why = nullptr);
// The names in a directory, sorted.
StringList DirectoryEntries(const std::string &dir);
// The configuration directory as SetUp leaves it, which a call that stores
// nothing must not change: absent in the sandbox, as on a device that never
// stored a list; empty on the installed system, where tmpfiles.d makes it and
// the service's own sandbox keeps it from making it itself.
::testing::AssertionResult ConfigDirIsFresh();
// The lock file as SetUp leaves it, which a call that stores nothing must not
// change: absent in the sandbox; on the installed system the empty file for
// root alone (0600, root:root) that the package's tmpfiles.d entry makes.
::testing::AssertionResult LockFileIsFresh();

// How a process ended. None: it has not ended (yet), or never started.
struct ExitStatus {
    enum class Kind { None, Exited, Signaled };
    Kind kind = Kind::None;
    int value = 0; // exit code or signal number

    static ExitStatus ExitedWith(int code) { return {Kind::Exited, code}; }
    static ExitStatus KilledBy(int signal) { return {Kind::Signaled, signal}; }
    static ExitStatus FromWaitStatus(int wait_status);
    bool operator==(const ExitStatus &) const = default;
};
std::ostream &operator<<(std::ostream &out, const ExitStatus &status);

enum class RunAs {
    Root,
    Nobody, // uid and gid 65534, no supplementary groups
};

// What a started process gets as one of its standard streams.
enum class Stream {
    Inherit,    // the test's own
    Null,       // /dev/null
    Pipe,       // a pipe to or from the test: Process::CloseInput(), ReadLine(), Collect()
    BrokenPipe, // a pipe whose other end is closed before the process starts
    Closed,     // not open at all
};

struct ProcessOptions {
    RunAs as = RunAs::Root;
    Stream in = Stream::Null;
    Stream out = Stream::Pipe;
    Stream err = Stream::Pipe;
    // The whole environment, NAME=VALUE each; the test's own when not given.
    std::optional<StringList> env;
    // Collect() keeps the thread-default main context running, as PollUntil()
    // does, so that a service of the test itself can answer the process.
    bool dispatch = false;
};

// A process started by a test: the one way tests start one. argv[0] is looked
// up in PATH; the process gets the default signal dispositions and an empty
// signal mask, whatever the test process has changed. One still running when
// its Process goes is killed; every one started is reaped.
class Process
{
  public:
    Process() = default;
    Process(const Process &) = delete;
    Process &operator=(const Process &) = delete;
    ~Process();

    // A Process starts once. The failure names the command and the reason;
    // it is no test failure by itself.
    [[nodiscard]] ::testing::AssertionResult Start(const StringList &argv,
                                                   const ProcessOptions &options = {});
    pid_t Pid() const { return m_pid; }
    // Started and not yet reaped.
    bool Running();
    // How it ended once it was reaped; None before.
    ExitStatus Status() const { return m_status.value_or(ExitStatus{}); }
    bool Signal(int signal);
    // Waits for it to end, however long that takes, and reaps it.
    ExitStatus Reap();

    // Closes the test's end of a Stream::Pipe standard input: the process
    // sees the end of its input.
    void CloseInput() { m_in.reset(); }
    // The next line of a Stream::Pipe standard output, without its newline;
    // nullopt at the end of the output or at the timeout.
    std::optional<std::string> ReadLine(std::chrono::milliseconds timeout = 10s);
    // Appends what the Stream::Pipe standard output and error give until both
    // end; false, with both closed, when they are still open at the timeout.
    [[nodiscard]] bool Collect(std::string *out, std::string *err,
                               std::chrono::milliseconds timeout);

  private:
    pid_t m_pid = -1;
    std::optional<ExitStatus> m_status;
    bool m_dispatch = false;
    UniqueFd m_in, m_out, m_err;
    std::string m_out_pending; // read by ReadLine() beyond its line
};

struct CommandResult {
    ExitStatus status; // None when it could not be started or was killed at the timeout
    std::string out;
    std::string err;
};
std::ostream &operator<<(std::ostream &out, const CommandResult &result);

// Runs argv[0] (looked up in PATH) with the test's environment and stdin from
// /dev/null, captures its output and waits for it. A command still running at
// the timeout is killed. Inside a test body "Run" names testing::Test::Run:
// call it as test::Run there, except in SandboxTest fixtures, which forward it.
CommandResult Run(const std::vector<std::string> &argv, RunAs as = RunAs::Root,
                  std::chrono::milliseconds timeout = 30s);
// The same with the streams, user and environment of options; what options
// gives as Stream::Pipe for stdout and stderr is captured.
CommandResult Run(const std::vector<std::string> &argv, const ProcessOptions &options,
                  std::chrono::milliseconds timeout = 30s);

// A file of the build tree the running test belongs to, given relative to
// the tree's top: the nearest directory above the test with a CMakeCache.txt.
// Found at run time, so that a test binary holds no path of the tree it was
// built in (the installed tests use installed paths); "" outside a build tree.
std::string BuildTreePath(const std::string &relative);

// The built korvaneconf, or "" when the build has no daemon target.
std::string DaemonPath();

// One run of the daemon: a child of the test process, as root, with the test's
// environment plus G_DEBUG=fatal-criticals (a GLib critical in the daemon is a
// fault and ends it with SIGTRAP), stdin from /dev/null, stdout and stderr
// shared with the test. On the installed system it is one run of the unit
// korvaneconf.service instead, which systemd starts (path and args unused);
// its exit status is what systemd saw.
class Daemon
{
  public:
    explicit Daemon(std::string path = DaemonPath(), std::vector<std::string> args = {});
    Daemon(const Daemon &) = delete;
    Daemon &operator=(const Daemon &) = delete;
    // Stops a daemon that is still running with SIGTERM; it must exit with
    // status 0.
    ~Daemon();

    // Starts it; false, with a test failure, when it cannot be spawned. A
    // Daemon runs once.
    [[nodiscard]] bool Start();
    pid_t Pid() const { return m_installed ? m_unit_pid : m_process.Pid(); }
    // Started and not yet reaped (on the installed system: not yet ended).
    bool Running();

    // The daemon's own records (by pid), oldest first.
    std::vector<LogRecord> Log() const;
    // Waits until one of its records contains text; the failure lists its records.
    [[nodiscard]] ::testing::AssertionResult
    WaitForLog(std::string_view text, std::chrono::milliseconds timeout = 10s) const;

    bool Signal(int signal);
    // Waits for it to end; None when it is still running at the timeout. Once
    // it has ended, Log() holds every record it sent.
    ExitStatus WaitExit(std::chrono::milliseconds timeout = 10s);
    // Sends signal and waits for the end. A daemon that outlives the timeout
    // is a test failure; it is then killed and that status returned.
    ExitStatus Stop(int signal = SIGTERM, std::chrono::milliseconds timeout = 10s);
    // The same with the signal sent twice, as SignalTwice() sends it (the
    // built daemon only: systemd stops the installed unit).
    ExitStatus StopTwice(int signal = SIGTERM, std::chrono::milliseconds timeout = 10s);
    // Stop() was called: the test ended it on purpose.
    bool Stopped() const { return m_stopped; }

  private:
    // The end of Stop(): the status, or a test failure and SIGKILL.
    ExitStatus EndWithin(int signal, std::chrono::milliseconds timeout);
    bool StartUnit();
    bool UnitProcessGone();
    std::optional<ExitStatus> UnitExitStatus();

    bool m_installed;
    std::string m_path;
    std::vector<std::string> m_args;
    Process m_process; // the built daemon, in the sandbox
    // One run of the installed unit: its main process, which systemd reaps.
    pid_t m_unit_pid = -1;
    std::string m_invocation; // the unit's InvocationID for this run
    bool m_gone = false;      // the unit's process has ended; m_unit_status may follow
    std::optional<ExitStatus> m_unit_status;
    bool m_synced = false;
    bool m_stopped = false;
};

// The shared connection to the sandbox's system bus (the same one that
// g_bus_get_sync(G_BUS_TYPE_SYSTEM) gives code under test), or nullptr with a
// test failure. The test process is root.
GDBusConnection *SystemBus();
// A new connection of its own, for a test that must be a separate client.
GRefPtr<GDBusConnection> ConnectSystemBus();

bool NameHasOwner(const char *name);
// Waits until name has an owner (owned) or has none (!owned).
[[nodiscard]] bool WaitForNameOwner(const char *name, bool owned = true,
                                    std::chrono::milliseconds timeout = 10s);

// A stand-in for the daemon: skeleton exported at the service's object path
// from a connection of the test's own, which owns the service's name (the bus
// policy lets callers reach only that name). Its handlers run in this
// thread's main context, so it answers only while that context runs:
// PendingCall::Wait(), PollUntil() and a Run() with dispatch run it.
class StandInService
{
  public:
    StandInService() = default;
    StandInService(const StandInService &) = delete;
    StandInService &operator=(const StandInService &) = delete;
    ~StandInService() { Stop(); }

    // Serves skeleton, of which it keeps a reference, until Stop().
    [[nodiscard]] ::testing::AssertionResult Serve(GDBusInterfaceSkeleton *skeleton);
    // Unexports the skeleton and drops it and the connection.
    void Stop();

  private:
    GRefPtr<GDBusConnection> m_connection;
    GRefPtr<GDBusInterfaceSkeleton> m_skeleton;
};

// Stop and start the sandbox's polkitd (on the installed system polkit.service,
// masked while stopped). Each returns once org.freedesktop.PolicyKit1 has lost
// or gained its owner; false, with a test failure, otherwise. A stopped
// polkitd stays stopped: nothing is activated.
[[nodiscard]] bool StopPolkitd();
[[nodiscard]] bool StartPolkitd();
[[nodiscard]] bool RestartPolkitd();

inline constexpr const char *kPolkitRulesDir = "/etc/polkit-1/rules.d";

// A process of the sandbox held with SIGSTOP: its sockets stay open but it
// answers nothing. It is continued whatever the test's outcome, so that the
// sandbox can stop it.
class StoppedProcess
{
  public:
    StoppedProcess(const StoppedProcess &) = delete;
    StoppedProcess &operator=(const StoppedProcess &) = delete;
    ~StoppedProcess() { Continue(); }

    bool Stopped() const { return m_pid > 0; }
    void Continue();

  protected:
    StoppedProcess() = default;
    // Stops pid; what names it in the test failure when it cannot.
    void Hold(pid_t pid, const char *what);

  private:
    pid_t m_pid = -1;
};

// polkitd held: it is on the bus but answers nothing.
class StoppedPolkitd : public StoppedProcess
{
  public:
    StoppedPolkitd();
};

// The sandbox's dbus-daemon held: a new connection waits in its handshake,
// and every call waits for its reply. (Never the bus of the installed system.)
class StoppedBus : public StoppedProcess
{
  public:
    StoppedBus();
};

// Sends signal to pid twice, as a user who presses Ctrl-C again or a
// supervisor that repeats its stop: the first once pid catches the signal,
// the second 0.3 s after the first and once the first has been delivered.
// Returns once the second has been delivered too, or pid has ended; false,
// with a test failure, when pid never catches the signal or a signal stays
// pending.
[[nodiscard]] bool SignalTwice(pid_t pid, int signal);

// Keeps the method calls on the bus that match a D-Bus match rule, as a bus
// monitor on a connection of its own.
class BusWatch
{
  public:
    BusWatch() = default;
    BusWatch(const BusWatch &) = delete;
    BusWatch &operator=(const BusWatch &) = delete;
    ~BusWatch();

    [[nodiscard]] ::testing::AssertionResult Start(const std::string &rule);
    // How many matching calls went by so far, and the calls themselves.
    int Count() const;
    std::vector<GRefPtr<GDBusMessage>> Calls() const;

  private:
    struct State;
    GRefPtr<GDBusConnection> m_connection;
    std::shared_ptr<State> m_state;
    guint m_filter_id = 0;
};

// Writes kPolkitRulesDir/<name> (name must end in ".rules") and restarts
// polkitd, so the rule is in force when this returns.
[[nodiscard]] bool WritePolkitRule(const std::string &name, const std::string &js);
// Removes every rule from /etc/polkit-1/rules.d and /usr/share/polkit-1/rules.d
// (on the installed system only those that WritePolkitRule() wrote),
// restarting polkitd when it removed any.
[[nodiscard]] bool RemovePolkitRules();

// Base of end-to-end tests. SetUp gives each test the state of a fresh device:
// no /etc/korvaneconf, an empty /var/lock/korvaneconf, no polkit rules, polkitd
// running; then, unless that failed, the fixture's Prepare(). TearDown runs
// CleanUp(), then prints the syslog records of a test that failed. On the
// installed system a fresh device is the service stopped, /etc/korvaneconf
// empty, /var/lock/korvaneconf holding only the lock file that tmpfiles.d
// makes, no rule of the tests' and polkitd running.
class SandboxTest : public ::testing::Test
{
  protected:
    void SetUp() final;
    void TearDown() final;

    // A fixture's own set-up and clean-up. A fatal failure in Prepare() skips
    // the test body; CleanUp() runs in any case.
    virtual void Prepare() {}
    virtual void CleanUp() {}

    // The records received since SetUp began.
    std::vector<LogRecord> TestLog() const;

    static CommandResult Run(const std::vector<std::string> &argv, RunAs as = RunAs::Root,
                             std::chrono::milliseconds timeout = 30s)
    {
        return kvconf::test::Run(argv, as, timeout);
    }

  private:
    size_t m_log_start = 0;
};

// The answer to one call: the reply, or the error with its D-Bus name and its
// message without GDBus's "GDBus.Error:<name>: " wrapping.
struct Answer {
    GUniquePtr<GVariant> reply;
    GUniquePtr<GError> error; // domain and code as GDBus maps the name; message stripped
    std::string error_name;
    std::string error_message;

    // Takes over reply, or a copy of error when there is none.
    static Answer From(GVariant *reply, const GError *error);
};
std::ostream &operator<<(std::ostream &out, const Answer &answer);

// A reply, printed as g_variant_print() with types, is text; "()" is the
// empty reply of the setters.
::testing::AssertionResult Replied(const Answer &answer, const std::string &text = "()");
::testing::AssertionResult FailedWith(const Answer &answer, const std::string &name,
                                      const std::string &message);

// One call on bus (nullptr: SystemBus()) to the service; interface may be
// nullptr. parameters may be floating, which the call consumes.
Answer CallOn(GDBusConnection *bus, const char *interface, const char *method, GVariant *parameters,
              const char *path = kObjectPath);
// A method of the service's interface, as root through the test's connection,
// with the parameters as a GVariant or in GVariant text form.
Answer Call(const char *method, GVariant *parameters);
Answer Call(const char *method, const char *parameters);
Answer SetAllowed(const StringList &apis);
Answer SetAllowed(GDBusConnection *bus, const StringList &apis);
Answer SetAllowAll(bool state);
Answer SetAllowAll(GDBusConnection *bus, bool state);
// The list; nullopt with the error in *answer_out (when given) or a test
// failure.
std::optional<StringList> GetAllowed();
std::optional<StringList> GetAllowed(GDBusConnection *bus, Answer *answer_out = nullptr);
// A method of the service's interface as another user, through gdbus(1), as a
// client on the device would call it; args in gdbus(1)'s form.
Answer CallAs(RunAs as, const char *method, const StringList &args);

// A call to the service sent without waiting; its answer arrives on the
// thread-default main context, which PollUntil() iterates. The answer is
// shared with the callback, so one that arrives after a failed case has moved
// on lands nowhere harmful.
class PendingCall
{
  public:
    PendingCall(GDBusConnection *bus, const char *method, GVariant *parameters);

    bool Done() const { return m_state->done; }
    const Answer &Result() const { return m_state->answer; }
    // Waits for the answer and hands it over; a call not answered within the
    // timeout is a test failure and gives an empty Answer.
    Answer Wait(std::chrono::milliseconds timeout = 10s);

  private:
    struct State {
        bool done = false;
        Answer answer;
    };
    static void OnAnswer(GObject *source, GAsyncResult *result, gpointer data);

    std::shared_ptr<State> m_state;
};

// Another process that takes the configuration lock, as a tool editing the
// file would, and keeps it until it is told to let go.
class LockHolder
{
  public:
    LockHolder() = default;
    LockHolder(const LockHolder &) = delete;
    LockHolder &operator=(const LockHolder &) = delete;
    ~LockHolder();

    // Returns once the other process holds the lock.
    [[nodiscard]] ::testing::AssertionResult Take();
    // Lets go of the lock by ending; the exit status of the holder.
    ExitStatus Release();

  private:
    pid_t m_pid = -1;
    int m_release = -1;
};

// Whether process pid has path (resolved) open.
bool HasFileOpen(pid_t pid, const std::string &path);

// The base of the tests of the daemon as clients meet it. SetUp prepares a
// fresh device, runs BeforeStart() and starts the built daemon; TearDown
// checks that the daemon still runs and stops cleanly (unless the test stopped
// it itself), then runs AfterStop().
class DaemonTest : public SandboxTest
{
  protected:
    void Prepare() final;
    void CleanUp() final;

    // What the device holds before the daemon starts.
    virtual void BeforeStart() {}
    virtual void AfterStop() {}
    // False for a test that starts the daemon itself, with StartDaemon().
    virtual bool StartsAtSetUp() const { return true; }
    // The line after which the daemon serves calls.
    virtual std::string StartedLine() const { return kAcquiredLine; }

    // A new daemon, serving once this returns.
    void StartDaemon();
    // A clean stop, after which the service's name has no owner.
    void StopDaemon();
    // A clean stop and a new start: what the new process reads from the file.
    void RestartDaemon();

    // Where the daemon's records of what follows begin.
    size_t Mark();
    // The daemon's records since mark, once every record sent so far is in,
    // GLib's notes of the platform left out.
    std::vector<LogRecord> RecordsSince(size_t mark);
    // The same as lines.
    std::vector<Line> LinesSince(size_t mark);

    std::optional<Daemon> m_daemon;
};

} // namespace kvconf::test
