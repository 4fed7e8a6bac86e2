// SPDX-License-Identifier: LGPL-2.1-or-later
#include "devmode-config.h"

#include "kvconf-error.h"
#include "kvconf-log.h"
#include "kvconf-stop.h"
#include "unique-fd.h"

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

kvconf::GUniquePtr<GKeyFile> devmode_keyfile;
gboolean devmode_config_unsynced;

namespace
{

// The list of devmode_keyfile as get_devmode_allow() returns it, read once
// after each change of the key file's list rather than on every call: the
// read turns each entry into a string, and a list of many entries costs far
// more to read than to send. allowed_list_ready is FALSE while the list has
// not been read since the key file changed, and stays FALSE when the value
// cannot be read as a list, so that every call fails with the key-file
// library's error; a ready allowed_list of nullptr is no list stored.
kvconf::GUniquePtr<GVariant> allowed_list;
gboolean allowed_list_ready;

void forget_allowed_list()
{
    allowed_list.reset();
    allowed_list_ready = FALSE;
}

// The size of each offset that frames the elements of a serialized array
// whose elements take body bytes: the smallest that can hold the offset of
// the array's end.
gsize array_offset_size(gsize body, gsize count)
{
    if (body + count <= G_MAXUINT8)
        return 1;
    if (body + 2 * count <= G_MAXUINT16)
        return 2;
    if (body + 4 * count <= G_MAXUINT32)
        return 4;
    return 8;
}

// The strings as a serialized "as" in one block: each string with its nul,
// then the end of each, little-endian. Building it directly spares one value
// and one copy per entry that g_variant_new_strv() would make and free. The
// strings must be valid UTF-8.
GVariant *new_serialized_strv(const char *const *strv)
{
    gsize count = 0, body = 0;
    for (; strv[count]; count++)
        body += strlen(strv[count]) + 1;
    const gsize offset_size = array_offset_size(body, count);
    const gsize size = body + offset_size * count;

    guint8 *data = static_cast<guint8 *>(g_malloc(size ? size : 1));
    guint8 *offsets = data + body;
    gsize end = 0;
    for (gsize i = 0; i < count; i++) {
        const gsize length = strlen(strv[i]) + 1;
        memcpy(data + end, strv[i], length);
        end += length;
        const guint64 le = GUINT64_TO_LE(end);
        // The low bytes of the little-endian value are the offset.
        memcpy(offsets + i * offset_size, &le, offset_size);
    }
    kvconf::GUniquePtr<GBytes> bytes(g_bytes_new_take(data, size));
    return g_variant_ref_sink(
        g_variant_new_from_bytes(G_VARIANT_TYPE_STRING_ARRAY, bytes.get(), TRUE));
}

gboolean is_valid_utf8(const char *const *strv)
{
    for (; *strv; strv++) {
        if (!g_utf8_validate(*strv, -1, nullptr))
            return FALSE;
    }
    return TRUE;
}

// Reads the key file's list into allowed_list; FALSE, with the key-file
// library's error, when the value cannot be read as a list.
gboolean read_allowed_list(GError **error)
{
    kvconf::GUniqueOutPtr<GError> local_error;
    kvconf::GUniquePtr<char *> apis(
        g_key_file_get_string_list(devmode_keyfile.get(), KVCONF_DEVMODE_GROUP, KVCONF_DEVMODE_KEY,
                                   nullptr, local_error.outPtr()));
    if (apis) {
        allowed_list.reset(new_serialized_strv(apis.get()));
        allowed_list_ready = TRUE;
        return TRUE;
    }

    // Nothing stored yet is not an error.
    if (!local_error || local_error->code == G_KEY_FILE_ERROR_KEY_NOT_FOUND ||
        local_error->code == G_KEY_FILE_ERROR_GROUP_NOT_FOUND) {
        allowed_list.reset();
        allowed_list_ready = TRUE;
        return TRUE;
    }

    g_propagate_error(error, local_error.release());
    return FALSE;
}

} // namespace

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

// Sets a file error from errno and logs it as a plain warning line.
gboolean fail_file(GError **error, int saved_errno, const char *format, ...) G_GNUC_PRINTF(3, 4);

gboolean fail_file(GError **error, int saved_errno, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    kvconf::GUniquePtr<char> what(g_strdup_vprintf(format, args));
    va_end(args);

    kvconf::GUniquePtr<char> message(
        g_strdup_printf("%s: %s", what.get(), g_strerror(saved_errno)));
    g_set_error_literal(error, G_FILE_ERROR, g_file_error_from_errno(saved_errno), message.get());
    kvconf_warning("%s%s", KVCONF_LOG_PREFIX, message.get());
    return FALSE;
}

gboolean sync_file(int fd)
{
    int result;
    do
        result = fsync(fd);
    while (result != 0 && errno == EINTR);
    return result == 0;
}

