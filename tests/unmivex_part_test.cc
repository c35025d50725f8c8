// End-to-end tests of extracting a part of an image with --offset and --length: each
// part is compared with the same bytes cut from the input, from a file and from a pipe,
// to a file and to a pipe, at more than one worker count.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/holes.h"
#include "support/process.h"
#include "support/reference_image.h"

using namespace testing_support;

namespace {

const std::string UNMIVEX = UNMIVEX_PATH;
const std::string STDIN_NAME = "(standard input)";

std::string n(uint64_t value) {
  return std::to_string(value);
}

using test_image = zlib_image;

// An index with room for exactly its entries.
test_image fitted_image(const std::string& data, uint32_t blocksize,
                        const std::vector<size_t>& spoilt = {}) {
  uint64_t blocks = (data.size() + blocksize - 1) / blocksize;
  return make_zlib_image(data, blocksize, 6, blocks + 1, spoilt);
}

// Eleven blocks of 4096 bytes: data, three blocks of zeros, then data again.
test_image small_blocks(const std::vector<size_t>& spoilt = {}) {
  std::string data =
      varied_data(5 * 4096, 1) + std::string(3 * 4096, '\0') + varied_data(2 * 4096 + 1000, 2);
  return fitted_image(data, 4096, spoilt);
}

// Blocks larger than what goes through the workers whole, so inflated in pieces.
test_image large_blocks() {
  return fitted_image(varied_data(4 << 20, 3), 1536 << 10);
}

// Runs unmivex with `options`, then the image in `path`, named or piped in as "-", then
// `after`; the image's name as messages give it.
struct image_run {
  process_result result;
  std::string name;
};

image_run run_on_image(std::vector<std::string> options, const std::string& path, bool from_pipe,
                       const std::vector<std::string>& after) {
  options.insert(options.begin(), UNMIVEX);
  options.push_back(from_pipe ? "-" : path);
  options.insert(options.end(), after.begin(), after.end());
  process_options how;
  if (from_pipe) {
    how.stdin_data = read_file(path);
  }
  return {run_process(options, how), from_pipe ? STDIN_NAME : path};
}

struct part_case {
  std::string name;
  std::vector<std::string> options;  // --offset and --length as typed
  uint64_t offset;                   // what they come to
  uint64_t length;                   // UINT64_MAX: to the end
};

std::vector<part_case> part_cases(uint64_t size, uint32_t blocksize) {
  const uint64_t end = UINT64_MAX;
  return {
      {"inside_one_block", {"--offset", "5000", "--length", "100"}, 5000, 100},
      {"one_whole_block",
       {"--offset", n(blocksize), "--length", n(blocksize)},
       blocksize,
       blocksize},
      {"across_blocks",
       {"--offset", n(blocksize - 96), "--length", n(blocksize + 200)},
       blocksize - 96,
       blocksize + 200},
      {"from_the_start", {"--length", "9000"}, 0, 9000},
      {"to_the_end", {"--offset", "12345"}, 12345, end},
      {"the_last_byte", {"--offset", n(size - 1), "--length", "1"}, size - 1, 1},
      {"the_last_bytes_to_the_end", {"--offset", n(size - 700)}, size - 700, end},
      {"zero_length", {"--offset", "7000", "--length", "0"}, 7000, 0},
      {"zero_length_at_the_end", {"--offset", n(size), "--length", "0"}, size, 0},
      {"nothing_left_at_the_end", {"--offset", n(size)}, size, end},
      {"whole_image", {"--offset", "0"}, 0, end},
      {"whole_image_by_length", {"--offset", "0", "--length", n(size)}, 0, size},
      {"with_suffixes", {"--offset", "8k", "--length=1K"}, 8192, 1024},
      {"options_after_the_names", {}, 3, 5},
  };
}

// Runs one part every way and compares the output with the same bytes of the input.
void check_part(const test_image& image, const part_case& c) {
  temp_dir dir;
  write_file(dir.file("image"), image.bytes);
  std::string expected = image.data.substr(c.offset, c.length);
  for (const char* workers : {"1", "4"}) {
    for (bool from_pipe : {false, true}) {
      for (bool to_pipe : {false, true}) {
        SCOPED_TRACE(std::string("-T ") + workers + (from_pipe ? " from a pipe" : " from a file") +
                     (to_pipe ? " to a pipe" : " to a file"));
        std::vector<std::string> options = {"-T", workers};
        options.insert(options.end(), c.options.begin(), c.options.end());
        std::vector<std::string> after = {to_pipe ? "-" : dir.file("out")};
        if (c.options.empty()) {
          after.insert(after.end(), {"--offset", n(c.offset), "--length", n(c.length)});
        }
        unlink(dir.file("out").c_str());
        process_result result = run_on_image(options, dir.file("image"), from_pipe, after).result;
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.err, "");
        EXPECT_TRUE(same_bytes(to_pipe ? result.out : read_file(dir.file("out")), expected));
        if (to_pipe) {
          EXPECT_FALSE(file_exists(dir.file("out")));
        } else {
          EXPECT_EQ(result.out, "");
        }
      }
    }
  }
}

