// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include <glib.h>

// The stop request: SIGTERM or SIGINT, once received, stays requested for the
// rest of the process. It is observed through a descriptor, so that waits
// that block the main loop (for polkitd, for the file lock) can end at once,
// and the main loop itself sees it as a readable descriptor.

// Installs the handlers of both signals; call once, early. After the first
// delivery a signal of that kind has its default action again, so a second
// one ends a daemon that does not stop.
gboolean kvconf_stop_init(GError **error);

// Readable from the first stop signal on (it is never drained); -1 before
// kvconf_stop_init().
int kvconf_stop_fd(void);