gboolean sync_directory(const char *path, GError **error)
{
    kvconf::UniqueFd dir(open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0)
        return fail_file(error, errno, "Failed to open directory %s to sync it", path);
    if (!sync_file(dir.get()))
        return fail_file(error, errno, "Failed to sync directory %s", path);
    return TRUE;
}

// Creates the configuration directory for a first write, and makes the entry
// of each directory on the way durable in its parent. The directory itself
// may be left from an earlier update that failed before it wrote the file, so
// its parent is synced whether or not this call created it.
gboolean prepare_config_directory(GError **error)
{
    kvconf::GUniquePtr<GPtrArray> parents(g_ptr_array_new_with_free_func(g_free));
    const char *deepest = KVCONF_DEVMODE_CONFIG_DIR;
    do {
        g_ptr_array_add(parents.get(), g_path_get_dirname(deepest));
        deepest = static_cast<const char *>(g_ptr_array_index(parents.get(), parents->len - 1));
    } while (!g_file_test(deepest, G_FILE_TEST_EXISTS) && strcmp(deepest, "/") != 0);

    if (g_mkdir_with_parents(KVCONF_DEVMODE_CONFIG_DIR, 0744) != 0) {
        kvconf_detail("%s%s: Cannot create %s: %s", KVCONF_LOG_PREFIX, __func__,
                      KVCONF_DEVMODE_CONFIG_DIR, std::strerror(errno));
        kvconf_error_set_logged(error, KVCONF_ERROR_CONFIG_DIR,
                                "Failed to create config directory");
        return FALSE;
    }

    // Deepest first: a parent is synced once the entry below it is.
    for (guint i = 0; i < parents->len; i++) {
        if (!sync_directory(static_cast<const char *>(g_ptr_array_index(parents.get(), i)), error))
            return FALSE;
    }
    return TRUE;
}

gboolean write_all(int fd, const char *data, gsize length)
{
    while (length > 0) {
        ssize_t written = write(fd, data, length);
        if (written < 0 && errno == EINTR)
            continue;
        if (written < 0)
            return FALSE;
        // A regular file that takes nothing has no room left for it.
        if (written == 0) {
            errno = ENOSPC;
            return FALSE;
        }
        data += written;
        length -= gsize(written);
    }
    return TRUE;
}

// Fails a replacement of the file whose new file is not in place, which is
// removed.
gboolean discard_new_file(const char *temp_path, int saved_errno, const char *step, GError **error)
{
    unlink(temp_path);
    return fail_file(error, saved_errno, "Failed to %s the new %s", step,
                     KVCONF_DEVMODE_CONFIG_PATH);
}

constexpr char TEMP_SUFFIX[] = ".XXXXXX";

// Replaces the configuration file with contents so that it is on stable
// storage on success: a new file is written beside it (created exclusively,
// so nothing else's file is ever written, and close-on-exec), synced, renamed
// over it (a symbolic link at the path is replaced, not followed), and the
// directory is synced. The new file gets 0666 less the umask, and neither the
// old file's mode nor its owner. renamed tells whether the new file has taken
// the path, which a failure of the last sync leaves true.
gboolean replace_config_file(const char *contents, gsize length, bool *renamed, GError **error)
{
    *renamed = false;

    kvconf::GUniquePtr<char> temp_path(
        g_strconcat(KVCONF_DEVMODE_CONFIG_PATH, TEMP_SUFFIX, nullptr));
    kvconf::UniqueFd file(g_mkstemp_full(temp_path.get(), O_RDWR | O_CLOEXEC, 0666));
    if (file.get() < 0)
        return fail_file(error, errno, "Failed to create the new %s", KVCONF_DEVMODE_CONFIG_PATH);

    if (!write_all(file.get(), contents, length))
        return discard_new_file(temp_path.get(), errno, "write", error);
    if (!sync_file(file.get()))
        return discard_new_file(temp_path.get(), errno, "sync", error);

    // Closed here, not by the holder, so that an error it reports fails the
    // save. Linux releases the descriptor even when close() is interrupted.
    if (close(file.release()) != 0 && errno != EINTR)
        return discard_new_file(temp_path.get(), errno, "close", error);

    if (rename(temp_path.get(), KVCONF_DEVMODE_CONFIG_PATH) != 0)
        return discard_new_file(temp_path.get(), errno, "rename", error);

    *renamed = true;
    return sync_directory(KVCONF_DEVMODE_CONFIG_DIR, error);
}

