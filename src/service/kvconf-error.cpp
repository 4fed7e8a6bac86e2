// SPDX-License-Identifier: LGPL-2.1-or-later
#include "kvconf-error.h"

#include "glib-ptr.h"
#include "kvconf-log.h"

#include <gio/gio.h>

// Caches the error domain's quark, zero until first use, and formats each reported failure once,
// so that the GError and the log line carry the same text.
static GQuark kvconf_error_domain;

GQuark kvconf_error_quark(void)
{
    // Only ever reached from the main thread, so no locking.
    if (!kvconf_error_domain) {
        kvconf_error_domain = g_quark_from_static_string("korvaneconf");
        g_dbus_error_register_error(kvconf_error_domain, KVCONF_ERROR_DBUS_FAILED,
                                    "com.tevo.AddonDevMode1.Error.DBusFailed");
    }
    return kvconf_error_domain;
}

void kvconf_error_set_logged(GError **error, KvconfError code, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    kvconf::GUniquePtr<char> message(g_strdup_vprintf(format, args));
    va_end(args);

    // The text is already formatted, so a percent sign in it must not be expanded again. With a
    // NULL error this sets nothing, and the warning below is still logged.
    g_set_error_literal(error, KVCONF_ERROR, code, message.get());
    kvconf_warning("%s%s", KVCONF_LOG_PREFIX, message.get());
}
