// SPDX-License-Identifier: LGPL-2.1-or-later
#include "kvconf-test-wire.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

// Keeps D-Bus messages as raw bytes, describes them for failure texts, and has a helper process
// put them on the bus. Marshal and ReadWireFile both yield the byte vector that the other
// functions take, with an empty vector standing for failure. A BusSender spawns the helper with a
// pipe in each direction; Send writes one message and then waits for a one-byte answer. The
// answers carry no identity, so a message has to be answered before the next one is written.
extern char **environ;

namespace kvconf::test
{

namespace
{

// Longer than kvconf-bus-send's own bounds: the owner look-up and the ping.
constexpr int kAnswerTimeoutMs = 20000;

const char *MessageKind(int type)
{
    switch (type) {
    case DBUS_MESSAGE_TYPE_METHOD_CALL:
        return "method call";
    case DBUS_MESSAGE_TYPE_SIGNAL:
        return "signal";
    case DBUS_MESSAGE_TYPE_METHOD_RETURN:
        return "method return";
    case DBUS_MESSAGE_TYPE_ERROR:
        return "error";
    }
    return "message";
}

const char *OrNone(const char *text)
{
    return text ? text : "(none)";
}

} // namespace

// Changes the caller's message when it has no serial yet: it keeps serial 1 afterwards.
WireMessage Marshal(DBusMessage *message)
{
    // The bus gives every message a serial of its sender's; the marshalled
    // form needs one that is not 0.
    if (dbus_message_get_serial(message) == 0)
        dbus_message_set_serial(message, 1);
    char *data = nullptr;
    int length = 0;
    if (!dbus_message_marshal(message, &data, &length))
        return {};
    // The buffer belongs to libdbus, so it is copied and then released with dbus_free rather than
    // free.
    WireMessage bytes(data, data + length);
    dbus_free(data);
    return bytes;
}

std::string Describe(const WireMessage &bytes)
{
    DBusError error;
    dbus_error_init(&error);
    DBusMessagePtr message(
        dbus_message_demarshal(bytes.data(), static_cast<int>(bytes.size()), &error));
    if (!message) {
        std::string text = "not a message (" + std::to_string(bytes.size()) +
                           " bytes: " + (error.message ? error.message : "?") + ")";
        dbus_error_free(&error);
        return text;
    }
    std::ostringstream out;
    out << MessageKind(dbus_message_get_type(message.get())) << " to "
        << OrNone(dbus_message_get_destination(message.get())) << " "
        << OrNone(dbus_message_get_path(message.get())) << " "
        << OrNone(dbus_message_get_interface(message.get())) << "."
        << OrNone(dbus_message_get_member(message.get())) << " signature '"
        << dbus_message_get_signature(message.get()) << "', " << bytes.size() << " bytes";
    if (dbus_message_get_no_reply(message.get()))
        out << ", no reply expected";
    return out.str();
}

std::string HexDump(const WireMessage &bytes)
{
    std::string text;
    char hex[4];
    for (size_t i = 0; i < bytes.size(); ++i) {
        // The cast keeps a byte such as 0xff from being sign-extended where char is signed, which
        // would print more than two digits.
        std::snprintf(hex, sizeof(hex), "%02x", static_cast<unsigned char>(bytes[i]));
        text += hex;
        // A newline follows the 32nd byte of a row and the last byte of all: 33 bytes give a full
        // row and a row of one. An empty message gives an empty text.
        text += (i % 32 == 31 || i + 1 == bytes.size()) ? '\n' : ' ';
    }
    return text;
}

// An unreadable file gives an empty vector, which Send answers with Unusable.
WireMessage ReadWireFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return WireMessage(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool WriteWireFile(const std::string &path, const WireMessage &message)
{
    std::ofstream out(path, std::ios::binary);
    out.write(message.data(), static_cast<std::streamsize>(message.size()));
    return static_cast<bool>(out);
}

BusSender::BusSender(RunAs as)
{
    // A sender that is gone shows as an outcome, not as SIGPIPE.
    signal(SIGPIPE, SIG_IGN);
    std::vector<std::string> argv;
    if (as == RunAs::Nobody)
        argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
    argv.push_back(KVCONF_BUS_SEND_PATH);
    std::vector<char *> args;
    // The pointers lead into the strings of argv, so argv must not change until the spawn is done.
    for (std::string &arg : argv)
        args.push_back(arg.data());
    args.push_back(nullptr);

    int to_child[2], from_child[2];
    if (pipe2(to_child, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return;
    }
    if (pipe2(from_child, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        close(to_child[0]);
        close(to_child[1]);
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_child[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], STDOUT_FILENO);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t all_signals;
    sigfillset(&all_signals);
    // An ignored signal stays ignored across exec, so without this reset the helper would inherit
    // the SIGPIPE setting made above.
    posix_spawnattr_setsigdefault(&attributes, &all_signals);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
    const int error = posix_spawnp(&m_pid, args[0], &actions, &attributes, args.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    // With the child's ends closed here, the exit of the helper shows as end of file on m_out and
    // as a write error on m_in.
    close(to_child[0]);
    close(from_child[1]);
    if (error != 0) {
        ADD_FAILURE() << "cannot run " << argv[0] << ": " << std::strerror(error);
        m_pid = -1;
        close(to_child[1]);
        close(from_child[0]);
        return;
    }
    m_in = to_child[1];
    m_out = from_child[0];
}

BusSender::~BusSender()
{
    if (m_in >= 0)
        close(m_in);
    if (m_out >= 0)
        close(m_out);
    if (m_pid > 0) {
        // At the end of its input it exits; one stuck in a call is ended.
        int status = 0;
        // Waits up to 200 times 10 ms, two seconds, for the helper to leave.
        for (int i = 0; i < 200 && waitpid(m_pid, &status, WNOHANG) == 0; ++i)
            usleep(10000);
        // Once the loop has reaped the helper, this call returns -1 rather than 0, so the signal
        // cannot reach a process that was given the same pid later.
        if (waitpid(m_pid, &status, WNOHANG) == 0) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, &status, 0);
        }
    }
}

BusSender::Outcome BusSender::Send(const WireMessage &message)
{
    if (m_in < 0 || message.empty())
        return Outcome::Unusable;
    size_t written = 0;
    // A pipe may take only part of a large message, so the rest is written from where the last
    // write ended.
    while (written < message.size()) {
        const ssize_t n = write(m_in, message.data() + written, message.size() - written);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return Outcome::Unusable;
        written += static_cast<size_t>(n);
    }
    pollfd fd = {m_out, POLLIN, 0};
    if (poll(&fd, 1, kAnswerTimeoutMs) <= 0)
        return Outcome::Unusable;
    char answer = 0;
    if (read(m_out, &answer, 1) != 1)
        return Outcome::Unusable;
    return answer == 'k' ? Outcome::Pong : answer == 'x' ? Outcome::NoPong : Outcome::Unusable;
}

} // namespace kvconf::test
