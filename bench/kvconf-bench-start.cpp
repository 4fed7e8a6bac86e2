// SPDX-License-Identifier: LGPL-2.1-or-later
// Start-up and private memory of korvaneconf side by side with its floor,
// kvconf-floor (bench/kvconf-floor.c), run inside kvconf-sandbox (bench/run-start
// and scripts/check do that). Prints one Markdown table; its verdicts are
// information, never the exit status.
//
// Each start is timed from the spawn, with the environment the unit gives (no
// G_SLICE), until the object answers Introspect. Private memory is
// Private_Clean + Private_Dirty of smaps_rollup: once the name is owned, and
// after GetAllowed, SetAllowed of a 100-entry list and GetAllowed again. The
// two programs start in turn, the first one alternating, on a fresh /etc.

#include "bench-support.h"
#include "glib-ptr.h"

#include <gio/gio.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

extern char **environ;

namespace
{

using namespace kvconf::bench;

using Clock = std::chrono::steady_clock;

constexpr size_t kListEntries = 100;

constexpr double kStartTarget = 1.2;
constexpr double kMemoryTarget = 1.3;

struct Options {
    std::string daemon = KVCONF_DAEMON_PATH;
    std::string floor = KVCONF_FLOOR_PATH;
    int starts = 8;
};

Options ParseOptions(int argc, char **argv)
{
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--daemon" && i + 1 < argc)
            options.daemon = argv[++i];
        else if (arg == "--floor" && i + 1 < argc)
            options.floor = argv[++i];
        else if (arg == "--starts" && i + 1 < argc)
            options.starts = std::max(1, std::atoi(argv[++i]));
        else
            Die("usage: kvconf-bench-start [--daemon PATH] [--floor PATH] [--starts N]");
    }
    return options;
}

GVariant *Call(const char *interface, const char *method, GVariant *args, const char *type)
{
    kvconf::GUniqueOutPtr<GError> error;
    GVariant *reply = g_dbus_connection_call_sync(
        Bus(), kServiceName, kServicePath, interface, method, args, G_VARIANT_TYPE(type),
        G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, error.outPtr());
    if (!reply)
        Die(std::string(method) + ": " + error->message);
    return reply;
}

// Set once the service's name has an owner, from the bus's signal.
bool name_owned;

void OnNameOwnerChanged(GDBusConnection *, const char *, const char *, const char *, const char *,
                        GVariant *parameters, gpointer)
{
    const char *new_owner = nullptr;
    g_variant_get(parameters, "(&s&s&s)", nullptr, nullptr, &new_owner);
    name_owned = *new_owner != '\0';
}

gboolean OnStartTimeout(gpointer)
{
    Die(std::string("nothing took ") + kServiceName + " within 10 s");
}

// The memory of a process by mapping, from /proc/<pid>/smaps, in KiB.
struct Memory {
    // Private_Clean + Private_Dirty of every mapping.
    double private_kib = 0;
    // Shared_Clean + Shared_Dirty of the mappings of each file: pages that
    // other processes on this machine happen to map as well.
    std::map<std::string, double> shared_kib;
};

Memory MemoryOf(pid_t pid)
{
    std::ifstream smaps("/proc/" + std::to_string(pid) + "/smaps");
    Memory memory;
    std::string line, file;
    bool found = false;
    while (std::getline(smaps, line)) {
        const size_t colon = line.find(':');
        const size_t space = line.find(' ');
        // A mapping's header: "start-end perms offset dev inode [path]".
        if (colon == std::string::npos || space < colon) {
            const size_t path = line.find('/');
            file = path == std::string::npos ? "" : line.substr(path);
            continue;
        }
        const std::string field = line.substr(0, colon);
        const double kib = std::atof(line.c_str() + colon + 1);
        if (field == "Private_Clean" || field == "Private_Dirty") {
            memory.private_kib += kib;
            found = true;
        } else if ((field == "Shared_Clean" || field == "Shared_Dirty") && !file.empty()) {
            memory.shared_kib[file] += kib;
        }
    }
    if (!found)
        Die("no private memory in /proc/" + std::to_string(pid) + "/smaps");
    return memory;
}

