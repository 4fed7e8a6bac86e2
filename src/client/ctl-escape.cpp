// SPDX-License-Identifier: LGPL-2.1-or-later
#include "ctl-escape.h"

#include <cstring>

namespace
{

void append_bytes_escaped(GString *out, const char *begin, const char *end)
{
    for (const char *p = begin; p < end; ++p)
        g_string_append_printf(out, "\\x%02x", static_cast<unsigned char>(*p));
}

} // namespace

char *ctl_escape_line(const char *text)
{
    const size_t length = strlen(text);
    const char *const end = text + length;
    GString *out = g_string_sized_new(length);
    for (const char *p = text; p < end;) {
        const gunichar c = g_utf8_get_char_validated(p, end - p);
        if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2)) {
            append_bytes_escaped(out, p, p + 1);
            ++p;
            continue;
        }
        const char *next = g_utf8_next_char(p);
        switch (c) {
        case '\\':
            g_string_append(out, "\\\\");
            break;
        case '\n':
            g_string_append(out, "\\n");
            break;
        case '\t':
            g_string_append(out, "\\t");
            break;
        case '\r':
            g_string_append(out, "\\r");
            break;
        default:
            if (g_unichar_iscntrl(c))
                append_bytes_escaped(out, p, next);
            else
                g_string_append_len(out, p, next - p);
        }
        p = next;
    }
    return g_string_free(out, FALSE);
}
