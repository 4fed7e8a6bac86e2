// SPDX-License-Identifier: LGPL-2.1-or-later
#include "qxlog.h"

#include "glib-ptr.h"

#include <glib.h>
#include <syslog.h>

#include <cstring>

namespace
{

int syslog_severity(GLogLevelFlags log_level)
{
    // A record may carry more than one level bit; the most severe one wins.
    if (log_level & G_LOG_LEVEL_ERROR)
        return LOG_ERR;
    if (log_level & G_LOG_LEVEL_CRITICAL)
        return LOG_CRIT;
    if (log_level & G_LOG_LEVEL_WARNING)
        return LOG_WARNING;
    if (log_level & G_LOG_LEVEL_MESSAGE)
        return LOG_NOTICE;
    if (log_level & G_LOG_LEVEL_INFO)
        return LOG_INFO;
    return LOG_DEBUG;
}

GLogWriterOutput write_to_syslog(GLogLevelFlags log_level, const GLogField *fields, gsize n_fields,
                                 gpointer)
{
    const int priority = LOG_DAEMON | syslog_severity(log_level);

    for (gsize i = 0; i < n_fields; ++i) {
        if (std::strcmp(fields[i].key, "MESSAGE") != 0)
            continue;
        const auto *value = static_cast<const char *>(fields[i].value);
        if (!value)
            break;
        // Structured callers may pass a message that is not NUL-terminated.
        if (fields[i].length >= 0) {
            kvconf::GUniquePtr<char> text(g_strndup(value, fields[i].length));
            syslog(priority, "%s", text.get());
        } else {
            syslog(priority, "%s", value);
        }
        return G_LOG_WRITER_HANDLED;
    }
    syslog(priority, "%s", "");
    return G_LOG_WRITER_HANDLED;
}

} // namespace

extern "C" void qx_log_syslog(void)
{
    // GLib treats a second g_log_set_writer_func() as a fatal error.
    static gsize installed = 0;
    if (g_once_init_enter(&installed)) {
        openlog("korvaneconf", LOG_PID, LOG_DAEMON);
        g_log_set_writer_func(write_to_syslog, nullptr, nullptr);
        g_once_init_leave(&installed, 1);
    }
}
