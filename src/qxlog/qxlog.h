// SPDX-License-Identifier: LGPL-2.1-or-later
/*
 * libqxlog: routes a process's GLib log output to the system log.
 *
 * qx_log_syslog() installs a GLib log writer for the whole process. From then
 * on every log record, whether it comes from g_log() or the structured
 * g_log_structured() API and whatever its level, is sent to syslog(3) with the
 * identity "korvaneconf", the process id (LOG_PID) and the facility
 * LOG_DAEMON. The text sent is exactly the record's formatted message: no log
 * domain, level name or other prefix is added.
 *
 * GLib level             syslog severity
 * G_LOG_LEVEL_ERROR      LOG_ERR
 * G_LOG_LEVEL_CRITICAL   LOG_CRIT
 * G_LOG_LEVEL_WARNING    LOG_WARNING
 * G_LOG_LEVEL_MESSAGE    LOG_NOTICE
 * G_LOG_LEVEL_INFO       LOG_INFO
 * G_LOG_LEVEL_DEBUG      LOG_DEBUG
 * user levels (256 up)   LOG_DEBUG
 *
 * Records are never filtered: G_MESSAGES_DEBUG does not apply. Fatal records
 * are logged first; GLib then aborts the process as it always does.
 *
 * GLib allows one writer per process, so nothing else in the process may call
 * g_log_set_writer_func(). Calling qx_log_syslog() again does nothing; it is
 * safe to call from any thread.
 */
#ifndef QXLOG_H
#define QXLOG_H

#ifdef __cplusplus
extern "C" {
#endif

__attribute__((visibility("default"))) void qx_log_syslog(void);

#ifdef __cplusplus
}
#endif

#endif
