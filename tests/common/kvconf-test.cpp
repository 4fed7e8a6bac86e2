// SPDX-License-Identifier: LGPL-2.1-or-later
#include "kvconf-test.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <utility>

// Gives end-to-end tests a known system state, a daemon to run, calls to make on it and its log to
// read, either in a sandbox or on the installed system. g_target picks the branch almost
// everywhere: a file sink or the journal, a child process or a systemd unit. SandboxTest::SetUp
// resets directories, rules and polkitd before DaemonTest::Prepare starts the daemon, and TearDown
// undoes this in reverse. Waiting goes through PollUntil, which also dispatches the main context,
// so asynchronous answers arrive meanwhile. Log checks call SyncSyslog first, so that records
// still under way are counted.
extern char **environ;

namespace kvconf::test
{

namespace
{

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char *kPolkitName = "org.freedesktop.PolicyKit1";
constexpr const char *kPolkitSystemRulesDir = "/usr/share/polkit-1/rules.d";
// Marks the records that SyncSyslog sends; ReadSyslog leaves them out, so they do not shift the
// counts and marks that tests keep.
constexpr const char *kSyncIdent = "kvconf-test-sync";
constexpr const char *kUnit = "korvaneconf.service";
constexpr const char *kPolkitUnit = "polkit.service";

// Shared by the whole process and not guarded by a lock, so it has to be set before the helpers
// are used.
Target g_target = Target::Sandbox;

// An empty variable counts as unset, so callers need to test for nullptr alone.
const char *Env(const char *name)
{
    const char *value = std::getenv(name);
    return value && *value ? value : nullptr;
}

// Helpers that would otherwise reach the host's files or bus stop here,
// unless the run was asked to test the installed system.
bool RequireTestSystem(const char *what)
{
    if (InSandbox() || OnInstalledSystem())
        return true;
    ADD_FAILURE() << what
                  << " works only inside kvconf-sandbox (KVCONF_SANDBOX_DIR is not set) or, "
                     "with --installed, on the installed system";
    return false;
}

// The sink's file, or nullptr with a test failure.
const char *SyslogFile(const char *what)
{
    if (!RequireTestSystem(what))
        return nullptr;
    const char *path = Env("KVCONF_SYSLOG_FILE");
    if (!path)
        ADD_FAILURE() << "KVCONF_SYSLOG_FILE is not set";
    return path;
}

// Created at the first call, so a registration made while another file's static objects are
// initialised still finds a live vector.
std::vector<std::string> &SandboxOnlyPatterns()
{
    static std::vector<std::string> patterns;
    return patterns;
}

// Reverses Escape: a backslash with n or t gives a newline or a tab, and with another character
// that character itself, so two backslashes give one. A lone backslash at the end of the text is
// kept.
std::string Unescape(std::string_view text)
{
    std::string result;
    result.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\' || i + 1 == text.size()) {
            result += text[i];
            continue;
        }
        char next = text[++i];
        result += next == 'n' ? '\n' : next == 't' ? '\t' : next;
    }
    return result;
}

// Keeps a record on one line of a failure message. The backslash is doubled as well, or a real
// newline could not be told from a backslash followed by n.
std::string Escape(std::string_view text)
{
    std::string result;
    for (char c : text) {
        if (c == '\\')
            result += "\\\\";
        else if (c == '\n')
            result += "\\n";
        else if (c == '\t')
            result += "\\t";
        else
            result += c;
    }
    return result;
}

// Splits a line of the sink into priority, ident, pid and message at its first three tabs. Further
// tabs stay in the message, and a line with fewer than three gives nullopt.
std::optional<LogRecord> ParseRecord(std::string_view line)
{
    size_t first = line.find('\t');
    // A tab that was not found passes npos on to the next search, so the single test below covers
    // all three.
    size_t second = first == std::string_view::npos ? first : line.find('\t', first + 1);
    size_t third = second == std::string_view::npos ? second : line.find('\t', second + 1);
    if (third == std::string_view::npos)
        return std::nullopt;
    LogRecord record;
    int pri = std::atoi(std::string(line.substr(0, first)).c_str());
    // The number holds severity and facility together: 11 splits into severity 3, err, and
    // facility 8, which is LOG_USER. The facility keeps its shifted form, as syslog.h defines it.
    record.priority = LOG_PRI(pri);
    record.facility = pri & LOG_FACMASK;
    record.ident = Unescape(line.substr(first + 1, second - first - 1));
    record.pid = static_cast<pid_t>(
        std::atol(std::string(line.substr(second + 1, third - second - 1)).c_str()));
    record.message = Unescape(line.substr(third + 1));
    return record;
}

const char *SeverityName(int priority)
{
    static const char *const names[] = {"emerg",   "alert",  "crit", "err",
                                        "warning", "notice", "info", "debug"};
    // The mask keeps the index within 0 to 7, the bounds of the table, whatever priority is passed
    // in.
    return names[priority & LOG_PRIMASK];
}

std::string Milliseconds(std::chrono::milliseconds duration)
{
    return std::to_string(duration.count()) + " ms";
}

// Runs what is pending on the thread-default main context, unless another
// thread runs that context.
void DispatchPending()
{
    // A null result stands for the global default context, which the calls below accept as well.
    GMainContext *context = g_main_context_get_thread_default();
    if (g_main_context_acquire(context)) {
        // FALSE keeps an iteration from blocking, so the loop ends as soon as no source is ready.
        while (g_main_context_iteration(context, FALSE)) {
        }
        g_main_context_release(context);
    }
}

// Both ends close on exec: only what the file actions below hand on reaches
// a child, whichever thread spawns it.
::testing::AssertionResult MakePipe(UniqueFd *read_end, UniqueFd *write_end)
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return ::testing::AssertionFailure() << "pipe: " << std::strerror(errno);
    read_end->reset(fds[0]);
    write_end->reset(fds[1]);
    return ::testing::AssertionSuccess();
}

// Sets up descriptor target of a child as stream asks. *ours gets the test's
// end of a pipe; *theirs holds the child's end until the child has it.
::testing::AssertionResult AddStream(posix_spawn_file_actions_t *actions, int target, Stream stream,
                                     UniqueFd *ours, UniqueFd *theirs)
{
    // The child reads from its standard input and writes to the other descriptors, and this
    // decides which end of the pipe each side gets.
    const bool input = target == STDIN_FILENO;
    switch (stream) {
    case Stream::Inherit:
        break;
    case Stream::Null:
        posix_spawn_file_actions_addopen(actions, target, "/dev/null", input ? O_RDONLY : O_WRONLY,
                                         0);
        break;
    case Stream::Pipe:
    case Stream::BrokenPipe: {
        UniqueFd read_end, write_end;
        if (auto made = MakePipe(&read_end, &write_end); !made)
            return made;
        *ours = std::move(input ? write_end : read_end);
        *theirs = std::move(input ? read_end : write_end);
        // With the test's end gone before the child starts, a child that reads sees end of file at
        // once, and one that writes gets SIGPIPE or EPIPE.
        if (stream == Stream::BrokenPipe)
            ours->reset();
        // The copy made by dup2 does not close on exec, though the original does. The action names
        // the descriptor by number, so *theirs has to stay open until the spawn.
        posix_spawn_file_actions_adddup2(actions, theirs->get(), target);
        break;
    }
    case Stream::Closed:
        posix_spawn_file_actions_addclose(actions, target);
        break;
    }
    return ::testing::AssertionSuccess();
}

// One journal entry: its fields, binary ones included, by name.
using JournalEntry = std::map<std::string, std::string>;

// Parses journalctl's export format: "NAME=value" lines, or a line "NAME"
// followed by the value's length (64 bits, little-endian), the value and a
// newline; a blank line ends an entry.
std::vector<JournalEntry> ParseJournalExport(const std::string &text)
{
    std::vector<JournalEntry> entries;
    JournalEntry entry;
    size_t at = 0;
    while (at < text.size()) {
        if (text[at] == '\n') {
            // Blank lines in a row add no empty entries.
            if (!entry.empty())
                entries.push_back(std::move(entry));
            entry.clear();
            ++at;
            continue;
        }
        // Text without a closing newline is cut off, so parsing stops and keeps what it has.
        const size_t eol = text.find('\n', at);
        if (eol == std::string::npos)
            break;
        const size_t equals = text.find('=', at);
        // The equals sign must lie on this line. If there is none, find gives npos, which is
        // larger than eol, and the line is taken as the name of a binary field.
        if (equals < eol) {
            entry[text.substr(at, equals - at)] = text.substr(equals + 1, eol - equals - 1);
            at = eol + 1;
            continue;
        }
        const std::string name = text.substr(at, eol - at);
        at = eol + 1;
        if (text.size() - at < 8)
            break;
        uint64_t size = 0;
        // The lowest byte comes first: the bytes 05 01 and six zeros give 5 + 1 * 256 = 261. The
        // cast to unsigned keeps a byte above 0x7f from setting the higher bits.
        for (int byte = 0; byte < 8; ++byte)
            size |= uint64_t(static_cast<unsigned char>(text[at + size_t(byte)])) << (8 * byte);
        at += 8;
        // Compares with what is left rather than adding size to at, because a huge length could
        // wrap around and seem to fit.
        if (text.size() - at < size)
            break;
        entry[name] = text.substr(at, size_t(size));
        // The extra 1 skips the newline that follows a binary value.
        at += size_t(size) + 1;
    }
    // The last entry counts even when no blank line follows it.
    if (!entry.empty())
        entries.push_back(std::move(entry));
    return entries;
}

// Where the journal stood when the test program began: its entries after
// that cursor are the run's.
std::string &JournalStart()
{
    static std::string cursor;
    return cursor;
}

// The journal's entries since the program began, with the given fields; or
// those of this boot that match every one of matches (FIELD=value, as
// journalctl(1) takes them), which must then single out this run's: a cursor
// of an entry that does not match gives nothing at all after it.
std::vector<JournalEntry> ReadJournal(const std::vector<std::string> &matches,
                                      const std::vector<std::string> &fields)
{
    // The export format is asked for because it keeps values with newlines or binary bytes whole,
    // which a line-based format could not.
    std::vector<std::string> argv = {"journalctl", "--no-pager", "--quiet", "-o", "export"};
    if (!fields.empty()) {
        std::string list;
        for (const std::string &field : fields)
            list += (list.empty() ? "" : ",") + field;
        argv.push_back("--output-fields=" + list);
    }
    // Matches and cursor exclude each other. With matches the search covers this boot; without
    // them it starts after the cursor, or at the journal's beginning if there is no cursor.
    if (!matches.empty())
        argv.push_back("--boot");
    else if (!JournalStart().empty())
        argv.push_back("--after-cursor=" + JournalStart());
    argv.insert(argv.end(), matches.begin(), matches.end());
    const CommandResult result = Run(argv);
    if (result.status != ExitStatus::ExitedWith(0)) {
        ADD_FAILURE() << "cannot read the journal: " << result;
        return {};
    }
    return ParseJournalExport(result.out);
}

