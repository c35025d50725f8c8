// Images at the edges of the format's sizes: an uncompressed image past 4 GiB, which
// the 32-bit offsets allow since they count compressed bytes, and a compressed image
// just under 4 GiB, whose offsets come near the largest a 32-bit entry holds. The
// inputs are sparse files; each test skips, saying so, when the disk lacks the room.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/process.h"

using namespace testing_support;

namespace {

const std::string MKMIVEX = MKMIVEX_PATH;
const std::string UNMIVEX = UNMIVEX_PATH;

uint64_t free_bytes(const std::string& path) {
  struct statvfs fs;
  return statvfs(path.c_str(), &fs) == 0 ? uint64_t{fs.f_bavail} * fs.f_frsize : 0;
}

struct marker {
  off_t offset;
  std::string text;
};

void make_sparse_file(const std::string& path, off_t size, const std::vector<marker>& markers) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, size), 0);
  for (const marker& m : markers) {
    ASSERT_EQ(pwrite(fd, m.text.data(), m.text.size(), m.offset),
              static_cast<ssize_t>(m.text.size()));
  }
  close(fd);
}

// Compares the file at `path` with zeros broken only by `markers`, a chunk at a time.
testing::AssertionResult zeros_with_markers(const std::string& path, uint64_t size,
                                            const std::vector<marker>& markers) {
  int fd = open(path.c_str(), O_RDONLY);
  struct stat status;
  if (fd < 0 || fstat(fd, &status) != 0) {
    return testing::AssertionFailure() << "cannot open " << path;
  }
  if (static_cast<uint64_t>(status.st_size) != size) {
    close(fd);
    return testing::AssertionFailure() << "size " << status.st_size << ", expected " << size;
  }
  const size_t chunk = 64 << 20;
  std::string got(chunk, '\0');
  for (uint64_t at = 0; at < size; at += chunk) {
    size_t length = static_cast<size_t>(std::min<uint64_t>(chunk, size - at));
    std::string expected(length, '\0');
    for (const marker& m : markers) {
      uint64_t end = m.offset + m.text.size();
      for (uint64_t p = std::max<uint64_t>(m.offset, at); p < std::min<uint64_t>(end, at + length);
           ++p) {
        expected[p - at] = m.text[p - m.offset];
      }
    }
    if (pread(fd, got.data(), length, static_cast<off_t>(at)) != static_cast<ssize_t>(length) ||
        got.compare(0, length, expected) != 0) {
      close(fd);
      return testing::AssertionFailure() << "differs in the chunk at offset " << at;
    }
  }
  close(fd);
  return testing::AssertionSuccess();
}

TEST(unmivex_large, uncompressed_image_past_four_gib) {
  temp_dir dir;
  const off_t size = 5LL << 30;
  if (free_bytes(dir.path()) < uint64_t{size} + (1ULL << 30)) {
    GTEST_SKIP() << "needs 6 GiB of free disk in " << dir.path() << " for the extracted image";
  }
  const std::vector<marker> markers = {
      {0, "start"}, {(4LL << 30) + 12345, "past four GiB"}, {size - 3, "end"}};
  make_sparse_file(dir.file("in"), size, markers);
  ASSERT_EQ(run_process({MKMIVEX, "-c", "1", dir.file("in"), dir.file("image")}).status, 0);
  process_result tested = run_process({UNMIVEX, "-v", "-t", dir.file("image")});
  EXPECT_EQ(tested.status, 0);
  EXPECT_EQ(tested.err, "unmivex: " + dir.file("image") +
                            ": sound, 81920 of 81920 blocks checked, 0 damaged\n");
  process_result extracted = run_process({UNMIVEX, dir.file("image"), dir.file("out")});
  EXPECT_EQ(extracted.status, 0);
  EXPECT_EQ(extracted.err, "");
  EXPECT_TRUE(zeros_with_markers(dir.file("out"), size, markers));
}

TEST(unmivex_large, compressed_image_just_under_four_gib) {
  temp_dir dir;
  if (free_bytes(dir.path()) < (5ULL << 30)) {
    GTEST_SKIP() << "needs 5 GiB of free disk in " << dir.path() << " for a 4 GiB image";
  }
  // Level 0 stores each block as two stored deflate blocks of 32 KiB in a zlib frame,
  // 16 bytes more than the block: 65000 blocks make an image of 4,261,140,144 bytes,
  // its last offsets well past 2^31.
  const off_t size = 65000LL * 65536;
  make_sparse_file(dir.file("in"), size, {{size - 4, "last"}});
  ASSERT_EQ(run_process({MKMIVEX, "-c", "0", dir.file("in"), dir.file("image")}).status, 0);
  process_result listed = run_process({UNMIVEX, "-l", "-t", dir.file("image")});
  EXPECT_EQ(listed.status, 0);
  EXPECT_EQ(listed.err, "");
  EXPECT_EQ(listed.out,
            "Block size: 65536\nBlock count: 65000\nUncompressed size: 4259840000\n"
            "Compressed size: 4261140144\nRatio: 100.0% of the uncompressed size\n"
            "Index room: 260008 bytes (65002 entries), 260004 used, slack 4 bytes\n"
            "Script: standard\n");
  process_options pipe;
  pipe.stdin_path = dir.file("image");
  process_result from_pipe = run_process({UNMIVEX, "-t", "-"}, pipe);
  EXPECT_EQ(from_pipe.status, 0);
  EXPECT_EQ(from_pipe.err, "");
}

}  // namespace
