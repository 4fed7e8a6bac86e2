// SPDX-License-Identifier: LGPL-2.1-or-later
#include "log-replay.h"

#include "glib-ptr.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <unistd.h>

// Parses a block-write log into an index of entries, then replays a chosen range of that index
// onto a target descriptor. log_replay_read walks the headers once and stores where each entry's
// data starts, so log_replay_apply can go straight to the data without parsing again. The index
// therefore has to be filled by log_replay_read first, and the same log has to stay open for the
// replay. All I/O goes through read_at and write_at at explicit offsets, so neither descriptor's
// file position matters. Failures come back as FALSE with a GError in the G_FILE_ERROR domain.
static_assert(sizeof(off_t) == 8, "the log and the device are larger than 2 GB");

namespace
{

// On-disk layouts, little-endian and packed as the kernel writes them.
constexpr gsize SUPER_SIZE = 8 + 8 + 8 + 4;
// Four 64-bit fields: sector, sector count, flags and data length. A mark's name starts right
// after them, at byte 32 of the header sector.
constexpr gsize ENTRY_SIZE = 8 * 4;
// No device the log-writes target sits on has larger logical blocks.
constexpr guint32 MAX_SECTOR_SIZE = 64 * 1024;

// Starts at the highest byte and shifts it up, so the result doesn't depend on the host's byte
// order or on alignment: bytes 01 02 followed by six zeros give 0x0201.
guint64 read_le64(const guchar *bytes)
{
    guint64 value = 0;
    for (int i = 7; i >= 0; i--)
        value = (value << 8) | bytes[i];
    return value;
}

guint32 read_le32(const guchar *bytes)
{
    return guint32(bytes[0]) | guint32(bytes[1]) << 8 | guint32(bytes[2]) << 16 |
           guint32(bytes[3]) << 24;
}

// Declared apart from its definition because GCC doesn't accept the format attribute on a
// definition; with it, the compiler checks callers' arguments against the format.
gboolean fail(GError **error, const char *format, ...) G_GNUC_PRINTF(2, 3);

gboolean fail(GError **error, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    kvconf::GUniquePtr<char> message(g_strdup_vprintf(format, args));
    va_end(args);
    // The message is already formatted, so the literal variant keeps any percent sign in it from
    // being expanded again.
    g_set_error_literal(error, G_FILE_ERROR, G_FILE_ERROR_INVAL, message.get());
    return FALSE;
}

gboolean fail_errno(GError **error, const char *what, guint64 offset)
{
    // Saved first, since the calls below may change errno before it is turned into text.
    const int saved_errno = errno;
    g_set_error(error, G_FILE_ERROR, g_file_error_from_errno(saved_errno),
                "%s at byte %" G_GUINT64_FORMAT ": %s", what, offset, g_strerror(saved_errno));
    return FALSE;
}

// Reads exactly length bytes at offset; a short read is an error.
gboolean read_at(int fd, void *buffer, gsize length, guint64 offset, GError **error)
{
    auto *bytes = static_cast<guchar *>(buffer);
    while (length > 0) {
        const ssize_t n = pread(fd, bytes, length, off_t(offset));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return fail_errno(error, "Cannot read the log", offset);
        // End of file sets no errno, so it gets its own message instead of going through
        // fail_errno.
        if (n == 0)
            return fail(error, "The log ends at byte %" G_GUINT64_FORMAT, offset);
        bytes += n;
        length -= gsize(n);
        offset += guint64(n);
    }
    return TRUE;
}

// Loops because pwrite may accept only part of the buffer. On failure, the bytes already written
// stay on the device.
gboolean write_at(int fd, const void *buffer, gsize length, guint64 offset, GError **error)
{
    const auto *bytes = static_cast<const guchar *>(buffer);
    while (length > 0) {
        const ssize_t n = pwrite(fd, bytes, length, off_t(offset));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return fail_errno(error, "Cannot write the device", offset);
        bytes += n;
        length -= gsize(n);
        offset += guint64(n);
    }
    return TRUE;
}

} // namespace