TEST(unmivex_part, the_same_bytes_as_cut_from_the_input) {
  for (const test_image& image : {small_blocks(), large_blocks()}) {
    SCOPED_TRACE("block size " + n(image.blocksize));
    for (const part_case& c : part_cases(image.data.size(), image.blocksize)) {
      SCOPED_TRACE(c.name);
      check_part(image, c);
    }
  }
}

// Inside a block inflated in pieces, a part may begin and end in any piece.
TEST(unmivex_part, across_the_pieces_of_a_large_block) {
  test_image image = large_blocks();
  const uint64_t piece = 1 << 20;
  const std::vector<part_case> cases = {
      {"ends_in_the_first_piece", {}, 10, piece - 20},
      {"across_a_piece_boundary", {}, piece - 10, 20},
      {"in_the_second_piece", {}, piece + 10, 100},
      {"from_a_piece_into_the_next_block", {}, piece + 5, image.blocksize},
  };
  for (const part_case& c : cases) {
    SCOPED_TRACE(c.name);
    check_part(image, c);
  }
}

// The -v summary counts the blocks that were inflated: only those the part touches.
// A damaged block outside the part goes unread even from a pipe, which is read on
// through it.
TEST(unmivex_part, only_the_blocks_touched_are_inflated) {
  test_image image = small_blocks({0, 9});
  temp_dir dir;
  write_file(dir.file("image"), image.bytes);
  for (bool from_pipe : {false, true}) {
    SCOPED_TRACE(from_pipe ? "from a pipe" : "from a file");
    auto [result, name] = run_on_image({"-v", "--offset", "5000", "--length", "9000"},
                                       dir.file("image"), from_pipe, {dir.file("out")});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "unmivex: " + name +
                              ": sound, 3 of 11 blocks checked, 0 damaged, 9000 bytes written\n");
    EXPECT_TRUE(same_bytes(read_file(dir.file("out")), image.data.substr(5000, 9000)));
  }
}

