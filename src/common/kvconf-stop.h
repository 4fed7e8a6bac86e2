// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include <glib.h>

// The stop request: SIGTERM or SIGINT, once received, stays requested for the
// rest of the process. It is observed through a descriptor, so that waits
// that block the main loop (for polkitd, for the file lock) can end at once,
// and the main loop itself sees it as a readable descriptor.

// Installs the handlers of both signals; call once, early. Until the main
// loop has acted on the stop, more stop signals only repeat the request, so
// that a daemon held in start-up or in a wait still logs its stop and tears
// down.
gboolean kvconf_stop_init(GError **error);

// Readable from the first stop signal on (it is never drained); -1 before
// kvconf_stop_init().
int kvconf_stop_fd(void);

// For the main loop, once it has acted on the stop: each stop signal received
// so far has its default action again, so that a repeat of it ends a daemon
// that does not stop. A stop signal not yet received stays caught.
void kvconf_stop_acted_on(void);