// Private memory as on a device where no other process maps the files that
// only this program of the two loads (its own, the C++ runtime): their
// pages that are shared here count as private too.
double AloneKiB(const Memory &memory, const Memory &other)
{
    double total = memory.private_kib;
    for (const auto &[file, kib] : memory.shared_kib) {
        if (!other.shared_kib.count(file))
            total += kib;
    }
    return total;
}

// The environment the unit gives the service has no G_SLICE. The floor gets
// the allocator the daemon sets for itself, whose blocks take fewer pages
// than GSlice's slabs: what it holds is then what the same program in C holds.
std::vector<char *> Environment(bool floor)
{
    static char slice_setting[] = "G_SLICE=always-malloc";
    std::vector<char *> env;
    for (char **entry = environ; *entry; ++entry) {
        if (std::strncmp(*entry, "G_SLICE=", 8) != 0)
            env.push_back(*entry);
    }
    if (floor)
        env.push_back(slice_setting);
    env.push_back(nullptr);
    return env;
}

struct Sample {
    double start_ms;
    Memory idle;
    Memory after;
};

// A list of n distinct API names of a realistic length.
struct ApiList {
    explicit ApiList(size_t n)
    {
        for (size_t i = 0; i < n; ++i)
            names.push_back("com.example.Size.Api" + std::to_string(i));
        for (const std::string &name : names) {
            strv.push_back(name.c_str());
            bytes += name.size() + 1;
        }
        strv.push_back(nullptr);
    }
    std::vector<std::string> names;
    std::vector<const char *> strv;
    size_t bytes = 0;
};

Sample Measure(const std::string &path, bool floor, const ApiList &list)
{
    std::error_code ignored;
    std::filesystem::remove_all(kConfigDir, ignored);

    std::vector<char *> env = Environment(floor);
    std::string program = path;
    char *argv[] = {program.data(), nullptr};
    name_owned = false;
    kvconf::GUniquePtr<GSource> timeout(g_timeout_source_new_seconds(10));
    g_source_set_callback(timeout.get(), OnStartTimeout, nullptr, nullptr);
    g_source_attach(timeout.get(), nullptr);

    const Clock::time_point start = Clock::now();
    pid_t pid = -1;
    if (const int error = posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, env.data()))
        Die("cannot start " + path + ": " + std::strerror(error));
    while (!name_owned)
        g_main_context_iteration(nullptr, TRUE);
    kvconf::GUniquePtr<GVariant> introspection(
        Call("org.freedesktop.DBus.Introspectable", "Introspect", nullptr, "(s)"));
    const std::chrono::duration<double, std::milli> started = Clock::now() - start;
    g_source_destroy(timeout.get());

    Sample sample{started.count(), MemoryOf(pid), {}};
    kvconf::GUniquePtr<GVariant> before(Call(kServiceName, "GetAllowed", nullptr, "(as)"));
    kvconf::GUniquePtr<GVariant> set(
        Call(kServiceName, "SetAllowed", g_variant_new("(^as)", list.strv.data()), "()"));
    kvconf::GUniquePtr<GVariant> after(Call(kServiceName, "GetAllowed", nullptr, "(as)"));
    kvconf::GUniquePtr<GVariant> apis(g_variant_get_child_value(after.get(), 0));
    if (g_variant_n_children(apis.get()) != kListEntries)
        Die(path + " answered GetAllowed with a list of the wrong size");
    sample.after = MemoryOf(pid);

    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    // Let the name go before the next start watches for its new owner.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    return sample;
}

std::string Format(const char *format, double value)
{
    char text[64];
    std::snprintf(text, sizeof(text), format, value);
    return text;
}

std::string Verdict(double ratio, double target)
{
    return "target ≤ " + Format("%.2f", target) + ": " + (ratio <= target ? "met" : "**missed**");
}

} // namespace

