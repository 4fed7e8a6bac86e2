// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "glib-ptr.h"

#include <glib.h>

#define KVCONF_DEVMODE_CONFIG_DIR "/etc/korvaneconf"
#define KVCONF_DEVMODE_CONFIG_NAME "devmode.conf"
#define KVCONF_DEVMODE_CONFIG_PATH KVCONF_DEVMODE_CONFIG_DIR "/" KVCONF_DEVMODE_CONFIG_NAME
// Its directory is provided by the system (tmpfiles.d); the service never creates it.
#define KVCONF_DEVMODE_LOCK_DIR "/var/lock/korvaneconf"
#define KVCONF_DEVMODE_LOCK_NAME "devmode.lock"
#define KVCONF_DEVMODE_LOCK_PATH KVCONF_DEVMODE_LOCK_DIR "/" KVCONF_DEVMODE_LOCK_NAME

#define KVCONF_DEVMODE_GROUP "Developer mode"
#define KVCONF_DEVMODE_KEY "allowed_apis"

// The configuration held in memory for the life of the service. After load it
// is the authority: the file is never read again, only rewritten from it.
extern kvconf::GUniquePtr<GKeyFile> devmode_keyfile;
// TRUE after an update whose new file took the path but whose directory could
// not be synced: memory and file agree, but the list may not survive a power
// cut, so a caller must not skip an update because the list is unchanged.
extern gboolean devmode_config_unsynced;

// "*" stands for every API.
extern const char *const ALLOW_ALL_APIS[];
extern const char *const NO_APIS[];

// Opens the lock file and waits for an exclusive flock on it, for a few
// seconds at most and only until a stop is requested; -1 on failure, also
// when the lock file or its directory is a symbolic link, is not a regular
// file or directory, or could be replaced by another user, or when another
// user could open the lock file.
// Give it up with release_devmode_lock().
int get_devmode_lock(void);
void release_devmode_lock(int fd);

// Creates devmode_keyfile, filled from the configuration file when one exists.
gboolean load_devmode_config(GError **error);

// The stored list as an "as" value, or nullptr without an error when none is
// stored (which callers treat as the empty list). The value is kept between
// changes of the list, so that a read costs no work per entry; release the
// reference with g_variant_unref().
GVariant *get_devmode_allow(GError **error);

// Replaces the stored list and rewrites the file; on success the file is on
// stable storage. On failure the list in memory is left as it was before the
// call, except when the new file already took the path and only the sync of
// its directory failed: then memory keeps the new list the file holds, and
// devmode_config_unsynced is set. A list the file cannot hold exactly (its
// first entry starting with a form feed) is refused.
gboolean update_devmode_config(const char *const *apis, GError **error);

// Order matters and duplicates count; an absent current list equals only an
// empty target.
gboolean allowed_apis_equal(const char *const *current, const char *const *target);
