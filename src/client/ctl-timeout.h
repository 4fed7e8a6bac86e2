// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include <glib.h>

// Reads the value of --timeout: a number of seconds written in decimal
// digits, with an optional fraction after a ".", such as "10" or "0.5". It is
// taken to the millisecond and must come to at least 1 ms and at most G_MAXINT
// ms (about 24.8 days). Sets *msec and returns TRUE when it is such a number.
gboolean ctl_parse_timeout(const char *text, int *msec);
