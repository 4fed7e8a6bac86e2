// SPDX-License-Identifier: LGPL-2.1-or-later
// GSlice keeps what it frees in slabs of its own for good: the millions of
// small values that GDBus makes of one large message would stay resident.
// Handed to malloc instead, they go back to the system with the trim after
// large calls. GSlice takes its setting once, in GLib's own constructor,
// before main; only the program's preinit functions run earlier, before any
// library's constructor. There the C library has not set up the environment
// yet (a setenv() made then is lost), so the setting is given to GLib
// directly, which it accepts until its allocator has started. A G_SLICE
// given from outside is left to GLib. From GLib 2.76 on, GSlice is malloc.

#include <glib.h>

#include <cstring>

#if !GLIB_CHECK_VERSION(2, 76, 0)

namespace
{

void hand_slices_to_malloc(int, char **, char **envp)
{
    for (char **entry = envp; entry && *entry; entry++) {
        if (strncmp(*entry, "G_SLICE=", strlen("G_SLICE=")) == 0)
            return;
    }
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    g_slice_set_config(G_SLICE_CONFIG_ALWAYS_MALLOC, TRUE);
    G_GNUC_END_IGNORE_DEPRECATIONS
}

// The dynamic linker calls what the executable lists here first of all.
using PreinitFunction = void (*)(int, char **, char **);
[[gnu::section(".preinit_array"), gnu::used]] const PreinitFunction slice_setting =
    hand_slices_to_malloc;

} // namespace

#endif
