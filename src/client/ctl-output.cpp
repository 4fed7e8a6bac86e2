// SPDX-License-Identifier: LGPL-2.1-or-later
#include "ctl-output.h"

#include "ctl-json.h"

// Renders the API list, or a summary of it, at the end of the caller's buffer. Both functions take
// a NULL-terminated list and treat a null pointer as an empty one.
void ctl_format_list(GString *out, const char *const *apis, CtlListFormat format)
{
    if (format == CTL_LIST_JSON) {
        ctl_json_append_string_array(out, apis);
        g_string_append_c(out, '\n');
        return;
    }
    // With a NUL terminator the buffer holds embedded NULs, so its length is out->len and not what
    // strlen finds.
    const char terminator = format == CTL_LIST_NUL ? '\0' : '\n';
    for (const char *const *api = apis; api && *api; ++api) {
        g_string_append(out, *api);
        g_string_append_c(out, terminator);
    }
}

void ctl_format_status(GString *out, const char *const *apis, gboolean json)
{
    // g_strv_length does not accept null. A "*" entry counts like the others, so {"*", "a"}
    // reports 2 and all APIs.
    const guint count = apis ? g_strv_length(const_cast<char **>(apis)) : 0;
    const gboolean every_api = apis && g_strv_contains(apis, "*");
    if (json) {
        g_string_append_printf(out, "{\"reachable\":true,\"allowed_apis\":%u,\"all_apis\":%s}\n",
                               count, every_api ? "true" : "false");
        return;
    }
    g_string_append(out, "Service:      reachable\n");
    g_string_append_printf(out, "Allowed APIs: %u\n", count);
    g_string_append_printf(out, "All APIs:     %s\n",
                           every_api ? "yes (the list holds \"*\")" : "no");
}
