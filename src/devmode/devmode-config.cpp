// SPDX-License-Identifier: LGPL-2.1-or-later
#include "devmode-config.h"

#include "kvconf-error.h"
#include "kvconf-log.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

kvconf::GUniquePtr<GKeyFile> devmode_keyfile;

const char *const ALLOW_ALL_APIS[] = {"*", nullptr};
const char *const NO_APIS[] = {nullptr};

namespace
{

// Holds the flock taken by get_devmode_lock() for one load or one save.
class DevmodeLock
{
  public:
    DevmodeLock() : m_fd(get_devmode_lock()) {}
    DevmodeLock(const DevmodeLock &) = delete;
    DevmodeLock &operator=(const DevmodeLock &) = delete;
    ~DevmodeLock() { release_devmode_lock(m_fd); }

    bool held() const { return m_fd >= 0; }

  private:
    int m_fd;
};

gboolean fail_lock(const char *function, GError **error)
{
    kvconf_detail("%s%s: Cannot get devmode lock file.", KVCONF_LOG_PREFIX, function);
    kvconf_error_set_logged(error, KVCONF_ERROR_CONFIG_LOCK,
                            "Failed to acquire the devmode config lock");
    return FALSE;
}

// The raw value of the allowed list as it was before an update, so that a
// failed update can put it back exactly, absence of key or group included.
class AllowedListSnapshot
{
  public:
    explicit AllowedListSnapshot(GKeyFile *keyfile)
        : m_had_group(g_key_file_has_group(keyfile, KVCONF_DEVMODE_GROUP)),
          m_value(g_key_file_get_value(keyfile, KVCONF_DEVMODE_GROUP, KVCONF_DEVMODE_KEY, nullptr))
    {
    }

    void restore(GKeyFile *keyfile) const
    {
        if (!m_had_group)
            g_key_file_remove_group(keyfile, KVCONF_DEVMODE_GROUP, nullptr);
        else if (m_value)
            g_key_file_set_value(keyfile, KVCONF_DEVMODE_GROUP, KVCONF_DEVMODE_KEY, m_value.get());
        else
            g_key_file_remove_key(keyfile, KVCONF_DEVMODE_GROUP, KVCONF_DEVMODE_KEY, nullptr);
    }

  private:
    bool m_had_group;
    kvconf::GUniquePtr<char> m_value;
};

// The line logged when the lock cannot be taken names caller, the operation
// that needed it.
gboolean save_devmode_config(const char *caller, GError **error)
{
    // Created outside the lock: only the file itself is guarded by it.
    if (!g_file_test(KVCONF_DEVMODE_CONFIG_PATH, G_FILE_TEST_EXISTS) &&
        g_mkdir_with_parents(KVCONF_DEVMODE_CONFIG_DIR, 0744) != 0) {
        kvconf_error_set_logged(error, KVCONF_ERROR_CONFIG_DIR,
                                "Failed to create config directory");
        return FALSE;
    }

    DevmodeLock lock;
    if (!lock.held())
        return fail_lock(caller, error);

    // Written beside the old file and renamed over it, so readers see either
    // the old or the new list, never a mixture.
    return g_key_file_save_to_file(devmode_keyfile.get(), KVCONF_DEVMODE_CONFIG_PATH, error);
}

} // namespace

int get_devmode_lock(void)
{
    int fd = open(KVCONF_DEVMODE_LOCK_PATH, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return -1;

    int result;
    do
        result = flock(fd, LOCK_EX);
    while (result != 0 && errno == EINTR);

    if (result != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

void release_devmode_lock(int fd)
{
    if (fd < 0)
        return;
    flock(fd, LOCK_UN);
    close(fd);
}

gboolean load_devmode_config(GError **error)
{
    devmode_keyfile.reset(g_key_file_new());

    // A fresh system: start empty, create the file on the first update.
    if (!g_file_test(KVCONF_DEVMODE_CONFIG_PATH, G_FILE_TEST_EXISTS))
        return TRUE;

    DevmodeLock lock;
    if (!lock.held()) {
        devmode_keyfile.reset();
        return fail_lock(__func__, error);
    }

    if (!g_key_file_load_from_file(devmode_keyfile.get(), KVCONF_DEVMODE_CONFIG_PATH,
                                   G_KEY_FILE_NONE, error)) {
        devmode_keyfile.reset();
        return FALSE;
    }
    return TRUE;
}

char **get_devmode_allow(GError **error)
{
    if (!devmode_keyfile) {
        kvconf_error_set_logged(error, KVCONF_ERROR_NO_CONFIG, "No developer mode config loaded");
        return nullptr;
    }

    kvconf::GUniqueOutPtr<GError> local_error;
    char **apis = g_key_file_get_string_list(devmode_keyfile.get(), KVCONF_DEVMODE_GROUP,
                                             KVCONF_DEVMODE_KEY, nullptr, local_error.outPtr());
    if (apis)
        return apis;

    // Nothing stored yet is not an error.
    if (!local_error || local_error->code == G_KEY_FILE_ERROR_KEY_NOT_FOUND ||
        local_error->code == G_KEY_FILE_ERROR_GROUP_NOT_FOUND)
        return nullptr;

    g_propagate_error(error, local_error.release());
    return nullptr;
}

gboolean update_devmode_config(const char *const *apis, GError **error)
{
    if (!devmode_keyfile) {
        kvconf_error_set_logged(error, KVCONF_ERROR_NO_CONFIG, "No developer mode config loaded");
        return FALSE;
    }

    // The key-file reader drops white space at the start of a value, and the
    // writer escapes every such character but the form feed: stored, the
    // first entry would lose it at the next start, a list that was never set.
    if (apis[0] && apis[0][0] == '\f') {
        kvconf_error_set_logged(
            error, KVCONF_ERROR_INVALID_ARGUMENT,
            "The configuration file cannot store a first API starting with a form feed");
        return FALSE;
    }

    AllowedListSnapshot previous(devmode_keyfile.get());
    g_key_file_set_string_list(devmode_keyfile.get(), KVCONF_DEVMODE_GROUP, KVCONF_DEVMODE_KEY,
                               apis, g_strv_length(const_cast<char **>(apis)));

    // A list that was never stored must not be reported or compared against.
    if (!save_devmode_config(__func__, error)) {
        previous.restore(devmode_keyfile.get());
        return FALSE;
    }
    return TRUE;
}

gboolean allowed_apis_equal(const char *const *current, const char *const *target)
{
    if (!current)
        return target[0] == nullptr;

    guint length = g_strv_length(const_cast<char **>(current));
    if (length != g_strv_length(const_cast<char **>(target)))
        return FALSE;

    for (guint i = 0; i < length; i++) {
        if (g_strcmp0(current[i], target[i]) != 0)
            return FALSE;
    }
    return TRUE;
}
