// SPDX-License-Identifier: LGPL-2.1-or-later
#include "ctl-json.h"

// Writes strings and string lists as JSON at the end of the caller's buffer, the array function
// handing each entry to the string function. The walk goes by byte: the bytes of a multi-byte
// UTF-8 character are all 0x80 or above, match no case and are copied unchanged, so the output is
// valid UTF-8 only if the input is.
void ctl_json_append_string(GString *out, const char *utf8)
{
    g_string_append_c(out, '"');
    for (const char *p = utf8; *p; ++p) {
        // Where char is signed, a byte such as 0xc3 would be negative and wrongly pass the c <
        // 0x20 test below.
        const auto c = static_cast<unsigned char>(*p);
        switch (c) {
        case '"':
            g_string_append(out, "\\\"");
            break;
        case '\\':
            g_string_append(out, "\\\\");
            break;
        case '\b':
            g_string_append(out, "\\b");
            break;
        case '\f':
            g_string_append(out, "\\f");
            break;
        case '\n':
            g_string_append(out, "\\n");
            break;
        case '\r':
            g_string_append(out, "\\r");
            break;
        case '\t':
            g_string_append(out, "\\t");
            break;
        default:
            // DEL is legal in JSON but would reach a terminal raw.
            if (c < 0x20 || c == 0x7f)
                g_string_append_printf(out, "\\u%04x", c);
            else
                g_string_append_c(out, static_cast<char>(c));
        }
    }
    g_string_append_c(out, '"');
}

void ctl_json_append_string_array(GString *out, const char *const *strings)
{
    g_string_append_c(out, '[');
    // A null list gives "[]", just as an empty one does.
    for (const char *const *s = strings; s && *s; ++s) {
        if (s != strings)
            g_string_append_c(out, ',');
        ctl_json_append_string(out, *s);
    }
    g_string_append_c(out, ']');
}
