// SPDX-License-Identifier: LGPL-2.1-or-later
// The dm-log-writes reader and replayer on logs written here in the kernel's
// layout: the image after each prefix of entries, the flags and marks read,
// and damaged logs refused.

#include "glib-ptr.h"
#include "log-replay.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{

constexpr gsize DEVICE_SECTORS = 8;

struct Block {
    guint64 sector;
    guint64 nr_sectors;
    guint64 flags;
    char fill; // each byte of a write's data, or the mark's name
    const char *mark = "";
};

void put_le(std::string *out, guint64 value, int bytes)
{
    for (int i = 0; i < bytes; i++)
        out->push_back(char((value >> (8 * i)) & 0xff));
}

// A log as the kernel lays it out: super block, then per entry its header
// sector and the data of a write.
std::string make_log(guint32 sector_size, const std::vector<Block> &blocks,
                     guint64 nr_entries = G_MAXUINT64)
{
    std::string log;
    put_le(&log, LOG_REPLAY_MAGIC, 8);
    put_le(&log, LOG_REPLAY_VERSION, 8);
    put_le(&log, nr_entries == G_MAXUINT64 ? blocks.size() : nr_entries, 8);
    put_le(&log, sector_size, 4);
    log.resize(sector_size, '\0');
    for (const Block &block : blocks) {
        std::string header;
        const std::string mark = block.mark;
        put_le(&header, block.sector, 8);
        put_le(&header, block.nr_sectors, 8);
        put_le(&header, block.flags, 8);
        put_le(&header, mark.size(), 8);
        header += mark;
        header.resize(sector_size, '\0');
        log += header;
        if (!(block.flags & (LOG_REPLAY_DISCARD | LOG_REPLAY_MARK)))
            log.append(block.nr_sectors * sector_size, block.fill);
    }
    return log;
}

// The device after the blocks, as a plain model: writes and zeroed discards.
std::string expected_image(guint32 sector_size, const std::vector<Block> &blocks, gsize end)
{
    std::string image(DEVICE_SECTORS * sector_size, '.');
    for (gsize i = 0; i < end; i++) {
        const Block &block = blocks[i];
        if (block.flags & LOG_REPLAY_MARK)
            continue;
        const char byte = (block.flags & LOG_REPLAY_DISCARD) ? '\0' : block.fill;
        image.replace(block.sector * sector_size, block.nr_sectors * sector_size,
                      block.nr_sectors * sector_size, byte);
    }
    return image;
}

class TempFile
{
  public:
    explicit TempFile(const std::string &contents)
    {
        kvconf::GUniqueOutPtr<GError> error;
        kvconf::GUniqueOutPtr<char> path;
        m_fd = g_file_open_tmp("kvconf-log-replay-XXXXXX", path.outPtr(), error.outPtr());
        EXPECT_GE(m_fd, 0) << (error ? error->message : "");
        m_path.reset(path.release());
        EXPECT_EQ(pwrite(m_fd, contents.data(), contents.size(), 0), ssize_t(contents.size()));
    }
    TempFile(const TempFile &) = delete;
    TempFile &operator=(const TempFile &) = delete;
    ~TempFile()
    {
        close(m_fd);
        unlink(m_path.get());
    }

    int fd() const { return m_fd; }
    std::string contents() const
    {
        kvconf::GUniqueOutPtr<char> data;
        gsize length = 0;
        EXPECT_TRUE(g_file_get_contents(m_path.get(), data.outPtr(), &length, nullptr));
        return std::string(data.get(), length);
    }

  private:
    int m_fd;
    kvconf::GUniquePtr<char> m_path;
};

// Overlapping writes, a flush, a FUA write, a discard over written data and
// marks between them, the way a file system's commit looks in the log.
const std::vector<Block> SCRIPT = {
    {2, 3, 0, 'a'},
    {0, 0, LOG_REPLAY_FLUSH, 0},
    {0, 0, LOG_REPLAY_MARK, 0, "ack-1"},
    {3, 1, LOG_REPLAY_METADATA, 'b'},
    {0, 1, LOG_REPLAY_FUA, 'c'},
    {2, 2, LOG_REPLAY_DISCARD, 0},
    {6, 2, LOG_REPLAY_FLUSH | LOG_REPLAY_FUA, 'd'},
    {0, 0, LOG_REPLAY_MARK, 0, "end"},
};

