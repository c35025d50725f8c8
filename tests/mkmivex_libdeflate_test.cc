// End-to-end tests of mkmivex -C: images whose blocks libdeflate compresses. Every
// image is compared byte for byte with one built here from libdeflate's own output, and
// every block is inflated with zlib, as the driver inflates it, back to the input.
#include <gtest/gtest.h>

#include <zlib.h>
#include <cstdint>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "support/mkmivex_usage.h"
#include "support/process.h"
#include "support/reference_image.h"

using namespace testing_support;

namespace {

const std::string PROGRAM = MKMIVEX_PATH;
const std::string UNMIVEX = UNMIVEX_PATH;
const std::string COMPRESS_FAULT_SHIM = COMPRESS_FAULT_SHIM_PATH;

std::string partial_read(size_t bytes, uint32_t blocksize) {
  return "Partial read (" + std::to_string(bytes) + " bytes of " + std::to_string(blocksize) +
         "), padding with zeros.\n";
}

uint64_t guessed_for(size_t input_size, uint32_t blocksize) {
  return input_size / blocksize + 1;
}

// Bytes no compressor can shrink, so that streams come close to the room they are given.
std::string noise(size_t length, uint32_t seed) {
  std::string data(length, '\0');
  uint32_t state = seed * 2654435761u + 1;
  for (char& byte : data) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    byte = static_cast<char>(state >> 24);
  }
  return data;
}

// Text-like runs, whole blocks of zeros (compressed once and shared), noise, and a short
// last block.
std::string mixed_input() {
  return varied_data(200000, 3) + std::string(3 * 65536, '\0') + noise(70000, 5) +
         varied_data(1234, 9);
}

uint32_t load_be32(const std::string& bytes, size_t at) {
  uint32_t value = 0;
  for (size_t i = 0; i < 4; ++i) {
    value = value << 8 | static_cast<uint8_t>(bytes[at + i]);
  }
  return value;
}

// Inflates one block with zlib. The block must be one complete stream, end exactly
// where the next block starts, and give exactly `blocksize` bytes.
testing::AssertionResult inflate_block(const std::string& block, uint32_t blocksize,
                                       std::string* out) {
  z_stream stream{};
  if (inflateInit(&stream) != Z_OK) {
    return testing::AssertionFailure() << "inflateInit failed";
  }
  out->assign(size_t{blocksize} + 1, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(block.data()));
  stream.avail_in = static_cast<uInt>(block.size());
  stream.next_out = reinterpret_cast<Bytef*>(out->data());
  stream.avail_out = static_cast<uInt>(out->size());
  int result = inflate(&stream, Z_FINISH);
  uLong produced = stream.total_out;
  uInt left = stream.avail_in;
  inflateEnd(&stream);
  out->resize(produced);
  if (result != Z_STREAM_END) {
    return testing::AssertionFailure() << "inflate returned " << result;
  }
  if (left != 0) {
    return testing::AssertionFailure() << left << " bytes follow the stream";
  }
  if (produced != blocksize) {
    return testing::AssertionFailure() << "inflated to " << produced << " bytes";
  }
  return testing::AssertionSuccess();
}

// Walks the image's index and checks every block against the zero-padded input.
void expect_blocks_inflate_to_input(const std::string& image, const std::string& input,
                                    uint32_t blocksize) {
  ASSERT_GE(image.size(), 136u);
  ASSERT_EQ(load_be32(image, 128), blocksize);
  uint32_t count = load_be32(image, 132);
  ASSERT_EQ(count, (input.size() + blocksize - 1) / blocksize);
  for (uint32_t k = 0; k < count; ++k) {
    uint32_t start = load_be32(image, 136 + 4 * k);
    uint32_t end = load_be32(image, 136 + 4 * (k + 1));
    ASSERT_LE(start, end);
    ASSERT_LE(end, image.size());
    std::string expected = input.substr(size_t{k} * blocksize, blocksize);
    expected.resize(blocksize, '\0');
    std::string inflated;
    ASSERT_TRUE(inflate_block(image.substr(start, end - start), blocksize, &inflated))
        << "block " << k;
    ASSERT_TRUE(same_bytes(inflated, expected)) << "block " << k;
  }
}

struct level_run {
  process_result result;
  std::string image;
};

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

std::string expand_paths(const temp_dir& dir, const std::string& text) {
  return replace_all(replace_all(text, "{IN}", dir.file("input.iso")), "{OUT}",
                     dir.file("output.mivex"));
}

