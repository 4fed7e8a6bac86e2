// SPDX-License-Identifier: LGPL-2.1-or-later
// Lists and replays a dm-log-writes log (log-replay.h), for the crash-state
// test: it lists the entries, then brings a copy of the device forward entry
// by entry and checks the file system at each point a crash could leave.
//
//   kvconf-log-replay list LOG
//       one line per entry: INDEX FLAGS SECTOR SECTORS [MARK]
//   kvconf-log-replay apply LOG DEVICE FIRST END
//       writes entries FIRST to END - 1 onto DEVICE and syncs it

#include "glib-ptr.h"
#include "log-replay.h"
#include "unique-fd.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

int usage()
{
    fprintf(stderr, "usage: kvconf-log-replay list LOG\n"
                    "       kvconf-log-replay apply LOG DEVICE FIRST END\n");
    return 2;
}

gboolean parse_index(const char *text, gsize *index)
{
    guint64 value = 0;
    if (!g_ascii_string_to_unsigned(text, 10, 0, G_MAXSIZE, &value, nullptr))
        return FALSE;
    *index = gsize(value);
    return TRUE;
}

// The size of a regular file or of a block device.
gboolean size_of(int fd, guint64 *size)
{
    struct stat st;
    if (fstat(fd, &st) != 0)
        return FALSE;
    if (S_ISREG(st.st_mode)) {
        *size = guint64(st.st_size);
        return TRUE;
    }
    const off_t end = lseek(fd, 0, SEEK_END);
    if (end < 0)
        return FALSE;
    *size = guint64(end);
    return TRUE;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 3)
        return usage();
    const bool list = strcmp(argv[1], "list") == 0;
    gsize first = 0, end = 0;
    if (!list && !(strcmp(argv[1], "apply") == 0 && argc == 6 && parse_index(argv[4], &first) &&
                   parse_index(argv[5], &end)))
        return usage();
    if (list && argc != 3)
        return usage();

    kvconf::UniqueFd log_fd(open(argv[2], O_RDONLY | O_CLOEXEC));
    guint64 log_size = 0;
    if (log_fd.get() < 0 || !size_of(log_fd.get(), &log_size)) {
        fprintf(stderr, "kvconf-log-replay: %s: %s\n", argv[2], strerror(errno));
        return 1;
    }
    LogReplayLog log;
    kvconf::GUniqueOutPtr<GError> error;
    if (!log_replay_read(log_fd.get(), log_size, &log, error.outPtr())) {
        fprintf(stderr, "kvconf-log-replay: %s: %s\n", argv[2], error->message);
        return 1;
    }

    if (list) {
        for (gsize i = 0; i < log.entries.size(); i++) {
            const LogReplayEntry &entry = log.entries[i];
            printf("%" G_GSIZE_FORMAT " %s %" G_GUINT64_FORMAT " %" G_GUINT64_FORMAT "%s%s\n", i,
                   log_replay_flag_names(entry.flags).c_str(), entry.sector, entry.nr_sectors,
                   entry.mark.empty() ? "" : " ", entry.mark.c_str());
        }
        return 0;
    }

    kvconf::UniqueFd target(open(argv[3], O_WRONLY | O_CLOEXEC));
    if (target.get() < 0) {
        fprintf(stderr, "kvconf-log-replay: %s: %s\n", argv[3], strerror(errno));
        return 1;
    }
    if (!log_replay_apply(log_fd.get(), log, first, end, target.get(), error.outPtr())) {
        fprintf(stderr, "kvconf-log-replay: %s\n", error->message);
        return 1;
    }
    return 0;
}