// A damaged block in the part stops it there as whole extraction stops: an output file
// the run created is removed, one that was there before keeps the sound bytes of the
// part before it; with -v the run goes on and reports the
// next damaged block of the part, but not one past its end.
TEST(unmivex_part, damage_inside_the_part) {
  test_image image = small_blocks({3, 6, 9});
  auto damage = [&](const std::string& name, size_t k) {
    return "unmivex: " + name + ": block " + n(k) + " at offset " + n(image.entry(k)) +
           ": it is not a valid zlib stream: incorrect data check\n";
  };
  temp_dir dir;
  write_file(dir.file("image"), image.bytes);
  for (bool from_pipe : {false, true}) {
    SCOPED_TRACE(from_pipe ? "from a pipe" : "from a file");
    auto [first, name] = run_on_image({"--offset", "5000", "--length", "25000"}, dir.file("image"),
                                      from_pipe, {dir.file("out")});
    EXPECT_EQ(first.status, 1);
    EXPECT_EQ(first.err, damage(name, 3));
    EXPECT_FALSE(file_exists(dir.file("out")));

    write_file(dir.file("out"), "held before");

    process_result every = run_on_image({"-v", "--offset", "5000", "--length", "25000"},
                                        dir.file("image"), from_pipe, {dir.file("out")})
                               .result;
    EXPECT_EQ(every.status, 1);
    EXPECT_EQ(every.err, damage(name, 3) + damage(name, 6) + "unmivex: " + name +
                             ": damaged, 7 of 11 blocks checked, 2 damaged, " + n(3 * 4096 - 5000) +
                             " bytes written\n");
    EXPECT_TRUE(same_bytes(read_file(dir.file("out")), image.data.substr(5000, 3 * 4096 - 5000)));
    unlink(dir.file("out").c_str());
  }
}

// A file that ends before the part begins is truncated, and the block it ends in is
// named; none of the part's blocks is there to check.
TEST(unmivex_part, file_ends_before_the_part) {
  test_image image = small_blocks();
  uint64_t cut = image.entry(4) + 10;
  std::string truncated = image.bytes.substr(0, cut);
  temp_dir dir;
  write_file(dir.file("image"), truncated);
  for (bool from_pipe : {false, true}) {
    SCOPED_TRACE(from_pipe ? "from a pipe" : "from a file");
    auto [result, name] = run_on_image({"-v", "--offset", n(8 * 4096)}, dir.file("image"),
                                       from_pipe, {dir.file("out")});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "unmivex: " + name + ": truncated: the file ends at offset " + n(cut) +
                              ", inside block 4 (offset " + n(image.entry(4)) + " to " +
                              n(image.entry(5)) + ")\nunmivex: " + name +
                              ": damaged, 0 of 11 blocks checked, 0 damaged, 0 bytes written\n");
    EXPECT_FALSE(file_exists(dir.file("out")));
  }
}