// A missing field and an empty one both give "", so a caller cannot tell them apart.
std::string Field(const JournalEntry &entry, const char *name)
{
    auto found = entry.find(name);
    return found == entry.end() ? "" : found->second;
}

// systemctl COMMAND... on the installed system; false, with a test failure
// saying what systemd answered, when it fails.
bool Systemctl(const std::vector<std::string> &args)
{
    std::vector<std::string> argv = {"systemctl"};
    argv.insert(argv.end(), args.begin(), args.end());
    // Starting or stopping a unit can take systemd a while, so this gets an explicit limit of 90
    // seconds.
    const CommandResult result = Run(argv, RunAs::Root, 90s);
    if (result.status == ExitStatus::ExitedWith(0))
        return true;
    ADD_FAILURE() << "systemctl " << testing::PrintToString(args) << " failed: " << result;
    return false;
}

// Properties of a unit, as systemctl show prints them.
std::map<std::string, std::string> UnitProperties(const char *unit,
                                                  const std::vector<std::string> &names)
{
    std::vector<std::string> argv = {"systemctl", "show", unit};
    for (const std::string &name : names)
        argv.push_back("--property=" + name);
    const CommandResult result = Run(argv);
    std::map<std::string, std::string> properties;
    std::istringstream lines(result.out);
    for (std::string line; std::getline(lines, line);) {
        // Splits at the first equals sign, so a value may contain more of them.
        const size_t equals = line.find('=');
        if (equals != std::string::npos)
            properties[line.substr(0, equals)] = line.substr(equals + 1);
    }
    if (result.status != ExitStatus::ExitedWith(0))
        ADD_FAILURE() << "systemctl show " << unit << " failed: " << result;
    // What was read is returned even after a failure. A property that is missing reads as ""
    // through the map's operator[].
    return properties;
}

// The rules that this program wrote into the installed system's rules.d.
std::set<std::string> &WrittenPolkitRules()
{
    // Holds full paths. Being a set, it lists a rule once even if a test writes it twice.
    static std::set<std::string> names;
    return names;
}

// Empties dir, keeping it, or makes it with mode, as tmpfiles.d does.
::testing::AssertionResult ResetDirectory(const char *dir, fs::perms mode)
{
    std::error_code error;
    // is_directory follows links, so a link is tested for separately: it is replaced by a real
    // directory, and what it leads to is not emptied.
    if (!fs::is_directory(dir, error) || fs::is_symlink(dir, error)) {
        fs::remove_all(dir, error);
        if (!fs::create_directory(dir, error))
            return ::testing::AssertionFailure()
                   << "cannot create " << dir << ": " << error.message();
    }
    for (const fs::directory_entry &entry : fs::directory_iterator(dir, error)) {
        // A code of its own for the removal, so that it cannot overwrite the listing's error,
        // which is looked at after the loop.
        std::error_code remove_error;
        fs::remove_all(entry.path(), remove_error);
        if (remove_error)
            return ::testing::AssertionFailure()
                   << "cannot remove " << entry.path() << ": " << remove_error.message();
    }
    if (error)
        return ::testing::AssertionFailure() << "cannot list " << dir << ": " << error.message();
    if (chown(dir, 0, 0) != 0)
        return ::testing::AssertionFailure() << "chown " << dir << ": " << std::strerror(errno);
    // The mode is set explicitly because a directory made above took its mode through the umask,
    // and one that was already there may have had another.
    fs::permissions(dir, mode, error);
    if (error)
        return ::testing::AssertionFailure() << "chmod " << dir << ": " << error.message();
    return ::testing::AssertionSuccess();
}

// Runs the sandbox's own control program, named by KVCONF_SANDBOX, as a child process. Failures
// come out twice: as a test failure with the output, and as false.
bool RunSandboxCommand(const std::vector<std::string> &args, const char *what)
{
    if (!RequireTestSystem(what))
        return false;
    const char *sandbox = Env("KVCONF_SANDBOX");
    if (!sandbox) {
        ADD_FAILURE() << what << ": KVCONF_SANDBOX is not set";
        return false;
    }
    std::vector<std::string> argv = {sandbox};
    argv.insert(argv.end(), args.begin(), args.end());
    CommandResult result = Run(argv);
    if (result.status == ExitStatus::ExitedWith(0))
        return true;
    ADD_FAILURE() << what << " failed: " << result;
    return false;
}

} // namespace

bool InSandbox()
{
    return Env("KVCONF_SANDBOX_DIR") != nullptr;
}

// For the installed system this also notes where the journal stands, so it has to run before the
// first test: records logged earlier would otherwise count as the run's own.
void SetTarget(Target target)
{
    g_target = target;
    if (target != Target::Installed)
        return;
    // The last entry so far; without one the whole journal is the run's.
    const CommandResult last =
        Run({"journalctl", "--no-pager", "--quiet", "-o", "export", "-n", "1"});
    for (const JournalEntry &entry : ParseJournalExport(last.out))
        JournalStart() = Field(entry, "__CURSOR");
}

Target CurrentTarget()
{
    return g_target;
}

bool OnInstalledSystem()
{
    return g_target == Target::Installed;
}

// Returns true each time, so that the call can serve as the initialiser of a static variable.
bool RegisterSandboxOnly(const char *pattern)
{
    SandboxOnlyPatterns().emplace_back(pattern);
    return true;
}

// Joins the patterns with colons, as GoogleTest's filter syntax separates them: "A.*" and "B.b"
// give "A.*:B.b". With nothing registered the result is empty.
std::string SandboxOnlyFilter()
{
    std::string filter;
    for (const std::string &pattern : SandboxOnlyPatterns())
        filter += (filter.empty() ? "" : ":") + pattern;
    return filter;
}

// The condition is tested before the clock, so it is checked at least once even with a timeout of
// 0, and once more after the last sleep. A condition that takes long itself can stretch the wait
// beyond the timeout.
bool PollUntil(const std::function<bool()> &cond, std::chrono::milliseconds timeout)
{
    const Clock::time_point deadline = Clock::now() + timeout;
    while (true) {
        if (cond())
            return true;
        if (Clock::now() >= deadline)
            return false;
        // Runs callbacks that are due on this thread; without it PendingCall::Wait would never see
        // its answer, as OnAnswer is delivered by the main context.
        DispatchPending();
        std::this_thread::sleep_for(5ms);
    }
}

std::ostream &operator<<(std::ostream &out, const LogRecord &record)
{
    // A record reads like "name[12] <info> text". A pid of 0 stands for none and is left out, and
    // an empty ident shows as a dash.
    out << (record.ident.empty() ? "-" : record.ident);
    if (record.pid != 0)
        out << '[' << record.pid << ']';
    return out << " <" << SeverityName(record.priority) << "> " << Escape(record.message);
}

// Reads the whole log anew at every call, so records can be counted from its start. Markers of
// SyncSyslog are left out in both branches.
std::vector<LogRecord> ReadSyslog()
{
    std::vector<LogRecord> records;
    if (!RequireTestSystem("ReadSyslog"))
        return records;
    if (OnInstalledSystem()) {
        for (const JournalEntry &entry :
             ReadJournal({}, {"PRIORITY", "SYSLOG_FACILITY", "SYSLOG_IDENTIFIER", "SYSLOG_PID",
                              "MESSAGE"})) {
            LogRecord record;
            record.priority = std::atoi(Field(entry, "PRIORITY").c_str()) & LOG_PRIMASK;
            // The journal stores the facility as a plain number, while LogRecord keeps it shifted
            // as ParseRecord does: 1 becomes 8.
            record.facility = std::atoi(Field(entry, "SYSLOG_FACILITY").c_str()) << 3;
            record.ident = Field(entry, "SYSLOG_IDENTIFIER");
            record.pid = static_cast<pid_t>(std::atol(Field(entry, "SYSLOG_PID").c_str()));
            record.message = Field(entry, "MESSAGE");
            if (record.ident != kSyncIdent)
                records.push_back(std::move(record));
        }
        return records;
    }
    const char *path = SyslogFile("ReadSyslog");
    if (!path)
        return records;
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        ADD_FAILURE() << "cannot read the syslog file " << path;
        return records;
    }
    std::stringstream content;
    content << file.rdbuf();
    const std::string text = content.str();
    // A line without its newline is still being written: it is read next time.
    size_t start = 0;
    for (size_t end = text.find('\n'); end != std::string::npos;
         start = end + 1, end = text.find('\n', start)) {
        std::optional<LogRecord> record =
            ParseRecord(std::string_view(text).substr(start, end - start));
        // A complete line that cannot be parsed fails the test, but the records after it are still
        // read.
        if (!record)
            ADD_FAILURE() << "malformed syslog record: " << text.substr(start, end - start);
        else if (record->ident != kSyncIdent)
            records.push_back(std::move(*record));
    }
    return records;
}

// Sends a marker record and waits until it can be read back. Callers use it before they count or
// compare records, as a record logged just before may not have been written yet.
bool SyncSyslog(std::chrono::milliseconds timeout)
{
    if (!RequireTestSystem("SyncSyslog"))
        return false;
    const char *path = nullptr;
    if (!OnInstalledSystem() && !(path = SyslogFile("SyncSyslog")))
        return false;
    // The sink, and journald, take datagrams in the order they were queued,
    // whoever sent them: once the marker is written, so is everything queued
    // before it.
    // A socket of its own leaves the process's openlog() state alone.
    // Unique in the journal too, which outlives the process.
    static const std::string run =
        std::to_string(getpid()) + "-" + std::to_string(g_get_real_time());
    static unsigned serial = 0;
    // The serial makes the marker new at every call, so a marker left by an earlier call cannot
    // end this wait too soon.
    const std::string marker = run + "-" + std::to_string(++serial);
    const std::string datagram = std::string("<15>") + kSyncIdent + ": " + marker;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address starts zeroed and its last byte is not written, so the path stays terminated.
    std::strncpy(address.sun_path, "/dev/log", sizeof(address.sun_path) - 1);
    UniqueFd sock(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!sock || sendto(sock.get(), datagram.data(), datagram.size(), 0,
                        reinterpret_cast<sockaddr *>(&address), sizeof(address)) < 0) {
        ADD_FAILURE() << "SyncSyslog: cannot send to /dev/log: " << std::strerror(errno);
        return false;
    }
    sock.reset();
    // Built as the sink writes it: the leading tab ends the priority field, and the pid is 0 as
    // the datagram names none. The final newline makes sure the record is complete and keeps
    // marker 1 from matching marker 12.
    const std::string line = std::string("\t") + kSyncIdent + "\t0\t" + marker + "\n";
    bool synced = PollUntil(
        [&] {
            if (OnInstalledSystem()) {
                for (const JournalEntry &entry :
                     ReadJournal({std::string("SYSLOG_IDENTIFIER=") + kSyncIdent}, {"MESSAGE"})) {
                    // Compares the whole message, since markers of earlier calls are found by the
                    // same match.
                    if (Field(entry, "MESSAGE") == marker)
                        return true;
                }
                return false;
            }
            return ReadFile(path).find(line) != std::string::npos;
        },
        timeout);
    if (!synced)
        ADD_FAILURE() << "SyncSyslog: the marker record did not arrive within "
                      << Milliseconds(timeout);
    return synced;
}

