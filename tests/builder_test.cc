// The builder through its own interface, without mkmivex around it: every event a run
// tells, in order and with its figures, and the image it leaves, byte for byte against
// blocks compressed here with zlib itself. Each case runs with one worker and with
// several, and must tell the same at each.
#include "lib/build/builder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/reference_image.h"

using namespace testing_support;

namespace mivex {
namespace {

// Gives one text for both the settled and the starting event, so a test builds it once and expects
// it twice. A 2724-byte input in 512-byte blocks gives "2724 determined, 6 blocks, index 28"; a
// forced size says "given" instead.
std::string layout_text(const image_layout& layout) {
  return std::to_string(layout.imagesize) + (layout.size_determined ? " determined" : " given") +
         ", " + std::to_string(layout.guessed_blocks) + " blocks, index " +
         std::to_string(layout.indexsize);
}

// Writes down every event as one line.
class event_log final : public build_events {
 public:
  void input_size_found(uint64_t imagesize) override {
    lines.push_back("input size: " + std::to_string(imagesize));
  }
  void settings_settled(const image_layout& layout) override {
    lines.push_back("settled: " + layout_text(layout));
  }
  void blocks_starting(const image_layout& layout) override {
    lines.push_back("starting: " + layout_text(layout));
  }
  void partial_read(uint32_t bytes_read, uint32_t blocksize) override {
    lines.push_back("partial: " + std::to_string(bytes_read) + " of " + std::to_string(blocksize));
  }
  // The position is told as the block event carries it. The expected lines take it as the offset
  // just past the block, not the one where the block begins.
  void block_written(const image_layout&, const block_figures& block) override {
    lines.push_back(block_line(block.blocks_written, block.bytes_read, block.compressed_length,
                               block.position));
  }
  void blocks_counted(const image_layout&, uint64_t blocks_written) override {
    lines.push_back("counted: " + std::to_string(blocks_written));
  }
  void failed(const std::string& text) override { lines.push_back("failed: " + text); }

  // Static and shared with block_lines, so expected and told lines have the same wording and can
  // differ only in their figures.
  static std::string block_line(uint64_t number, uint64_t bytes_read, uint64_t compressed,
                                uint64_t position) {
    return "block " + std::to_string(number) + ": " + std::to_string(bytes_read) + " -> " +
           std::to_string(compressed) + ", at " + std::to_string(position);
  }

  std::vector<std::string> lines;
};

// The block lines a run of `blocks` must tell, starting after the header and an index
// of `guessed_blocks` + 1 entries.
std::vector<std::string> block_lines(const std::vector<std::string>& blocks, size_t count,
                                     const std::string& input, uint32_t blocksize,
                                     uint64_t guessed_blocks) {
  std::vector<std::string> lines;
  // Blocks begin right after the index, which has one entry of 4 bytes more than the guessed
  // blocks. With 6 guessed, the 136-byte header and 28 bytes of index put the first block at 164.
  uint64_t position = HEADER_SIZE + 4 * (guessed_blocks + 1);
  for (size_t i = 0; i < count; ++i) {
    // Added before the line is made, because the line tells where the block ends.
    position += blocks[i].size();
    // The last block takes what is left: 2724 - 5 * 512 = 164 bytes. `count` must stay within the
    // blocks the input fills, or this unsigned subtraction wraps round.
    uint64_t bytes_read = std::min<uint64_t>(blocksize, input.size() - i * blocksize);
    // A short read is told before the block made from it. An empty read makes no block, so tests
    // whose input ends on a block edge add that line themselves.
    if (bytes_read < blocksize) {
      lines.push_back("partial: " + std::to_string(bytes_read) + " of " +
                      std::to_string(blocksize));
    }
    lines.push_back(event_log::block_line(i + 1, bytes_read, blocks[i].size(), position));
  }
  return lines;
}

// What one run left behind. An empty `output` stands for a missing file as well as an empty one,
// so tests that care which it is ask file_exists too.
struct build_run {
  int status = -1;
  std::vector<std::string> events;
  std::string output;
};

build_run run_build(build_settings settings, const temp_dir& dir) {
  // A name already set is kept, which lets a test aim the output at its own input.
  if (settings.outfile.empty()) {
    settings.outfile = dir.file("out");
  }
  event_log log;
  build_run run;
  run.status = build_image(settings, log);
  run.events = log.lines;
  // A run can fail before it creates its output, and there is then nothing to read.
  if (file_exists(settings.outfile)) {
    run.output = read_file(settings.outfile);
  }
  return run;
}

void append(std::vector<std::string>& lines, const std::vector<std::string>& more) {
  lines.insert(lines.end(), more.begin(), more.end());
}

// The parameter is the number of workers. Googletest makes a new fixture for each test and
// parameter, so no run sees files left by another.
class builder_test : public testing::TestWithParam<uint32_t> {
 protected:
  // Writes the input before giving the settings that name it. The output name is left for
  // run_build to fill in, and tests change other fields before the run.
  build_settings settings_with(uint32_t blocksize, const std::string& input) {
    write_file(dir_.file("in"), input);
    build_settings settings;
    settings.blocksize = blocksize;
    settings.threads = GetParam();
    settings.infile = dir_.file("in");
    return settings;
  }

