// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include <glib.h>

// Returns text as it may be shown inside one line of a terminal: a backslash
// becomes "\\", a newline, tab and carriage return become "\n", "\t" and
// "\r", and every other control character (U+0000 to U+001F, U+007F to
// U+009F) and every byte that is not part of valid UTF-8 become "\xHH", one
// per byte. Everything else is copied as it is, so the escaped text reads
// back unambiguously. The caller frees the result.
char *ctl_escape_line(const char *text);