// Keeps the order of the records, so that the result can be passed on to HasLogSequence.
std::vector<LogRecord> RecordsOfPid(const std::vector<LogRecord> &records, pid_t pid)
{
    std::vector<LogRecord> result;
    for (const LogRecord &record : records) {
        if (record.pid == pid)
            result.push_back(record);
    }
    return result;
}

std::vector<LogRecord> RecordsOfPid(pid_t pid)
{
    return RecordsOfPid(ReadSyslog(), pid);
}

std::string FormatRecords(const std::vector<LogRecord> &records)
{
    std::ostringstream out;
    for (const LogRecord &record : records)
        out << "  " << record << '\n';
    if (records.empty())
        out << "  (no records)\n";
    return out.str();
}

::testing::AssertionResult HasLogSequence(const std::vector<LogRecord> &records,
                                          const std::vector<ExpectedLog> &expected)
{
    // Looks for the expected records in order, with others allowed in between. next only moves
    // forward and passes each match, so two equal expected records need two records in the log.
    size_t next = 0;
    for (size_t i = 0; i < expected.size(); ++i) {
        const ExpectedLog &want = expected[i];
        // Priority and message must both be equal; ident, pid and facility are not compared.
        while (next < records.size() &&
               !(records[next].priority == want.priority && records[next].message == want.message))
            ++next;
        if (next == records.size()) {
            return ::testing::AssertionFailure()
                   << "expected record " << i + 1 << " of " << expected.size() << ", <"
                   << SeverityName(want.priority) << "> \"" << Escape(want.message)
                   << "\", is missing" << (i > 0 ? " after the ones before it" : "")
                   << "; the records:\n"
                   << FormatRecords(records);
        }
        ++next;
    }
    return ::testing::AssertionSuccess();
}

// Recognises debug records that stem from the surroundings the daemon runs in rather than from its
// work. The same text at another priority is not let through as a note.
bool IsPlatformNote(const LogRecord &record)
{
    return record.priority == LOG_DEBUG &&
           (record.message.starts_with("Using cross-namespace EXTERNAL authentication") ||
            record.message == "Failed to set thread scheduler attributes: Operation not permitted");
}

std::ostream &operator<<(std::ostream &out, const Line &line)
{
    return out << "<" << line.priority << "> \"" << line.message << "\"";
}

::testing::Matcher<Line> LineIs(int priority, ::testing::Matcher<std::string> message)
{
    return ::testing::AllOf(::testing::Field("priority", &Line::priority, priority),
                            ::testing::Field("message", &Line::message, message));
}

// Reduces records to priority and message, which a test can state in advance, unlike the pid.
std::vector<Line> ServiceLines(const std::vector<LogRecord> &records)
{
    std::vector<Line> lines;
    for (const LogRecord &record : records) {
        if (!IsPlatformNote(record))
            lines.push_back({record.priority, record.message});
    }
    return lines;
}

// A file that cannot be read gives an empty string without a test failure. Callers that poll or
// parse numbers depend on that: StoppedPolkitd then gets pid 0 and refuses it.
std::string ReadFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

