// SPDX-License-Identifier: LGPL-2.1-or-later
// glibc gives a thread that allocates while another holds the heap an arena
// of its own, and malloc_trim() gives back the top of the main arena alone:
// a large block freed at the top of another thread's arena stays resident
// whatever the trim after large calls does (16 MB after a GetAllowed of
// 500 000 entries, now and then, on a loaded machine). The daemon serves one
// call at a time and its threads seldom allocate together: all of them share
// the main arena, which the trim reaches whole. Set before any library's
// constructor could start a thread.

#include <malloc.h>

namespace
{

void use_one_arena(int, char **, char **)
{
#ifdef M_ARENA_MAX
    mallopt(M_ARENA_MAX, 1);
#endif
}

// The dynamic linker calls what the executable lists here first of all.
using PreinitFunction = void (*)(int, char **, char **);
[[gnu::section(".preinit_array"), gnu::used]] const PreinitFunction arena_setting = use_one_arena;

} // namespace