class LogReplayBySectorSize : public testing::TestWithParam<guint32>
{
};

TEST_P(LogReplayBySectorSize, ReplaysEachPrefix)
{
    const guint32 sector_size = GetParam();
    const std::string log_bytes = make_log(sector_size, SCRIPT);
    TempFile log_file(log_bytes);
    LogReplayLog log;
    kvconf::GUniqueOutPtr<GError> error;
    ASSERT_TRUE(log_replay_read(log_file.fd(), log_bytes.size(), &log, error.outPtr()))
        << error->message;
    ASSERT_EQ(log.sector_size, sector_size);
    ASSERT_EQ(log.entries.size(), SCRIPT.size());
    for (gsize i = 0; i < SCRIPT.size(); i++) {
        EXPECT_EQ(log.entries[i].sector, SCRIPT[i].sector) << i;
        EXPECT_EQ(log.entries[i].nr_sectors, SCRIPT[i].nr_sectors) << i;
        EXPECT_EQ(log.entries[i].flags, SCRIPT[i].flags) << i;
        EXPECT_EQ(log.entries[i].mark, SCRIPT[i].mark) << i;
    }

    // Brought forward one entry at a time, as the crash-state test does, and
    // from the start each time: both give the same image at every entry.
    const std::string blank(DEVICE_SECTORS * sector_size, '.');
    TempFile stepped(blank);
    for (gsize end = 0; end <= SCRIPT.size(); end++) {
        if (end > 0) {
            ASSERT_TRUE(
                log_replay_apply(log_file.fd(), log, end - 1, end, stepped.fd(), error.outPtr()))
                << error->message;
        }
        TempFile whole(blank);
        ASSERT_TRUE(log_replay_apply(log_file.fd(), log, 0, end, whole.fd(), error.outPtr()))
            << error->message;
        const std::string expected = expected_image(sector_size, SCRIPT, end);
        EXPECT_EQ(whole.contents(), expected) << "after " << end << " entries";
        EXPECT_EQ(stepped.contents(), expected) << "stepped to " << end << " entries";
    }
}

INSTANTIATE_TEST_SUITE_P(SectorSizes, LogReplayBySectorSize, testing::Values(512u, 4096u));

// The log with BYTES in place of its bytes at AT. replace() checks the
// bounds, which writes through operator[] into a copy leave gcc 16 unsure
// of (-Wstringop-overflow).
std::string damaged(std::string log, gsize at, const std::string &bytes)
{
    log.replace(at, bytes.size(), bytes);
    return log;
}

TEST(LogReplay, RefusesDamagedLogs)
{
    const std::string good = make_log(512, SCRIPT);
    const std::string bad_magic = damaged(good, 0, std::string(1, char(good[0] ^ 1)));
    const std::string odd_sector = damaged(good, 24, "\x01"); // 513 bytes
    // The mark "ack-1" heads the seventh sector; it claims 511 bytes.
    const std::string long_mark = damaged(good, 6 * 512 + 24, "\xff\x01");
    const struct {
        const char *what;
        std::string log;
    } cases[] = {
        {"no magic number", bad_magic},
        {"a sector size that is not a power of two", odd_sector},
        {"more entries than the log has sectors", make_log(512, SCRIPT, 1000)},
        {"an entry past the end", make_log(512, SCRIPT, SCRIPT.size() + 1)},
        {"data cut short", good.substr(0, good.size() - 2 * 512)},
        {"a mark longer than its sector", long_mark},
    };
    for (const auto &c : cases) {
        TempFile log_file(c.log);
        LogReplayLog log;
        kvconf::GUniqueOutPtr<GError> error;
        EXPECT_FALSE(log_replay_read(log_file.fd(), c.log.size(), &log, error.outPtr())) << c.what;
        EXPECT_TRUE(error) << c.what;
    }
}

} // namespace
