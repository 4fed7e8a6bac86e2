// SPDX-License-Identifier: LGPL-2.1-or-later
// Benchmark of korvaneconf against the real daemon and the real polkitd, run
// inside kvconf-sandbox (bench/run does that). Prints one Markdown table.
//
// Every method call is authorized by polkitd, so the floor a GetAllowed round
// trip is measured against is what the call cannot avoid: one bare round trip
// to the daemon (org.freedesktop.DBus.Peer.Ping) plus one polkit
// CheckAuthorization for the same caller and action, made from this process.

#include "bench-support.h"
#include "glib-ptr.h"

#include <gio/gio.h>
#include <polkit/polkit.h>

#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace
{

using namespace kvconf::bench;

using Clock = std::chrono::steady_clock;
using StringList = std::vector<std::string>;

constexpr const char *kGetAction = "com.tevo.addondevmode1.getallowed";
// The floor runs beside the daemon under a name of its own, which the bus
// policy written by AllowFloorName() lets root own and call, and saves where
// the daemon does not.
constexpr const char *kFloorName = "com.tevo.KvconfFloor";
constexpr const char *kFloorPolicy = "/etc/dbus-1/system.d/com.tevo.KvconfFloor.conf";
constexpr const char *kFloorDir = "/etc/korvaneconf-floor";
constexpr double kLargeGetTarget = 1.15;
constexpr double kLargeSetTarget = 1.2;

constexpr double kFloorTarget = 1.15;
// 8192 KiB, in the unit RssKiB() returns. It is compared with a strict "less than" and applied to
// the two idle figures, not to the ones taken around the large list.
constexpr double kIdleRssTargetKiB = 8 * 1024;
// Per-entry cost at 100 000 entries may exceed the one at 10 000 by this much
// and still count as linear growth: caches and allocator effects, not O(n²).
constexpr double kLinearTolerance = 1.5;

struct Options {
    std::string daemon = KVCONF_DAEMON_PATH;
    int rounds = 15;
    int calls = 600;
    // For profiling: only this many GetAllowed calls, no table.
    int get_loop = 0;
    // For profiling: only this many SetAllowed calls of 100 000 entries.
    int set_loop = 0;
    // A directory on the storage whose syncs SetAllowed is measured with.
    std::string config_storage;
    // Only the calls side by side with the floor's.
    bool pairs_only = false;
};

// Microseconds per call of count calls of f.
template <typename F>
double MicrosPerCall(int count, F &&f)
{
    // The steady clock does not jump when the wall clock is set. The loop itself is timed too, and
    // count must be above zero because it divides the result.
    const Clock::time_point start = Clock::now();
    for (int i = 0; i < count; ++i)
        f();
    const std::chrono::duration<double, std::micro> elapsed = Clock::now() - start;
    return elapsed.count() / count;
}

// The daemon, or the floor with its arguments and the environment entries
// added to this process's.
class Daemon
{
  public:
    explicit Daemon(std::string path, StringList args = {}, StringList env = {})
        : m_path(std::move(path)), m_args(std::move(args)), m_env(std::move(env))
    {
    }
    Daemon(const Daemon &) = delete;
    Daemon &operator=(const Daemon &) = delete;
    ~Daemon() { Stop(); }

    void Start()
    {
        std::vector<char *> argv{m_path.data()};
        for (std::string &arg : m_args)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        kvconf::GUniquePtr<char *> envp(g_get_environ());
        for (const std::string &entry : m_env) {
            const size_t equals = entry.find('=');
            envp.reset(g_environ_setenv(envp.release(), entry.substr(0, equals).c_str(),
                                        entry.c_str() + equals + 1, TRUE));
        }
        kvconf::GUniqueOutPtr<GError> error;
        if (!g_spawn_async(nullptr, argv.data(), envp.get(), G_SPAWN_DO_NOT_REAP_CHILD, nullptr,
                           nullptr, &m_pid, error.outPtr()))
            Die("cannot start " + m_path + ": " + error->message);
    }

    // Starts the process's peak of resident memory (VmHWM) anew.
    void ResetPeak() const
    {
        std::ofstream("/proc/" + std::to_string(m_pid) + "/clear_refs") << "5\n";
    }

    // The resident memory once it has settled: unchanged over 1.5 s, longer
    // than the daemon leaves its heap as it is after a large call, or after
    // 6 s.
    double SettledRssKiB() const
    {
        double last = RssKiB();
        const Clock::time_point deadline = Clock::now() + std::chrono::seconds(6);
        Clock::time_point since = Clock::now();
        while (Clock::now() < deadline && Clock::now() - since < std::chrono::milliseconds(1500)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            const double now = RssKiB();
            if (now != last) {
                last = now;
                since = Clock::now();
            }
        }
        return last;
    }

    void Stop()
    {
        // Makes a second call harmless: main stops the daemon itself and the destructor then calls
        // this again. The test also matters because kill() with -1 signals every process it may
        // reach.
        if (m_pid <= 0)
            return;
        kill(m_pid, SIGTERM);
        int status;
        // Blocks until the daemon has really exited and collects its status, so that no zombie
        // stays behind. Resetting m_pid afterwards keeps a reused pid from being signalled.
        waitpid(m_pid, &status, 0);
        m_pid = -1;
    }

    // VmRSS from /proc/<pid>/status, in KiB.
    double RssKiB() const { return StatusKiB("VmRSS:"); }
    double PeakKiB() const { return StatusKiB("VmHWM:"); }

  private:
    double StatusKiB(const std::string &field) const
    {
        std::ifstream status("/proc/" + std::to_string(m_pid) + "/status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind(field, 0) == 0)
                return std::atof(line.c_str() + field.size());
        }
        Die("no " + field + " for " + m_path + " (pid " + std::to_string(m_pid) + ")");
    }

    std::string m_path;
    StringList m_args, m_env;
    GPid m_pid = -1;
};

class Client
{
  public:
    Client()
    {
        kvconf::GUniqueOutPtr<GError> error;
        m_bus = kvconf::GRefPtr<GDBusConnection>::adopt(
            g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, error.outPtr()));
        if (!m_bus)
            Die(std::string("cannot connect to the system bus: ") + error->message);
        // polkit_authority_get_sync() uses the same shared connection, so the
        // direct check comes from the same unique name as the method calls.
        m_authority = kvconf::GRefPtr<PolkitAuthority>::adopt(
            polkit_authority_get_sync(nullptr, error.outPtr()));
        if (!m_authority)
            Die(std::string("cannot reach polkitd: ") + error->message);
        // The subject is the unique name of m_bus, so the connection has to exist first. Both
        // kinds of direct check then ask about the same caller that polkitd is asked about for the
        // method calls.
        m_subject = kvconf::GRefPtr<PolkitSubject>::adopt(
            polkit_system_bus_name_new(g_dbus_connection_get_unique_name(m_bus.get())));

        // g_bus_get_sync() hands out one shared connection per process, so a second unique name
        // needs a connection opened by address. The message-bus flag makes GDBus say Hello to the
        // bus, which is what assigns that name.
        kvconf::GUniquePtr<char> address(
            g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, error.outPtr()));
        if (address)
            m_other =
                kvconf::GRefPtr<GDBusConnection>::adopt(g_dbus_connection_new_for_address_sync(
                    address.get(),
                    GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                         G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                    nullptr, nullptr, error.outPtr()));
        // Covers both steps: when the address lookup fails, m_other stays empty and error still
        // holds the lookup's message.
        if (!m_other)
            Die(std::string("cannot open a second connection: ") + error->message);
    }

    void WaitForService(const char *name = kServiceName)
    {
        const Clock::time_point deadline = Clock::now() + std::chrono::seconds(10);
        while (!NameHasOwner(name)) {
            if (Clock::now() > deadline)
                Die(std::string("no process took ") + name);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    void Ping() { Call("org.freedesktop.DBus.Peer", "Ping", nullptr, "()"); }

    // GDBus answers this from the daemon's main loop, like the methods, but
    // with no authorization and no work: Ping plus the dispatch to the loop.
    void GetAllProperties()
    {
        kvconf::GUniquePtr<GVariant> reply(Call("org.freedesktop.DBus.Properties", "GetAll",
                                                g_variant_new("(s)", kServiceName), "(a{sv})"));
    }

    void CheckAuthorization()
    {
        // The check through the polkit library. No flag is passed, so polkitd may not ask a user
        // to authenticate, and the answer depends on its rules alone.
        kvconf::GUniqueOutPtr<GError> error;
        auto result = kvconf::GRefPtr<PolkitAuthorizationResult>::adopt(
            polkit_authority_check_authorization_sync(
                m_authority.get(), m_subject.get(), kGetAction, nullptr,
                POLKIT_CHECK_AUTHORIZATION_FLAGS_NONE, nullptr, error.outPtr()));
        if (!result)
            Die(std::string("CheckAuthorization: ") + error->message);
        // A refusal is a valid answer and not an error, so it needs its own test; otherwise the
        // floor could be built from refused checks.
        if (!polkit_authorization_result_get_is_authorized(result.get()))
            Die(std::string("this process is not authorized for ") + kGetAction);
    }

    // CheckAuthorization called directly for the subject of the method calls,
    // either from that same connection or, as the daemon asks, from another.
    void RawCheckAuthorization(bool from_other)
    {
        GVariantBuilder subject;
        g_variant_builder_init(&subject, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&subject, "{sv}", "name",
                              g_variant_new_string(g_dbus_connection_get_unique_name(m_bus.get())));
        // g_variant_new() consumes the builder and the empty details array. The 0u stands for no
        // flags and the last string is an empty cancellation id. args is a floating reference that
        // the call below takes over, so nothing here releases it.
        GVariant *args =
            g_variant_new("((sa{sv})s@a{ss}us)", "system-bus-name", &subject, kGetAction,
                          g_variant_new_array(G_VARIANT_TYPE("{ss}"), nullptr, 0), 0u, "");
        kvconf::GUniqueOutPtr<GError> error;
        // Only the sending connection changes with from_other; the subject in args remains the
        // name of m_bus. The difference between the two timings is therefore the cost of who asks.
        kvconf::GUniquePtr<GVariant> reply(g_dbus_connection_call_sync(
            from_other ? m_other.get() : m_bus.get(), "org.freedesktop.PolicyKit1",
            "/org/freedesktop/PolicyKit1/Authority", "org.freedesktop.PolicyKit1.Authority",
            "CheckAuthorization", args, G_VARIANT_TYPE("((bba{ss}))"), G_DBUS_CALL_FLAGS_NONE,
            G_MAXINT, nullptr, error.outPtr()));
        if (!reply)
            Die(std::string("CheckAuthorization: ") + error->message);
        gboolean authorized = FALSE;
        // A null pointer makes g_variant_get() skip that value, so just the first boolean of the
        // result, whether the subject is authorized, is read.
        g_variant_get(reply.get(), "((bb@a{ss}))", &authorized, nullptr, nullptr);
        if (!authorized)
            Die(std::string("this process is not authorized for ") + kGetAction);
    }

    // The methods, of the daemon or of the floor under its name.
    size_t GetAllowed(const char *dest = kServiceName)
    {
        kvconf::GUniquePtr<GVariant> reply(
            CallTo(dest, kServicePath, kServiceName, "GetAllowed", nullptr, "(as)"));
        kvconf::GUniquePtr<GVariant> apis(g_variant_get_child_value(reply.get(), 0));
        return g_variant_n_children(apis.get());
    }

    void SetAllowed(const std::vector<const char *> &strv, const char *dest = kServiceName)
    {
        kvconf::GUniquePtr<GVariant> reply(CallTo(dest, kServicePath, kServiceName, "SetAllowed",
                                                  g_variant_new("(^as)", strv.data()), "()"));
    }

    void SetAllowAll(bool state, const char *dest)
    {
        kvconf::GUniquePtr<GVariant> reply(CallTo(dest, kServicePath, kServiceName, "SetAllowAll",
                                                  g_variant_new("(b)", state), "()"));
    }

  private:
    bool NameHasOwner(const char *name)
    {
        kvconf::GUniquePtr<GVariant> reply(CallTo("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "NameHasOwner",
                                                  g_variant_new("(s)", name), "(b)"));
        gboolean owned = FALSE;
        g_variant_get(reply.get(), "(b)", &owned);
        return owned;
    }

    // Returns a reference the caller owns, as CallTo() does; wrap it in a GUniquePtr even when the
    // content does not matter.
    GVariant *Call(const char *interface, const char *method, GVariant *args, const char *type)
    {
        return CallTo(kServiceName, kServicePath, interface, method, args, type);
    }

    GVariant *CallTo(const char *dest, const char *path, const char *interface, const char *method,
                     GVariant *args, const char *type)
    {
        kvconf::GUniqueOutPtr<GError> error;
        // G_MAXINT means no timeout, so a slow call with a large list is measured instead of cut
        // off. GDBus checks the reply against type and reports a mismatch as an error, so callers
        // can unpack the reply without testing its shape.
        GVariant *reply = g_dbus_connection_call_sync(
            m_bus.get(), dest, path, interface, method, args, G_VARIANT_TYPE(type),
            G_DBUS_CALL_FLAGS_NONE, G_MAXINT, nullptr, error.outPtr());
        if (!reply)
            Die(std::string(method) + ": " + error->message);
        return reply;
    }

    kvconf::GRefPtr<GDBusConnection> m_bus;
    kvconf::GRefPtr<PolkitAuthority> m_authority;
    kvconf::GRefPtr<PolkitSubject> m_subject;
    kvconf::GRefPtr<GDBusConnection> m_other;
};

// A list of n distinct API names of a realistic length, and its strv view.
struct ApiList {
    // strv points into the strings of names, so it is filled in a second loop: a growing names
    // could move its strings and leave the pointers dangling. For the same reason names must not
    // change later, and a copied ApiList would point into the original. With n = 2 and tag "Size"
    // the names are com.example.Size.Api0 and com.example.Size.Api1.
    explicit ApiList(size_t n, const char *tag)
    {
        for (size_t i = 0; i < n; ++i)
            names.push_back(std::string("com.example.") + tag + ".Api" + std::to_string(i));
        for (const std::string &name : names)
            strv.push_back(name.c_str());
        strv.push_back(nullptr);
    }
    StringList names;
    std::vector<const char *> strv;
};

// format must consume exactly one double and may carry the unit, as in "%.1f µs/call". Text beyond
// 63 characters is cut off.
std::string Format(const char *format, double value)
{
    char text[64];
    std::snprintf(text, sizeof(text), format, value);
    return text;
}

void Row(const std::string &what, const std::string &value, const std::string &note = "")
{
    std::printf("| %s | %s | %s |\n", what.c_str(), value.c_str(), note.c_str());
}

std::string Verdict(bool met)
{
    return met ? "met" : "**missed**";
}

Options ParseOptions(int argc, char **argv)
{
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--daemon" && i + 1 < argc)
            options.daemon = argv[++i];
        else if (arg == "--rounds" && i + 1 < argc)
            options.rounds = std::max(1, std::atoi(argv[++i]));
        else if (arg == "--calls" && i + 1 < argc)
            options.calls = std::max(10, std::atoi(argv[++i]));
        else if (arg == "--get-loop" && i + 1 < argc)
            options.get_loop = std::max(1, std::atoi(argv[++i]));
        else if (arg == "--set-loop" && i + 1 < argc)
            options.set_loop = std::max(1, std::atoi(argv[++i]));
        else if (arg == "--config-storage" && i + 1 < argc)
            options.config_storage = argv[++i];
        else if (arg == "--pairs-only")
            options.pairs_only = true;
        else
            Die("usage: kvconf-bench [--daemon PATH] [--rounds N] [--calls N] [--get-loop N] "
                "[--set-loop N] "
                "[--config-storage DIR] [--pairs-only]");
    }
    return options;
}

