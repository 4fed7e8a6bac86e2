// SPDX-License-Identifier: LGPL-2.1-or-later
// Reads the log that the kernel's dm-log-writes target records of every write
// to a block device, and replays it onto a copy of the device as it was when
// the log began. The log device holds a super block at sector 0, then one
// entry per logged block: a header in a sector of its own (a mark's name
// after it, in the same sector), then the data written, except for a discard.
// Every number is little-endian; sectors are the super block's sector size.
#pragma once

#include <glib.h>

#include <string>
#include <vector>

// Flags of an entry, as the kernel writes them.
enum : guint64 {
    LOG_REPLAY_FLUSH = 1 << 0,
    LOG_REPLAY_FUA = 1 << 1,
    LOG_REPLAY_DISCARD = 1 << 2,
    LOG_REPLAY_MARK = 1 << 3,
    LOG_REPLAY_METADATA = 1 << 4,
};

inline constexpr guint64 LOG_REPLAY_MAGIC = 0x6a736677736872ULL;
inline constexpr guint64 LOG_REPLAY_VERSION = 1;

struct LogReplayEntry {
    guint64 sector;     // where on the device, in sectors
    guint64 nr_sectors; // how many
    guint64 flags;
    guint64 data_offset; // the byte offset of the data in the log
    std::string mark;    // a mark's name, else empty
};

struct LogReplayLog {
    guint32 sector_size = 0;
    std::vector<LogReplayEntry> entries;
};

// Reads the super block and every entry header of the log open on log_fd,
// checking that each entry's data lies within log_size bytes.
gboolean log_replay_read(int log_fd, guint64 log_size, LogReplayLog *log, GError **error);

// Writes entries [first, last) of log to the device open on target_fd: the
// data of each write, zeros over a discarded range. Marks and flushes without
// data change nothing.
gboolean log_replay_apply(int log_fd, const LogReplayLog &log, gsize first, gsize last,
                          int target_fd, GError **error);

// The flags as a comma-separated list of names ("flush,fua"), or "-".
std::string log_replay_flag_names(guint64 flags);
