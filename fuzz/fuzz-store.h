// SPDX-License-Identifier: LGPL-2.1-or-later
// Shared set-up of the fuzz targets of the configuration store.
//
// The store works on its compiled-in paths, so the targets run only inside
// the private mount namespace that fuzz/run-fuzz makes (KVCONF_FUZZ_SANDBOX
// set): there /etc is a throw-away overlay and /var/lock/korvaneconf a fresh
// directory, and nothing the store writes reaches the host.

#pragma once

#include "devmode-config.h"

#include <glib.h>

#include <cstdio>
#include <cstdlib>

namespace kvconf::fuzz
{

inline void DropLog(const char *, GLogLevelFlags, const char *, gpointer) {}

// Refuses to run outside the namespace, makes GLib criticals fatal (a critical
// is a misuse of GLib by the store) and silences the store's own log lines,
// which are expected on every rejected input.
inline void SetUpStore()
{
    if (!std::getenv("KVCONF_FUZZ_SANDBOX")) {
        std::fprintf(stderr, "the store's fuzz targets run only through fuzz/run-fuzz, which "
                             "gives them a private /etc and /var/lock\n");
        std::exit(1);
    }
    g_log_set_always_fatal(GLogLevelFlags(G_LOG_FATAL_MASK | G_LOG_LEVEL_CRITICAL));
    g_log_set_default_handler(DropLog, nullptr);
    if (g_mkdir_with_parents(KVCONF_DEVMODE_CONFIG_DIR, 0755) != 0) {
        std::perror(KVCONF_DEVMODE_CONFIG_DIR);
        std::exit(1);
    }
}

} // namespace kvconf::fuzz
