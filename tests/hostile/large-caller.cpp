// SPDX-License-Identifier: LGPL-2.1-or-later
// Sends the service one call of N short entries, "(as)", to METHOD of its
// interface (SetAllowed by default) on a connection of its own, and prints the
// name of the D-Bus error it gets back ("" on a reply).
//
//     kvconf-large-caller N [METHOD]

#include "glib-ptr.h"

#include <gio/gio.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char **argv)
{
    if (argc != 2 && argc != 3) {
        std::fprintf(stderr, "usage: kvconf-large-caller N [METHOD]\n");
        return 2;
    }
    const unsigned long entries = std::strtoul(argv[1], nullptr, 10);
    const char *method = argc == 3 ? argv[2] : "SetAllowed";

    kvconf::GUniqueOutPtr<GError> error;
    auto bus = kvconf::GRefPtr<GDBusConnection>::adopt(
        g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, error.outPtr()));
    if (!bus) {
        std::fprintf(stderr, "kvconf-large-caller: %s\n", error->message);
        return 2;
    }

    GVariantBuilder apis;
    g_variant_builder_init(&apis, G_VARIANT_TYPE("as"));
    char name[32];
    for (unsigned long i = 0; i < entries; ++i) {
        std::snprintf(name, sizeof(name), "api%07lu", i);
        g_variant_builder_add(&apis, "s", name);
    }
    kvconf::GUniquePtr<GVariant> reply(g_dbus_connection_call_sync(
        bus.get(), "com.tevo.AddonDevMode1", "/com/tevo/AddonDevMode1", "com.tevo.AddonDevMode1",
        method, g_variant_new("(as)", &apis), nullptr, G_DBUS_CALL_FLAGS_NONE, 120000, nullptr,
        error.outPtr()));
    if (reply) {
        std::printf("\n");
        return 0;
    }
    kvconf::GUniquePtr<char> error_name(g_dbus_error_get_remote_error(error.get()));
    if (!error_name) {
        std::fprintf(stderr, "kvconf-large-caller: %s\n", error->message);
        return 2;
    }
    std::printf("%s\n", error_name.get());
    return 0;
}
