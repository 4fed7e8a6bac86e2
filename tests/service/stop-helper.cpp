// SPDX-License-Identifier: LGPL-2.1-or-later
// A process of its own with the daemon's stop handling. It installs it, then
// takes each argument in turn: "TERM" or "INT" raises that signal, "acted"
// does what the main loop does once it has acted on the stop. After each it
// prints "stop" when the stop descriptor is readable, "none" when it is not.
// It exits 0 after the last, unless a signal ended it.

#include "glib-ptr.h"
#include "kvconf-stop.h"

#include <poll.h>

#include <csignal>
#include <cstdio>
#include <string_view>

int main(int argc, char **argv)
{
    kvconf::GUniqueOutPtr<GError> error;
    if (!kvconf_stop_init(error.outPtr())) {
        std::fprintf(stderr, "kvconf_stop_init: %s\n", error->message);
        return 2;
    }
    for (int i = 1; i < argc; i++) {
        const std::string_view step = argv[i];
        if (step == "TERM") {
            raise(SIGTERM);
        } else if (step == "INT") {
            raise(SIGINT);
        } else if (step == "acted") {
            kvconf_stop_acted_on();
        } else {
            std::fprintf(stderr, "unknown step %s\n", argv[i]);
            return 2;
        }
        struct pollfd stop = {kvconf_stop_fd(), POLLIN, 0};
        std::printf("%s\n", poll(&stop, 1, 0) == 1 ? "stop" : "none");
        std::fflush(stdout);
    }
    return 0;
}
