// SPDX-License-Identifier: LGPL-2.1-or-later
// What the benchmarks share: the service's names and paths, how a benchmark
// gives up, and the median it reports.
#pragma once

#include "glib-ptr.h"

#include <errno.h>
#include <gio/gio.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace kvconf::bench
{

constexpr const char *kServiceName = "com.tevo.AddonDevMode1";
constexpr const char *kServicePath = "/com/tevo/AddonDevMode1";
constexpr const char *kConfigDir = "/etc/korvaneconf";

[[noreturn]] inline void Die(const std::string &message)
{
    std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, message.c_str());
    std::exit(1);
}

inline double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// The benchmark's own connection to the system bus of the sandbox.
inline GDBusConnection *Bus()
{
    static kvconf::GRefPtr<GDBusConnection> bus;
    if (!bus) {
        kvconf::GUniqueOutPtr<GError> error;
        bus = kvconf::GRefPtr<GDBusConnection>::adopt(
            g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, error.outPtr()));
        if (!bus)
            Die(std::string("cannot connect to the system bus: ") + error->message);
    }
    return bus.get();
}

} // namespace kvconf::bench
