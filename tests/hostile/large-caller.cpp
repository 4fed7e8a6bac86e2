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
#include <cstring>

namespace
{

// The array "as" of the names api0000000, api0000001, ... in GVariant's
// serialized form, built directly: a builder would hold a value of its own
// for each name (some 100 bytes), and a machine running several callers at
// once would run out of memory before the service does.
GVariant *serialized_names(unsigned long entries)
{
    constexpr size_t name_size = sizeof("api0000000");
    const size_t strings = entries * name_size;
    // The framing offsets take the fewest bytes that can address the whole.
    size_t offset_size = 8;
    for (const size_t size : {1, 2, 4}) {
        if (strings + entries * size < (size_t(1) << (8 * size))) {
            offset_size = size;
            break;
        }
    }
    const size_t total = strings + entries * offset_size;
    auto *data = static_cast<char *>(g_malloc(total ? total : 1));
    for (unsigned long i = 0; i < entries; ++i) {
        char name[32];
        std::snprintf(name, sizeof(name), "api%07lu", i % 10000000);
        std::memcpy(data + i * name_size, name, name_size);
        const guint64 end = GUINT64_TO_LE((i + 1) * name_size);
        std::memcpy(data + strings + i * offset_size, &end, offset_size);
    }
    return g_variant_ref_sink(
        g_variant_new_from_data(G_VARIANT_TYPE("as"), data, total, TRUE, g_free, data));
}

} // namespace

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

    kvconf::GUniquePtr<GVariant> apis(serialized_names(entries));
    GVariant *apis_ref = apis.get();
    kvconf::GUniquePtr<GVariant> reply(g_dbus_connection_call_sync(
        bus.get(), "com.tevo.AddonDevMode1", "/com/tevo/AddonDevMode1", "com.tevo.AddonDevMode1",
        method, g_variant_new_tuple(&apis_ref, 1), nullptr, G_DBUS_CALL_FLAGS_NONE, 120000, nullptr,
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