int main(int argc, char **argv)
{
    const Options options = ParseOptions(argc, argv);
    // The daemon writes /etc/korvaneconf and talks to polkitd: only the
    // sandbox's private ones may be used.
    if (!std::getenv("KVCONF_SANDBOX_DIR"))
        Die("run inside kvconf-sandbox (see bench/run-start)");

    const guint watch = g_dbus_connection_signal_subscribe(
        Bus(), "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged",
        "/org/freedesktop/DBus", kServiceName, G_DBUS_SIGNAL_FLAGS_NONE, OnNameOwnerChanged,
        nullptr, nullptr);

    const ApiList list(kListEntries);
    // One start of each first, not counted: the files are in the page cache
    // for every counted one.
    Measure(options.daemon, false, list);
    Measure(options.floor, true, list);
    std::vector<Sample> daemon, floor;
    for (int round = 0; round < options.starts; ++round) {
        if (round % 2) {
            floor.push_back(Measure(options.floor, true, list));
            daemon.push_back(Measure(options.daemon, false, list));
        } else {
            daemon.push_back(Measure(options.daemon, false, list));
            floor.push_back(Measure(options.floor, true, list));
        }
    }
    g_dbus_connection_signal_unsubscribe(Bus(), watch);

    auto range = [](const std::vector<double> &values) {
        auto [low, high] = std::minmax_element(values.begin(), values.end());
        return Format("%.1f", *low) + "–" + Format("%.1f", *high);
    };
    // Each sample's figures; the files only one program maps are known from
    // the first samples of both.
    std::vector<double> start_ms[2], idle[2], after[2], idle_alone[2], after_alone[2];
    const std::vector<Sample> *samples[2] = {&daemon, &floor};
    for (int p = 0; p < 2; ++p) {
        const Memory &other = (*samples[1 - p])[0].idle;
        for (const Sample &sample : *samples[p]) {
            start_ms[p].push_back(sample.start_ms);
            idle[p].push_back(sample.idle.private_kib);
            after[p].push_back(sample.after.private_kib);
            idle_alone[p].push_back(AloneKiB(sample.idle, other));
            after_alone[p].push_back(AloneKiB(sample.after, other));
        }
    }
    const double list_kib = double(list.bytes) / 1024;

    std::printf("| measurement (median of %d starts each) | korvaneconf | floor | ratio | note |\n"
                "|---|---|---|---|---|\n",
                options.starts);
    const double start_ratio = Median(start_ms[0]) / Median(start_ms[1]);
    std::printf("| start-up: spawn until the object answers Introspect | %.1f ms | %.1f ms | "
                "%.2f | %s; ranges %s and %s ms |\n",
                Median(start_ms[0]), Median(start_ms[1]), start_ratio,
                Verdict(start_ratio, kStartTarget).c_str(), range(start_ms[0]).c_str(),
                range(start_ms[1]).c_str());
    auto memory_row = [&](const char *what, const std::vector<double> *values, double bound,
                          const std::string &target) {
        const double ratio = Median(values[0]) / Median(values[1]);
        std::printf("| %s | %.0f KiB | %.0f KiB | %.2f | %s: %s |\n", what, Median(values[0]),
                    Median(values[1]), ratio, target.c_str(),
                    Median(values[0]) <= bound ? "met" : "**missed**");
    };
    const std::string idle_target = "target ≤ " + Format("%.2f", kMemoryTarget);
    // The floor holds the list too, so the bound lets the daemon hold one
    // copy more than 1.3 times what the floor holds.
    const std::string after_target = "target ≤ " + Format("%.2f", kMemoryTarget) +
                                     " × floor + the list (" + Format("%.1f", list_kib) + " KiB)";
    memory_row("private memory once the name is owned", idle, kMemoryTarget * Median(idle[1]),
               idle_target);
    memory_row("private memory after GetAllowed, SetAllowed of 100 entries, GetAllowed", after,
               kMemoryTarget * Median(after[1]) + list_kib, after_target);
    // What the calls add to each, beside what the list itself takes.
    std::printf(
        "| private memory the calls added | %+.0f KiB | %+.0f KiB | | the list: %.1f KiB |\n",
        Median(after[0]) - Median(idle[0]), Median(after[1]) - Median(idle[1]), list_kib);
    memory_row("the same as where no other process maps the files only it loads, once owned",
               idle_alone, kMemoryTarget * Median(idle_alone[1]), idle_target);
    memory_row("the same, after the calls", after_alone,
               kMemoryTarget * Median(after_alone[1]) + list_kib, after_target);
    return 0;
}