// Makes missing parent directories first, and replaces what the file held before.
void WriteFile(const std::string &path, const std::string &content)
{
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

GVariant *StrvTuple(const std::vector<std::string> &apis)
{
    std::vector<const char *> strv;
    for (const std::string &api : apis)
        strv.push_back(api.c_str());
    strv.push_back(nullptr);
    // The format copies the strings, so strv and apis may go afterwards. The tuple returned is
    // floating: the call it is passed to takes it over.
    return g_variant_new("(^as)", strv.data());
}

std::vector<std::string> StringsOf(GVariant *strv)
{
    gsize length = 0;
    // The array is newly allocated, but its strings still belong to the variant. So they are
    // copied into list, and only the array itself is freed.
    const char **items = g_variant_get_strv(strv, &length);
    std::vector<std::string> list(items, items + length);
    g_free(items);
    return list;
}

::testing::AssertionResult RequestName(GDBusConnection *connection, const char *name)
{
    GUniqueOutPtr<GError> error;
    GUniquePtr<GVariant> reply(g_dbus_connection_call_sync(
        connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", name, 0u), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, error.outPtr()));
    if (!reply)
        return ::testing::AssertionFailure() << "RequestName " << name << ": " << error->message;
    guint32 result = 0;
    g_variant_get(reply.get(), "(u)", &result);
    // The bus answers 1 for the primary owner. With the flags at 0 a name that is taken puts the
    // caller in a queue instead, with a different number, which counts as a failure here.
    if (result != 1)
        return ::testing::AssertionFailure()
               << "not the primary owner of " << name << " (" << result << ")";
    return ::testing::AssertionSuccess();
}

std::ostream &operator<<(std::ostream &out, const FileState &state)
{
    // A file of thousands of entries would bury the rest of a failure message.
    constexpr size_t kShownContent = 256;
    out << "inode " << state.inode << ", owner " << state.owner << ", mode " << std::oct
        << state.mode << std::dec << ", mtime " << state.mtime_sec << "." << state.mtime_nsec
        << ", ";
    // Content of up to 256 bytes is printed in full; for more, the size has to do.
    if (state.content.size() > kShownContent)
        return out << state.content.size() << " bytes";
    return out << "content \"" << state.content << "\"";
}

// lstat describes a symbolic link itself, while the content is read through it. A path that does
// not exist gives nullopt, which differs from the state of an empty file.
std::optional<FileState> StateOf(const std::string &path)
{
    struct stat st;
    if (lstat(path.c_str(), &st) != 0)
        return std::nullopt;
    return FileState{st.st_ino,         st.st_uid,          st.st_mode,
                     st.st_mtim.tv_sec, st.st_mtim.tv_nsec, ReadFile(path)};
}

std::optional<FileState> AgedStateOf(const std::string &path)
{
    // One fixed second far in the past for both times, so that a later write changes the mtime
    // even if it follows within the same clock tick.
    const timespec old_times[2] = {{1000000000, 0}, {1000000000, 0}};
    if (utimensat(AT_FDCWD, path.c_str(), old_times, 0) != 0) {
        ADD_FAILURE() << "cannot date back " << path << ": " << std::strerror(errno);
        return std::nullopt;
    }
    return StateOf(path);
}

// nullopt means that the file did not load or lacks the key, and an empty list that the key is
// there without entries. why may be null, and is written only on failure.
std::optional<StringList> ListInFile(std::string *why)
{
    GUniquePtr<GKeyFile> file(g_key_file_new());
    GUniqueOutPtr<GError> error;
    if (!g_key_file_load_from_file(file.get(), kConfigPath, G_KEY_FILE_NONE, error.outPtr())) {
        if (why)
            *why = error->message;
        return std::nullopt;
    }
    gsize length = 0;
    GUniquePtr<char *> apis(g_key_file_get_string_list(file.get(), "Developer mode", "allowed_apis",
                                                       &length, error.outPtr()));
    if (!apis) {
        if (why)
            *why = error->message;
        return std::nullopt;
    }
    // length gives the end of the array; the strings are copied before apis frees them.
    return StringList(apis.get(), apis.get() + length);
}

StringList DirectoryEntries(const std::string &dir)
{
    StringList names;
    std::error_code error;
    for (const auto &entry : fs::directory_iterator(dir, error))
        names.push_back(entry.path().filename().string());
    // Directories are listed in no set order, so the names are sorted to make them comparable. A
    // directory that cannot be opened gives an empty list.
    std::sort(names.begin(), names.end());
    return names;
}

::testing::AssertionResult ConfigDirIsFresh()
{
    std::error_code error;
    const bool exists = fs::exists(kConfigDir, error);
    // Fresh means something different on each target: in the sandbox the directory must not exist,
    // on the installed system it must exist and be empty.
    if (!OnInstalledSystem()) {
        if (!exists)
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure()
               << kConfigDir << " exists, holding "
               << testing::PrintToString(DirectoryEntries(kConfigDir));
    }
    // Being a directory is tested first, because DirectoryEntries gives an empty list for an
    // absent path too.
    if (fs::is_directory(kConfigDir, error) && DirectoryEntries(kConfigDir).empty())
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << kConfigDir << " is not an empty directory: "
           << (exists ? testing::PrintToString(DirectoryEntries(kConfigDir)) : "absent");
}

::testing::AssertionResult LockFileIsFresh()
{
    struct stat st;
    // lstat, so a symbolic link at this path is judged as a link and fails the test for a regular
    // file, whatever it leads to.
    const bool exists = lstat(kLockPath, &st) == 0;
    if (!OnInstalledSystem()) {
        if (!exists)
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << kLockPath << " exists";
    }
    if (!exists)
        return ::testing::AssertionFailure() << kLockPath << ": " << std::strerror(errno);
    // The mask 07777 takes in the set-id and sticky bits as well, so 04600 does not pass for 0600.
    if (S_ISREG(st.st_mode) && (st.st_mode & 07777) == 0600 && st.st_uid == 0 && st.st_gid == 0 &&
        st.st_size == 0)
        return ::testing::AssertionSuccess();
    // AssertionResult streams each value into a stream of its own.
    std::ostringstream mode;
    mode << std::oct << (st.st_mode & 07777);
    return ::testing::AssertionFailure()
           << kLockPath << " is not an empty regular file of root's with mode 0600: "
           << (S_ISREG(st.st_mode) ? "a regular file" : "not a regular file") << ", mode 0"
           << mode.str() << ", owner " << st.st_uid << ":" << st.st_gid << ", " << st.st_size
           << " bytes";
}

// A process that exits with 3 gives kind Exited and value 3, one ended by SIGKILL gives Signaled
// and 9. Another wait status gives the kind None.
ExitStatus ExitStatus::FromWaitStatus(int wait_status)
{
    if (WIFEXITED(wait_status))
        return ExitedWith(WEXITSTATUS(wait_status));
    if (WIFSIGNALED(wait_status))
        return KilledBy(WTERMSIG(wait_status));
    return {};
}

std::ostream &operator<<(std::ostream &out, const ExitStatus &status)
{
    switch (status.kind) {
    case ExitStatus::Kind::Exited:
        return out << "exited with " << status.value;
    case ExitStatus::Kind::Signaled:
        return out << "killed by signal " << status.value << " (" << strsignal(status.value) << ")";
    case ExitStatus::Kind::None:
        break;
    }
    return out << "no exit status (not started, or still running)";
}

std::ostream &operator<<(std::ostream &out, const CommandResult &result)
{
    return out << result.status << "; stdout: \"" << Escape(result.out) << "\"; stderr: \""
               << Escape(result.err) << "\"";
}

// Closes the child's input and then kills it if it still runs. Reaping it keeps no zombie behind
// for the rest of the test program.
Process::~Process()
{
    m_in.reset();
    if (Running()) {
        Signal(SIGKILL);
        Reap();
    }
}

::testing::AssertionResult Process::Start(const StringList &argv, const ProcessOptions &options)
{
    if (argv.empty())
        return ::testing::AssertionFailure() << "Process::Start: empty command";
    // An object runs one command in its life, since its pipes, status and unread output belong to
    // that one.
    if (m_pid > 0)
        return ::testing::AssertionFailure()
               << "Process::Start: " << argv[0] << " was started before";
    StringList command;
    // setpriv replaces itself with the command after dropping root, so m_pid and the exit status
    // are those of the command.
    if (options.as == RunAs::Nobody)
        command = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
    command.insert(command.end(), argv.begin(), argv.end());
    // These pointers lead into the strings of command, and those in env into env_strings; neither
    // may change before the spawn.
    std::vector<char *> args;
    for (std::string &arg : command)
        args.push_back(arg.data());
    args.push_back(nullptr);

    std::vector<std::string> env_strings;
    std::vector<char *> env;
    // With options.env set, the child gets exactly those variables; otherwise it gets the
    // environment of the test program.
    if (options.env) {
        env_strings = *options.env;
        for (std::string &entry : env_strings)
            env.push_back(entry.data());
        env.push_back(nullptr);
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // These hold the child's ends until the function returns and then close them. A copy left open
    // here would keep Collect from ever seeing the end of the output.
    UniqueFd child_in, child_out, child_err;
    ::testing::AssertionResult streams =
        AddStream(&actions, STDIN_FILENO, options.in, &m_in, &child_in);
    if (streams)
        streams = AddStream(&actions, STDOUT_FILENO, options.out, &m_out, &child_out);
    if (streams)
        streams = AddStream(&actions, STDERR_FILENO, options.err, &m_err, &child_err);

    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t all_signals, no_signals;
    sigfillset(&all_signals);
    sigemptyset(&no_signals);
    posix_spawnattr_setsigdefault(&attributes, &all_signals);
    // A blocked signal stays blocked across exec, so the mask is emptied too. Otherwise a signal
    // blocked in the test's thread would have no effect on the child.
    posix_spawnattr_setsigmask(&attributes, &no_signals);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    int error = 0;
    if (streams) {
        error = posix_spawnp(&m_pid, args[0], &actions, &attributes, args.data(),
                             options.env ? env.data() : environ);
    }
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (!streams)
        return streams;
    // posix_spawnp returns the error number itself and need not set errno. The pid is set back to
    // -1, so that the other methods treat the process as not started.
    if (error != 0) {
        m_pid = -1;
        return ::testing::AssertionFailure()
               << "cannot run " << command[0] << ": " << std::strerror(error);
    }
    m_dispatch = options.dispatch;
    return ::testing::AssertionSuccess();
}

// Also reaps: when the child has ended, its status is stored here, as waitpid hands it out once.
// From then on m_status answers, and the pid is not used again.
bool Process::Running()
{
    if (m_pid <= 0 || m_status)
        return false;
    int wait_status = 0;
    pid_t reaped = waitpid(m_pid, &wait_status, WNOHANG);
    if (reaped == m_pid)
        m_status = ExitStatus::FromWaitStatus(wait_status);
    else if (reaped < 0 && errno == ECHILD)
        m_status = ExitStatus{};
    return !m_status;
}

bool Process::Signal(int signal)
{
    // Running() comes first, so a process already reaped gets no signal; its pid might belong to
    // another one by then.
    return Running() && kill(m_pid, signal) == 0;
}

// Blocks until the child ends, and may be called again: a stored status is returned without
// waiting.
ExitStatus Process::Reap()
{
    if (m_pid <= 0 || m_status)
        return Status();
    int wait_status = 0;
    pid_t reaped;
    while ((reaped = waitpid(m_pid, &wait_status, 0)) < 0 && errno == EINTR) {
    }
    m_status = reaped == m_pid ? ExitStatus::FromWaitStatus(wait_status) : ExitStatus{};
    return *m_status;
}

// Returns the next line of standard output without its newline; bytes read beyond it wait in
// m_out_pending. nullopt means a timeout or the end of the output. A last line without a newline
// is not returned, but stays pending for Collect.
std::optional<std::string> Process::ReadLine(std::chrono::milliseconds timeout)
{
    const Clock::time_point deadline = Clock::now() + timeout;
    while (m_out) {
        // Looks at the pending bytes before polling, as one read may have brought several lines
        // and the pipe may have nothing more to give.
        if (size_t newline = m_out_pending.find('\n'); newline != std::string::npos) {
            std::string line = m_out_pending.substr(0, newline);
            m_out_pending.erase(0, newline + 1);
            return line;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0)
            return std::nullopt;
        pollfd fd = {m_out.get(), POLLIN, 0};
        int ready = poll(&fd, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return std::nullopt;
        char buffer[4096];
        ssize_t size = read(m_out.get(), buffer, sizeof(buffer));
        if (size > 0)
            m_out_pending.append(buffer, static_cast<size_t>(size));
        else if (size == 0 || errno != EINTR)
            m_out.reset();
    }
    return std::nullopt;
}

bool Process::Collect(std::string *out, std::string *err, std::chrono::milliseconds timeout)
{
    // Output that ReadLine had read but not returned comes first, which keeps the bytes in order.
    out->append(std::exchange(m_out_pending, {}));
    const Clock::time_point deadline = Clock::now() + timeout;
    // Both pipes are read in one loop. If standard output were read to its end first, a child that
    // fills the pipe of standard error would block, and both sides would wait.
    UniqueFd *streams[2] = {&m_out, &m_err};
    std::string *sinks[2] = {out, err};
    while (m_out || m_err) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        // On a timeout the pipes are closed but the child is left running; ending it is up to the
        // caller, as Run does.
        if (left.count() <= 0) {
            m_out.reset();
            m_err.reset();
            return false;
        }
        pollfd fds[2] = {{m_out.get(), POLLIN, 0}, {m_err.get(), POLLIN, 0}};
        if (m_dispatch) {
            DispatchPending();
            // With dispatch on, the wait is cut into slices of 5 ms at most, so that the main
            // context also runs while the child is silent, for instance when it waits for an
            // answer from the test itself.
            left = std::min<std::chrono::milliseconds>(left, 5ms);
        }
        int ready = poll(fds, 2, static_cast<int>(left.count()));
        if (ready < 0 && errno != EINTR)
            break;
        for (int i = 0; i < 2; ++i) {
            // A closed stream has a negative descriptor, which poll skips. A hang-up counts as
            // readable, as the read then brings the remaining bytes or the end of file.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            char buffer[4096];
            ssize_t size = read(fds[i].fd, buffer, sizeof(buffer));
            if (size > 0)
                sinks[i]->append(buffer, static_cast<size_t>(size));
            else if (size == 0 || errno != EINTR)
                streams[i]->reset();
        }
    }
    m_out.reset();
    m_err.reset();
    return true;
}

CommandResult Run(const std::vector<std::string> &argv, RunAs as, std::chrono::milliseconds timeout)
{
    ProcessOptions options;
    options.as = as;
    return Run(argv, options, timeout);
}

CommandResult Run(const std::vector<std::string> &argv, const ProcessOptions &options,
                  std::chrono::milliseconds timeout)
{
    CommandResult result;
    if (argv.empty()) {
        ADD_FAILURE() << "Run: empty command";
        return result;
    }
    Process process;
    if (::testing::AssertionResult started = process.Start(argv, options); !started) {
        // A command that cannot be started is no test failure by itself: the reason goes to err,
        // and the status keeps the kind None, which equals no real exit.
        result.err = started.message();
        return result;
    }
    if (!process.Collect(&result.out, &result.err, timeout)) {
        // Reaped here for the sake of the zombie alone. The status is not copied, so a command
        // that was killed for its timeout shows no exit status, with a note in err.
        process.Signal(SIGKILL);
        process.Reap();
        result.err += "[killed after " + Milliseconds(timeout) + "]";
        return result;
    }
    result.status = process.Reap();
    return result;
}

std::string BuildTreePath(const std::string &relative)
{
    std::error_code error;
    fs::path dir = fs::read_symlink("/proc/self/exe", error).parent_path();
    for (; !error && dir.has_relative_path(); dir = dir.parent_path()) {
        if (fs::exists(dir / "CMakeCache.txt", error))
            return (dir / relative).string();
    }
    return "";
}

// KVCONF_DAEMON_PATH in the environment runs another build of the daemon.
std::string DaemonPath()
{
    if (const char *path = Env("KVCONF_DAEMON_PATH"))
        return path;
    const std::string relative = KVCONF_DAEMON_PATH;
    return relative.empty() ? "" : BuildTreePath(relative);
}

// On the installed system the path is dropped in favour of the unit's name. The initialiser of
// m_path reads m_installed, so m_installed has to be declared before it in the class.
Daemon::Daemon(std::string path, std::vector<std::string> args)
    : m_installed(OnInstalledSystem()), m_path(m_installed ? kUnit : std::move(path)),
      m_args(std::move(args))
{
}

Daemon::~Daemon()
{
    // Stopped the way the system stops it, so that the checks that run at
    // its exit (sanitizers, valgrind) cover every test that started it.
    if (Running()) {
        EXPECT_EQ(Stop(SIGTERM, 30s), ExitStatus::ExitedWith(0))
            << m_path << " still running at the end of the test did not stop cleanly";
    }
}

bool Daemon::Start()
{
    if (!RequireTestSystem("Daemon::Start"))
        return false;
    if (Pid() > 0) {
        ADD_FAILURE() << "Daemon::Start: " << m_path << " was started before";
        return false;
    }
    if (m_installed)
        return StartUnit();
    if (m_path.empty()) {
        ADD_FAILURE() << "Daemon::Start: this build has no korvaneconf target";
        return false;
    }

    StringList env;
    std::string g_debug = "fatal-criticals";
    for (char **entry = environ; *entry; ++entry) {
        // Adds to G_DEBUG instead of replacing it: "gc-friendly" becomes
        // "gc-friendly,fatal-criticals". With that flag a GLib critical ends the daemon, so a test
        // notices it.
        if (std::strncmp(*entry, "G_DEBUG=", 8) == 0)
            g_debug = std::string(*entry + 8) + ",fatal-criticals";
        else
            env.emplace_back(*entry);
    }
    env.push_back("G_DEBUG=" + g_debug);

    // KVCONF_DAEMON_WRAPPER, a command line in shell quoting, runs the daemon
    // under a checker such as valgrind, which keeps the daemon's pid.
    std::vector<std::string> argv;
    if (const char *wrapper = Env("KVCONF_DAEMON_WRAPPER")) {
        GUniqueOutPtr<GError> parse_error;
        GUniqueOutPtr<char *> words;
        if (!g_shell_parse_argv(wrapper, nullptr, words.outPtr(), parse_error.outPtr())) {
            ADD_FAILURE() << "KVCONF_DAEMON_WRAPPER: " << parse_error->message;
            return false;
        }
        for (char **word = words.get(); *word; ++word)
            argv.emplace_back(*word);
    }
    // The wrapper's words, if there are some, come first and take the daemon with its arguments as
    // their command.
    argv.push_back(m_path);
    argv.insert(argv.end(), m_args.begin(), m_args.end());
    ProcessOptions options;
    options.out = Stream::Inherit;
    options.err = Stream::Inherit;
    options.env = std::move(env);
    ::testing::AssertionResult started = m_process.Start(argv, options);
    if (!started)
        ADD_FAILURE() << started.message();
    return started;
}

// Starts the unit, takes a reference to it, and then notes its pid and invocation, by which
// Signal, Log and UnitExitStatus find this run again.
bool Daemon::StartUnit()
{
    // The tests start the unit far more often than its start limit allows,
    // which exists for a service that fails again and again.
    (void)Run({"systemctl", "reset-failed", kUnit});
    // Type=dbus: systemctl returns once the service owns its name.
    if (!Systemctl({"start", kUnit}))
        return false;
    // systemd unloads a unit that has stopped and that nothing refers to,
    // and with it how its process ended; the test's connection holds it.
    GUniqueOutPtr<GError> error;
    GUniquePtr<GVariant> unit(g_dbus_connection_call_sync(
        SystemBus(), "org.freedesktop.systemd1", "/org/freedesktop/systemd1",
        "org.freedesktop.systemd1.Manager", "GetUnit", g_variant_new("(s)", kUnit),
        G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, error.outPtr()));
    if (!unit) {
        ADD_FAILURE() << "GetUnit " << kUnit << ": " << error->message;
        return false;
    }
    const char *unit_path = nullptr;
    // The path is borrowed from the reply, so unit has to outlive the call that uses it.
    g_variant_get(unit.get(), "(&o)", &unit_path);
    GUniquePtr<GVariant> referred(g_dbus_connection_call_sync(
        SystemBus(), "org.freedesktop.systemd1", unit_path, "org.freedesktop.systemd1.Unit", "Ref",
        nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, error.outPtr()));
    if (!referred) {
        ADD_FAILURE() << "Ref " << kUnit << ": " << error->message;
        return false;
    }
    auto properties = UnitProperties(kUnit, {"MainPID", "InvocationID"});
    m_unit_pid = static_cast<pid_t>(std::atol(properties["MainPID"].c_str()));
    // systemd gives a unit a new invocation id at each start, which tells this run's journal
    // entries from those of other runs.
    m_invocation = properties["InvocationID"];
    if (m_unit_pid > 0)
        return true;
    ADD_FAILURE() << kUnit << " started, but has no main process: "
                  << testing::PrintToString(UnitProperties(kUnit, {"ActiveState", "SubState"}));
    return false;
}

// systemd reaps the unit's process; it may still be a zombie for a moment.
bool Daemon::UnitProcessGone()
{
    // Signal 0 tests for the process without sending anything. Only ESRCH says that it is gone;
    // another error means that it exists.
    if (kill(m_unit_pid, 0) != 0)
        return errno == ESRCH;
    const std::string stat = ReadFile("/proc/" + std::to_string(m_unit_pid) + "/stat");
    // The name in parentheses may itself contain one, so the last closing parenthesis is taken: in
    // "12 (a) b) Z 1" the state after it is Z, a zombie, which counts as gone.
    const size_t end_of_name = stat.rfind(')');
    return end_of_name != std::string::npos && stat.compare(end_of_name, 4, ") Z ") == 0;
}

// How systemd saw this run end. Until it starts the unit again (Restart=, or
// a call that activates it) the unit's own properties say so; after that only
// the notice that systemd logs of an unclean end does (a clean one it logs at
// debug level only). nullopt: not known yet.
std::optional<ExitStatus> Daemon::UnitExitStatus()
{
    auto properties = UnitProperties(
        kUnit, {"ExecMainPID", "ExecMainCode", "ExecMainStatus", "ExecMainExitTimestampMonotonic"});
    // The pid shows that the properties describe this run and not a later one; a timestamp of "0"
    // means that the main process has not ended yet.
    if (std::atol(properties["ExecMainPID"].c_str()) == m_unit_pid &&
        properties["ExecMainExitTimestampMonotonic"] != "0") {
        const int status = std::atoi(properties["ExecMainStatus"].c_str());
        // CLD_EXITED; otherwise killed (CLD_KILLED) or dumped (CLD_DUMPED).
        if (properties["ExecMainCode"] == "1")
            return ExitStatus::ExitedWith(status);
        return ExitStatus::KilledBy(status);
    }
    for (const JournalEntry &entry :
         ReadJournal({"_PID=1", std::string("UNIT=") + kUnit, "INVOCATION_ID=" + m_invocation},
                     {"EXIT_CODE", "EXIT_STATUS"})) {
        const std::string code = Field(entry, "EXIT_CODE");
        // Other notices about the unit have no exit code and are passed over.
        if (code.empty())
            continue;
        const int status = std::atoi(Field(entry, "EXIT_STATUS").c_str());
        return code == "exited" ? ExitStatus::ExitedWith(status) : ExitStatus::KilledBy(status);
    }
    return std::nullopt;
}

bool Daemon::Running()
{
    if (!m_installed)
        return m_process.Running();
    if (m_unit_pid <= 0 || m_unit_status)
        return false;
    // Once seen as gone, the process stays gone: its pid may be given to another process, which
    // must not count as the daemon.
    m_gone = m_gone || UnitProcessGone();
    return !m_gone;
}

// Records are picked by pid, so those of an earlier daemon run are not included. Before the start
// the list is empty.
std::vector<LogRecord> Daemon::Log() const
{
    if (Pid() <= 0)
        return {};
    return RecordsOfPid(Pid());
}

::testing::AssertionResult Daemon::WaitForLog(std::string_view text,
                                              std::chrono::milliseconds timeout) const
{
    // Reads the log again at each poll. The text may stand anywhere in a message, and a record
    // from before the call counts as well.
    auto found = [&] {
        for (const LogRecord &record : Log()) {
            if (record.message.find(text) != std::string::npos)
                return true;
        }
        return false;
    };
    if (PollUntil(found, timeout))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "no record of " << m_path << " (pid " << Pid() << ") contains \"" << Escape(text)
           << "\" after " << Milliseconds(timeout) << "; its records:\n"
           << FormatRecords(Log());
}

bool Daemon::Signal(int signal)
{
    if (!m_installed)
        return m_process.Signal(signal);
    // The pid is systemd's child and not the test's, so kill is used directly, after Running() has
    // found the process alive.
    return Running() && kill(m_unit_pid, signal) == 0;
}

// Waits for the process to end, then once for its last records to be written, so that a test may
// read the log right away. If the time runs out first, the status has the kind None.
ExitStatus Daemon::WaitExit(std::chrono::milliseconds timeout)
{
    if (Pid() <= 0)
        return {};
    if (PollUntil([this] { return !Running(); }, timeout) && !m_synced)
        m_synced = SyncSyslog();
    if (!m_installed)
        return m_process.Status();
    // The process can be gone before systemd has recorded how it ended, so the status is waited
    // for separately, with the timeout counted anew.
    if (m_gone && !m_unit_status) {
        PollUntil(
            [this] {
                m_unit_status = UnitExitStatus();
                return m_unit_status.has_value();
            },
            timeout);
        if (!m_unit_status)
            ADD_FAILURE() << kUnit << ": the process " << m_unit_pid
                          << " ended, but systemd tells nothing of how";
    }
    return m_unit_status.value_or(ExitStatus{});
}

ExitStatus Daemon::Stop(int signal, std::chrono::milliseconds timeout)
{
    if (Pid() <= 0) {
        ADD_FAILURE() << "Daemon::Stop: " << m_path << " was not started";
        return {};
    }
    m_stopped = true;
    // The installed unit is stopped as the system stops it. A SIGTERM of its
    // own would end it only the first time: systemd, seeing the bus name go,
    // sends a second, which the daemon no longer handles.
    if (m_installed && signal == SIGTERM && Running())
        (void)Systemctl({"stop", kUnit});
    else
        Signal(signal);
    return EndWithin(signal, timeout);
}

ExitStatus Daemon::StopTwice(int signal, std::chrono::milliseconds timeout)
{
    if (Pid() <= 0 || m_installed) {
        ADD_FAILURE() << "Daemon::StopTwice: no built daemon was started";
        return {};
    }
    m_stopped = true;
    (void)SignalTwice(Pid(), signal);
    return EndWithin(signal, timeout);
}

ExitStatus Daemon::EndWithin(int signal, std::chrono::milliseconds timeout)
{
    ExitStatus status = WaitExit(timeout);
    if (status.kind == ExitStatus::Kind::None && Running()) {
        ADD_FAILURE() << m_path << " (pid " << Pid() << ") still runs " << Milliseconds(timeout)
                      << " after signal " << signal << "; killing it";
        Signal(SIGKILL);
        status = WaitExit(timeout);
    }
    return status;
}

GDBusConnection *SystemBus()
{
    static GRefPtr<GDBusConnection> bus;
    // A failed attempt leaves bus empty, so the next call tries again. A connection once made is
    // shared by later callers and is not closed between tests.
    if (bus || !RequireTestSystem("SystemBus"))
        return bus.get();
    GUniqueOutPtr<GError> error;
    bus =
        GRefPtr<GDBusConnection>::adopt(g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, error.outPtr()));
    if (!bus)
        ADD_FAILURE() << "cannot connect to the system bus: " << error->message;
    return bus.get();
}

GRefPtr<GDBusConnection> ConnectSystemBus()
{
    if (!RequireTestSystem("ConnectSystemBus"))
        return nullptr;
    GUniqueOutPtr<GError> error;
    GUniquePtr<char> address(
        g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, error.outPtr()));
    if (!address) {
        ADD_FAILURE() << "no address of the system bus: " << error->message;
        return nullptr;
    }
    auto connection = GRefPtr<GDBusConnection>::adopt(g_dbus_connection_new_for_address_sync(
        address.get(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, error.outPtr()));
    if (!connection)
        ADD_FAILURE() << "cannot connect to " << address.get() << ": " << error->message;
    return connection;
}

bool NameHasOwner(const char *name)
{
    GDBusConnection *bus = SystemBus();
    if (!bus)
        return false;
    GUniqueOutPtr<GError> error;
    GUniquePtr<GVariant> reply(g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "NameHasOwner", g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE,
        -1, nullptr, error.outPtr()));
    if (!reply) {
        ADD_FAILURE() << "NameHasOwner(" << name << "): " << error->message;
        return false;
    }
    // g_variant_get writes a gboolean, which is an int, so a bool cannot be passed in its place.
    gboolean owned = FALSE;
    g_variant_get(reply.get(), "(b)", &owned);
    return owned;
}

// Polls for either state: owned true waits for the name to appear, false for it to go.
bool WaitForNameOwner(const char *name, bool owned, std::chrono::milliseconds timeout)
{
    return PollUntil([&] { return NameHasOwner(name) == owned; }, timeout);
}

::testing::AssertionResult StandInService::Serve(GDBusInterfaceSkeleton *skeleton)
{
    m_connection = ConnectSystemBus();
    if (!m_connection)
        return ::testing::AssertionFailure() << "no connection for the stand-in service";
    GUniqueOutPtr<GError> error;
    if (!g_dbus_interface_skeleton_export(skeleton, m_connection.get(), kObjectPath,
                                          error.outPtr()))
        return ::testing::AssertionFailure() << "cannot export the stand-in: " << error->message;
    // Keeps a reference to the skeleton, because Stop needs it to take the export back.
    m_skeleton = GRefPtr<GDBusInterfaceSkeleton>::addRef(skeleton);
    // The name is requested after the export, so a caller that sees the name owned also finds the
    // object there.
    return RequestName(m_connection.get(), kBusName);
}

void StandInService::Stop()
{
    // Does nothing when Serve has not exported anything, and so can be called more than once. The
    // export is undone while the connection still exists.
    if (m_skeleton &&
        g_dbus_interface_skeleton_has_connection(m_skeleton.get(), m_connection.get()))
        g_dbus_interface_skeleton_unexport_from_connection(m_skeleton.get(), m_connection.get());
    m_skeleton.reset();
    m_connection.reset();
}

// On the installed system polkitd is activated on demand: masked, it stays
// stopped. The mask is --runtime, gone at the next boot whatever happens.
bool StopPolkitd()
{
    // The sandbox's control program does the stopping there; on the installed system systemd does,
    // followed by a wait for the bus name to go.
    if (!OnInstalledSystem())
        return RunSandboxCommand({"polkitd", "stop"}, "StopPolkitd");
    if (!Systemctl({"mask", "--runtime", "--now", kPolkitUnit}))
        return false;
    if (WaitForNameOwner(kPolkitName, false))
        return true;
    ADD_FAILURE() << "StopPolkitd: " << kPolkitName << " still has an owner";
    return false;
}

// The tests start polkit.service more often than its start limit allows
// (by default 5 starts in 10 s; Debian 13's polkit.service meets it within
// a few tests): reset-failed clears the unit's count of starts, so that a
// start never depends on how many came before it. It fails on a unit that
// is not loaded, which has no count to clear.
namespace
{
bool UnmaskPolkitd()
{
    if (!Systemctl({"unmask", "--runtime", kPolkitUnit}))
        return false;
    (void)Run({"systemctl", "reset-failed", kPolkitUnit});
    return true;
}
} // namespace

bool StartPolkitd()
{
    if (!OnInstalledSystem())
        return RunSandboxCommand({"polkitd", "start"}, "StartPolkitd");
    // Type=dbus: started means it owns its name.
    return UnmaskPolkitd() && Systemctl({"start", kPolkitUnit});
}

bool RestartPolkitd()
{
    if (!OnInstalledSystem())
        return RunSandboxCommand({"polkitd", "restart"}, "RestartPolkitd");
    return UnmaskPolkitd() && Systemctl({"restart", kPolkitUnit});
}

void StoppedProcess::Hold(pid_t pid, const char *what)
{
    if (pid <= 0 || kill(pid, SIGSTOP) != 0) {
        ADD_FAILURE() << "cannot stop " << what << " (pid " << pid << ")";
        return;
    }
    m_pid = pid;
}

void StoppedProcess::Continue()
{
    if (m_pid > 0)
        kill(m_pid, SIGCONT);
    m_pid = -1;
}

StoppedPolkitd::StoppedPolkitd()
{
    const char *pidfile = Env("KVCONF_POLKITD_PIDFILE");
    if (!pidfile) {
        ADD_FAILURE() << "KVCONF_POLKITD_PIDFILE is not set";
        return;
    }
    Hold(std::atoi(ReadFile(pidfile).c_str()), "polkitd");
}

StoppedBus::StoppedBus()
{
    if (!InSandbox()) {
        ADD_FAILURE() << "StoppedBus: only the sandbox's bus may be stopped";
        return;
    }
    GUniqueOutPtr<GError> error;
    GUniquePtr<GVariant> pid(g_dbus_connection_call_sync(
        SystemBus(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "GetConnectionUnixProcessID", g_variant_new("(s)", "org.freedesktop.DBus"),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, error.outPtr()));
    if (!pid) {
        ADD_FAILURE() << "the bus's own pid: " << error->message;
        return;
    }
    guint32 value = 0;
    g_variant_get(pid.get(), "(u)", &value);
    Hold(pid_t(value), "dbus-daemon");
}

namespace
{

// The value of field in /proc/<pid>/status; nullopt once pid has gone.
std::optional<std::string> ProcStatus(pid_t pid, const std::string &field)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field + ":\t", 0) == 0)
            return line.substr(field.size() + 2);
    }
    return std::nullopt;
}