// Runs mkmivex on the directory's input. The file names follow the options unless the
// options place them, as {IN} and {OUT}, themselves.
level_run convert(const temp_dir& dir, const std::vector<std::string>& options,
                  const std::string& threads) {
  std::vector<std::string> argv = {PROGRAM, "-T", threads};
  bool names_placed = false;
  for (const std::string& option : options) {
    argv.push_back(expand_paths(dir, option));
    names_placed = names_placed || option == "{OUT}";
  }
  if (!names_placed) {
    argv.push_back(dir.file("input.iso"));
    argv.push_back(dir.file("output.mivex"));
  }
  level_run run;
  run.result = run_process(argv);
  run.image = read_file(dir.file("output.mivex"));
  return run;
}

// Every level at a small and at the default block size, with one worker and with eight:
// the image is the one libdeflate's blocks make, the same at both worker counts, every
// block inflates with zlib to its input, and unmivex passes it.
TEST(mkmivex_libdeflate, every_level_makes_the_image_of_libdeflate_blocks) {
  const std::string input = mixed_input();
  temp_dir dir;
  write_file(dir.file("input.iso"), input);
  for (uint32_t blocksize : {512u, 65536u}) {
    for (int level = 1; level <= 12; ++level) {
      SCOPED_TRACE("blocksize " + std::to_string(blocksize) + " level " + std::to_string(level));
      std::vector<std::string> options = {"-b", std::to_string(blocksize), "-C",
                                          std::to_string(level)};
      std::string expected = reference_image(reference_libdeflate_blocks(input, blocksize, level),
                                             blocksize, guessed_for(input.size(), blocksize));
      std::string single_worker_image;
      for (const std::string threads : {"1", "8"}) {
        SCOPED_TRACE("-T " + threads);
        level_run run = convert(dir, options, threads);
        EXPECT_EQ(run.result.status, 0);
        EXPECT_EQ(run.result.out, "");
        EXPECT_EQ(run.result.err, partial_read(input.size() % blocksize, blocksize));
        ASSERT_TRUE(same_bytes(run.image, expected));
        expect_blocks_inflate_to_input(run.image, input, blocksize);
        if (threads == "1") {
          single_worker_image = run.image;
        } else {
          EXPECT_TRUE(same_bytes(run.image, single_worker_image));
        }
        process_result check = run_process({UNMIVEX, "-t", dir.file("output.mivex")});
        EXPECT_EQ(check.status, 0);
        EXPECT_EQ(check.out, "");
        EXPECT_EQ(check.err, "");
      }
    }
  }
}

// Which library and level a command line ends with, and how a refusal reads.
struct option_case {
  std::string name;
  std::vector<std::string> options;
  int status = 0;
  std::string out;
  std::string err;  // {OUT} stands for the output path
  bool libdeflate = false;
  int level = -1;  // of the image a successful run must make
};

std::string settings_report(const std::string& compression_line, const std::string& input_size) {
  return "Input file size determined: " + input_size + "\nInput image size: " + input_size +
         " (determined from input file)\nBlock size: 65536\nPreliminary number of blocks: 1\n"
         "Index size set to: 8 bytes\n" +
         compression_line + "\nInput file: {IN}\nOutput file: {OUT}\n";
}

