// SPDX-License-Identifier: LGPL-2.1-or-later
#include "ctl-escape.h"

#include "glib-ptr.h"

#include <cstring>

namespace
{

// Escapes text so that it stays on one terminal line. The walk in ctl_escape_line takes one valid
// UTF-8 character or one invalid byte at a time and appends to a single growing string. Invalid
// bytes and control characters without a short form both come through this helper as hex.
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
    kvconf::GUniquePtr<GString> out(g_string_sized_new(length));
    for (const char *p = text; p < end;) {
        const gunichar c = g_utf8_get_char_validated(p, end - p);
        // These two values mean an invalid and a cut-off sequence. Skipping just one byte keeps
        // what follows: 0xc3 before "A" gives "\xc3A".
        if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2)) {
            append_bytes_escaped(out.get(), p, p + 1);
            ++p;
            continue;
        }
        const char *next = g_utf8_next_char(p);
        switch (c) {
        case '\\':
            g_string_append(out.get(), "\\\\");
            break;
        case '\n':
            g_string_append(out.get(), "\\n");
            break;
        case '\t':
            g_string_append(out.get(), "\\t");
            break;
        case '\r':
            g_string_append(out.get(), "\\r");
            break;
        default:
            // A control character may span two bytes: U+0085 is c2 85 and becomes "\xc2\x85".
            if (g_unichar_iscntrl(c))
                append_bytes_escaped(out.get(), p, next);
            else
                g_string_append_len(out.get(), p, next - p);
        }
        p = next;
    }
    return g_string_free(out.release(), FALSE);
}