// Whether signal is in the set that /proc/<pid>/status gives under field
// ("SigPnd", "ShdPnd", "SigCgt"); nullopt once pid has gone.
std::optional<bool> SignalIn(pid_t pid, const std::string &field, int signal)
{
    const std::optional<std::string> set = ProcStatus(pid, field);
    if (!set)
        return std::nullopt;
    return (std::stoull(*set, nullptr, 16) >> (signal - 1)) & 1;
}

// Delivered, or nothing left to deliver it to: a process that a signal ended
// keeps it among its pending ones.
bool SignalDelivered(pid_t pid, int signal)
{
    const std::optional<std::string> state = ProcStatus(pid, "State");
    if (!state || state->starts_with("Z") || state->starts_with("X"))
        return true;
    return !SignalIn(pid, "SigPnd", signal).value_or(false) &&
           !SignalIn(pid, "ShdPnd", signal).value_or(false);
}

} // namespace

bool SignalTwice(pid_t pid, int signal)
{
    if (!PollUntil([&] { return SignalIn(pid, "SigCgt", signal).value_or(true); })) {
        ADD_FAILURE() << "pid " << pid << " never catches signal " << signal;
        return false;
    }
    const auto first = std::chrono::steady_clock::now();
    if (kill(pid, signal) != 0) {
        ADD_FAILURE() << "kill " << pid << ": " << std::strerror(errno);
        return false;
    }
    if (!PollUntil([&] { return SignalDelivered(pid, signal); })) {
        ADD_FAILURE() << "signal " << signal << " stays pending for pid " << pid;
        return false;
    }
    // The interval is the case itself, not a wait for a condition.
    std::this_thread::sleep_until(first + 300ms);
    if (kill(pid, signal) != 0) {
        // A process that has ended and been reaped takes no more signals.
        if (errno == ESRCH)
            return true;
        ADD_FAILURE() << "kill " << pid << ": " << std::strerror(errno);
        return false;
    }
    if (!PollUntil([&] { return SignalDelivered(pid, signal); })) {
        ADD_FAILURE() << "signal " << signal << " stays pending for pid " << pid;
        return false;
    }
    return true;
}

