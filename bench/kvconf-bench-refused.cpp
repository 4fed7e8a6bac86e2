// SPDX-License-Identifier: LGPL-2.1-or-later
// Resident memory of the daemon around refused SetAllowed calls that carry
// the largest list the bus lets through, run inside kvconf-sandbox
// (bench/run-refused does that). Prints one Markdown table.
//
// Each caller is a copy of this program running as nobody, so that polkitd
// refuses it; 1, 4 and 8 of them call at once. The peak is the daemon's
// VmHWM, reset (clear_refs) before each batch; "after" is VmRSS once it has
// stopped falling after the last refusal. Then root stores lists of growing
// size, one call each, for what a memory limit on the daemon costs.

#include "bench-support.h"
#include "glib-ptr.h"

#include <gio/gio.h>

#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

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
using namespace std::chrono_literals;

// 16 bytes each on the wire (length, 10 characters, NUL, padding): the
// 32 000 000-byte body is just under the system bus's 32 MiB message limit.
constexpr size_t kEntries = 2000000;
constexpr uid_t kNobody = 65534;
constexpr int kFailedCheck = 3;

double StatusKiB(GPid pid, const char *field)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field, 0) == 0)
            return std::atof(line.c_str() + std::strlen(field));
    }
    Die(std::string("no ") + field + " for the daemon (pid " + std::to_string(pid) + ")");
}

