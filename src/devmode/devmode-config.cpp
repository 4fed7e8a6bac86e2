// SPDX-License-Identifier: LGPL-2.1-or-later
#include "devmode-config.h"

#include "kvconf-error.h"
#include "kvconf-log.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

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
        : m_hadGroup(g_key_file_has_group(keyfile, KVCONF_DEVMODE_GROUP)),
          m_value(g_key_file_get_value(keyfile, KVCONF_DEVMODE_GROUP, KVCONF_DEVMODE_KEY, nullptr))
    {
    }

    void restore(GKeyFile *keyfile) const
    {
        if (!m_hadGroup)
            g_key_file_remove_group(keyfile, KVCONF_DEVMODE_GROUP, nullptr);
        else if (m_value)
            g_key_file_set_value(keyfile, KVCONF_DEVMODE_GROUP, KVCONF_DEVMODE_KEY, m_value.get());
        else
            g_key_file_remove_key(keyfile, KVCONF_DEVMODE_GROUP, KVCONF_DEVMODE_KEY, nullptr);
    }

  private:
    bool m_hadGroup;
    kvconf::GUniquePtr<char> m_value;
};

gboolean save_devmode_config(GError **error)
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
        return fail_lock("update_devmode_config", error);

    // Written beside the old file and renamed over it, so readers see either
    // the old or the new list, never a mixture.
    return g_key_file_save_to_file(devmode_keyfile.get(), KVCONF_DEVMODE_CONFIG_PATH, error);
}

} // namespace

namespace
{

// Closes the descriptor it holds unless it is handed on with release().
class UniqueFd
{
  public:
    explicit UniqueFd(int fd) : m_fd(fd) {}
    UniqueFd(const UniqueFd &) = delete;
    UniqueFd &operator=(const UniqueFd &) = delete;
    ~UniqueFd()
    {
        if (m_fd >= 0)
            close(m_fd);
    }

    int get() const { return m_fd; }
    int release() { return std::exchange(m_fd, -1); }

  private:
    int m_fd;
};

// Anyone who can replace the lock file or its directory, or write to them,
// can hold the lock for ever or make the daemon create a file elsewhere: both
// must belong to the daemon's own user (root) and be writable by no one else.
gboolean lock_entry_is_safe(int fd, mode_t type, const char *what)
{
    struct stat st;
    if (fstat(fd, &st) != 0) {
        kvconf_detail("%s%s: Cannot examine the %s: %s", KVCONF_LOG_PREFIX, __func__, what,
                      std::strerror(errno));
        return FALSE;
    }
    if ((st.st_mode & S_IFMT) != type) {
        kvconf_detail("%s%s: The %s is not a %s", KVCONF_LOG_PREFIX, __func__, what,
                      type == S_IFDIR ? "directory" : "regular file");
        return FALSE;
    }
    if (st.st_uid != geteuid()) {
        kvconf_detail("%s%s: The %s belongs to uid %u", KVCONF_LOG_PREFIX, __func__, what,
                      static_cast<unsigned>(st.st_uid));
        return FALSE;
    }
    if ((st.st_mode & S_IWOTH) || ((st.st_mode & S_IWGRP) && st.st_gid != 0)) {
        kvconf_detail("%s%s: The %s is writable by others (mode %04o)", KVCONF_LOG_PREFIX, __func__,
                      what, static_cast<unsigned>(st.st_mode & 07777));
        return FALSE;
    }
    return TRUE;
}

} // namespace

int get_devmode_lock(void)
{
    // A missing directory is the ordinary failure of a system whose tmpfiles
    // did not run; it says nothing more than the caller's own message.
    UniqueFd dir(open(KVCONF_DEVMODE_LOCK_DIR, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dir.get() < 0) {
        if (errno != ENOENT)
            kvconf_detail("%s%s: Cannot open the lock directory: %s", KVCONF_LOG_PREFIX, __func__,
                          std::strerror(errno));
        return -1;
    }
    if (!lock_entry_is_safe(dir.get(), S_IFDIR, "lock directory"))
        return -1;

    // O_NONBLOCK: a FIFO put in its place must not hold the daemon in open().
    UniqueFd file(openat(dir.get(), KVCONF_DEVMODE_LOCK_NAME,
                         O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
    if (file.get() < 0) {
        kvconf_detail("%s%s: Cannot open the lock file: %s", KVCONF_LOG_PREFIX, __func__,
                      std::strerror(errno));
        return -1;
    }
    if (!lock_entry_is_safe(file.get(), S_IFREG, "lock file"))
        return -1;

    int result;
    do
        result = flock(file.get(), LOCK_EX);
    while (result != 0 && errno == EINTR);

    if (result != 0)
        return -1;
    return file.release();
}

void release_devmode_lock(int fd)
{
    if (fd < 0)
        return;
    flock(fd, LOCK_UN);
    close(fd);
}

namespace
{

// Opening a FIFO or a device would block, with the lock held, until another
// process answered; only a regular file (or a link to one) is read.
gboolean load_regular_file(GKeyFile *keyfile, GError **error)
{
    UniqueFd file(open(KVCONF_DEVMODE_CONFIG_PATH, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    struct stat st;
    if (file.get() < 0 || fstat(file.get(), &st) != 0) {
        const int saved_errno = errno;
        g_set_error(error, G_FILE_ERROR, g_file_error_from_errno(saved_errno),
                    "Failed to open file \u201c%s\u201d: %s", KVCONF_DEVMODE_CONFIG_PATH,
                    g_strerror(saved_errno));
        return FALSE;
    }
    if (!S_ISREG(st.st_mode)) {
        g_set_error(error, G_FILE_ERROR, G_FILE_ERROR_INVAL,
                    "The configuration file %s is not a regular file", KVCONF_DEVMODE_CONFIG_PATH);
        return FALSE;
    }

    std::string content;
    char buffer[8192];
    for (;;) {
        const ssize_t n = read(file.get(), buffer, sizeof(buffer));
        if (n == 0)
            break;
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            const int saved_errno = errno;
            g_set_error(error, G_FILE_ERROR, g_file_error_from_errno(saved_errno),
                        "Failed to read file \u201c%s\u201d: %s", KVCONF_DEVMODE_CONFIG_PATH,
                        g_strerror(saved_errno));
            return FALSE;
        }
        content.append(buffer, static_cast<size_t>(n));
    }
    return g_key_file_load_from_data(keyfile, content.data(), content.size(), G_KEY_FILE_NONE,
                                     error);
}

} // namespace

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

    if (!load_regular_file(devmode_keyfile.get(), error)) {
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
    if (!save_devmode_config(error)) {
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