// Written by GDBus's worker thread, read by the test's.
struct BusWatch::State {
    mutable std::mutex mutex;
    std::vector<GRefPtr<GDBusMessage>> calls;
};

BusWatch::~BusWatch()
{
    if (m_connection) {
        // The filter is removed after the connection is closed. State the filter may still be
        // using is kept alive by its own shared pointer.
        g_dbus_connection_close_sync(m_connection.get(), nullptr, nullptr);
        if (m_filter_id)
            g_dbus_connection_remove_filter(m_connection.get(), m_filter_id);
    }
}

::testing::AssertionResult BusWatch::Start(const std::string &rule)
{
    // A connection of its own, because one that has become a monitor cannot be used for calls any
    // more.
    m_connection = ConnectSystemBus();
    if (!m_connection)
        return ::testing::AssertionFailure() << "no connection for the bus monitor";
    m_state = std::make_shared<State>();
    // A monitor must send nothing, or the bus drops it: the copies it is given
    // stop here, before GDBus could answer a method call. Replies pass, for
    // BecomeMonitor's own.
    m_filter_id = g_dbus_connection_add_filter(
        m_connection.get(),
        [](GDBusConnection *, GDBusMessage *message, gboolean incoming,
           gpointer data) -> GDBusMessage * {
            const GDBusMessageType type = g_dbus_message_get_message_type(message);
            if (!incoming || type == G_DBUS_MESSAGE_TYPE_METHOD_RETURN ||
                type == G_DBUS_MESSAGE_TYPE_ERROR)
                return message;
            if (type == G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
                // data points to a shared pointer on the heap, made for the filter alone and
                // deleted with it, so the state does not depend on the BusWatch still being there.
                State &state = **static_cast<std::shared_ptr<State> *>(data);
                std::lock_guard<std::mutex> lock(state.mutex);
                state.calls.push_back(GRefPtr<GDBusMessage>::addRef(message));
            }
            // A filter owns the message it is given. Returning nullptr drops it, so the reference
            // is released here; the stored call has its own.
            g_object_unref(message);
            return nullptr;
        },
        new std::shared_ptr<State>(m_state),
        [](gpointer data) { delete static_cast<std::shared_ptr<State> *>(data); });

    const char *rules[] = {rule.c_str(), nullptr};
    GUniqueOutPtr<GError> error;
    // Comes after the filter is installed, so a copy that arrives right behind the answer is
    // already caught.
    GUniquePtr<GVariant> reply(g_dbus_connection_call_sync(
        m_connection.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
        "org.freedesktop.DBus.Monitoring", "BecomeMonitor", g_variant_new("(^asu)", rules, 0u),
        nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, error.outPtr()));
    if (!reply)
        return ::testing::AssertionFailure() << "BecomeMonitor: " << error->message;
    return ::testing::AssertionSuccess();
}

