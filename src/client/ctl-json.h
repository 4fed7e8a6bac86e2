// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include <glib.h>

// Appends the UTF-8 string as one JSON string literal: quotes, backslashes
// and control characters escaped, every other character copied as it is.
void ctl_json_append_string(GString *out, const char *utf8);

// Appends the list as one JSON array of strings, with no whitespace.
void ctl_json_append_string_array(GString *out, const char *const *strings);
