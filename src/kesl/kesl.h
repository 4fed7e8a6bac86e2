// SPDX-License-Identifier: LGPL-2.1-or-later
/*
 * libkesl: the device's access-control library. Decides whether a D-Bus
 * client may perform a PolicyKit action, by asking polkitd on the system bus.
 *
 * Call kesl_init() or kesl_init_on_connection() once before the first
 * kesl_check_auth() and kesl_release() at the end. All calls belong to one
 * thread; kesl_check_auth() blocks until polkitd answers, for 20 seconds at
 * most, iterating only a private main context meanwhile. Each check is a call
 * to the name org.freedesktop.PolicyKit1, so a polkitd that was restarted
 * answers the first check made once it owns that name again; no main context
 * needs to run for that.
 *
 * Every function that fails fills *error (when error is not NULL) with an
 * error of the KESL_ERROR domain and leaves it untouched on success.
 */
#ifndef KESL_H
#define KESL_H

#include <gio/gio.h>

G_BEGIN_DECLS

#define KESL_API __attribute__((visibility("default")))

/* The quark's string is "kesl-error-quark". */
#define KESL_ERROR (kesl_error_quark())

/*
 * KESL_ERROR_FAILED: the check itself could not be made: polkitd or the
 *   system bus is unreachable, polkitd did not answer within 20 seconds,
 *   the action is not registered, the subject is not on the bus. The message
 *   is the text that polkitd, the bus or GDBus gave, without GDBus's
 *   "GDBus.Error:<name>: " wrapping, for example "Action com.example.foo is
 *   not registered" or "PolicyKit did not answer within 20 seconds".
 * KESL_ERROR_NOT_AUTHORIZED: the check was made and the caller may not
 *   perform the action, including the case where polkit would grant it only
 *   after interactive authentication.
 * KESL_ERROR_NOT_INITIALIZED: kesl_check_auth() before either init or after
 *   kesl_release().
 * KESL_ERROR_INVALID_ARGUMENT: the sender is not a valid bus name, the
 *   action id is NULL, empty or not UTF-8, or kesl_init_on_connection() was
 *   given no connection.
 * KESL_ERROR_INTERRUPTED: kesl_check_auth_interruptible() gave up waiting
 *   because its interrupt descriptor became readable.
 *
 * Only KESL_ERROR_NOT_AUTHORIZED (2) means that the caller was refused; any
 * other code means that no decision was reached.
 */
typedef enum {
    KESL_ERROR_FAILED = 1,
    KESL_ERROR_NOT_AUTHORIZED = 2,
    KESL_ERROR_NOT_INITIALIZED = 3,
    KESL_ERROR_INVALID_ARGUMENT = 4,
    KESL_ERROR_INTERRUPTED = 5,
} KeslError;

KESL_API GQuark kesl_error_quark(void);

/*
 * Connects to the system bus (GDBus's shared connection), over which the
 * checks then ask polkitd. Returns TRUE when connected; once initialized,
 * further calls return TRUE and keep the connection in use. Returns FALSE
 * with KESL_ERROR_FAILED when the system bus cannot be reached. Whether
 * polkitd runs is not asked here: a check without it fails.
 */
KESL_API gboolean kesl_init(GError **error);

/*
 * Defined where kesl_init_on_connection() exists. A program that must also
 * build against an older library tests for it.
 */
#define KESL_HAVE_INIT_ON_CONNECTION 1

/*
 * As kesl_init(), but the checks ask polkitd over connection, a connection to
 * the system bus that the caller made, in place of any connection an earlier
 * call gave. Takes a reference to connection, which kesl_release() drops. The
 * replies are read by whatever reads that connection, so a program that
 * filters what reaches its connection filters them too. Returns FALSE with
 * KESL_ERROR_INVALID_ARGUMENT when connection is not a GDBusConnection, and
 * with KESL_ERROR_FAILED when it is closed; once it closes later, every check
 * fails with KESL_ERROR_FAILED.
 */
KESL_API gboolean kesl_init_on_connection(GDBusConnection *connection, GError **error);

/*
 * Asks polkitd, without any user interaction, whether the client owning the
 * bus name sender (normally its unique name, such as ":1.42") may perform
 * action_id. Returns TRUE when it may; otherwise FALSE with an error whose
 * code tells a refusal (KESL_ERROR_NOT_AUTHORIZED) from a failed check (any
 * other code).
 */
KESL_API gboolean kesl_check_auth(const char *sender, const char *action_id, GError **error);

/*
 * Defined where kesl_check_auth_interruptible() and
 * KESL_ERROR_INTERRUPTED exist. A program that must also build against an
 * older library tests for it.
 */
#define KESL_HAVE_CHECK_AUTH_INTERRUPTIBLE 1

/*
 * As kesl_check_auth(), but the wait for polkitd also ends, with
 * KESL_ERROR_INTERRUPTED, as soon as interrupt_fd is readable (at once when it
 * already is), so that a program can stop while polkitd does not answer. The
 * descriptor is only polled, never read. -1 means none.
 */
KESL_API gboolean kesl_check_auth_interruptible(const char *sender, const char *action_id,
                                                int interrupt_fd, GError **error);

/* Drops the connection. Safe in any state, any number of times. */
KESL_API void kesl_release(void);

G_END_DECLS

#endif
