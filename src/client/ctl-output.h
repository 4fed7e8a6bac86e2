// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include <glib.h>

// How get prints the list.
typedef enum {
    CTL_LIST_LINES, // each entry followed by a newline
    CTL_LIST_NUL,   // each entry followed by a NUL, so any entry survives a pipe
    CTL_LIST_JSON,  // one JSON array of strings and a newline
} CtlListFormat;

// Appends the list as get prints it.
void ctl_format_list(GString *out, const char *const *apis, CtlListFormat format);

// Appends what status prints for a service that answered with this list:
// the number of entries and whether one of them is "*", which stands for every
// API; in words, one item a line, or (json) as one JSON object and a newline.
void ctl_format_status(GString *out, const char *const *apis, gboolean json);
