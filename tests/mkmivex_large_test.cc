// Inputs of several gigabytes. They are sparse files, so they cost little disk, but an
// image that passes 4 GiB must really be written up to that point; the test skips,
// saying so, when the disk lacks the room.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <zlib.h>
#include <string>

#include "support/process.h"
#include "support/reference_image.h"

using namespace testing_support;

namespace {

const std::string PROGRAM = MKMIVEX_PATH;

void make_sparse_file(const std::string& path, off_t size) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, size), 0);
  close(fd);
}

uint64_t free_bytes(const std::string& path) {
  struct statvfs fs;
  return statvfs(path.c_str(), &fs) == 0 ? uint64_t{fs.f_bavail} * fs.f_frsize : 0;
}

std::string zero_block_stream(uint32_t blocksize, int level) {
  return reference_blocks(std::string(blocksize, '\0'), blocksize, level)[0];
}

TEST(mkmivex_large, sparse_six_gib_input_is_sized_from_its_real_length) {
  temp_dir dir;
  const off_t size = 6LL << 30;
  make_sparse_file(dir.file("in"), size);
  process_result result = run_process({PROGRAM, "-v", "-c", "1", dir.file("in"), dir.file("out")});
  const uint64_t blocks = 98304;
  const uint64_t guessed = blocks + 1;
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err,
            "Input file size determined: 6442450944\n"
            "Input image size: 6442450944 (determined from input file)\n"
            "Block size: 65536\nPreliminary number of blocks: 98305\n"
            "Index size set to: 393224 bytes\n"
            "Compression: 1 (0 is no compression (silly), 1 is fastest, 9 is highest)\n"
            "Input file: " +
                dir.file("in") + "\nOutput file: " + dir.file("out") + "\n" +
                "Partial read (0 bytes of 65536), padding with zeros.\n"
                "Counted number of blocks: 98304 (guessed 98305)\n");
  std::vector<std::string> expected_blocks(blocks, zero_block_stream(65536, 1));
  EXPECT_TRUE(
      same_bytes(read_file(dir.file("out")), reference_image(expected_blocks, 65536, guessed)));
}

TEST(mkmivex_large, five_gb_pipe_converts_with_its_size_given) {
  // 5000000000 zero bytes through a pipe, so the size cannot be determined and -i sizes
  // the index: 76293 full blocks and one of 61952 bytes, which just fill it.
  temp_dir dir;
  process_result result = run_process(
      {"/bin/sh", "-c", "head -c 5000000000 /dev/zero | exec \"$0\" -v -c 1 -i 5000000000 - \"$1\"",
       PROGRAM, dir.file("out")});
  const uint64_t blocks = 76294;
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err,
            "Input image size: 5000000000 could not determine - set to user specification\n"
            "Block size: 65536\nPreliminary number of blocks: 76294\n"
            "Index size set to: 305180 bytes\n"
            "Compression: 1 (0 is no compression (silly), 1 is fastest, 9 is highest)\n"
            "Input file: <STDIN>\nOutput file: " +
                dir.file("out") + "\n" +
                "Partial read (61952 bytes of 65536), padding with zeros.\n"
                "Counted number of blocks: 76294 (guessed 76294)\n");
  std::vector<std::string> expected_blocks(blocks, zero_block_stream(65536, 1));
  EXPECT_TRUE(
      same_bytes(read_file(dir.file("out")), reference_image(expected_blocks, 65536, blocks)));
}

TEST(mkmivex_large, image_past_four_gib_is_refused_before_a_wrong_offset) {
  temp_dir dir;
  if (free_bytes(dir.path()) < (5ULL << 30)) {
    GTEST_SKIP() << "needs 5 GiB of free disk in " << dir.path() << " for a 4 GiB partial image";
  }
  // Level 0 stores every block with a few bytes of framing, so 4.3 GB of zeros make an
  // image a little larger than the input.
  const off_t size = 4300000000LL;
  make_sparse_file(dir.file("in"), size);
  process_result result = run_process({PROGRAM, "-c", "0", dir.file("in"), dir.file("out")});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "Image too large: offsets past 4 GiB cannot be stored.\n");
  const uint64_t guessed = size / 65536 + 1;
  const uint64_t first_block = 136 + 4 * (guessed + 1);
  const uint64_t stored = zero_block_stream(65536, 0).size();
  const uint64_t fitting = (0xffffffffULL - first_block) / stored;
  struct stat status;
  ASSERT_EQ(stat(dir.file("out").c_str(), &status), 0);
  EXPECT_EQ(static_cast<uint64_t>(status.st_size), first_block + fitting * stored);
  // The header was never written, so nothing can take the file for an image.
  EXPECT_EQ(read_file_prefix(dir.file("out"), 136), std::string(136, '\0'));
}

}  // namespace