// The sandbox's /etc is its own: the floor's policy goes beside the daemon's,
// and the bus has read it once ReloadConfig has returned.
void AllowFloorName()
{
    std::ofstream policy(kFloorPolicy);
    policy << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
              " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
              "<busconfig>\n"
              "  <policy user=\"root\"><allow own=\""
           << kFloorName
           << "\"/></policy>\n"
              "  <policy context=\"default\"><allow send_destination=\""
           << kFloorName
           << "\"/></policy>\n"
              "</busconfig>\n";
    policy.close();
    if (!policy)
        Die(std::string("cannot write ") + kFloorPolicy);
    kvconf::GUniqueOutPtr<GError> error;
    kvconf::GUniquePtr<GVariant> reply(g_dbus_connection_call_sync(
        Bus(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "ReloadConfig", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, error.outPtr()));
    if (!reply)
        Die(std::string("cannot reload the bus policy: ") + error->message);
}

// Puts the configuration directory (or the floor's, target) on the file
// system of dir for the life of the object: the sandbox's /etc lies on tmpfs,
// where a sync costs nothing.
class ConfigOnStorage
{
  public:
    explicit ConfigOnStorage(const std::string &dir, const char *target = kConfigDir)
        : m_dir(dir), m_target(target)
    {
        std::error_code error;
        std::filesystem::remove_all(m_dir, error);
        std::filesystem::create_directories(m_dir, error);
        if (error)
            Die("cannot create " + m_dir + ": " + error.message());
        std::filesystem::create_directories(m_target, error);
        if (mount(m_dir.c_str(), m_target, nullptr, MS_BIND, nullptr) != 0)
            Die("cannot mount " + m_dir + " on " + m_target + ": " + std::strerror(errno));
    }
    ConfigOnStorage(const ConfigOnStorage &) = delete;
    ConfigOnStorage &operator=(const ConfigOnStorage &) = delete;
    ~ConfigOnStorage()
    {
        umount2(m_target, MNT_DETACH);
        std::error_code ignored;
        std::filesystem::remove_all(m_dir, ignored);
    }

  private:
    std::string m_dir;
    const char *m_target;
};

// Microseconds that f takes.
template <typename F>
double Timed(F &&f)
{
    const Clock::time_point start = Clock::now();
    f();
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

// A call of the daemon and the same call of the floor, made count times each
// in every round, the two in turn and the first of them swapped from round to
// round, so that a change of the machine's load shows in both. call(dest, i)
// makes the i-th call to dest and returns the microseconds of the part that
// counts.
struct Pair {
    std::string what;
    double daemon_us, floor_us;
    // The median of the rounds' ratios, and the least and greatest of them.
    double ratio, low, high;
    double target; // 0: none
};

template <typename F>
Pair MeasurePair(const std::string &what, int rounds, int count, double target, F &&call)
{
    call(kServiceName, 0);
    call(kFloorName, 0);
    std::vector<double> daemon_us, floor_us, ratios;
    for (int round = 0; round < rounds; ++round) {
        double sums[2] = {0, 0};
        for (int side = 0; side < 2; ++side) {
            const int which = (side + round) % 2;
            for (int i = 0; i < count; ++i)
                sums[which] += call(which == 0 ? kServiceName : kFloorName, i + 1);
        }
        daemon_us.push_back(sums[0] / count);
        floor_us.push_back(sums[1] / count);
        ratios.push_back(sums[0] / sums[1]);
    }
    return {what,
            Median(daemon_us),
            Median(floor_us),
            Median(ratios),
            *std::min_element(ratios.begin(), ratios.end()),
            *std::max_element(ratios.begin(), ratios.end()),
            target};
}

std::string Duration(double us)
{
    return us >= 10000 ? Format("%.1f ms", us / 1000) : Format("%.0f µs", us);
}

std::string Entries(size_t n)
{
    return std::to_string(n) + (n == 1 ? " entry" : " entries");
}

// What a call of n entries leaves at its peak and after, in the daemon and in
// the floor.
struct Memory {
    size_t size;
    double stored[2], set_peak[2], get_peak[2], get_after[2];
};

void PrintPairs(const std::vector<Pair> &pairs, int rounds, const std::vector<Memory> &memory,
                double idle[2])
{
    std::printf("\n| call, side by side with the floor's (%d rounds) | korvaneconf | floor | "
                "ratio | spread of the ratio | target |\n|---|---|---|---|---|---|\n",
                rounds);
    for (const Pair &pair : pairs)
        std::printf("| %s | %s | %s | %.2f | %.2f–%.2f | %s |\n", pair.what.c_str(),
                    Duration(pair.daemon_us).c_str(), Duration(pair.floor_us).c_str(), pair.ratio,
                    pair.low, pair.high,
                    pair.target > 0 ? ("≤ " + Format("%.2f", pair.target) + ": " +
                                       Verdict(pair.ratio <= pair.target))
                                          .c_str()
                                    : "");

    std::printf("\n| resident memory, KiB, korvaneconf / floor | list stored | peak of "
                "SetAllowed | peak of GetAllowed | after GetAllowed |\n|---|---|---|---|---|\n");
    std::printf("| 1 entry | %.0f / %.0f | | | |\n", idle[0], idle[1]);
    for (const Memory &m : memory)
        std::printf("| %s | %.0f / %.0f | %.0f / %.0f | %.0f / %.0f | %.0f / %.0f |\n",
                    Entries(m.size).c_str(), m.stored[0], m.stored[1], m.set_peak[0], m.set_peak[1],
                    m.get_peak[0], m.get_peak[1], m.get_after[0], m.get_after[1]);
}

// The calls side by side with the floor's, then the memory of large calls.
void RunPairs(Client &client, Daemon &daemon, Daemon &floor, const Options &options)
{
    const int rounds = options.rounds;
    const int small_calls = std::max(10, options.calls / 6);
    const ApiList one(1, "One"), three_a(3, "A"), three_b(3, "B");
    std::vector<Pair> pairs;

    auto set_both = [&](const ApiList &list) {
        client.SetAllowed(list.strv, kServiceName);
        client.SetAllowed(list.strv, kFloorName);
    };
    set_both(one);
    pairs.push_back(
        MeasurePair("GetAllowed, 1 entry", rounds, small_calls, 0, [&](const char *dest, int) {
            return Timed([&] { client.GetAllowed(dest); });
        }));
    auto set_three = [&](const char *dest, int i) {
        return Timed([&] { client.SetAllowed(i % 2 ? three_a.strv : three_b.strv, dest); });
    };
    pairs.push_back(MeasurePair("SetAllowed, 3 entries", rounds, small_calls, 0, set_three));
    if (!options.config_storage.empty()) {
        ConfigOnStorage storage(options.config_storage);
        ConfigOnStorage floor_storage(options.config_storage + "-floor", kFloorDir);
        pairs.push_back(MeasurePair("SetAllowed, 3 entries, on --config-storage", rounds,
                                    small_calls, 0, set_three));
    }
    pairs.push_back(
        MeasurePair("SetAllowAll", rounds, small_calls, 0, [&](const char *dest, int i) {
            return Timed([&] { client.SetAllowAll(i % 2, dest); });
        }));

    const size_t get_sizes[] = {10000, 100000, 500000};
    for (size_t size : get_sizes) {
        const ApiList a(size, "A"), b(size, "B");
        const int count = int(std::clamp<size_t>(200000 / size, 2, 20));
        set_both(a);
        pairs.push_back(MeasurePair("GetAllowed, " + Entries(size), rounds, count, kLargeGetTarget,
                                    [&](const char *dest, int) {
                                        return Timed([&] {
                                            if (client.GetAllowed(dest) != size)
                                                Die("GetAllowed returned a list of the wrong size");
                                        });
                                    }));
        pairs.push_back(MeasurePair("GetAllowed, " + Entries(size) + ", right after a SetAllowed",
                                    rounds, count, kLargeGetTarget, [&](const char *dest, int i) {
                                        client.SetAllowed(i % 2 ? a.strv : b.strv, dest);
                                        return Timed([&] { client.GetAllowed(dest); });
                                    }));
        if (size >= 100000)
            pairs.push_back(MeasurePair("SetAllowed, " + Entries(size), rounds, count,
                                        kLargeSetTarget, [&](const char *dest, int i) {
                                            return Timed([&] {
                                                client.SetAllowed(i % 2 ? a.strv : b.strv, dest);
                                            });
                                        }));
    }

    // Each process by itself, so that the other's work shows in neither.
    Daemon *const sides[2] = {&daemon, &floor};
    const char *const dests[2] = {kServiceName, kFloorName};
    double idle[2];
    std::vector<Memory> memory;
    for (int side = 0; side < 2; ++side) {
        client.SetAllowed(one.strv, dests[side]);
        idle[side] = sides[side]->SettledRssKiB();
    }
    for (size_t size : get_sizes) {
        const ApiList list(size, "Memory");
        Memory m{size, {}, {}, {}, {}};
        for (int side = 0; side < 2; ++side) {
            Daemon &process = *sides[side];
            process.ResetPeak();
            client.SetAllowed(list.strv, dests[side]);
            m.set_peak[side] = process.PeakKiB();
            m.stored[side] = process.SettledRssKiB();
            process.ResetPeak();
            client.GetAllowed(dests[side]);
            m.get_peak[side] = process.PeakKiB();
            m.get_after[side] = process.SettledRssKiB();
            client.SetAllowed(one.strv, dests[side]);
        }
        memory.push_back(m);
    }
    PrintPairs(pairs, rounds, memory, idle);
}

} // namespace

int main(int argc, char **argv)
{
    const Options options = ParseOptions(argc, argv);
    // The daemon writes /etc/korvaneconf and talks to polkitd: only the
    // sandbox's private ones may be used.
    if (!std::getenv("KVCONF_SANDBOX_DIR"))
        Die("run inside kvconf-sandbox (see bench/run)");
    std::error_code ignored;
    std::filesystem::remove_all(kConfigDir, ignored);

    std::filesystem::remove_all(kFloorDir, ignored);
    std::filesystem::create_directories(kFloorDir);

    Daemon daemon(options.daemon);
    daemon.Start();
    Client client;
    client.WaitForService();
    const double rss_start = daemon.RssKiB();
    // With the allocator the daemon sets for itself.
    AllowFloorName();
    Daemon floor_service(KVCONF_FLOOR_PATH, {"--name", kFloorName, "--save", kFloorDir},
                         {"G_SLICE=always-malloc"});
    floor_service.Start();
    client.WaitForService(kFloorName);
    if (options.pairs_only) {
        RunPairs(client, daemon, floor_service, options);
        return 0;
    }

    const ApiList one(1, "One");
    const ApiList other(1, "Other");
    client.SetAllowed(one.strv);
    if (options.get_loop > 0) {
        const double us = MicrosPerCall(options.get_loop, [&] { client.GetAllowed(); });
        std::printf("GetAllowed: %.1f µs/call\n", us);
        return 0;
    }
    if (options.set_loop > 0) {
        const ApiList a(100000, "A"), b(100000, "B");
        int i = 0;
        const double us =
            MicrosPerCall(options.set_loop, [&] { client.SetAllowed(++i % 2 ? a.strv : b.strv); });
        std::printf("SetAllowed, 100000 entries: %.1f µs/call\n", us);
        return 0;
    }

    // Rounds interleave the three measurements, so drift of the machine
    // affects all of them alike; the medians are compared.
    const int calls = options.calls;
    std::vector<double> get_us, ping_us, check_us, getall_us, self_us, foreign_us, set_us;
    MicrosPerCall(calls / 10, [&] {
        client.GetAllowed();
        client.Ping();
        client.CheckAuthorization();
    });
    for (int round = 0; round < options.rounds; ++round) {
        get_us.push_back(MicrosPerCall(calls, [&] { client.GetAllowed(); }));
        ping_us.push_back(MicrosPerCall(calls, [&] { client.Ping(); }));
        check_us.push_back(MicrosPerCall(calls, [&] { client.CheckAuthorization(); }));
        getall_us.push_back(MicrosPerCall(calls, [&] { client.GetAllProperties(); }));
        self_us.push_back(MicrosPerCall(calls, [&] { client.RawCheckAuthorization(false); }));
        foreign_us.push_back(MicrosPerCall(calls, [&] { client.RawCheckAuthorization(true); }));
    }
    for (int round = 0; round < options.rounds; ++round) {
        int i = 0;
        set_us.push_back(
            MicrosPerCall(calls / 4, [&] { client.SetAllowed(++i % 2 ? other.strv : one.strv); }));
    }
    std::vector<double> set_storage_us, first_write_us;
    if (!options.config_storage.empty()) {
        ConfigOnStorage storage(options.config_storage);
        for (int round = 0; round < options.rounds; ++round) {
            int i = 0;
            set_storage_us.push_back(MicrosPerCall(
                calls / 4, [&] { client.SetAllowed(++i % 2 ? other.strv : one.strv); }));
        }
        // The write of a fresh device, which creates the file: the daemon
        // keeps the list in memory, so removing the file between calls makes
        // each one a first write. Only the calls are timed.
        const std::string config_path = std::string(kConfigDir) + "/devmode.conf";
        for (int round = 0; round < options.rounds; ++round) {
            double total_us = 0;
            const int count = std::max(1, calls / 20);
            for (int i = 0; i < count; ++i) {
                if (unlink(config_path.c_str()) != 0)
                    Die("cannot remove " + config_path + ": " + std::strerror(errno));
                total_us +=
                    MicrosPerCall(1, [&] { client.SetAllowed(i % 2 ? other.strv : one.strv); });
            }
            first_write_us.push_back(total_us / count);
        }
    }
    const double rss_idle = daemon.RssKiB();

    const double get = Median(get_us), ping = Median(ping_us), check = Median(check_us);
    // The ratio of each round, so that a change of load between rounds does
    // not pass for a cost of the daemon.
    std::vector<double> ratios;
    for (size_t round = 0; round < get_us.size(); ++round)
        ratios.push_back(get_us[round] / (ping_us[round] + check_us[round]));
    const double floor = ping + check, ratio = Median(ratios), set = Median(set_us);
    const double getall = Median(getall_us), self = Median(self_us), foreign = Median(foreign_us);

    // Growth with the list size: every size is set and read back several
    // times, fewer times the longer the list.
    const size_t sizes[] = {1, 100, 10000, 100000};
    struct Growth {
        size_t size;
        double get_us, set_us;
    };
    std::vector<Growth> growth;
    for (size_t size : sizes) {
        const ApiList list(size, "Size");
        const int repeat = int(std::clamp<size_t>(200000 / size, 5, 300));
        std::vector<double> gets, sets;
        for (int round = 0; round < std::max(3, options.rounds / 2); ++round) {
            sets.push_back(MicrosPerCall(repeat, [&] { client.SetAllowed(list.strv); }));
            gets.push_back(MicrosPerCall(repeat, [&] {
                if (client.GetAllowed() != size)
                    Die("GetAllowed returned a list of the wrong size");
            }));
        }
        growth.push_back({size, Median(gets), Median(sets)});
    }
    const double rss_large = daemon.SettledRssKiB();
    client.SetAllowed(one.strv);
    client.GetAllowed();
    const double rss_after = daemon.SettledRssKiB();

    // Per-entry cost between two sizes: what one more entry adds to a call.
    auto per_entry_ns = [&](size_t from, size_t to, double Growth::*field) {
        return 1000 * (growth[to].*field - growth[from].*field) /
               double(growth[to].size - growth[from].size);
    };
    const double get_slope_mid = per_entry_ns(1, 2, &Growth::get_us);
    const double get_slope_top = per_entry_ns(2, 3, &Growth::get_us);
    const double set_slope_mid = per_entry_ns(1, 2, &Growth::set_us);
    const double set_slope_top = per_entry_ns(2, 3, &Growth::set_us);
    const bool get_linear = get_slope_top <= kLinearTolerance * get_slope_mid;
    const bool set_linear = set_slope_top <= kLinearTolerance * set_slope_mid;

    std::printf("| measurement | result | note |\n|---|---|---|\n");
    Row("GetAllowed (1 entry)", Format("%.0f calls/s", 1e6 / get), Format("%.1f µs/call", get));
    Row("floor: Peer.Ping", Format("%.0f calls/s", 1e6 / ping), Format("%.1f µs/call", ping));
    Row("floor: polkit CheckAuthorization", Format("%.0f calls/s", 1e6 / check),
        Format("%.1f µs/call", check));
    Row("floor: Ping + CheckAuthorization", Format("%.0f calls/s", 1e6 / floor),
        Format("%.1f µs/call", floor));
    Row("GetAllowed / floor (median of the rounds' ratios)", Format("%.3f", ratio),
        "target ≤ " + Format("%.2f", kFloorTarget) + ": " + Verdict(ratio <= kFloorTarget));
    Row("for comparison: Properties.GetAll (main-loop dispatch, no polkit)",
        Format("%.0f calls/s", 1e6 / getall), Format("%.1f µs/call", getall));
    Row("for comparison: CheckAuthorization over D-Bus, asked by the subject itself",
        Format("%.0f calls/s", 1e6 / self), Format("%.1f µs/call", self));
    Row("for comparison: the same, asked for it by another connection (as the daemon does)",
        Format("%.0f calls/s", 1e6 / foreign), Format("%.1f µs/call", foreign));
    Row("SetAllowed (1 entry, file rewritten)", Format("%.0f calls/s", 1e6 / set),
        Format("%.1f µs/call", set));
    if (!set_storage_us.empty()) {
        const double set_storage = Median(set_storage_us);
        Row("SetAllowed (1 entry, file rewritten), configuration on --config-storage",
            Format("%.0f calls/s", 1e6 / set_storage), Format("%.1f µs/call", set_storage));
        const double first_write = Median(first_write_us);
        Row("SetAllowed (1 entry, file created), configuration on --config-storage",
            Format("%.0f calls/s", 1e6 / first_write), Format("%.1f µs/call", first_write));
    }
    for (const Growth &g : growth) {
        const std::string entries = std::to_string(g.size) + (g.size == 1 ? " entry" : " entries");
        Row("GetAllowed, " + entries, Format("%.3f ms/call", g.get_us / 1000));
        Row("SetAllowed, " + entries, Format("%.3f ms/call", g.set_us / 1000));
    }
    Row("GetAllowed cost per entry, 100 → 10 000 / 10 000 → 100 000",
        Format("%.0f", get_slope_mid) + " / " + Format("%.0f ns", get_slope_top),
        "linear (≤ " + Format("%.1f", kLinearTolerance) + "×): " + Verdict(get_linear));
    Row("SetAllowed cost per entry, 100 → 10 000 / 10 000 → 100 000",
        Format("%.0f", set_slope_mid) + " / " + Format("%.0f ns", set_slope_top),
        "linear (≤ " + Format("%.1f", kLinearTolerance) + "×): " + Verdict(set_linear));
    Row("daemon VmRSS, idle after start", Format("%.0f KiB", rss_start),
        "target < 8 MiB: " + Verdict(rss_start < kIdleRssTargetKiB));
    Row("daemon VmRSS, idle after the small calls", Format("%.0f KiB", rss_idle),
        "target < 8 MiB: " + Verdict(rss_idle < kIdleRssTargetKiB));
    Row("daemon VmRSS, with the 100 000-entry list", Format("%.0f KiB", rss_large));
    Row("daemon VmRSS, back to 1 entry", Format("%.0f KiB", rss_after));
    RunPairs(client, daemon, floor_service, options);
    return 0;
}
