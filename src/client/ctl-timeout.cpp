// SPDX-License-Identifier: LGPL-2.1-or-later
#include "ctl-timeout.h"

gboolean ctl_parse_timeout(const char *text, int *msec)
{
    // Digits only: strtod() would also take signs, blanks, exponents, hex,
    // "inf" and "nan", none of which a user means as a time-out.
    const char *p = text;
    if (!g_ascii_isdigit(*p))
        return FALSE;
    gint64 total = 0;
    for (; g_ascii_isdigit(*p); ++p) {
        total = total * 10 + (*p - '0');
        if (total > G_MAXINT / 1000 + 1)
            return FALSE;
    }
    total *= 1000;
    if (*p == '.') {
        ++p;
        if (!g_ascii_isdigit(*p))
            return FALSE;
        // Digits beyond the millisecond are checked but do not count.
        for (gint64 unit = 100; g_ascii_isdigit(*p); ++p, unit /= 10)
            total += (*p - '0') * unit;
    }
    if (*p != '\0' || total < 1 || total > G_MAXINT)
        return FALSE;
    *msec = static_cast<int>(total);
    return TRUE;
}