int BusWatch::Count() const
{
    return int(Calls().size());
}

std::vector<GRefPtr<GDBusMessage>> BusWatch::Calls() const
{
    if (!m_state)
        return {};
    // The list is copied under the lock, so the caller can go through it while the worker thread
    // adds more. Before Start it is empty.
    std::lock_guard<std::mutex> lock(m_state->mutex);
    return m_state->calls;
}

bool WritePolkitRule(const std::string &name, const std::string &js)
{
    if (!RequireTestSystem("WritePolkitRule"))
        return false;
    // A slash would lead out of the rules directory, and polkitd reads files ending in .rules
    // alone, so another name would have no effect and the test would check nothing.
    if (name.find('/') != std::string::npos || !g_str_has_suffix(name.c_str(), ".rules")) {
        ADD_FAILURE() << "WritePolkitRule: \"" << name << "\" is not a file name ending in .rules";
        return false;
    }
    const std::string path = std::string(kPolkitRulesDir) + "/" + name;
    GUniqueOutPtr<GError> error;
    // The consistent mode writes a temporary file and renames it, so polkitd cannot load a rule
    // that is half written.
    if (!g_file_set_contents_full(path.c_str(), js.data(), static_cast<gssize>(js.size()),
                                  G_FILE_SET_CONTENTS_CONSISTENT, 0644, error.outPtr())) {
        ADD_FAILURE() << "WritePolkitRule: " << error->message;
        return false;
    }
    // Noted before the restart, so that the rule is removed later even if the restart fails.
    if (OnInstalledSystem())
        WrittenPolkitRules().insert(path);
    // polkitd loads its rules before it takes its bus name.
    return RestartPolkitd();
}

// On the installed system this removes the rules that this program wrote and leaves the others; in
// the sandbox it empties both rules directories.
bool RemovePolkitRules()
{
    if (!RequireTestSystem("RemovePolkitRules"))
        return false;
    bool removed = false;
    if (OnInstalledSystem()) {
        for (const std::string &path : WrittenPolkitRules()) {
            // A rule that is already gone counts as removed. After another error the list is kept,
            // so a later call tries again.
            if (unlink(path.c_str()) != 0 && errno != ENOENT) {
                ADD_FAILURE() << "cannot remove " << path << ": " << std::strerror(errno);
                return false;
            }
            removed = true;
        }
        WrittenPolkitRules().clear();
        if (removed && NameHasOwner(kPolkitName))
            return RestartPolkitd();
        return true;
    }
    for (const char *dir : {kPolkitRulesDir, kPolkitSystemRulesDir}) {
        std::error_code error;
        for (const fs::directory_entry &entry : fs::directory_iterator(dir, error)) {
            std::error_code remove_error;
            fs::remove_all(entry.path(), remove_error);
            if (remove_error) {
                ADD_FAILURE() << "cannot remove " << entry.path() << ": " << remove_error.message();
                return false;
            }
            removed = true;
        }
    }
    // polkitd is restarted only if something was removed and it runs. One that a test has stopped
    // stays stopped, and reads the rules as they are when it starts.
    if (removed && NameHasOwner(kPolkitName))
        return RestartPolkitd();
    return true;
}

void SandboxTest::SetUp()
{
    ASSERT_TRUE(InSandbox() || OnInstalledSystem())
        << "end-to-end tests run only inside kvconf-sandbox, or with --installed";
    // Taken before the reset below, so that what the reset logs belongs to this test's records.
    m_log_start = ReadSyslog().size();

    if (OnInstalledSystem()) {
        // A fresh device as the package leaves it: the service not running
        // and its directories empty, with the modes of its tmpfiles.d entry.
        ASSERT_TRUE(Systemctl({"stop", kUnit}));
        (void)Run({"systemctl", "reset-failed", kUnit});
        ASSERT_TRUE(WaitForNameOwner(kBusName, false));
        ASSERT_TRUE(ResetDirectory(kConfigDir, fs::perms(0744)));
        ASSERT_TRUE(ResetDirectory(kLockDir, fs::perms(0755)));
        // The lock file, for root alone, as the package's entry makes it at
        // boot: the installed one, so that a wrong mode there fails here.
        const CommandResult tmpfiles = Run({"systemd-tmpfiles", "--create", "korvaneconf.conf"});
        ASSERT_EQ(tmpfiles.status, ExitStatus::ExitedWith(0)) << tmpfiles;
        // Checked before Prepare starts the daemon, as a later look could find the state that the
        // daemon made.
        ASSERT_TRUE(LockFileIsFresh());
        ASSERT_TRUE(RemovePolkitRules());
        if (!NameHasOwner(kPolkitName)) {
            ASSERT_TRUE(StartPolkitd());
        }
        Prepare();
        return;
    }

    std::error_code error;
    // Removed and not made again, as ConfigDirIsFresh expects it to be absent in the sandbox.
    fs::remove_all(kConfigDir, error);
    ASSERT_FALSE(error) << "cannot remove " << kConfigDir << ": " << error.message();
    fs::remove_all(kLockDir, error);
    ASSERT_FALSE(error) << "cannot remove " << kLockDir << ": " << error.message();
    // As the package's tmpfiles.d entry creates it.
    ASSERT_EQ(mkdir(kLockDir, 0755), 0) << kLockDir << ": " << std::strerror(errno);
    // mkdir passes its mode through the umask, so 0755 could come out as 0750; chmod sets it
    // exactly.
    ASSERT_EQ(chmod(kLockDir, 0755), 0) << kLockDir << ": " << std::strerror(errno);

    // The rules go before polkitd is started, so that it does not load those of the test before.
    ASSERT_TRUE(RemovePolkitRules());
    if (!NameHasOwner(kPolkitName)) {
        ASSERT_TRUE(StartPolkitd());
    }
    // Comes last, so that a subclass starts from the finished state; an assertion that fails above
    // returns before this.
    Prepare();
}

void SandboxTest::TearDown()
{
    // The subclass ends first, so that the daemon is stopped before polkitd and its rules change
    // below.
    CleanUp();
    // What a case changes of the installed system's polkit outlives the
    // test program, so it goes with the case.
    if (OnInstalledSystem()) {
        EXPECT_TRUE(RemovePolkitRules());
        if (!NameHasOwner(kPolkitName)) {
            EXPECT_TRUE(StartPolkitd());
        }
    }
    // A passing test prints nothing. For a failing one the records are synced first, so that the
    // last of them are not missing.
    if (!HasFailure() || !(InSandbox() || OnInstalledSystem()))
        return;
    (void)SyncSyslog();
    std::cerr << "syslog records of this test:\n" << FormatRecords(TestLog());
}

std::vector<LogRecord> SandboxTest::TestLog() const
{
    std::vector<LogRecord> records = ReadSyslog();
    // Drops the records from before the test: with a start of 5 and 8 records the last 3 remain.
    // The min keeps the range valid if the log has become shorter since.
    records.erase(records.begin(), records.begin() + static_cast<std::ptrdiff_t>(
                                                         std::min(m_log_start, records.size())));
    return records;
}

// Takes over the reply, but copies the error, so the caller still frees its own. With neither, the
// answer stays empty and prints as "no answer".
Answer Answer::From(GVariant *reply, const GError *error)
{
    Answer answer;
    answer.reply.reset(reply);
    if (reply || !error)
        return answer;
    answer.error.reset(g_error_copy(error));
    // The name has to be read before the strip below, which removes it: "GDBus.Error:a.b.C: m"
    // gives the name a.b.C and leaves the message m. A local error has no such prefix, and its
    // name is "".
    GUniquePtr<char> name(g_dbus_error_get_remote_error(answer.error.get()));
    answer.error_name = name ? name.get() : "";
    g_dbus_error_strip_remote_error(answer.error.get());
    answer.error_message = answer.error->message;
    return answer;
}

std::ostream &operator<<(std::ostream &out, const Answer &answer)
{
    if (answer.reply) {
        GUniquePtr<char> text(g_variant_print(answer.reply.get(), TRUE));
        return out << "reply " << text.get();
    }
    if (!answer.error)
        return out << "no answer";
    return out << "error " << answer.error_name << ": \"" << answer.error_message << "\"";
}