gboolean log_replay_read(int log_fd, guint64 log_size, LogReplayLog *log, GError **error)
{
    guchar super[SUPER_SIZE];
    if (!read_at(log_fd, super, sizeof(super), 0, error))
        return FALSE;
    if (read_le64(super) != LOG_REPLAY_MAGIC)
        return fail(error, "Not a dm-log-writes log: no magic number at sector 0");
    if (read_le64(super + 8) != LOG_REPLAY_VERSION)
        return fail(error, "Unknown log version %" G_GUINT64_FORMAT, read_le64(super + 8));
    const guint64 nr_entries = read_le64(super + 16);
    const guint32 sector_size = read_le32(super + 24);
    // A power of two shares no bit with its predecessor: 512 & 511 is 0, but 513 & 512 is 512 and
    // is refused.
    if (sector_size < 512 || sector_size > MAX_SECTOR_SIZE || (sector_size & (sector_size - 1)))
        return fail(error, "Invalid sector size %u", sector_size);
    // Each entry takes a sector at least: a count beyond that is corrupt, and
    // must not size the vector.
    if (nr_entries > log_size / sector_size)
        return fail(error,
                    "%" G_GUINT64_FORMAT " entries cannot fit in a log of %" G_GUINT64_FORMAT
                    " bytes",
                    nr_entries, log_size);

    // From here on the caller's log is modified; a later failure leaves it with the entries read
    // so far.
    log->sector_size = sector_size;
    log->entries.clear();
    log->entries.reserve(gsize(nr_entries));
    std::vector<guchar> header(sector_size);
    guint64 offset = sector_size;
    for (guint64 i = 0; i < nr_entries; i++) {
        // Can't wrap below zero: the loop runs only if nr_entries is at least 1, and the count
        // check then guarantees log_size >= sector_size.
        if (offset > log_size - sector_size)
            return fail(error, "Entry %" G_GUINT64_FORMAT " lies past the end of the log", i);
        if (!read_at(log_fd, header.data(), sector_size, offset, error))
            return FALSE;

        LogReplayEntry entry;
        entry.sector = read_le64(header.data());
        entry.nr_sectors = read_le64(header.data() + 8);
        entry.flags = read_le64(header.data() + 16);
        const guint64 data_len = read_le64(header.data() + 24);
        entry.data_offset = offset + sector_size;
        offset = entry.data_offset;

        // Tested before the discard flag, so an entry with both counts as a mark. Its name shares
        // the header sector, at most 480 bytes with 512-byte sectors, so offset already points at
        // the next header.
        if (entry.flags & LOG_REPLAY_MARK) {
            if (data_len > sector_size - ENTRY_SIZE)
                return fail(error, "Mark %" G_GUINT64_FORMAT " is longer than its sector", i);
            entry.mark.assign(reinterpret_cast<const char *>(header.data() + ENTRY_SIZE),
                              gsize(data_len));
        } else if (!(entry.flags & LOG_REPLAY_DISCARD)) {
            // The data follows the header; a discard carries none.
            if (entry.nr_sectors > (log_size - offset) / sector_size)
                return fail(error,
                            "The data of entry %" G_GUINT64_FORMAT " lies past the end of the log",
                            i);
            // Can't overflow: the check above divides the remaining bytes instead of multiplying
            // the untrusted count, so offset stays within log_size.
            offset += entry.nr_sectors * sector_size;
        }
        log->entries.push_back(std::move(entry));
    }
    return TRUE;
}

gboolean log_replay_apply(int log_fd, const LogReplayLog &log, gsize first, gsize last,
                          int target_fd, GError **error)
{
    const guint64 sector_size = log.sector_size;
    std::vector<guchar> buffer(gsize(sector_size) * 256);
    // An entry is copied in pieces of at most 256 sectors; one of 600 sectors takes 256, 256 and
    // 88.
    const guint64 chunk_sectors = buffer.size() / sector_size;
    // A last beyond the final entry is cut to the entry count, and an empty range writes nothing
    // but still syncs.
    for (gsize i = first; i < last && i < log.entries.size(); i++) {
        const LogReplayEntry &entry = log.entries[i];
        if (entry.flags & LOG_REPLAY_MARK)
            continue;
        guint64 device_offset = 0;
        if (!g_uint64_checked_mul(&device_offset, entry.sector, sector_size))
            return fail(error, "Entry %" G_GSIZE_FORMAT " names sector %" G_GUINT64_FORMAT, i,
                        entry.sector);
        const bool discard = entry.flags & LOG_REPLAY_DISCARD;
        // Cleared for each discard, because an earlier write may have left its data in the shared
        // buffer.
        if (discard)
            std::fill(buffer.begin(), buffer.end(), 0);
        guint64 log_offset = entry.data_offset;
        for (guint64 left = entry.nr_sectors; left > 0;) {
            const guint64 sectors = MIN(left, chunk_sectors);
            const gsize length = gsize(sectors * sector_size);
            if (!discard && !read_at(log_fd, buffer.data(), length, log_offset, error))
                return FALSE;
            if (!write_at(target_fd, buffer.data(), length, device_offset, error))
                return FALSE;
            left -= sectors;
            log_offset += length;
            device_offset += length;
        }
    }
    if (fsync(target_fd) != 0)
        return fail_errno(error, "Cannot sync the device", 0);
    return TRUE;
}

// Names follow the table's order and unknown bits are dropped: 18 gives "fua,metadata", 32 gives
// "-".
std::string log_replay_flag_names(guint64 flags)
{
    static const struct {
        guint64 flag;
        const char *name;
    } names[] = {
        {LOG_REPLAY_FLUSH, "flush"},       {LOG_REPLAY_FUA, "fua"},
        {LOG_REPLAY_DISCARD, "discard"},   {LOG_REPLAY_MARK, "mark"},
        {LOG_REPLAY_METADATA, "metadata"},
    };
    std::string text;
    for (const auto &name : names) {
        if (!(flags & name.flag))
            continue;
        if (!text.empty())
            text += ',';
        text += name.name;
    }
    return text.empty() ? "-" : text;
}
