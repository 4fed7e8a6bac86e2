// SPDX-License-Identifier: LGPL-2.1-or-later
// D-Bus messages built and sent with libdbus rather than GLib, for the tests
// of what the daemon's GDBus makes of messages from other peers: a message is
// kept as the bytes libdbus marshals it to (the form the bus delivers, and the
// form of the files under tests/hostile/undecodable), and sent by
// kvconf-bus-send, as root or as another user.

#pragma once

#include "kvconf-test.h"

#include <dbus/dbus.h>

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

namespace kvconf::test
{

struct DBusMessageUnref {
    void operator()(DBusMessage *message) const { dbus_message_unref(message); }
};
using DBusMessagePtr = std::unique_ptr<DBusMessage, DBusMessageUnref>;

using WireMessage = std::vector<char>;

// The message as libdbus marshals it; empty when it cannot.
WireMessage Marshal(DBusMessage *message);
// Kind, destination, path, interface, member, signature and size, on one line.
std::string Describe(const WireMessage &message);
// "6c 01 00 01 ...", 32 bytes a line.
std::string HexDump(const WireMessage &message);

// A file of one marshalled message; empty when it cannot be read.
WireMessage ReadWireFile(const std::string &path);
bool WriteWireFile(const std::string &path, const WireMessage &message);

// A kvconf-bus-send of its own, connected as root or as uid 65534, fed one
// message at a time.
class BusSender
{
  public:
    explicit BusSender(RunAs as);
    BusSender(const BusSender &) = delete;
    BusSender &operator=(const BusSender &) = delete;
    ~BusSender();

    enum class Outcome {
        Pong,     // the daemon's connection read the message and still answers
        NoPong,   // no answer to the ping that followed it
        Unusable, // not a message, or the sender is gone
    };
    // Sends the message, then pings the service on the same connection.
    Outcome Send(const WireMessage &message);

  private:
    pid_t m_pid = -1;
    int m_in = -1;
    int m_out = -1;
};

} // namespace kvconf::test
