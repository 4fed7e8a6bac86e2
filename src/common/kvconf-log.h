// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include <glib.h>

// Every line of the service goes through GLib's log facility with no domain.
// A plain line is "%s<text>" with KVCONF_LOG_PREFIX; a tagged line is
// "%s%s: <text>" with KVCONF_LOG_PREFIX and the reporting function's name.

#define KVCONF_LOG_PREFIX ""

// Detail lines (causes, failed argument checks) use the first user level.
#define KVCONF_LOG_LEVEL_DETAIL ((GLogLevelFlags)(1 << G_LOG_LEVEL_USER_SHIFT))

#define kvconf_log(level, ...) g_log(nullptr, (level), __VA_ARGS__)
#define kvconf_detail(...) kvconf_log(KVCONF_LOG_LEVEL_DETAIL, __VA_ARGS__)
#define kvconf_warning(...) kvconf_log(G_LOG_LEVEL_WARNING, __VA_ARGS__)
#define kvconf_info(...) kvconf_log(G_LOG_LEVEL_INFO, __VA_ARGS__)