// Offsets in the uncompressed image pass 4 GiB even though the image's own cannot: an
// image of zero blocks, each the same zlib stream, with one block of data past 4 GiB.
TEST(unmivex_part, offsets_past_4_gib) {
  const uint32_t blocksize = 65536;
  const size_t blocks = (5ull << 30) / blocksize + 1;
  const size_t data_block = 70000;
  const std::string data = varied_data(blocksize, 6);
  const std::string zeros(blocksize, '\0');
  std::vector<std::string> streams(blocks, reference_blocks(zeros, blocksize, 6)[0]);
  streams[data_block] = reference_blocks(data, blocksize, 6)[0];
  temp_dir dir;
  write_file(dir.file("image"), reference_image(streams, blocksize, blocks));
  const uint64_t offset = uint64_t{data_block} * blocksize - 100;
  const std::string expected = std::string(100, '\0') + data + std::string(100, '\0');
  for (bool from_pipe : {false, true}) {
    SCOPED_TRACE(from_pipe ? "from a pipe" : "from a file");
    auto [result, name] =
        run_on_image({"-v", "--offset", n(offset), "--length", n(expected.size())},
                     dir.file("image"), from_pipe, {"-"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "unmivex: " + name + ": sound, 3 of " + n(blocks) +
                              " blocks checked, 0 damaged, " + n(expected.size()) +
                              " bytes written\n");
    EXPECT_TRUE(same_bytes(result.out, expected));
  }
}

// The all-zero blocks of a part become holes in an output file, as in whole extraction.
TEST(unmivex_part, zero_blocks_become_holes) {
  temp_dir dir;
  if (!directory_keeps_holes(dir)) {
    GTEST_SKIP() << "the file system of " << dir.path() << " does not keep holes in files";
  }
  const uint32_t blocksize = 65536;
  std::string data =
      varied_data(3000, 4) + std::string(40 * blocksize, '\0') + varied_data(3000, 5);
  test_image image = fitted_image(data, blocksize);
  write_file(dir.file("image"), image.bytes);
  for (const char* workers : {"1", "4"}) {
    SCOPED_TRACE(std::string("-T ") + workers);
    process_result result =
        run_process({UNMIVEX, "-T", workers, "--offset", "1000", "--length", n(data.size() - 2000),
                     dir.file("image"), dir.file("out")});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(same_bytes(read_file(dir.file("out")), data.substr(1000, data.size() - 2000)));
    // The two blocks that hold data take at most their own size each.
    EXPECT_LE(allocated_bytes(dir.file("out")), 2 * blocksize + (1 << 20));
  }
}

struct refusal_case {
  std::string name;
  std::vector<std::string> options;
  std::string err;  // after "unmivex: IMAGE: "
};

// A part past the end of the image is refused once the header is read, before the
// output is opened: no file is made.
TEST(unmivex_part, past_the_end) {
  test_image image = small_blocks();
  const std::string size = n(image.data.size());
  const std::string tail = " the end of the uncompressed image, which is " + size + " bytes\n";
  const std::vector<refusal_case> cases = {
      {"offset_one_past",
       {"--offset", n(image.data.size() + 1)},
       "offset " + n(image.data.size() + 1) + " is past" + tail},
      {"offset_far_past", {"--offset", "5G"}, "offset " + n(5ull << 30) + " is past" + tail},
      {"length_one_past",
       {"--offset", "100", "--length", n(image.data.size() - 99)},
       "offset 100 and length " + n(image.data.size() - 99) + " reach past" + tail},
      {"length_at_the_end",
       {"--offset", size, "--length", "1"},
       "offset " + size + " and length 1 reach past" + tail},
      {"length_as_large_as_can_be",
       {"--offset", "1", "--length", "18446744073709551615"},
       "offset 1 and length 18446744073709551615 reach past" + tail},
  };
  temp_dir dir;
  write_file(dir.file("image"), image.bytes);
  for (const refusal_case& c : cases) {
    for (bool from_pipe : {false, true}) {
      SCOPED_TRACE(c.name + (from_pipe ? " from a pipe" : " from a file"));
      std::vector<std::string> options = {"-v"};
      options.insert(options.end(), c.options.begin(), c.options.end());
      auto [result, name] = run_on_image(options, dir.file("image"), from_pipe, {dir.file("out")});
      EXPECT_EQ(result.status, 1);
      EXPECT_EQ(result.out, "");
      EXPECT_EQ(result.err, "unmivex: " + name + ": " + c.err);
      EXPECT_FALSE(file_exists(dir.file("out")));
    }
  }
}

// An output that cannot be opened, or that runs out of room, ends the run with
// status 1 and says where.
TEST(unmivex_part, output_that_cannot_be_written) {
  test_image image = small_blocks();
  temp_dir dir;
  write_file(dir.file("image"), image.bytes);
  process_result no_directory =
      run_process({UNMIVEX, "--offset", "100", dir.file("image"), dir.file("missing/out")});
  EXPECT_EQ(no_directory.status, 1);
  EXPECT_EQ(no_directory.err, "unmivex: " + dir.file("missing/out") +
                                  ": cannot open for writing: No such file or directory\n");

  process_result full =
      run_process({UNMIVEX, "--offset", "100", "--length", "5000", dir.file("image"), "/dev/full"});
  EXPECT_EQ(full.status, 1);
  EXPECT_EQ(full.err, "unmivex: /dev/full: cannot write at offset 0: No space left on device\n");

  process_result full_stdout =
      run_process({"/bin/sh", "-c", "exec \"$0\" --offset 100 --length 5000 \"$1\" - >/dev/full",
                   UNMIVEX, dir.file("image")});
  EXPECT_EQ(full_stdout.status, 1);
  EXPECT_EQ(full_stdout.err,
            "unmivex: (standard output): cannot write at offset 0: No space left on device\n");
}

}  // namespace