  temp_dir dir_;
};

TEST_P(builder_test, tells_each_step_of_a_sized_input_ending_in_a_partial_block) {
  std::string input = varied_data(5 * 512 + 164, 7);
  build_run run = run_build(settings_with(512, input), dir_);
  // Level -1 is zlib's default, to match settings in which the compression level was not touched.
  std::vector<std::string> blocks = reference_blocks(input, 512, -1);
  std::string input_size = std::to_string(input.size());
  std::string layout = input_size + " determined, 6 blocks, index 28";
  std::vector<std::string> expected = {"input size: " + input_size, "settled: " + layout,
                                       "starting: " + layout};
  append(expected, block_lines(blocks, blocks.size(), input, 512, 6));
  expected.push_back("counted: 6");
  EXPECT_EQ(run.events, expected);
  EXPECT_EQ(run.status, 0);
  EXPECT_TRUE(same_bytes(run.output, reference_image(blocks, 512, 6)));
}

TEST_P(builder_test, tells_the_empty_read_after_whole_blocks) {
  std::string input = varied_data(4 * 1024, 11);
  build_settings settings = settings_with(1024, input);
  settings.compression = 9;
  build_run run = run_build(settings, dir_);
  std::vector<std::string> blocks = reference_blocks(input, 1024, 9);
  std::string input_size = std::to_string(input.size());
  // Four whole blocks are still guessed as five, since the guess is size / blocksize + 1. The
  // index then has six entries, 24 bytes.
  std::string layout = input_size + " determined, 5 blocks, index 24";
  std::vector<std::string> expected = {"input size: " + input_size, "settled: " + layout,
                                       "starting: " + layout};
  append(expected, block_lines(blocks, blocks.size(), input, 1024, 5));
  // The end of the input shows only as a read of 0 bytes. It adds no block, so the count stays at
  // 4 although 5 were guessed.
  expected.push_back("partial: 0 of 1024");
  expected.push_back("counted: 4");
  EXPECT_EQ(run.events, expected);
  EXPECT_EQ(run.status, 0);
  EXPECT_TRUE(same_bytes(run.output, reference_image(blocks, 1024, 5)));
}

// With libdeflate chosen, every block is libdeflate's, whole blocks of zeros included,
// and the run tells the same steps with their lengths.
TEST_P(builder_test, libdeflate_blocks_at_the_level_chosen) {
  // Three varied blocks, two of zeros and a tail of 3 bytes: six blocks, the last told as
  // "partial: 3 of 4096".
  std::string input = varied_data(3 * 4096, 13) + std::string(2 * 4096, '\0') + "end";
  build_settings settings = settings_with(4096, input);
  settings.compressor = compressor_kind::libdeflate;
  // Level 12 is libdeflate's highest and lies beyond zlib's range, which ends at 9.
  settings.compression = 12;
  build_run run = run_build(settings, dir_);
  std::vector<std::string> blocks = reference_libdeflate_blocks(input, 4096, 12);
  std::string input_size = std::to_string(input.size());
  std::string layout = input_size + " determined, 6 blocks, index 28";
  std::vector<std::string> expected = {"input size: " + input_size, "settled: " + layout,
                                       "starting: " + layout};
  append(expected, block_lines(blocks, blocks.size(), input, 4096, 6));
  expected.push_back("counted: 6");
  EXPECT_EQ(run.events, expected);
  EXPECT_EQ(run.status, 0);
  EXPECT_TRUE(same_bytes(run.output, reference_image(blocks, 4096, 6)));
}

TEST_P(builder_test, a_forced_size_too_small_fails_after_the_block_past_it) {
  std::string input = varied_data(6 * 512, 3);
  build_settings settings = settings_with(512, input);
  settings.imagesize = 1000;
  settings.imagesize_forced = true;
  build_run run = run_build(settings, dir_);
  std::vector<std::string> blocks = reference_blocks(input, 512, -1);
  // Two blocks fill 1000 bytes; the index has room for a third, and writing it ends the run.
  std::string layout = "1000 given, 2 blocks, index 12";
  // A forced size is not looked up, so no "input size" line comes first.
  std::vector<std::string> expected = {"settled: " + layout, "starting: " + layout};
  // The third block's line is still expected: the failure comes after that block is written, not
  // in place of it.
  append(expected, block_lines(blocks, 3, input, 512, 2));
  expected.push_back("failed: You guessed the number of blocks wrong. I will not continue...");
  EXPECT_EQ(run.events, expected);
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(same_bytes(run.output, unfinished_image(blocks, 2, 3)));
}

TEST_P(builder_test, a_size_past_32_bits_sizes_the_index_whole) {
  std::string input = varied_data(3 * 512, 9);
  build_settings settings = settings_with(512, input);
  // Cut to 32 bits this would be 705032704, giving 1377018 blocks instead of 9765626, so a
  // narrowed size shows in both the layout text and the block positions.
  settings.imagesize = 5000000000;
  settings.imagesize_forced = true;
  build_run run = run_build(settings, dir_);
  std::vector<std::string> blocks = reference_blocks(input, 512, -1);
  const uint64_t guessed = 5000000000 / 512 + 1;
  std::string layout = "5000000000 given, " + std::to_string(guessed) + " blocks, index " +
                       std::to_string(4 * guessed + 4);
  std::vector<std::string> expected = {"settled: " + layout, "starting: " + layout};
  append(expected, block_lines(blocks, blocks.size(), input, 512, guessed));
  // A forced size larger than the input is no failure: the run ends at the empty read with status
  // 0, and the image keeps its oversized index.
  expected.push_back("partial: 0 of 512");
  expected.push_back("counted: 3");
  EXPECT_EQ(run.events, expected);
  EXPECT_EQ(run.status, 0);
  EXPECT_TRUE(same_bytes(run.output, reference_image(blocks, 512, guessed)));
}

TEST_P(builder_test, an_index_that_would_end_past_4_gib_is_refused_before_any_block) {
  // 1073741790 entries of 4 bytes after the 136-byte header would put the first block at
  // 4 GiB, an offset that 32 bits cannot hold.
  std::string input = varied_data(3 * 512, 9);
  build_settings settings = settings_with(512, input);
  // 549755795456 / 512 + 1 is 1073741789 blocks, and one more index entry makes 1073741790. Their
  // 4294967160 bytes and the header's 136 come to exactly 4294967296, the first offset that does
  // not fit.
  settings.imagesize = 549755795456;
  settings.imagesize_forced = true;
  build_run run = run_build(settings, dir_);
  // The refusal is the sole event, so it must come before the settings are told as settled.
  EXPECT_EQ(run.events, std::vector<std::string>{
                            "failed: Image too large: offsets past 4 GiB cannot be stored."});
  EXPECT_EQ(run.status, 1);
  // The output has been created by then but holds nothing, not even a header. The file is checked
  // by itself because run.output would be empty for a missing one too.
  EXPECT_TRUE(file_exists(dir_.file("out")));
  EXPECT_EQ(run.output, "");
}

TEST_P(builder_test, a_missing_input_is_its_only_event) {
  build_settings settings = settings_with(512, "");
  settings.infile = dir_.file("missing");
  build_run run = run_build(settings, dir_);
  EXPECT_EQ(run.events, std::vector<std::string>{"failed: Opening input: " +
                                                 std::string(std::strerror(ENOENT))});
  EXPECT_EQ(run.status, 1);
  // The output is opened only once the input is, so it is never created.
  EXPECT_FALSE(file_exists(dir_.file("out")));
}

TEST_P(builder_test, the_input_as_output_is_refused_untouched) {
  std::string input = varied_data(2000, 5);
  build_settings settings = settings_with(512, input);
  // run_build keeps this name, so run.output below is the input file read back after the run.
  // Comparing it with the original bytes shows that it was not truncated on opening.
  settings.outfile = settings.infile;
  build_run run = run_build(settings, dir_);
  EXPECT_EQ(run.events, std::vector<std::string>{
                            "failed: Input and output are the same file; it is left as it is."});
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(same_bytes(run.output, input));
}

// Each value reaches settings.threads through settings_with. The expected events never depend on
// it, so blocks finished out of order by four workers must still be told in input order.
INSTANTIATE_TEST_SUITE_P(workers, builder_test, testing::Values(1u, 4u));

}  // namespace
}  // namespace mivex