// clang-format off
std::vector<option_case> option_cases() {
  const std::string refused = "Illegal compression rate for -C. Legal values are 1-12.\n\n" +
                              mkmivex_usage_text(PROGRAM);
  const std::string zlib_refused = "Illegal compression rate. Legal values are 0-9.\n\n" +
                                   mkmivex_usage_text(PROGRAM);
  const std::string done = partial_read(40000, 65536);
  const std::string size = "40000";
  return {
      {"level_zero", {"-C", "0"}, 1, "", refused},
      {"level_thirteen", {"-C", "13"}, 1, "", refused},
      {"level_minus_one", {"-C", "-1"}, 1, "", refused},
      {"level_from_text", {"-C", "abc"}, 1, "", refused},
      {"level_empty", {"-C", ""}, 1, "", refused},
      {"level_missing", {"{IN}", "{OUT}", "-C"}, 1, "Unknown option: ?\n",
       PROGRAM + ": option requires an argument -- 'C'\n" + mkmivex_usage_text(PROGRAM)},
      {"refused_before_a_later_bad_block_size", {"-C", "99", "-b", "1000"}, 1, "", refused},
      {"later_bad_c_still_refused", {"-C", "6", "-c", "10"}, 1, "", zlib_refused},
      {"later_bad_C_still_refused", {"-c", "9", "-C", "13"}, 1, "", refused},
      {"lowest", {"-C", "1"}, 0, "", done, true, 1},
      {"highest", {"-C", "12"}, 0, "", done, true, 12},
      {"number_with_suffix", {"-C", "7x"}, 0, "", done, true, 7},
      {"number_with_space", {"-C", " 3"}, 0, "", done, true, 3},
      {"later_c_wins", {"-C", "6", "-c", "9"}, 0, "", done, false, 9},
      {"later_C_wins", {"-c", "9", "-C", "6"}, 0, "", done, true, 6},
      {"later_C_wins_over_C", {"-C", "12", "-C", "2"}, 0, "", done, true, 2},
      {"verbose_names_libdeflate", {"-v", "-C", "9"}, 0, "",
       settings_report("Compression: libdeflate level 9 (1 is fastest, 12 is highest)", size) +
           done + "Counted number of blocks: 1 (guessed 1)\n",
       true, 9},
      {"verbose_after_c_names_zlib", {"-v", "-C", "9", "-c", "2"}, 0, "",
       settings_report("Compression: 2 (0 is no compression (silly), 1 is fastest, 9 is highest)",
                       size) +
           done + "Counted number of blocks: 1 (guessed 1)\n",
       false, 2},
  };
}
// clang-format on

TEST(mkmivex_libdeflate, options_choose_the_library_and_refuse_bad_levels) {
  const std::string input = varied_data(40000, 11);
  for (const option_case& c : option_cases()) {
    SCOPED_TRACE(c.name);
    temp_dir dir;
    write_file(dir.file("input.iso"), input);
    level_run run = convert(dir, c.options, "2");
    EXPECT_EQ(run.result.status, c.status);
    EXPECT_EQ(run.result.out, c.out);
    EXPECT_EQ(run.result.err, expand_paths(dir, c.err));
    if (c.status != 0) {
      EXPECT_FALSE(file_exists(dir.file("output.mivex")));
      continue;
    }
    std::vector<std::string> blocks = c.libdeflate
                                          ? reference_libdeflate_blocks(input, 65536, c.level)
                                          : reference_blocks(input, 65536, c.level);
    EXPECT_TRUE(
        same_bytes(run.image, reference_image(blocks, 65536, guessed_for(input.size(), 65536))));
  }
}

// A block libdeflate cannot fit into its room ends the run as a failing zlib block
// does: the message with Z_BUF_ERROR, status 1, and only the blocks before it written.
TEST(mkmivex_libdeflate, block_that_does_not_fit_ends_the_run) {
  const uint32_t blocksize = 65536;
  const std::string input = varied_data(3 * blocksize + 1000, 21);
  temp_dir dir;
  write_file(dir.file("input.iso"), input);
  process_options options;
  options.environment = {"LD_PRELOAD=" + COMPRESS_FAULT_SHIM, "MIVEX_FAULT_COMPRESS_AFTER=2"};
  // In an AddressSanitizer build the library is loaded ahead of the sanitizer's runtime,
  // which the runtime would otherwise refuse.
  const char* asan = std::getenv("ASAN_OPTIONS");
  options.environment.push_back(std::string("ASAN_OPTIONS=") + (asan ? asan : "") +
                                ":verify_asan_link_order=0");
  // One worker compresses the blocks in order, so the third one is the one that fails.
  process_result result = run_process(
      {PROGRAM, "-T", "1", "-C", "6", dir.file("input.iso"), dir.file("output.mivex")}, options);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  // The buffers' addresses differ from run to run; everything else is fixed.
  EXPECT_EQ(std::regex_replace(result.err, std::regex("0x[0-9a-f]+"), "{ADDRESS}"),
            "*** Error -5 compressing block 2! (compressed={ADDRESS}, len=0, "
            "uncompressed={ADDRESS}, blocksize=65536)\n");
  EXPECT_TRUE(same_bytes(read_file(dir.file("output.mivex")),
                         unfinished_image(reference_libdeflate_blocks(input, blocksize, 6),
                                          guessed_for(input.size(), blocksize), 2)));
}

}  // namespace
