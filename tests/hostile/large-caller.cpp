// SPDX-License-Identifier: LGPL-2.1-or-later
// Sends the service one SetAllowed of N short entries on a connection of its
// own and prints the name of the D-Bus error it gets back ("" on a reply).
//
//     kvconf-large-caller N

#include "glib-ptr.h"

#include <gio/gio.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: kvconf-large-caller N\n");
        return 2;
    }
    const unsigned long entries = std::strtoul(argv[1], nullptr, 10);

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
        "SetAllowed", g_variant_new("(as)", &apis), nullptr, G_DBUS_CALL_FLAGS_NONE, 120000,
        nullptr, error.outPtr()));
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
