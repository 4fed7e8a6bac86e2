// SPDX-License-Identifier: LGPL-2.1-or-later
// kvconf-syslog-sink: the system log of the test sandbox.
//
// Serves a datagram socket (the sandbox's /dev/log) and appends one record per
// received message to a file, in the format that kvconf::test::ReadSyslog()
// parses (see tests/common/kvconf-test.h):
//
//     PRI <TAB> IDENT <TAB> PID <TAB> MESSAGE <LF>
//
// PRI is the decimal priority from the "<PRI>" header (facility * 8 + severity),
// IDENT the tag before "[PID]:" or ":", PID the number in brackets or 0 when the
// sender gave none. In IDENT and MESSAGE a backslash is written as "\\", a
// newline as "\n" and a tab as "\t", so every record is exactly one line. Each
// record is written with a single write(2) on an O_APPEND descriptor, so readers
// polling the file see whole records as soon as they arrive.
//
// SIGTERM or SIGINT makes it drain what is already queued on the socket and
// exit, so the last lines of a stopping process are not lost.

#include "unique-fd.h"

#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace
{

struct Record {
    int priority = 13; // user.notice, what RFC 3164 assumes for a message without a header
    std::string_view ident;
    long pid = 0;
    std::string_view message;
};

bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}

// "Mmm dd hh:mm:ss " as written by syslog(3) and logger(1).
bool HasBsdTimestamp(std::string_view text)
{
    if (text.size() < 16)
        return false;
    return text[3] == ' ' && text[6] == ' ' && text[9] == ':' && text[12] == ':' && text[15] == ' ';
}

Record Parse(std::string_view text)
{
    Record record;
    while (!text.empty() && (text.back() == '\0' || text.back() == '\n'))
        text.remove_suffix(1);

    if (text.size() >= 3 && text[0] == '<') {
        size_t end = 1;
        int priority = 0;
        while (end < text.size() && end <= 4 && IsDigit(text[end])) {
            priority = priority * 10 + (text[end] - '0');
            ++end;
        }
        if (end > 1 && end < text.size() && text[end] == '>' && priority <= 191) {
            record.priority = priority;
            text.remove_prefix(end + 1);
        }
    }
    if (HasBsdTimestamp(text))
        text.remove_prefix(16);

    record.message = text;
    size_t tag_end = text.find_first_of(":[ ");
    if (tag_end == std::string_view::npos || tag_end == 0)
        return record;
    std::string_view ident = text.substr(0, tag_end);
    size_t pos = tag_end;
    long pid = 0;
    if (text[pos] == '[') {
        size_t close = text.find(']', pos);
        if (close == std::string_view::npos || close == pos + 1)
            return record;
        for (size_t i = pos + 1; i < close; ++i) {
            if (!IsDigit(text[i]))
                return record;
            pid = pid * 10 + (text[i] - '0');
        }
        pos = close + 1;
    }
    if (pos >= text.size() || text[pos] != ':')
        return record;
    ++pos;
    if (pos < text.size() && text[pos] == ' ')
        ++pos;
    record.ident = ident;
    record.pid = pid;
    record.message = text.substr(pos);
    return record;
}

void AppendEscaped(std::string &out, std::string_view text)
{
    for (char c : text) {
        switch (c) {
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            out += c;
        }
    }
}

const char *SeverityName(int priority)
{
    static const char *const names[] = {"emerg",   "alert",  "crit", "err",
                                        "warning", "notice", "info", "debug"};
    return names[priority & 7];
}

const char *FacilityName(int priority)
{
    static const char *const names[] = {
        "kern",   "user",   "mail",     "daemon", "auth",   "syslog",   "lpr",     "news",
        "uucp",   "cron",   "authpriv", "ftp",    "ntp",    "security", "console", "cron2",
        "local0", "local1", "local2",   "local3", "local4", "local5",   "local6",  "local7"};
    return names[(priority >> 3) % 24];
}

bool WriteAll(int fd, std::string_view data)
{
    while (!data.empty()) {
        ssize_t written = write(fd, data.data(), data.size());
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data.remove_prefix(static_cast<size_t>(written));
    }
    return true;
}