// The name of a new file that replace_config_file() creates: the file's name
// with the suffix, whose Xs g_mkstemp_full() replaces by letters or digits.
bool is_temp_file_name(const char *name)
{
    static constexpr char base[] = KVCONF_DEVMODE_CONFIG_NAME;
    static constexpr size_t base_length = sizeof(base) - 1;
    if (strncmp(name, base, base_length) != 0 || strlen(name) != base_length + strlen(TEMP_SUFFIX))
        return false;
    for (size_t i = base_length; name[i]; i++) {
        const char pattern = TEMP_SUFFIX[i - base_length];
        if (pattern == 'X' ? !g_ascii_isalnum(name[i]) : name[i] != pattern)
            return false;
    }
    return true;
}

// A save that was cut short (the daemon killed, the power lost) leaves its new
// file behind, and enough of them would leave no room for the next save. Under
// the lock no save of anyone who takes it is in progress, so every such file is
// a leftover; only root's regular files are removed, nothing a name merely
// looks like. Failures are logged and otherwise ignored: the save may still fit.
void remove_leftover_temp_files()
{
    kvconf::UniqueFd dir_fd(
        open(KVCONF_DEVMODE_CONFIG_DIR, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dir_fd.get() < 0)
        return;
    DIR *dir = fdopendir(dir_fd.get());
    if (!dir)
        return;
    // The stream owns the descriptor now.
    const int fd = dir_fd.release();

    while (const struct dirent *entry = readdir(dir)) {
        struct stat st;
        if (!is_temp_file_name(entry->d_name) ||
            fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
            st.st_uid != 0)
            continue;
        if (unlinkat(fd, entry->d_name, 0) != 0)
            kvconf_detail("%s%s: Cannot remove %s/%s: %s", KVCONF_LOG_PREFIX, __func__,
                          KVCONF_DEVMODE_CONFIG_DIR, entry->d_name, std::strerror(errno));
    }
    closedir(dir);
}

// The line logged when the lock cannot be taken names caller, the operation
// that needed it.
gboolean save_devmode_config(const char *caller, bool *renamed, GError **error)
{
    *renamed = false;

    // Created outside the lock: only the file itself is guarded by it.
    if (!g_file_test(KVCONF_DEVMODE_CONFIG_PATH, G_FILE_TEST_EXISTS) &&
        !prepare_config_directory(error))
        return FALSE;

    DevmodeLock lock;
    if (!lock.held())
        return fail_lock(caller, error);

    remove_leftover_temp_files();
    gsize length = 0;
    kvconf::GUniquePtr<char> contents(g_key_file_to_data(devmode_keyfile.get(), &length, nullptr));
    return replace_config_file(contents.get(), length, renamed, error);
}

} // namespace

namespace
{

// Anyone who can replace the lock file or its directory, or write to them,
// can hold the lock for ever or make the daemon create a file elsewhere: both
// must belong to the daemon's own user (root) and be writable by no one else.
// flock() takes an exclusive lock on a descriptor opened for reading alone, so
// a lock file that others could open (another of root's tools may create it
// 0644) is made root's alone, through the descriptor in hand: the same inode
// stays the lock for every process that shares it.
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
    if (type == S_IFREG && (st.st_mode & (S_IRWXG | S_IRWXO))) {
        if (fchmod(fd, 0600) != 0) {
            kvconf_detail("%s%s: Cannot make the %s private (mode %04o): %s", KVCONF_LOG_PREFIX,
                          __func__, what, static_cast<unsigned>(st.st_mode & 07777),
                          std::strerror(errno));
            return FALSE;
        }
        kvconf_detail("%s%s: The %s could be opened by others (mode %04o): made it 0600",
                      KVCONF_LOG_PREFIX, __func__, what, static_cast<unsigned>(st.st_mode & 07777));
    }
    return TRUE;
}

// How long a load or a save waits for another holder to let go of the lock.
// A descriptor that another process opened while the file was still open to
// it would otherwise let that process stop the service for as long as it
// likes. Short enough that the authorization's bound and this wait together
// stay below GDBus's default call timeout.
constexpr gint64 LOCK_WAIT_USEC = 5 * G_USEC_PER_SEC;

// Waits for the exclusive lock until it is granted, the bound passes or a
// stop is requested. flock() gives no way to wait on both the lock and the
// stop, so the lock is tried at growing intervals (at most 50 ms) while the
// stop descriptor is polled.
gboolean wait_for_lock(int fd)
{
    const gint64 deadline = g_get_monotonic_time() + LOCK_WAIT_USEC;
    int interval_ms = 1;
    for (;;) {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0)
            return TRUE;
        if (errno == EINTR)
            continue;
        if (errno != EWOULDBLOCK) {
            kvconf_detail("%s%s: Cannot lock the lock file: %s", KVCONF_LOG_PREFIX, __func__,
                          std::strerror(errno));
            return FALSE;
        }

        const gint64 left_ms = (deadline - g_get_monotonic_time()) / 1000;
        if (left_ms <= 0) {
            kvconf_detail("%s%s: The lock file stayed locked by another process for %d seconds",
                          KVCONF_LOG_PREFIX, __func__, int(LOCK_WAIT_USEC / G_USEC_PER_SEC));
            return FALSE;
        }
        struct pollfd stop = {kvconf_stop_fd(), POLLIN, 0};
        if (poll(&stop, 1, int(MIN(left_ms, interval_ms))) > 0 && (stop.revents & POLLIN)) {
            kvconf_detail("%s%s: Stopping: no longer waiting for the lock", KVCONF_LOG_PREFIX,
                          __func__);
            return FALSE;
        }
        interval_ms = MIN(interval_ms * 2, 50);
    }
}

} // namespace

