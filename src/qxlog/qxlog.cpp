// SPDX-License-Identifier: LGPL-2.1-or-later
#include "qxlog.h"

#include "glib-ptr.h"

#include <glib.h>
#include <syslog.h>

#include <cstring>

namespace
{

int syslogSeverity(GLogLevelFlags logLevel)
{
    // A record may carry more than one level bit; the most severe one wins.
    if (logLevel & G_LOG_LEVEL_ERROR)
        return LOG_ERR;
    if (logLevel & G_LOG_LEVEL_CRITICAL)
        return LOG_CRIT;
    if (logLevel & G_LOG_LEVEL_WARNING)
        return LOG_WARNING;
    if (logLevel & G_LOG_LEVEL_MESSAGE)
        return LOG_NOTICE;
    if (logLevel & G_LOG_LEVEL_INFO)
        return LOG_INFO;
    return LOG_DEBUG;
}

GLogWriterOutput writeToSyslog(GLogLevelFlags logLevel, const GLogField *fields, gsize nFields,
                               gpointer)
{
    const int priority = LOG_DAEMON | syslogSeverity(logLevel);

    for (gsize i = 0; i < nFields; ++i) {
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
        g_log_set_writer_func(writeToSyslog, nullptr, nullptr);
        g_once_init_leave(&installed, 1);
    }
}