bool ServiceRuns()
{
    kvconf::GUniquePtr<GVariant> reply(g_dbus_connection_call_sync(
        Bus(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "NameHasOwner", g_variant_new("(s)", kServiceName), G_VARIANT_TYPE("(b)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr));
    gboolean owned = FALSE;
    if (reply)
        g_variant_get(reply.get(), "(b)", &owned);
    return owned;
}

// The caller: one SetAllowed of entries strings, which must be refused when
// it runs as nobody and stored when it runs as root.
int RunCaller(size_t entries)
{
    GVariantBuilder apis;
    g_variant_builder_init(&apis, G_VARIANT_TYPE("as"));
    char name[32];
    for (size_t i = 0; i < entries; ++i) {
        std::snprintf(name, sizeof(name), "api%07zu", i);
        g_variant_builder_add(&apis, "s", name);
    }
    kvconf::GUniqueOutPtr<GError> error;
    kvconf::GUniquePtr<GVariant> reply(g_dbus_connection_call_sync(
        Bus(), kServiceName, kServicePath, kServiceName, "SetAllowed", g_variant_new("(as)", &apis),
        nullptr, G_DBUS_CALL_FLAGS_NONE, G_MAXINT, nullptr, error.outPtr()));
    if (getuid() == 0) {
        if (!reply)
            std::fprintf(stderr, "kvconf-bench-refused: root's call failed: %s\n", error->message);
        return reply ? 0 : 1;
    }
    if (reply) {
        std::fprintf(stderr, "kvconf-bench-refused: the call of nobody was accepted\n");
        return 1;
    }
    kvconf::GUniquePtr<char> error_name(g_dbus_error_get_remote_error(error.get()));
    // The bus may turn a call away before the daemon sees it when its queue is full.
    // polkitd's answer reaches the daemon behind the large calls queued before
    // it; when reading those takes longer than the daemon waits for polkit,
    // the call is answered as a failed check.
    if (g_str_has_suffix(error_name.get(), "Code2"))
        return kFailedCheck;
    if (!g_str_has_suffix(error_name.get(), "Code3") &&
        g_strcmp0(error_name.get(), "org.freedesktop.DBus.Error.LimitsExceeded") != 0) {
        std::fprintf(stderr, "kvconf-bench-refused: unexpected answer: %s\n", error->message);
        return 1;
    }
    return 0;
}

void DropToNobody(gpointer)
{
    if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0)
        _exit(127);
}

struct Batch {
    double peak_kib;
    double after_kib;
    int failed_checks;
};

// VmRSS once it has not fallen for a while: freed memory is given back by the
// daemon's main loop after the reply, not at a moment the caller can see.
double SettledRssKiB(GPid daemon)
{
    double last = StatusKiB(daemon, "VmRSS:");
    Clock::time_point stable_since = Clock::now();
    const Clock::time_point deadline = Clock::now() + 5s;
    while (Clock::now() - stable_since < 500ms && Clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
        const double now = StatusKiB(daemon, "VmRSS:");
        if (now < last) {
            last = now;
            stable_since = Clock::now();
        }
    }
    return last;
}

Batch RunBatch(GPid daemon, const char *self, int callers, size_t entries, bool as_root)
{
    std::ofstream("/proc/" + std::to_string(daemon) + "/clear_refs") << "5";
    std::vector<GPid> pids;
    const std::string count = std::to_string(entries);
    for (int i = 0; i < callers; ++i) {
        char *argv[] = {const_cast<char *>(self), const_cast<char *>("--caller"),
                        const_cast<char *>(count.c_str()), nullptr};
        GPid pid;
        kvconf::GUniqueOutPtr<GError> error;
        if (!g_spawn_async(nullptr, argv, nullptr, G_SPAWN_DO_NOT_REAP_CHILD,
                           as_root ? nullptr : DropToNobody, nullptr, &pid, error.outPtr()))
            Die(std::string("cannot start a caller: ") + error->message);
        pids.push_back(pid);
    }
    int failed_checks = 0;
    for (GPid pid : pids) {
        int status = 0;
        waitpid(pid, &status, 0);
        if (WIFEXITED(status) && WEXITSTATUS(status) == kFailedCheck)
            ++failed_checks;
        else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
            Die("a caller failed");
    }
    return {StatusKiB(daemon, "VmHWM:"), SettledRssKiB(daemon), failed_checks};
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 3 && std::strcmp(argv[1], "--caller") == 0)
        return RunCaller(std::strtoul(argv[2], nullptr, 10));
    if (argc != 1)
        Die("usage: kvconf-bench-refused");
    if (!std::getenv("KVCONF_SANDBOX_DIR"))
        Die("run inside kvconf-sandbox (see bench/run-refused)");
    std::error_code ignored;
    std::filesystem::remove_all(kConfigDir, ignored);

    char *daemon_argv[] = {const_cast<char *>(KVCONF_DAEMON_PATH), nullptr};
    GPid daemon;
    kvconf::GUniqueOutPtr<GError> error;
    if (!g_spawn_async(nullptr, daemon_argv, nullptr, G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr,
                       &daemon, error.outPtr()))
        Die(std::string("cannot start the daemon: ") + error->message);
    const Clock::time_point deadline = Clock::now() + 10s;
    while (!ServiceRuns()) {
        if (Clock::now() > deadline)
            Die("the daemon did not take its name");
        std::this_thread::sleep_for(5ms);
    }
    const double idle = StatusKiB(daemon, "VmRSS:");

    std::printf("| concurrent refused calls of %zu entries | idle | peak | after | answered "
                "as a failed check |\n"
                "|---|---|---|---|---|\n",
                kEntries);
    for (int callers : {1, 4, 8}) {
        const double before = StatusKiB(daemon, "VmRSS:");
        const Batch batch = RunBatch(daemon, argv[0], callers, kEntries, false);
        std::printf("| %d | %.0f KiB | %.0f KiB | %.0f KiB | %d |\n", callers, before,
                    batch.peak_kib, batch.after_kib, batch.failed_checks);
        std::fflush(stdout);
    }
    std::printf("\nidle after start: %.0f KiB\n", idle);

    // What a root caller storing a large list needs: the list is parsed,
    // copied, escaped into the key file and written out.
    std::printf("\n| root stores a list of | peak | after |\n"
                "|---|---|---|\n");
    for (size_t entries : {10000, 100000, 250000, 500000, 1000000, 2000000}) {
        const Batch batch = RunBatch(daemon, argv[0], 1, entries, true);
        std::printf("| %zu entries | %.0f KiB | %.0f KiB |\n", entries, batch.peak_kib,
                    batch.after_kib);
        std::fflush(stdout);
    }

    kill(daemon, SIGTERM);
    int status = 0;
    waitpid(daemon, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
}
