// SPDX-License-Identifier: LGPL-2.1-or-later
// qxlog-test-helper MESSAGE: prints its pid on a line, routes its log to the
// system log and logs MESSAGE at error level, which GLib makes fatal.

#include "qxlog.h"

#include <glib.h>
#include <unistd.h>

#include <cstdio>

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: qxlog-test-helper MESSAGE\n");
        return 2;
    }
    std::printf("%d\n", static_cast<int>(getpid()));
    std::fflush(stdout);
    qx_log_syslog();
    g_log(nullptr, G_LOG_LEVEL_ERROR, "%s", argv[1]);
    return 0;
}
