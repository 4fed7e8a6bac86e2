// SPDX-License-Identifier: LGPL-2.1-or-later
// The daemon's operator new and delete, so that its C++ needs nothing of the
// C++ runtime library and the process maps no pages of it (see
// cmake/KvconfNoCxxRuntime.cmake, whose check fails the build of a binary
// that still does). Allocation failure aborts, as everywhere in GLib: nothing
// in the daemon throws or catches. Only an executable may define these; a
// library that did would replace them in every program that loads it.

#include <glib.h>

#include <cstddef>
#include <new>

void *operator new(std::size_t size)
{
    // Unlike malloc(0), new must return a distinct object.
    return g_malloc(size ? size : 1);
}

void *operator new[](std::size_t size)
{
    return operator new(size);
}

void operator delete(void *pointer) noexcept
{
    g_free(pointer);
}

void operator delete[](void *pointer) noexcept
{
    g_free(pointer);
}

void operator delete(void *pointer, std::size_t) noexcept
{
    g_free(pointer);
}

void operator delete[](void *pointer, std::size_t) noexcept
{
    g_free(pointer);
}