::testing::AssertionResult Replied(const Answer &answer, const std::string &text)
{
    if (answer.reply) {
        // TRUE prints type annotations where the value alone does not show its type, so an
        // expected empty list of strings is written "(@as [],)".
        GUniquePtr<char> printed(g_variant_print(answer.reply.get(), TRUE));
        if (printed.get() == text)
            return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "expected reply " << text << ", got " << answer;
}

::testing::AssertionResult FailedWith(const Answer &answer, const std::string &name,
                                      const std::string &message)
{
    // Name and message must both match exactly. A local failure such as a timeout has an empty
    // name, so it cannot pass for an error that the service sent.
    if (!answer.reply && answer.error && answer.error_name == name &&
        answer.error_message == message)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "expected error " << name << ": \"" << message << "\", got " << answer;
}

Answer CallOn(GDBusConnection *bus, const char *interface, const char *method, GVariant *parameters,
              const char *path)
{
    GUniqueOutPtr<GError> error;
    // No reply type is given, so a reply of an unexpected type reaches the test instead of
    // becoming a GDBus error. Floating parameters are taken over by the call.
    GVariant *reply = g_dbus_connection_call_sync(
        bus ? bus : SystemBus(), kBusName, path, interface, method, parameters, nullptr,
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, error.outPtr());
    return Answer::From(reply, error.get());
}

Answer Call(const char *method, GVariant *parameters)
{
    return CallOn(SystemBus(), kInterface, method, parameters);
}

Answer Call(const char *method, const char *parameters)
{
    GUniqueOutPtr<GError> error;
    // g_variant_parse returns a full reference, not a floating one, so it is held here and
    // released after the call.
    GUniquePtr<GVariant> value(
        g_variant_parse(nullptr, parameters, nullptr, nullptr, error.outPtr()));
    if (!value) {
        ADD_FAILURE() << parameters << ": " << error->message;
        return {};
    }
    return Call(method, value.get());
}

Answer SetAllowed(const StringList &apis)
{
    return SetAllowed(SystemBus(), apis);
}

Answer SetAllowed(GDBusConnection *bus, const StringList &apis)
{
    return CallOn(bus, kInterface, "SetAllowed", StrvTuple(apis));
}

Answer SetAllowAll(bool state)
{
    return SetAllowAll(SystemBus(), state);
}

Answer SetAllowAll(GDBusConnection *bus, bool state)
{
    return CallOn(bus, kInterface, "SetAllowAll", g_variant_new("(b)", state));
}

std::optional<StringList> GetAllowed()
{
    return GetAllowed(SystemBus());
}

std::optional<StringList> GetAllowed(GDBusConnection *bus, Answer *answer_out)
{
    Answer answer = CallOn(bus, kInterface, "GetAllowed", nullptr);
    // CallOn accepts a reply of whatever type, so the type is checked before the child is taken
    // out of it.
    if (!answer.reply || !g_variant_is_of_type(answer.reply.get(), G_VARIANT_TYPE("(as)"))) {
        // A caller that passes answer_out expects that the call may fail and gets the answer to
        // look at; for others it is a test failure.
        if (answer_out)
            *answer_out = std::move(answer);
        else
            ADD_FAILURE() << "GetAllowed: " << answer;
        return std::nullopt;
    }
    GUniquePtr<GVariant> apis(g_variant_get_child_value(answer.reply.get(), 0));
    return StringsOf(apis.get());
}

// Makes the call through the gdbus program, since the test process cannot change its own user for
// one call. The printed result is turned back into an Answer, so that Replied and FailedWith work
// on it as on a direct call.
Answer CallAs(RunAs as, const char *method, const StringList &args)
{
    StringList argv = {"gdbus",     "call",     "--system",
                       "--dest",    kBusName,   "--object-path",
                       kObjectPath, "--method", std::string(kInterface) + "." + method};
    argv.insert(argv.end(), args.begin(), args.end());
    const CommandResult result = Run(argv, as);
    // gdbus(1) prints the reply as g_variant_print() does, types included.
    if (result.status == ExitStatus::ExitedWith(0)) {
        GUniqueOutPtr<GError> error;
        GVariant *reply =
            g_variant_parse(nullptr, result.out.c_str(), nullptr, nullptr, error.outPtr());
        if (!reply)
            ADD_FAILURE() << "unexpected gdbus output: " << result << " (" << error->message << ")";
        return Answer::From(reply, error.get());
    }
    const std::string prefix = "Error: GDBus.Error:";
    // The search starts behind the prefix, whose own colons would match otherwise. The name itself
    // has no colon, so the first ": " ends it, and later ones belong to the message.
    const size_t colon = result.err.find(": ", prefix.size());
    // The order matters: an empty output already fails the comparison with the prefix, so back()
    // is not reached on an empty string.
    if (result.err.compare(0, prefix.size(), prefix) != 0 || colon == std::string::npos ||
        result.err.back() != '\n') {
        ADD_FAILURE() << "unexpected gdbus output: " << result;
        return {};
    }
    const std::string name = result.err.substr(prefix.size(), colon - prefix.size());
    // The 3 stands for the colon, the space and the final newline. The prefix has 19 characters,
    // so for name "a.b.C" and text "no" the colon is at 24 of 29, and 29 - 24 - 3 = 2.
    const std::string message = result.err.substr(colon + 2, result.err.size() - colon - 3);
    // Rebuilt as GDBus would make it, so that From splits name and message the same way for both
    // kinds of call.
    GUniquePtr<GError> error(g_dbus_error_new_for_dbus_error(name.c_str(), message.c_str()));
    return Answer::From(nullptr, error.get());
}

// Sends the call and returns at once. The callback gets its own shared pointer to the state, so an
// answer that arrives after this object is gone still has a place to go.
PendingCall::PendingCall(GDBusConnection *bus, const char *method, GVariant *parameters)
    : m_state(std::make_shared<State>())
{
    g_dbus_connection_call(bus ? bus : SystemBus(), kBusName, kObjectPath, kInterface, method,
                           parameters, nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, OnAnswer,
                           new std::shared_ptr<State>(m_state));
}

Answer PendingCall::Wait(std::chrono::milliseconds timeout)
{
    if (!PollUntil([this] { return Done(); }, timeout)) {
        ADD_FAILURE() << "no answer after " << Milliseconds(timeout);
        return {};
    }
    // Moves the answer out, so it can be fetched once.
    return std::move(m_state->answer);
}

void PendingCall::OnAnswer(GObject *source, GAsyncResult *result, gpointer data)
{
    // Takes over the shared pointer made by the constructor and deletes it on return.
    std::unique_ptr<std::shared_ptr<State>> state(static_cast<std::shared_ptr<State> *>(data));
    GUniqueOutPtr<GError> error;
    GVariant *reply =
        g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, error.outPtr());
    (*state)->answer = Answer::From(reply, error.get());
    (*state)->done = true;
}

// Kills the holder first, as Release waits for it to end. The kernel drops the lock with the
// process.
LockHolder::~LockHolder()
{
    if (m_pid > 0) {
        kill(m_pid, SIGKILL);
        Release();
    }
}

::testing::AssertionResult LockHolder::Take()
{
    // One pipe tells the parent that the lock is taken, the other tells the child to let go.
    int ready[2], release[2];
    if (pipe2(ready, O_CLOEXEC) != 0 || pipe2(release, O_CLOEXEC) != 0)
        return ::testing::AssertionFailure() << "pipe: " << std::strerror(errno);
    m_pid = fork();
    if (m_pid == 0) {
        // Only async-signal-safe calls: the test process has threads.
        close(ready[0]);
        // The child must close its copy of the writing end, or its read below would never see the
        // end of file.
        close(release[1]);
        const int fd = open(kLockPath, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        // Waits as long as someone else has the lock; the parent gives up on the ready byte after
        // 10 seconds.
        if (fd < 0 || flock(fd, LOCK_EX) != 0)
            _exit(2);
        const char byte = 1;
        if (write(ready[1], &byte, 1) != 1)
            _exit(3);
        char ignored;
        // Nothing is ever written to this pipe. The read returns when the parent closes its end,
        // also when the test program dies, so the lock is not left behind.
        while (read(release[0], &ignored, 1) < 0 && errno == EINTR) {
        }
        _exit(0);
    }
    // With the writing end closed here, a child that fails shows as end of file at once, rather
    // than after the full wait.
    close(ready[1]);
    close(release[0]);
    m_release = release[1];
    if (m_pid < 0) {
        close(ready[0]);
        return ::testing::AssertionFailure() << "fork: " << std::strerror(errno);
    }
    pollfd fd = {ready[0], POLLIN, 0};
    char byte = 0;
    const bool took = poll(&fd, 1, 10000) == 1 && read(ready[0], &byte, 1) == 1;
    close(ready[0]);
    if (!took)
        return ::testing::AssertionFailure() << "the lock holder did not take the lock";
    return ::testing::AssertionSuccess();
}

// Closes the pipe, which makes the child exit and so drop the lock, and waits for it. Both members
// are reset on the way, so a second call does nothing and gives the kind None.
ExitStatus LockHolder::Release()
{
    if (m_release >= 0)
        close(std::exchange(m_release, -1));
    int status = 0;
    if (m_pid <= 0 || waitpid(std::exchange(m_pid, -1), &status, 0) < 0)
        return {};
    return ExitStatus::FromWaitStatus(status);
}

bool HasFileOpen(pid_t pid, const std::string &path)
{
    std::error_code error;
    // The links under /proc show resolved paths, so the path is resolved too before the
    // comparison. A file that no longer exists gives false.
    const fs::path target = fs::canonical(path, error);
    if (error)
        return false;
    for (const auto &entry :
         fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
        std::error_code ignored;
        if (fs::read_symlink(entry.path(), ignored) == target)
            return true;
    }
    return false;
}

void DaemonTest::Prepare()
{
    BeforeStart();
    // A failed ASSERT in BeforeStart leaves only that function, so it has to be asked for here, or
    // the daemon would start on a half-made set-up.
    if (HasFatalFailure() || !StartsAtSetUp())
        return;
    StartDaemon();
}

void DaemonTest::CleanUp()
{
    if (m_daemon && m_daemon->Pid() > 0 && !m_daemon->Stopped()) {
        // A daemon that ended without being asked to is a failure even if the test noticed
        // nothing; how it ended goes into the message.
        EXPECT_TRUE(m_daemon->Running()) << "the daemon ended: " << m_daemon->WaitExit();
        if (m_daemon->Running()) {
            EXPECT_EQ(m_daemon->Stop(), ExitStatus::ExitedWith(0));
        }
    }
    // Runs whether or not there was a daemon, and after its end, so that a subclass can look at
    // what it left behind.
    AfterStop();
}

void DaemonTest::StartDaemon()
{
    // Replaces an earlier Daemon object, whose destructor runs first, by a new one without pid or
    // status, as Start refuses an object that was started before.
    m_daemon.emplace();
    ASSERT_TRUE(m_daemon->Start());
    // Its start-up lines are all in, so that later lines can be told apart.
    ASSERT_TRUE(m_daemon->WaitForLog(StartedLine()));
    ASSERT_TRUE(WaitForNameOwner(kBusName));
}

void DaemonTest::StopDaemon()
{
    ASSERT_EQ(m_daemon->Stop(), ExitStatus::ExitedWith(0));
    ASSERT_TRUE(WaitForNameOwner(kBusName, false));
}

void DaemonTest::RestartDaemon()
{
    // The assertion returns from this function if the stop failed, so that no second daemon is
    // started beside the first.
    ASSERT_NO_FATAL_FAILURE(StopDaemon());
    StartDaemon();
}

// Returns the number of records the current daemon has logged so far, notes of the platform
// included. A mark is good for that daemon only: after RestartDaemon the log is that of another
// pid.
size_t DaemonTest::Mark()
{
    EXPECT_TRUE(SyncSyslog());
    return m_daemon->Log().size();
}

std::vector<LogRecord> DaemonTest::RecordsSince(size_t mark)
{
    EXPECT_TRUE(SyncSyslog());
    const std::vector<LogRecord> records = m_daemon->Log();
    std::vector<LogRecord> result;
    // The mark counted the platform notes too, so the records are indexed first and filtered
    // afterwards. With a mark of 4 and 7 records, numbers 4, 5 and 6 are looked at.
    for (size_t i = mark; i < records.size(); ++i) {
        if (!IsPlatformNote(records[i]))
            result.push_back(records[i]);
    }
    return result;
}

std::vector<Line> DaemonTest::LinesSince(size_t mark)
{
    return ServiceLines(RecordsSince(mark));
}

} // namespace kvconf::test
