// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include <glib.h>

G_BEGIN_DECLS

// Codes 0 and 11 are never raised. Only KVCONF_ERROR_DBUS_FAILED has a D-Bus
// error name of its own; the others reach clients under GDBus's generic name
// for unregistered domains.
typedef enum {
    KVCONF_ERROR_INVALID_ARGUMENT = 1,
    KVCONF_ERROR_AUTH_FAILED = 2,
    KVCONF_ERROR_NOT_AUTHORIZED = 3,
    KVCONF_ERROR_NO_SIGNALS = 4,
    KVCONF_ERROR_SIGNAL_CONNECT = 5,
    KVCONF_ERROR_OWN_BUS = 6,
    KVCONF_ERROR_DBUS_FAILED = 7,
    KVCONF_ERROR_NO_CONFIG = 8,
    KVCONF_ERROR_CONFIG_DIR = 9,
    KVCONF_ERROR_CONFIG_LOCK = 10,
    KVCONF_ERROR_PROHIBITED_API = 12,
} KvconfError;

#define KVCONF_ERROR (kvconf_error_quark())

// The only way to obtain the domain: the first call also registers the D-Bus
// error name of KVCONF_ERROR_DBUS_FAILED, so it is in place before any such
// error can reach a reply.
GQuark kvconf_error_quark(void);

// Sets an error of the domain and logs its message as a plain warning line,
// the pairing that most failures of the service report with.
void kvconf_error_set_logged(GError **error, KvconfError code, const char *format, ...)
    G_GNUC_PRINTF(3, 4);

G_END_DECLS