int get_devmode_lock(void)
{
    // A missing directory is the ordinary failure of a system whose tmpfiles
    // did not run; it says nothing more than the caller's own message.
    kvconf::UniqueFd dir(
        open(KVCONF_DEVMODE_LOCK_DIR, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dir.get() < 0) {
        if (errno != ENOENT)
            kvconf_detail("%s%s: Cannot open the lock directory: %s", KVCONF_LOG_PREFIX, __func__,
                          std::strerror(errno));
        return -1;
    }
    if (!lock_entry_is_safe(dir.get(), S_IFDIR, "lock directory"))
        return -1;

    // O_NONBLOCK: a FIFO put in its place must not hold the daemon in open().
    kvconf::UniqueFd file(openat(dir.get(), KVCONF_DEVMODE_LOCK_NAME,
                                 O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
    if (file.get() < 0) {
        kvconf_detail("%s%s: Cannot open the lock file: %s", KVCONF_LOG_PREFIX, __func__,
                      std::strerror(errno));
        return -1;
    }
    if (!lock_entry_is_safe(file.get(), S_IFREG, "lock file"))
        return -1;

    if (!wait_for_lock(file.get()))
        return -1;
    return file.release();
}

void release_devmode_lock(int fd)
{
    kvconf::UniqueFd lock(fd);
    if (lock)
        flock(lock.get(), LOCK_UN);
}

namespace
{

// Opening a FIFO or a device would block, with the lock held, until another
// process answered; only a regular file (or a link to one) is read.
gboolean load_regular_file(GKeyFile *keyfile, GError **error)
{
    kvconf::UniqueFd file(open(KVCONF_DEVMODE_CONFIG_PATH, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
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

    kvconf::GUniquePtr<GString> content(g_string_new(nullptr));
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
        g_string_append_len(content.get(), buffer, n);
    }
    return g_key_file_load_from_data(keyfile, content->str, content->len, G_KEY_FILE_NONE, error);
}

} // namespace

gboolean load_devmode_config(GError **error)
{
    devmode_keyfile.reset(g_key_file_new());
    devmode_config_unsynced = FALSE;
    forget_allowed_list();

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
    // A value that cannot be read as a list fails the reads, not the load.
    read_allowed_list(nullptr);
    return TRUE;
}

GVariant *get_devmode_allow(GError **error)
{
    if (!devmode_keyfile) {
        kvconf_error_set_logged(error, KVCONF_ERROR_NO_CONFIG, "No developer mode config loaded");
        return nullptr;
    }
    if (!allowed_list_ready && !read_allowed_list(error))
        return nullptr;
    return allowed_list ? g_variant_ref(allowed_list.get()) : nullptr;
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
    kvconf::GUniquePtr<GVariant> previous_list(allowed_list.release());
    const gboolean previous_ready = allowed_list_ready;
    allowed_list_ready = FALSE;
    g_key_file_set_string_list(devmode_keyfile.get(), KVCONF_DEVMODE_GROUP, KVCONF_DEVMODE_KEY,
                               apis, g_strv_length(const_cast<char **>(apis)));

    // A list that was never stored must not be reported or compared against.
    // Once the new file has taken the path, though, the new list is what the
    // file holds and what a restart would serve, so it stays, even though the
    // failed directory sync leaves it not known to survive a power cut; the
    // next update writes and syncs the file again whatever it asks for.
    bool renamed = false;
    const gboolean saved = save_devmode_config(__func__, &renamed, error);
    if (!saved && !renamed) {
        previous.restore(devmode_keyfile.get());
        allowed_list.reset(previous_list.release());
        allowed_list_ready = previous_ready;
        return FALSE;
    }
    // The key-file library reads back every list of valid UTF-8 it was given
    // (the form feed above aside), which fuzz-config-roundtrip checks through
    // the file: apis is kept as it is, without reading the value again. Any
    // other list is read back, and fails every read as the library fails it.
    // Built here, after the save, the list takes memory once the file's bytes
    // are written and freed, not beside them.
    previous_list.reset();
    if (is_valid_utf8(apis)) {
        allowed_list.reset(new_serialized_strv(apis));
        allowed_list_ready = TRUE;
    } else {
        read_allowed_list(nullptr);
    }
    devmode_config_unsynced = !saved;
    return saved;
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