bool Store(int out_fd, bool echo, std::string_view datagram)
{
    Record record = Parse(datagram);

    std::string line = std::to_string(record.priority);
    line += '\t';
    AppendEscaped(line, record.ident);
    line += '\t';
    line += std::to_string(record.pid);
    line += '\t';
    AppendEscaped(line, record.message);
    line += '\n';
    if (!WriteAll(out_fd, line)) {
        std::fprintf(stderr, "kvconf-syslog-sink: write failed: %s\n", std::strerror(errno));
        return false;
    }

    if (echo) {
        std::string shown = "syslog: ";
        shown += record.ident.empty() ? std::string_view("-") : record.ident;
        if (record.pid != 0)
            shown += "[" + std::to_string(record.pid) + "]";
        shown += " <";
        shown += FacilityName(record.priority);
        shown += '.';
        shown += SeverityName(record.priority);
        shown += "> ";
        shown += record.message;
        shown += '\n';
        WriteAll(STDERR_FILENO, shown);
    }
    return true;
}

int Usage()
{
    std::fprintf(stderr, "usage: kvconf-syslog-sink --socket PATH --output FILE [--echo]\n");
    return 2;
}

} // namespace

int main(int argc, char **argv)
{
    const char *socket_path = nullptr;
    const char *output_path = nullptr;
    bool echo = false;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg == "--socket" && i + 1 < argc)
            socket_path = argv[++i];
        else if (arg == "--output" && i + 1 < argc)
            output_path = argv[++i];
        else if (arg == "--echo")
            echo = true;
        else
            return Usage();
    }
    if (!socket_path || !output_path)
        return Usage();

    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    sigprocmask(SIG_BLOCK, &stop_signals, nullptr);
    kvconf::UniqueFd signal_fd(signalfd(-1, &stop_signals, SFD_CLOEXEC));
    if (!signal_fd) {
        std::perror("kvconf-syslog-sink: signalfd");
        return 1;
    }

    kvconf::UniqueFd out_fd(open(output_path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    if (!out_fd) {
        std::fprintf(stderr, "kvconf-syslog-sink: %s: %s\n", output_path, std::strerror(errno));
        return 1;
    }

    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (std::strlen(socket_path) >= sizeof(address.sun_path)) {
        std::fprintf(stderr, "kvconf-syslog-sink: socket path too long: %s\n", socket_path);
        return 1;
    }
    std::strcpy(address.sun_path, socket_path);
    kvconf::UniqueFd sock(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!sock) {
        std::perror("kvconf-syslog-sink: socket");
        return 1;
    }
    int buffer_size = 4 * 1024 * 1024;
    setsockopt(sock.get(), SOL_SOCKET, SO_RCVBUF, &buffer_size, sizeof(buffer_size));
    unlink(socket_path);
    // Every user of the sandbox may log, as on a real system.
    mode_t old_umask = umask(0);
    int bound = bind(sock.get(), reinterpret_cast<sockaddr *>(&address), sizeof(address));
    umask(old_umask);
    if (bound < 0) {
        std::fprintf(stderr, "kvconf-syslog-sink: bind %s: %s\n", socket_path,
                     std::strerror(errno));
        return 1;
    }

    std::vector<char> buffer(256 * 1024);
    bool stopping = false;
    while (true) {
        pollfd fds[2] = {{sock.get(), POLLIN, 0}, {signal_fd.get(), POLLIN, 0}};
        int ready = poll(fds, stopping ? 1 : 2, stopping ? 0 : -1);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            std::perror("kvconf-syslog-sink: poll");
            return 1;
        }
        if (ready == 0)
            break;
        if (fds[0].revents & POLLIN) {
            ssize_t size = recv(sock.get(), buffer.data(), buffer.size(), MSG_DONTWAIT);
            if (size >= 0 && !Store(out_fd.get(), echo, std::string_view(buffer.data(), size)))
                return 1;
        }
        if (!stopping && (fds[1].revents & POLLIN)) {
            signalfd_siginfo info;
            if (read(signal_fd.get(), &info, sizeof(info)) == sizeof(info))
                stopping = true;
        }
    }
    sock.reset();
    unlink(socket_path);
    return 0;
}
