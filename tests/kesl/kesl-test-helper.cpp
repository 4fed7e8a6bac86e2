// SPDX-License-Identifier: LGPL-2.1-or-later
// Runs beside the kesl tests, in a process of its own.
//
//   kesl-test-helper bus-client   connects to the system bus, prints its unique
//                                 name on a line and holds the connection until
//                                 stdin closes, so that a test can name another
//                                 user's client as sender.
//   kesl-test-helper init         runs kesl_release(), then kesl_init() twice,
//                                 then kesl_release() twice, in a fresh process,
//                                 and prints each outcome of kesl_init() as
//                                 "<result> <domain> <code> <message>", with
//                                 "-" fields when no error was set.

#include "glib-ptr.h"
#include "kesl.h"

#include <gio/gio.h>

#include <cstdio>
#include <cstring>

namespace
{

int BusClient()
{
    kvconf::GUniqueOutPtr<GError> error;
    auto bus = kvconf::GRefPtr<GDBusConnection>::adopt(
        g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, error.outPtr()));
    if (!bus) {
        std::fprintf(stderr, "kesl-test-helper: %s\n", error->message);
        return 1;
    }
    std::printf("%s\n", g_dbus_connection_get_unique_name(bus.get()));
    std::fflush(stdout);

    char buffer[64];
    while (std::fread(buffer, 1, sizeof buffer, stdin) > 0) {
    }
    return 0;
}

void PrintInit()
{
    kvconf::GUniqueOutPtr<GError> error;
    const gboolean ok = kesl_init(error.outPtr());
    if (error)
        std::printf("%d %s %d %s\n", ok, g_quark_to_string(error->domain), error->code,
                    error->message);
    else
        std::printf("%d - - -\n", ok);
}

int Init()
{
    kesl_release();
    PrintInit();
    PrintInit();
    kesl_release();
    kesl_release();
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 2 && std::strcmp(argv[1], "bus-client") == 0)
        return BusClient();
    if (argc == 2 && std::strcmp(argv[1], "init") == 0)
        return Init();
    std::fprintf(stderr, "usage: kesl-test-helper bus-client|init\n");
    return 2;
}
