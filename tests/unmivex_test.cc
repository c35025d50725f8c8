// End-to-end tests of the unmivex program. Images are built here from blocks that zlib
// compresses directly, then damaged on purpose one check at a time. Each case runs the
// built binary, from a file and from a pipe, testing and extracting, at several worker
// counts, and compares the exit status, both output streams and the extracted bytes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "support/foreign_files.h"
#include "support/holes.h"
#include "support/process.h"
#include "support/reference_image.h"
#include "support/spawn.h"

using namespace testing_support;

namespace {

const std::string UNMIVEX = UNMIVEX_PATH;
const std::string STDIN_NAME = "(standard input)";
const std::vector<std::string> WORKER_COUNTS = {"1", "4", "0"};

const char USAGE[] =
    "Usage: unmivex [options] image [outfile]\n"
    "Checks a compressed block image and extracts the filesystem image it holds.\n"
    "  image    the compressed image, or - for standard input (read once, in order)\n"
    "  outfile  where the extracted image goes, or - for standard output\n"
    "Options:\n"
    "  -t             test: check every block, write nothing\n"
    "  -l             list the header and layout on standard output\n"
    "  -j, --json     with -t or -l: one JSON object on standard output instead of text\n"
    "  --offset N     extract from byte N of the uncompressed image on (K, M or G)\n"
    "  --length N     extract N bytes, not all to the end (K, M or G)\n"
    "  --make-manifest OUT\n"
    "                 check every block as -t does, and write the image's manifest to OUT\n"
    "  --manifest FILE\n"
    "                 the image must be the one this manifest describes; with -t and\n"
    "                 as it is extracted, every block is checked against it\n"
    "  --trust KEY    verify the manifest's signature with this minisign public key\n"
    "  --signature SIG\n"
    "                 the manifest's signature, when it is not FILE.minisig\n"
    "  --show-trace TRACE\n"
    "                 print the blocks of a trace that mivexfuse --record wrote, one\n"
    "                 \"BLOCK SECONDS\" line each, in the order they were first read\n"
    "  -T N           decompression workers, 0 to 1024 (0, the default: one per processor)\n"
    "  -v             report every damaged block, not only the first, then a summary\n"
    "  -h, --help     show this help\n"
    "  -V, --version  show the version\n"
    "Exit status: 0 sound image, 1 damaged image or failed read or write, 2 usage error.\n";

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

std::string n(uint64_t value) {
  return std::to_string(value);
}

std::vector<std::string> with(std::vector<std::string> front,
                              const std::vector<std::string>& back) {
  front.insert(front.end(), back.begin(), back.end());
  return front;
}

// ---------------------------------------------------------------------------------
// The command line.

struct usage_case {
  std::string name;
  std::vector<std::string> args;
  int status;
  std::string out;
  std::string err;
};

std::string refusal(const std::string& message) {
  return "unmivex: " + message + "\nTry 'unmivex --help' for more information.\n";
}

TEST(unmivex_command_line, refusals_and_help) {
  const std::vector<usage_case> cases = {
      {"help", {"-h"}, 0, USAGE, ""},
      {"help_before_a_mistake", {"-h", "-x"}, 0, USAGE, ""},
      {"no_arguments", {}, 2, "", refusal("no image given")},
      {"image_without_outfile",
       {"img"},
       2,
       "",
       refusal("no outfile given (- for standard output, or -t to test only)")},
      {"too_many_names", {"a", "b", "c"}, 2, "", refusal("too many file names")},
      {"test_with_outfile",
       {"-t", "img", "out"},
       2,
       "",
       refusal("-t and -l write nothing, so no outfile is taken")},
      {"list_with_outfile",
       {"-l", "img", "out"},
       2,
       "",
       refusal("-t and -l write nothing, so no outfile is taken")},
      {"workers_missing", {"img", "-T"}, 2, "", refusal("option -T needs an argument")},
      {"workers_not_a_number",
       {"-T", "x", "-t", "img"},
       2,
       "",
       refusal("-T takes a worker count from 0 to 1024, not \"x\"")},
      {"workers_negative",
       {"-T", "-1", "-t", "img"},
       2,
       "",
       refusal("-T takes a worker count from 0 to 1024, not \"-1\"")},
      {"workers_too_many",
       {"-T", "1025", "-t", "img"},
       2,
       "",
       refusal("-T takes a worker count from 0 to 1024, not \"1025\"")},
      {"workers_with_suffix",
       {"-T", "4k", "-t", "img"},
       2,
       "",
       refusal("-T takes a worker count from 0 to 1024, not \"4k\"")},
      {"unknown_option", {"-q", "-t", "img"}, 2, "", refusal("unknown option -q")},
      {"make_manifest_with_list",
       {"--make-manifest", "m", "-l", "img"},
       2,
       "",
       refusal("--make-manifest checks every block as -t does; it goes with -T and -v only")},
      {"make_manifest_checked_against_one",
       {"--make-manifest", "m", "--manifest", "n", "img"},
       2,
       "",
       refusal("--make-manifest checks every block as -t does; it goes with -T and -v only")},
      {"make_manifest_with_outfile",
       {"--make-manifest", "m", "img", "out"},
       2,
       "",
       refusal("--make-manifest writes only the manifest, so no outfile is taken")},
      {"make_manifest_without_image", {"--make-manifest", "m"}, 2, "", refusal("no image given")},
      {"make_manifest_empty_name",
       {"--make-manifest=", "img"},
       2,
       "",
       refusal("--make-manifest takes a file name, not an empty one")},
      {"manifest_when_extracting_without_outfile",
       {"--manifest", "m", "img"},
       2,
       "",
       refusal("no outfile given (- for standard output, or -t to test only)")},
      {"trust_without_manifest",
       {"-t", "--trust", "k", "img"},
       2,
       "",
       refusal("--trust verifies the signature of a manifest, so it needs --manifest")},
      {"signature_without_trust",
       {"-t", "--manifest", "m", "--signature", "s", "img"},
       2,
       "",
       refusal("--signature names a manifest's signature, which only --trust checks")},
      {"manifest_missing_argument",
       {"-t", "img", "--manifest"},
       2,
       "",
       refusal("option --manifest needs an argument")},
      {"long_help", {"--help"}, 0, USAGE, ""},
      {"long_help_cut_short", {"--he", "img"}, 0, USAGE, ""},
      {"long_help_after_names", {"-t", "img", "--help"}, 0, USAGE, ""},
      {"unknown_long_option", {"--quiet", "-t", "img"}, 2, "", refusal("unknown option --quiet")},
      {"unknown_long_option_with_argument",
       {"--quiet=yes", "-t", "img"},
       2,
       "",
       refusal("unknown option --quiet")},
      {"unknown_option_after_a_long_one",
       {"--json", "-qt", "img"},
       2,
       "",
       refusal("unknown option -q")},
      {"argument_to_json",
       {"--json=yes", "-t", "img"},
       2,
       "",
       refusal("option --json takes no argument")},
      {"argument_to_help", {"--help=me"}, 2, "", refusal("option --help takes no argument")},
      {"json_alone", {"-j", "img"}, 2, "", refusal("-j (--json) goes with -t or -l")},
      {"json_extracting",
       {"--json", "img", "out"},
       2,
       "",
       refusal("-j (--json) goes with -t or -l")},
      {"offset_missing",
       {"img", "out", "--offset"},
       2,
       "",
       refusal("option --offset needs an argument")},
      {"length_missing",
       {"img", "out", "--length"},
       2,
       "",
       refusal("option --length needs an argument")},
      {"offset_not_a_size",
       {"--offset", "12x", "img", "out"},
       2,
       "",
       refusal("--offset takes a size in bytes, optionally with K, M or G, not \"12x\"")},
      {"length_negative",
       {"--length=-1", "img", "out"},
       2,
       "",
       refusal("--length takes a size in bytes, optionally with K, M or G, not \"-1\"")},
      {"offset_past_any_size",
       {"--offset", "18446744073709551616", "img", "out"},
       2,
       "",
       refusal("--offset takes a size in bytes, optionally with K, M or G, not "
               "\"18446744073709551616\"")},
      {"offset_with_test",
       {"--offset", "0", "-t", "img"},
       2,
       "",
       refusal("--offset and --length choose what to extract, so they do not go with -t or -l")},
      {"length_with_list",
       {"-l", "--length", "1k", "img"},
       2,
       "",
       refusal("--offset and --length choose what to extract, so they do not go with -t or -l")},
      {"offset_without_outfile",
       {"--offset", "4k", "img"},
       2,
       "",
       refusal("no outfile given (- for standard output, or -t to test only)")},
  };
  for (const usage_case& c : cases) {
    SCOPED_TRACE(c.name);
    process_result result = run_process(with({UNMIVEX}, c.args));
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, c.err);
  }
}

// ---------------------------------------------------------------------------------
// Images, built from blocks zlib makes here.

struct test_image {
  std::string data;  // the uncompressed image, a whole number of blocks
  uint32_t blocksize = 4096;
  std::vector<std::string> blocks;
  uint64_t room = 0;  // index entries reserved
  std::string bytes;  // the compressed image

  uint32_t entry(size_t k) const {
    uint64_t offset = 136 + 4 * room;
    for (size_t i = 0; i < k; ++i) {
      offset += blocks[i].size();
    }
    return static_cast<uint32_t>(offset);
  }
  std::string prefix(size_t sound_blocks) const { return data.substr(0, sound_blocks * blocksize); }
};

test_image make_image(std::string data, uint32_t blocksize, int level, uint64_t room) {
  test_image image;
  data.resize((data.size() + blocksize - 1) / blocksize * blocksize, '\0');
  image.data = data;
  image.blocksize = blocksize;
  image.blocks = reference_blocks(data, blocksize, level);
  image.room = room;
  image.bytes = reference_image(image.blocks, blocksize, room - 1);
  return image;
}

// The image with its blocks replaced, and the index laid out for them again.
test_image with_blocks(test_image image, std::vector<std::string> blocks) {
  image.blocks = std::move(blocks);
  image.bytes = reference_image(image.blocks, image.blocksize, image.room - 1);
  return image;
}

std::string compressed(const std::string& data, int level = -1) {
  uLongf length = compressBound(data.size());
  std::string out(length, '\0');
  compress2(reinterpret_cast<Bytef*>(out.data()), &length,
            reinterpret_cast<const Bytef*>(data.data()), data.size(), level);
  out.resize(length);
  return out;
}

std::string set_be32(std::string bytes, size_t at, uint32_t value) {
  return bytes.replace(at, 4, be32(value));
}

// ---------------------------------------------------------------------------------
// Running one image every way.

// An extraction to a file unmivex creates, to one that was there before, or to a pipe.
enum class way { test_file, test_pipe, extract_file, extract_existing, extract_pipe };

const char* way_name(way w) {
  switch (w) {
    case way::test_file:
      return "test_file";
    case way::test_pipe:
      return "test_pipe";
    case way::extract_file:
      return "extract_file";
    case way::extract_existing:
      return "extract_existing";
    case way::extract_pipe:
      return "extract_pipe";
  }
  return "";
}

struct expectation {
  int status = 0;
  std::string err;            // {IMG} and {OUT} stand for the image's and the output's names
  std::string output;         // the bytes extraction writes, sound even when the run fails
  bool output_opened = true;  // false when the header or the index stops the run first
};

void run_way(const std::string& image, way w, const std::string& workers,
             const std::vector<std::string>& options, const expectation& expected) {
  temp_dir dir;
  const std::string image_path = dir.file("image.mivex");
  const std::string out_path = dir.file("out.iso");
  write_file(image_path, image);
  // Longer than any output, so that what is left of it would show.
  static const std::string held = varied_data(7 << 20, 99);
  if (w == way::extract_existing) {
    write_file(out_path, held);
  }
  bool pipe = w == way::test_pipe || w == way::extract_pipe;
  bool extract = w != way::test_file && w != way::test_pipe;
  std::vector<std::string> argv = with({UNMIVEX, "-T", workers}, options);
  if (!extract) {
    argv.push_back("-t");
  }
  argv.push_back(pipe ? "-" : image_path);
  if (extract) {
    argv.push_back(pipe ? "-" : out_path);
  }
  process_options how;
  if (pipe) {
    how.stdin_data = image;
  }
  process_result result = run_process(argv, how);
  std::string err = replace_all(expected.err, "{IMG}", pipe ? STDIN_NAME : image_path);
  err = replace_all(err, "{OUT}", pipe ? "(standard output)" : out_path);
  EXPECT_EQ(result.status, expected.status);
  EXPECT_EQ(result.err, err);
  if (w == way::extract_pipe) {
    EXPECT_TRUE(same_bytes(result.out, expected.output));
  } else {
    EXPECT_EQ(result.out, "");
  }
  // A file unmivex created goes again when the run fails; one that was there before
  // keeps the sound part, or all it held when the run stopped before opening it.
  if (w == way::extract_file) {
    EXPECT_EQ(file_exists(out_path), expected.output_opened && expected.status == 0);
    EXPECT_TRUE(same_bytes(read_file(out_path), expected.status == 0 ? expected.output : ""));
  }
  if (w == way::extract_existing) {
    EXPECT_TRUE(same_bytes(read_file(out_path), expected.output_opened ? expected.output : held));
  }
  EXPECT_TRUE(same_bytes(read_file(image_path), image));
}

void run_every_way(const std::string& image, const std::vector<std::string>& options,
                   const expectation& extracting, const expectation& testing) {
  for (const std::string& workers : WORKER_COUNTS) {
    for (way w : {way::test_file, way::test_pipe, way::extract_file, way::extract_existing,
                  way::extract_pipe}) {
      SCOPED_TRACE(std::string(way_name(w)) + " -T " + workers);
      bool extract = w != way::test_file && w != way::test_pipe;
      run_way(image, w, workers, options, extract ? extracting : testing);
    }
  }
}

// ---------------------------------------------------------------------------------
// Sound images.

struct sound_case {
  std::string name;
  test_image image;
  std::string listing;
  std::string err;  // the warning a sound image may still draw
};

std::string listing(uint32_t blocksize, uint64_t blocks, uint64_t compressed,
                    const std::string& ratio, uint64_t room, const std::string& script) {
  return "Block size: " + n(blocksize) + "\nBlock count: " + n(blocks) +
         "\nUncompressed size: " + n(blocksize * blocks) + "\nCompressed size: " + n(compressed) +
         "\nRatio: " + ratio + "\nIndex room: " + n(4 * room) + " bytes (" + n(room) +
         " entries), " + n(4 * (blocks + 1)) + " used, slack " + n(4 * room - 4 * (blocks + 1)) +
         " bytes\nScript: " + script + "\n";
}

std::vector<sound_case> sound_cases() {
  std::vector<sound_case> cases;
  test_image empty = make_image("", 65536, -1, 30518);
  cases.push_back({"no_blocks", empty,
                   listing(65536, 0, empty.bytes.size(), "none (no blocks)", 30518, "standard")});
  test_image text = make_image(varied_data(300000, 1), 65536, -1, 6);
  cases.push_back({"several_blocks", text, "", ""});
  test_image small = make_image(varied_data(700, 7), 512, 9, 3);
  char ratio[32];
  std::snprintf(ratio, sizeof ratio, "%.1f%% of the uncompressed size",
                100.0 * small.bytes.size() / 1024);
  cases.push_back(
      {"smallest_blocks", small, listing(512, 2, small.bytes.size(), ratio, 3, "standard")});
  cases.push_back({"stored_blocks", make_image(varied_data(20000, 2), 4096, 0, 9), "", ""});
  // Blocks past the size that goes through the workers whole are inflated in pieces;
  // stored ones are longer than any slot, so even testing takes them in pieces.
  cases.push_back({"large_blocks", make_image(varied_data(3 << 20, 3), 2 << 20, 1, 3), "", ""});
  cases.push_back(
      {"large_stored_blocks", make_image(varied_data(3 << 20, 4), 2 << 20, 0, 4), "", ""});
  test_image trailing = text;
  trailing.bytes += std::string(5000, '\0');
  cases.push_back({"trailing_data", trailing, "",
                   "unmivex: {IMG}: warning: trailing data after the end offset " +
                       n(text.bytes.size()) + ", ignored\n"});
  test_image other_script = small;
  other_script.bytes.replace(0, 10, "#!/bin/ksh");
  cases.push_back({"other_script", other_script,
                   listing(512, 2, small.bytes.size(), ratio, 3, "not the standard one")});
  return cases;
}

TEST(unmivex_sound, every_way_at_every_worker_count) {
  for (const sound_case& c : sound_cases()) {
    SCOPED_TRACE(c.name);
    run_every_way(c.image.bytes, {}, {0, c.err, c.image.data}, {0, c.err, ""});
  }
}

TEST(unmivex_sound, verbose_summary) {
  test_image image = make_image(varied_data(300000, 1), 65536, -1, 6);
  run_every_way(
      image.bytes, {"-v"},
      {0, "unmivex: {IMG}: sound, 5 of 5 blocks checked, 0 damaged, 327680 bytes written\n",
       image.data},
      {0, "unmivex: {IMG}: sound, 5 of 5 blocks checked, 0 damaged\n", ""});
}

TEST(unmivex_sound, listing) {
  for (const sound_case& c : sound_cases()) {
    if (c.listing.empty()) {
      continue;
    }
    SCOPED_TRACE(c.name);
    temp_dir dir;
    write_file(dir.file("image"), c.image.bytes);
    process_result from_file = run_process({UNMIVEX, "-l", dir.file("image")});
    EXPECT_EQ(from_file.status, 0);
    EXPECT_EQ(from_file.out, c.listing);
    EXPECT_EQ(from_file.err, "");
    process_options pipe;
    pipe.stdin_data = c.image.bytes;
    process_result from_pipe = run_process({UNMIVEX, "-l", "-t", "-v", "-"}, pipe);
    EXPECT_EQ(from_pipe.status, 0);
    EXPECT_EQ(from_pipe.out, c.listing);
    EXPECT_EQ(from_pipe.err, "unmivex: (standard input): sound, " + n(c.image.blocks.size()) +
                                 " of " + n(c.image.blocks.size()) +
                                 " blocks checked, 0 damaged\n");
  }
}

// ---------------------------------------------------------------------------------
// Damaged images: one check broken at a time.

struct damage_case {
  std::string name;
  std::string image;
  int status;
  std::string err;      // without the "unmivex: {IMG}: " in front
  size_t sound_blocks;  // blocks extraction writes before it stops
  bool layout_sound;    // the header and the index pass
};

std::vector<damage_case> damage_cases() {
  // Four blocks of 4096 bytes, room for six entries: entry 0 is 136 + 24 = 160.
  const test_image good = make_image(varied_data(4 * 4096 - 1000, 5), 4096, -1, 6);
  const std::string& g = good.bytes;
  const std::vector<std::string>& b = good.blocks;
  auto blocks_with = [&](size_t k, std::string stream) {
    std::vector<std::string> blocks = b;
    blocks[k] = std::move(stream);
    return with_blocks(good, blocks);
  };
  auto at = [&](const test_image& image, size_t k) {
    return "block " + n(k) + " at offset " + n(image.entry(k)) + ": ";
  };
  std::string bad_check = b[2];
  bad_check.back() ^= 1;
  std::string bad_header = b[1];
  bad_header[1] ^= 1;
  test_image stored = make_image(good.data, 4096, 0, 6);
  std::string bad_stored = stored.blocks[3];
  bad_stored[3] ^= 0x40;  // the stored block's length, which its complement no longer matches
  test_image cut = blocks_with(1, b[1].substr(0, b[1].size() - 2));
  test_image junk = blocks_with(1, b[1] + "junk");
  test_image two_streams = blocks_with(
      2, compressed(good.data.substr(8192, 2048)) + compressed(good.data.substr(10240, 2048)));
  uint32_t first_stream_end =
      two_streams.entry(2) + static_cast<uint32_t>(compressed(good.data.substr(8192, 2048)).size());
  test_image short_block = blocks_with(0, compressed(good.data.substr(0, 4096 - 512)));
  test_image long_block = blocks_with(3, compressed(good.data.substr(12288) + "!"));
  std::string zeros_header = std::string(160, '\0') + g.substr(160);
  std::string equal_entries = set_be32(g, 136 + 8, good.entry(1));
  std::string falling_end = set_be32(g, 136 + 16, good.entry(3) - 1);
  const uint32_t end = static_cast<uint32_t>(g.size());
  return {
      {"empty_file", "", 1,
       "too short to be an image: 0 bytes, but the header and entry 0 take 140", 0, false},
      {"shorter_than_entry_0", g.substr(0, 139), 1,
       "too short to be an image: 139 bytes, but the header and entry 0 take 140", 0, false},
      {"unfinished", zeros_header, 1,
       "not a finished image: its header is all zeros, as an interrupted mkmivex run leaves it", 0,
       false},
      {"block_size_zero", set_be32(g, 128, 0), 1,
       "bad block size 0 at offset 128: it must be a non-zero multiple of 512", 0, false},
      {"block_size_not_multiple", set_be32(g, 128, 1000), 1,
       "bad block size 1000 at offset 128: it must be a non-zero multiple of 512", 0, false},
      {"index_room_too_small", set_be32(g, 132, 6), 1,
       "index too small: entry 0 (at offset 136) is 160, but 6 blocks need the first block at "
       "offset 164 or later",
       0, false},
      {"entries_equal", equal_entries, 1,
       "block 1 at offset " + n(good.entry(1)) + ": its end, index entry 2 at offset 144, is " +
           n(good.entry(1)) + "; the offsets must strictly increase",
       0, false},
      {"end_offset_falls", falling_end, 1,
       "block 3 at offset " + n(good.entry(3)) + ": its end, index entry 4 at offset 152, is " +
           n(good.entry(3) - 1) + "; the offsets must strictly increase",
       0, false},
      {"truncated_in_entries", g.substr(0, 150), 1,
       "truncated: the file ends at offset 150, inside the index, which ends at offset 160", 0,
       false},
      {"truncated_in_slack", g.substr(0, 157), 1,
       "truncated: the file ends at offset 157, inside the index, which ends at offset 160", 0,
       false},
      {"truncated_in_block", g.substr(0, good.entry(2) + 10), 1,
       "truncated: the file ends at offset " + n(good.entry(2) + 10) + ", inside block 2 (offset " +
           n(good.entry(2)) + " to " + n(good.entry(3)) + ")",
       2, true},
      {"truncated_by_one_byte", g.substr(0, end - 1), 1,
       "truncated: the file ends at offset " + n(end - 1) + ", inside block 3 (offset " +
           n(good.entry(3)) + " to " + n(end) + ")",
       3, true},
      {"end_offset_past_the_file", set_be32(g, 136 + 16, end + 100), 1,
       "truncated: the file ends at offset " + n(end) + ", inside block 3 (offset " +
           n(good.entry(3)) + " to " + n(end + 100) + ")",
       3, true},
      {"bad_zlib_header", blocks_with(1, bad_header).bytes, 1,
       at(good, 1) + "it is not a valid zlib stream: incorrect header check", 1, true},
      {"bad_check_value", blocks_with(2, bad_check).bytes, 1,
       at(good, 2) + "it is not a valid zlib stream: incorrect data check", 2, true},
      {"bad_stored_length",
       with_blocks(stored,
                   [&] {
                     std::vector<std::string> blocks = stored.blocks;
                     blocks[3] = bad_stored;
                     return blocks;
                   }())
           .bytes,
       1, at(stored, 3) + "it is not a valid zlib stream: invalid stored block lengths", 3, true},
      {"stream_cut_short", cut.bytes, 1,
       at(cut, 1) + "its zlib stream is cut short: the range ends at offset " + n(cut.entry(2)) +
           " before the stream does",
       1, true},
      {"bytes_after_stream", junk.bytes, 1,
       at(junk, 1) + "its zlib stream ends at offset " + n(junk.entry(2) - 4) +
           ", 4 bytes before the end of its range",
       1, true},
      {"two_streams_in_one_block", two_streams.bytes, 1,
       at(two_streams, 2) + "its zlib stream ends at offset " + n(first_stream_end) + ", " +
           n(two_streams.entry(3) - first_stream_end) + " bytes before the end of its range",
       2, true},
      {"inflates_short", short_block.bytes, 1,
       at(short_block, 0) + "it inflates to 3584 bytes, not to the block size (4096)", 0, true},
      {"inflates_long", long_block.bytes, 1,
       at(long_block, 3) + "it inflates to more than the block size (4096)", 3, true},
  };
}

TEST(unmivex_damaged, each_check_every_way) {
  for (const damage_case& c : damage_cases()) {
    SCOPED_TRACE(c.name);
    std::string err = "unmivex: {IMG}: " + c.err + "\n";
    const test_image good = make_image(varied_data(4 * 4096 - 1000, 5), 4096, -1, 6);
    run_every_way(c.image, {}, {c.status, err, good.prefix(c.sound_blocks), c.layout_sound},
                  {c.status, err, ""});
  }
}

// With -v every damaged block is reported and checking goes on, but extraction stops
// at the first one, so what is written is still a sound prefix.
TEST(unmivex_damaged, verbose_reports_every_damaged_block) {
  test_image good = make_image(varied_data(4 * 4096, 6), 4096, -1, 5);
  std::vector<std::string> blocks = good.blocks;
  blocks[1][0] ^= 0x01;
  blocks[3] = blocks[3] + "xy";
  test_image bad = with_blocks(good, blocks);
  std::string lines = "unmivex: {IMG}: block 1 at offset " + n(bad.entry(1)) +
                      ": it is not a valid zlib stream: incorrect header check\n"
                      "unmivex: {IMG}: block 3 at offset " +
                      n(bad.entry(3)) + ": its zlib stream ends at offset " + n(bad.entry(4) - 2) +
                      ", 2 bytes before the end of its range\n"
                      "unmivex: {IMG}: damaged, 4 of 4 blocks checked, 2 damaged";
  run_every_way(bad.bytes, {"-v"}, {1, lines + ", 4096 bytes written\n", good.prefix(1)},
                {1, lines + "\n", ""});
}

// A range longer than a slot is inflated in pieces; once its stream has ended early,
// the rest of the range is skipped and checking goes on with the next block, or finds
// the file ending inside that rest.
TEST(unmivex_damaged, verbose_past_a_range_longer_than_a_slot) {
  test_image good = make_image(varied_data(4 * 4096, 9), 4096, -1, 5);
  std::vector<std::string> blocks = good.blocks;
  blocks[1] += std::string(600000, 'j');
  blocks[3].back() ^= 1;
  test_image bad = with_blocks(good, blocks);
  std::string long_block = "unmivex: {IMG}: block 1 at offset " + n(bad.entry(1)) +
                           ": its zlib stream ends at offset " + n(bad.entry(2) - 600000) +
                           ", 600000 bytes before the end of its range\n";
  std::string lines = long_block + "unmivex: {IMG}: block 3 at offset " + n(bad.entry(3)) +
                      ": it is not a valid zlib stream: incorrect data check\n"
                      "unmivex: {IMG}: damaged, 4 of 4 blocks checked, 2 damaged";
  run_every_way(bad.bytes, {"-v"}, {1, lines + ", 4096 bytes written\n", good.prefix(1)},
                {1, lines + "\n", ""});
  const uint32_t cut = bad.entry(2) - 1000;
  std::string truncated = long_block + "unmivex: {IMG}: truncated: the file ends at offset " +
                          n(cut) + ", inside block 1 (offset " + n(bad.entry(1)) + " to " +
                          n(bad.entry(2)) +
                          ")\nunmivex: {IMG}: damaged, 2 of 4 blocks checked, "
                          "1 damaged";
  run_every_way(bad.bytes.substr(0, cut), {"-v"},
                {1, truncated + ", 4096 bytes written\n", good.prefix(1)},
                {1, truncated + "\n", ""});
}

// A damaged block larger than a slot has gone out in pieces before its end was
// checked; the output file is cut back to the blocks before it.
TEST(unmivex_damaged, large_block_cut_back_from_the_output) {
  test_image good = make_image(varied_data(4 << 20, 8), 2 << 20, 1, 3);
  std::vector<std::string> blocks = good.blocks;
  blocks[1].back() ^= 1;
  test_image bad = with_blocks(good, blocks);
  std::string err = "unmivex: {IMG}: block 1 at offset " + n(bad.entry(1)) +
                    ": it is not a valid zlib stream: incorrect data check\n";
  run_every_way(bad.bytes, {}, {1, err, good.prefix(1)}, {1, err, ""});
}

// A block larger than a slot goes out in pieces before its end has been read; a file
// that ends, or cannot be read, inside such a block stops the run there, and the output
// is cut back to the blocks before it, early in the block or after a piece went out.
TEST(unmivex_damaged, stop_inside_a_large_block_cut_back_from_the_output) {
  test_image good = make_image(varied_data(6 << 20, 12), 2 << 20, 0, 4);
  for (uint32_t cut : {good.entry(1) + 10, good.entry(2) - 1000}) {
    SCOPED_TRACE("cut at " + n(cut));
    std::string err = "unmivex: {IMG}: truncated: the file ends at offset " + n(cut) +
                      ", inside block 1 (offset " + n(good.entry(1)) + " to " + n(good.entry(2)) +
                      ")\n";
    run_every_way(good.bytes.substr(0, cut), {}, {1, err, good.prefix(1)}, {1, err, ""});
  }
}

// A file unmivex created is removed instead; one that was there before is cut back.
TEST(unmivex_damaged, read_error_inside_a_large_block_cut_back_from_the_output) {
  test_image good = make_image(varied_data(6 << 20, 12), 2 << 20, 0, 4);
  const uint32_t fault = good.entry(2) - 1000;
  for (const std::string& workers : WORKER_COUNTS) {
    for (bool existing : {false, true}) {
      SCOPED_TRACE("-T " + workers + (existing ? " existing" : " created"));
      temp_dir dir;
      write_file(dir.file("image"), good.bytes);
      if (existing) {
        write_file(dir.file("out"), "held before");
      }
      process_options how;
      how.environment = {"LD_PRELOAD=" + std::string(READ_FAULT_SHIM_PATH),
                         "MIVEX_FAULT_FILE=" + dir.file("image"),
                         "MIVEX_FAULT_EIO_AFTER=" + n(fault)};
      // In an AddressSanitizer build the library is loaded ahead of the sanitizer's
      // runtime, which the runtime would otherwise refuse.
      const char* asan = std::getenv("ASAN_OPTIONS");
      how.environment.push_back(std::string("ASAN_OPTIONS=") + (asan ? asan : "") +
                                ":verify_asan_link_order=0");
      process_result result =
          run_process({UNMIVEX, "-T", workers, dir.file("image"), dir.file("out")}, how);
      EXPECT_EQ(result.status, 1);
      EXPECT_EQ(result.out, "");
      EXPECT_EQ(result.err, "unmivex: " + dir.file("image") + ": cannot read at offset " +
                                n(fault) + ": Input/output error\n");
      EXPECT_EQ(file_exists(dir.file("out")), existing);
      EXPECT_TRUE(same_bytes(read_file(dir.file("out")), existing ? good.prefix(1) : ""));
    }
  }
}

// Standard output may be a file that held bytes before the run, opened for appending
// (>>) or read to its end first; those bytes are never cut away. A file opened for
// appending is not cut back at all, nor one that held bytes past where the output
// began: the message says where its sound part ends.
TEST(unmivex_damaged, standard_output_file_keeps_what_it_held) {
  test_image large = make_image(varied_data(6 << 20, 13), 2 << 20, 1, 4);
  std::vector<std::string> blocks = large.blocks;
  blocks[1].back() ^= 1;  // found only once the whole block has been inflated
  const std::string large_bad = with_blocks(large, blocks).bytes;
  const std::string large_damage = "block 1 at offset " + n(large.entry(1)) +
                                   ": it is not a valid zlib stream: incorrect data check\n";
  test_image small = make_image(varied_data(4 * 4096, 14), 4096, -1, 5);
  blocks = small.blocks;
  blocks[2].back() ^= 1;
  const std::string small_bad = with_blocks(small, blocks).bytes;
  const std::string small_damage = "block 2 at offset " + n(small.entry(2)) +
                                   ": it is not a valid zlib stream: incorrect data check\n";
  const std::string held = "bytes that were there before the run\n";
  const std::string longer_held = varied_data(3 << 20, 15);
  const char APPEND[] = "exec \"$0\" \"$1\" - >>\"$2\"";
  // Opened for reading and writing, and read to its end, so that the output starts
  // there without appending.
  const char AT_END[] = "exec 1<>\"$2\" && cat <&1 >/dev/null && exec \"$0\" \"$1\" -";
  const char AT_START[] = "exec \"$0\" \"$1\" - 1<>\"$2\"";
  struct held_case {
    std::string name;
    std::string script;
    std::string before;  // what the file holds
    std::string image;
    int status;
    std::string err;     // after "unmivex: {IMG}: "
    std::string notice;  // a whole line, or ""
    std::string sound;   // what the file holds up to the sound part's end
    bool unsound_left;   // whether more follows it
  };
  const std::vector<held_case> cases = {
      {"appended_sound", APPEND, held, small.bytes, 0, "", "", held + small.data, false},
      {"appended_small_damaged", APPEND, held, small_bad, 1, small_damage, "",
       held + small.prefix(2), false},
      {"appended_large_damaged", APPEND, held, large_bad, 1, large_damage,
       "unmivex: (standard output): open for appending, so not cut back: its sound part ends "
       "at offset " +
           n(held.size() + (2 << 20)) + "\n",
       held + large.prefix(1), true},
      {"at_end_small_damaged", AT_END, held, small_bad, 1, small_damage, "", held + small.prefix(2),
       false},
      {"at_end_large_damaged", AT_END, held, large_bad, 1, large_damage, "", held + large.prefix(1),
       false},
      {"at_start_large_damaged", AT_START, longer_held, large_bad, 1, large_damage,
       "unmivex: (standard output): held bytes past where the output began, so not cut back: "
       "its sound part ends at offset " +
           n(2 << 20) + "\n",
       large.prefix(1), true},
  };
  for (const held_case& c : cases) {
    SCOPED_TRACE(c.name);
    temp_dir dir;
    write_file(dir.file("image"), c.image);
    write_file(dir.file("out"), c.before);
    process_result result =
        run_process({"/bin/sh", "-c", c.script, UNMIVEX, dir.file("image"), dir.file("out")});
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.out, "");
    std::string err = c.err.empty() ? "" : "unmivex: " + dir.file("image") + ": " + c.err;
    EXPECT_EQ(result.err, err + c.notice);
    std::string got = read_file(dir.file("out"));
    if (!c.unsound_left) {
      EXPECT_TRUE(same_bytes(got, c.sound));
      continue;
    }
    // Past the sound part are the unchecked pieces of the damaged block: only its check
    // value was spoilt, so they are still the image's bytes, and after them comes what
    // the file held past them, if anything.
    size_t front = c.before == held ? held.size() : 0;
    size_t ours = front;
    while (ours < got.size() && ours - front < large.data.size() &&
           got[ours] == large.data[ours - front]) {
      ++ours;
    }
    EXPECT_GT(ours, c.sound.size());
    EXPECT_TRUE(same_bytes(got.substr(0, c.sound.size()), c.sound));
    std::string held_after = c.before.size() > ours ? c.before.substr(ours) : "";
    EXPECT_TRUE(same_bytes(got.substr(ours), held_after));
  }
}

// ---------------------------------------------------------------------------------
// Holes in the extracted file.

// All-zero blocks become holes in an output file that unmivex opens itself, wherever
// they lie: first, between others, and last, where the file's length must still come
// out right. Standard output, even a regular file, gets every byte written.
TEST(unmivex_sparse, all_zero_blocks_become_holes) {
  temp_dir dir;
  if (!directory_keeps_holes(dir)) {
    GTEST_SKIP() << "the file system of " << dir.path() << " does not keep holes in files";
  }
  const uint32_t blocksize = 65536;
  struct sparse_case {
    std::string name;
    uint32_t blocksize;
    std::vector<size_t> data_blocks;  // the blocks that hold data; the others are zeros
    size_t blocks;
  };
  const std::vector<sparse_case> cases = {
      {"zeros_around_data", blocksize, {3, 40}, 200},
      {"data_at_both_ends", blocksize, {0, 199}, 200},
      {"only_zeros", blocksize, {}, 200},
      {"large_blocks_in_pieces", 4 << 20, {1}, 8},
  };
  for (const sparse_case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string data(c.blocksize * c.blocks, '\0');
    for (size_t k : c.data_blocks) {
      data.replace(k * c.blocksize + 100, 5000, varied_data(5000, static_cast<uint32_t>(k)));
    }
    test_image image = make_image(data, c.blocksize, -1, c.blocks + 1);
    write_file(dir.file("image"), image.bytes);
    for (const std::string& workers : WORKER_COUNTS) {
      SCOPED_TRACE("-T " + workers);
      process_result result =
          run_process({UNMIVEX, "-T", workers, dir.file("image"), dir.file("out")});
      EXPECT_EQ(result.status, 0);
      EXPECT_EQ(result.err, "");
      EXPECT_TRUE(same_bytes(read_file(dir.file("out")), data));
      // Each data block takes at most its own block size of disk.
      EXPECT_LE(allocated_bytes(dir.file("out")),
                uint64_t{c.blocksize} * c.data_blocks.size() + (1 << 20));
    }
    process_options to_stdout;
    process_result piped = run_process({UNMIVEX, dir.file("image"), "-"}, to_stdout);
    EXPECT_EQ(piped.status, 0);
    EXPECT_TRUE(same_bytes(piped.out, data));
  }
}

// A damaged block after holes cuts a file that was there before back to its sound part,
// holes and all, and a stop after holes leaves the file its whole length.
TEST(unmivex_sparse, cut_back_after_holes) {
  temp_dir dir;
  const uint32_t blocksize = 2 << 20;
  std::string data(6 * blocksize, '\0');
  data.replace(5 * blocksize, 3000, varied_data(3000, 20));
  test_image good = make_image(data, blocksize, 1, 7);
  std::vector<std::string> blocks = good.blocks;
  blocks[5].back() ^= 1;
  write_file(dir.file("image"), with_blocks(good, blocks).bytes);
  write_file(dir.file("out"), "held before");
  process_result result = run_process({UNMIVEX, dir.file("image"), dir.file("out")});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "unmivex: " + dir.file("image") + ": block 5 at offset " +
                            n(good.entry(5)) +
                            ": it is not a valid zlib stream: incorrect data check\n");
  EXPECT_TRUE(same_bytes(read_file(dir.file("out")), good.prefix(5)));
  // Where nothing unsound was written, the holes before the stop still give the file
  // its length.
  const uint32_t cut = good.entry(5) + 10;
  write_file(dir.file("image"), good.bytes.substr(0, cut));
  result = run_process({UNMIVEX, dir.file("image"), dir.file("out")});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "unmivex: " + dir.file("image") + ": truncated: the file ends at offset " +
                            n(cut) + ", inside block 5 (offset " + n(good.entry(5)) + " to " +
                            n(good.entry(6)) + ")\n");
  EXPECT_TRUE(same_bytes(read_file(dir.file("out")), good.prefix(5)));
}

// ---------------------------------------------------------------------------------
// Files that are no compressed image at all, handed over by mistake.

// A filesystem image of `type` (ext2, ext3 or ext4) as mkfs.ext4 makes it.
std::string mkfs_image(const std::string& type) {
  temp_dir dir;
  process_result made =
      run_process({MKFS_EXT4_PATH, "-q", "-F", "-t", type, dir.file("fs." + type), "2M"});
  EXPECT_EQ(made.status, 0) << made.err;
  return read_file(dir.file("fs." + type));
}

TEST(unmivex_foreign, says_what_the_file_is) {
  std::vector<foreign_file> files = foreign_files();
  for (std::string type : {"ext2", "ext3", "ext4"}) {
    files.push_back({"mkfs_" + type, mkfs_image(type), "an ext2/ext3/ext4 image"});
  }
  for (const foreign_file& c : files) {
    for (bool pipe : {false, true}) {
      for (std::string mode : {"-t", "-l", "extract"}) {
        SCOPED_TRACE(c.name + (pipe ? " pipe " : " file ") + mode);
        temp_dir dir;
        write_file(dir.file("file"), c.bytes);
        process_options how;
        if (pipe) {
          how.stdin_data = c.bytes;
        }
        std::string image = pipe ? "-" : dir.file("file");
        std::vector<std::string> argv = {UNMIVEX, image};
        if (mode == "extract") {
          argv.push_back(dir.file("out"));
        } else {
          argv.insert(argv.begin() + 1, mode);
        }
        process_result result = run_process(argv, how);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, "unmivex: " + (pipe ? STDIN_NAME : image) + ": " + c.what +
                                  ", not a compressed image (make one with mkmivex)\n");
        EXPECT_FALSE(file_exists(dir.file("out")));
      }
    }
  }
}

// A file that only looks a little like one of those is still judged as an image.
TEST(unmivex_foreign, near_misses_keep_their_messages) {
  std::string unfinished = std::string(4000, '\0');
  std::string not_iso = iso9660_start("");
  not_iso[32770] = 'X';
  // The superblock's magic number in the wrong byte order.
  std::string not_ext = std::string(1080, '\0') + "\xef\x53" + std::string(1000, '\0');
  const std::string zeros =
      "not a finished image: its header is all zeros, as an interrupted mkmivex run leaves it";
  struct miss_case {
    std::string name;
    std::string bytes;
    std::string err;
  };
  const std::vector<miss_case> cases = {
      {"unfinished_run", unfinished, zeros},
      {"zeros_and_no_volume_descriptor", not_iso, zeros},
      {"zeros_and_a_big_endian_superblock_magic", not_ext, zeros},
      {"one_byte_of_gzip", "\x1f",
       "too short to be an image: 1 bytes, but the header and entry 0 "
       "take 140"},
  };
  for (const miss_case& c : cases) {
    SCOPED_TRACE(c.name);
    temp_dir dir;
    write_file(dir.file("file"), c.bytes);
    process_result result = run_process({UNMIVEX, "-t", dir.file("file")});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "unmivex: " + dir.file("file") + ": " + c.err + "\n");
  }
}

// The summary of -v says what was checked. -l alone checks the header, the index and
// the length, so it counts no block as checked but the one the file ends in, which is
// found damaged by the length alone; with -t every block is inflated. A block cut short
// by the end of the file counts as checked and damaged, in a slot or in pieces.
TEST(unmivex_damaged, verbose_summary_says_what_was_checked) {
  test_image good = make_image(varied_data(4 * 4096, 21), 4096, -1, 5);
  std::vector<std::string> blocks = good.blocks;
  for (size_t k : {0, 1, 3}) {
    blocks[k].back() ^= 1;
  }
  const std::string three_damaged = with_blocks(good, blocks).bytes;
  auto damage = [&](size_t k) {
    return "unmivex: {IMG}: block " + n(k) + " at offset " + n(good.entry(k)) +
           ": it is not a valid zlib stream: incorrect data check\n";
  };
  const uint32_t cut = good.entry(2) + 10;
  const std::string truncated = "unmivex: {IMG}: truncated: the file ends at offset " + n(cut) +
                                ", inside block 2 (offset " + n(good.entry(2)) + " to " +
                                n(good.entry(3)) + ")\n";
  test_image large = make_image(varied_data(6 << 20, 22), 2 << 20, 0, 4);
  const uint32_t large_cut = large.entry(2) - 1000;
  const std::string large_truncated = "unmivex: {IMG}: truncated: the file ends at offset " +
                                      n(large_cut) + ", inside block 1 (offset " +
                                      n(large.entry(1)) + " to " + n(large.entry(2)) + ")\n";
  const std::string listed = " as far as -l checks (the header, the index and the length), ";
  struct summary_case {
    std::string name;
    std::string image;
    std::vector<std::string> options;
    int status;
    std::string err;
  };
  const std::vector<summary_case> cases = {
      {"list_sound",
       good.bytes,
       {"-l"},
       0,
       "unmivex: {IMG}: sound" + listed + "0 of 4 blocks checked, 0 damaged\n"},
      {"list_damaged_blocks",
       three_damaged,
       {"-l"},
       0,
       "unmivex: {IMG}: sound" + listed + "0 of 4 blocks checked, 0 damaged\n"},
      {"list_truncated",
       good.bytes.substr(0, cut),
       {"-l"},
       1,
       truncated + "unmivex: {IMG}: damaged" + listed + "1 of 4 blocks checked, 1 damaged\n"},
      {"list_and_test_damaged_blocks",
       three_damaged,
       {"-l", "-t"},
       1,
       damage(0) + damage(1) + damage(3) +
           "unmivex: {IMG}: damaged, 4 of 4 blocks checked, 3 damaged\n"},
      {"test_truncated",
       good.bytes.substr(0, cut),
       {"-t"},
       1,
       truncated + "unmivex: {IMG}: damaged, 3 of 4 blocks checked, 1 damaged\n"},
      {"test_truncated_in_pieces",
       large.bytes.substr(0, large_cut),
       {"-t"},
       1,
       large_truncated + "unmivex: {IMG}: damaged, 2 of 3 blocks checked, 1 damaged\n"},
      {"extract_truncated",
       good.bytes.substr(0, cut),
       {},
       1,
       truncated + "unmivex: {IMG}: damaged, 3 of 4 blocks checked, 1 damaged, 8192 bytes "
                   "written\n"},
      {"extract_truncated_in_pieces",
       large.bytes.substr(0, large_cut),
       {},
       1,
       large_truncated + "unmivex: {IMG}: damaged, 2 of 3 blocks checked, 1 damaged, 2097152 "
                         "bytes written\n"},
  };
  for (const summary_case& c : cases) {
    for (bool pipe : {false, true}) {
      SCOPED_TRACE(c.name + (pipe ? " pipe" : " file"));
      temp_dir dir;
      write_file(dir.file("image"), c.image);
      process_options how;
      if (pipe) {
        how.stdin_data = c.image;
      }
      std::vector<std::string> argv = with({UNMIVEX, "-v"}, c.options);
      argv.push_back(pipe ? "-" : dir.file("image"));
      if (std::find(c.options.begin(), c.options.end(), "-l") == c.options.end() &&
          std::find(c.options.begin(), c.options.end(), "-t") == c.options.end()) {
        argv.push_back(dir.file("out"));
      }
      process_result result = run_process(argv, how);
      EXPECT_EQ(result.status, c.status);
      EXPECT_EQ(result.err, replace_all(c.err, "{IMG}", pipe ? STDIN_NAME : dir.file("image")));
    }
  }
}

// ---------------------------------------------------------------------------------
// What a header claims never sizes memory.

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool LIMIT_MEMORY = false;  // sanitizers reserve more address space than any limit
#else
constexpr bool LIMIT_MEMORY = true;
#endif

process_result run_in_little_memory(const std::vector<std::string>& args,
                                    const process_options& how) {
  if (!LIMIT_MEMORY) {
    return run_process(with({UNMIVEX}, args), how);
  }
  process_options limited = how;
  limited.environment.push_back("MALLOC_ARENA_MAX=2");
  return run_process(
      with({"/bin/bash", "-c", "ulimit -v 200000 && exec \"$0\" \"$@\"", UNMIVEX}, args), limited);
}

// A block size of almost 4 GiB, and an index claimed to be almost 4 GiB long, are
// answered within 200 MB of address space, from a file and from a pipe.
TEST(unmivex_claims, huge_claims_in_little_memory) {
  std::string huge_blocks = reference_image({compressed(std::string(4096, 'a'))}, 0xFFFFFE00, 1);
  std::string huge_index =
      huge_blocks.substr(0, 128) + be32(512) + be32(0x3FFFFF00) + be32(0xFFFFFD00);
  for (uint32_t k = 1; k <= 500; ++k) {
    huge_index += be32(0xFFFFFD00 + k);
  }
  struct claim_case {
    std::string name;
    std::string image;
    std::string err;
  };
  const std::vector<claim_case> cases = {
      {"block_size", huge_blocks,
       "block 0 at offset 144: it inflates to 4096 bytes, not to the block size (4294966784)"},
      {"index_size", huge_index,
       "truncated: the file ends at offset 2140, inside the index, which ends at offset "
       "4294966528"},
  };
  for (const claim_case& c : cases) {
    for (bool pipe : {false, true}) {
      for (bool extract : {false, true}) {
        SCOPED_TRACE(c.name + (pipe ? " pipe" : " file") + (extract ? " extract" : " test"));
        temp_dir dir;
        write_file(dir.file("image"), c.image);
        process_options how;
        if (pipe) {
          how.stdin_data = c.image;
        }
        std::string image = pipe ? "-" : dir.file("image");
        std::vector<std::string> args = {"-T", "4"};
        args = extract ? with(args, {image, dir.file("out")}) : with(args, {"-t", image});
        process_result result = run_in_little_memory(args, how);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err, "unmivex: " + (pipe ? STDIN_NAME : image) + ": " + c.err + "\n");
        EXPECT_FALSE(file_exists(dir.file("out")));
      }
    }
  }
}

// ---------------------------------------------------------------------------------
// Failures of the system around a sound image.

struct failure_case {
  std::string name;
  std::vector<std::string> args;  // {IMG} is a sound image, {DIR} the test's directory
  int status;
  std::string err;
};

TEST(unmivex_failures, files_that_cannot_be_used) {
  test_image image = make_image(varied_data(300000, 1), 65536, -1, 6);
  const std::vector<failure_case> cases = {
      {"missing_image",
       {"-t", "{DIR}/missing"},
       1,
       "unmivex: {DIR}/missing: cannot open: No such file or directory\n"},
      {"directory_as_image",
       {"-t", "{DIR}"},
       1,
       "unmivex: {DIR}: cannot read at offset 0: Is a directory\n"},
      {"directory_as_outfile",
       {"{IMG}", "{DIR}"},
       1,
       "unmivex: {DIR}: cannot open for writing: Is a directory\n"},
      {"full_device",
       {"{IMG}", "/dev/full"},
       1,
       "unmivex: /dev/full: cannot write at offset 0: No space left on device\n"},
      {"full_device_verbose",
       {"-v", "-T", "4", "{IMG}", "/dev/full"},
       1,
       "unmivex: /dev/full: cannot write at offset 0: No space left on device\n"
       "unmivex: {IMG}: failed, 0 of 5 blocks checked, 0 damaged, 0 bytes written\n"},
      {"outfile_is_the_image",
       {"{IMG}", "{DIR}/../{BASE}/image"},
       2,
       "unmivex: {DIR}/../{BASE}/image: is the image itself; extracting onto it would destroy "
       "it\n"},
  };
  for (const failure_case& c : cases) {
    SCOPED_TRACE(c.name);
    temp_dir dir;
    write_file(dir.file("image"), image.bytes);
    std::string base = dir.path().substr(dir.path().rfind('/') + 1);
    auto expand = [&](std::string text) {
      text = replace_all(text, "{IMG}", dir.file("image"));
      text = replace_all(text, "{BASE}", base);
      return replace_all(text, "{DIR}", dir.path());
    };
    std::vector<std::string> argv = {UNMIVEX};
    for (const std::string& arg : c.args) {
      argv.push_back(expand(arg));
    }
    process_result result = run_process(argv);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, expand(c.err));
    EXPECT_TRUE(same_bytes(read_file(dir.file("image")), image.bytes));
  }
}

TEST(unmivex_failures, output_past_the_file_size_limit_fails_like_a_full_disk) {
  // The limit falls inside the first block, so the first write stops short at it and the
  // next one fails, whichever way the blocks are grouped into writes.
  test_image image = make_image(varied_data(300000, 1), 65536, -1, 6);
  const size_t limit = 1000;
  temp_dir dir;
  write_file(dir.file("image"), image.bytes);
  const std::string failed_write = "unmivex: {OUT}: cannot write at offset 0: File too large\n";
  struct limited_case {
    std::vector<std::string> args;  // {IMG} is the image, {OUT} the outfile
    bool image_on_stdin;
    std::string err;
  };
  const std::vector<limited_case> cases = {
      {{"{IMG}", "{OUT}"}, false, failed_write},
      {{"-", "{OUT}"}, true, failed_write},
      {{"-T", "4", "-", "{OUT}"}, true, failed_write},
      {{"-v", "-T", "4", "{IMG}", "{OUT}"},
       false,
       failed_write +
           "unmivex: {IMG}: failed, 0 of 5 blocks checked, 0 damaged, 0 bytes written\n"},
      {{"-v", "-", "{OUT}"},
       true,
       failed_write + "unmivex: " + STDIN_NAME +
           ": failed, 0 of 5 blocks checked, 0 damaged, 0 bytes written\n"},
  };
  for (const limited_case& c : cases) {
    for (bool existing : {false, true}) {
      SCOPED_TRACE(testing::PrintToString(c.args) + (existing ? " existing" : " created"));
      if (existing) {
        write_file(dir.file("out"), "held before");
      }
      auto expand = [&](const std::string& text) {
        return replace_all(replace_all(text, "{IMG}", dir.file("image")), "{OUT}", dir.file("out"));
      };
      std::vector<std::string> argv = {UNMIVEX};
      for (const std::string& arg : c.args) {
        argv.push_back(expand(arg));
      }
      process_options options;
      options.file_size_limit = limit;
      if (c.image_on_stdin) {
        options.stdin_path = dir.file("image");
      }
      process_result result = run_process(argv, options);
      EXPECT_EQ(result.status, 1);
      EXPECT_EQ(result.out, "");
      EXPECT_EQ(result.err, expand(c.err));
      // A file made by the run goes again; in one that was there before stays the start
      // of the image, never more than the limit lets through.
      EXPECT_EQ(file_exists(dir.file("out")), existing);
      std::string written = read_file(dir.file("out"));
      EXPECT_LE(written.size(), limit);
      EXPECT_TRUE(same_bytes(written, image.data.substr(0, written.size())));
      unlink(dir.file("out").c_str());
    }
  }
}

// Runs unmivex with a pseudo-terminal as its standard input or output (`fd`, 0 or 1);
// returns the exit status, with standard error in the file `err_path`.
int run_on_terminal(const std::vector<std::string>& args, int fd, const std::string& err_path) {
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
    return -1;
  }
  std::string terminal = ptsname(master);
  pid_t child = fork();
  if (child == 0) {
    int slave = open(terminal.c_str(), O_RDWR);
    int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (slave < 0 || err < 0 || dup2(slave, fd) < 0 || dup2(err, 2) < 0) {
      _exit(127);
    }
    std::vector<char*> argv;
    for (const std::string& arg : args) {
      argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  waitpid(child, &status, 0);
  close(master);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(unmivex_failures, refuses_a_terminal_for_the_image_or_the_output) {
  temp_dir dir;
  write_file(dir.file("image"), make_image(varied_data(3000, 1), 4096, -1, 2).bytes);
  EXPECT_EQ(run_on_terminal({UNMIVEX, dir.file("image"), "-"}, 1, dir.file("err")), 2);
  EXPECT_EQ(read_file(dir.file("err")),
            "unmivex: will not write the image to a terminal; redirect standard output or name "
            "an outfile\n");
  EXPECT_EQ(run_on_terminal({UNMIVEX, "-t", "-"}, 0, dir.file("err")), 2);
  EXPECT_EQ(read_file(dir.file("err")),
            "unmivex: will not read the image from a terminal; redirect standard input or name "
            "the image\n");
}

// Closed standard output and error must not let the image or the output file take their
// descriptors, or the warning would be written into the extracted image.
TEST(unmivex_failures, closed_standard_streams_keep_messages_out_of_the_output) {
  test_image image = make_image(varied_data(300000, 11), 65536, -1, 6);
  image.bytes += "trailing";
  temp_dir dir;
  write_file(dir.file("image"), image.bytes);
  spawn_options options;
  options.stdout_path = "";
  options.stderr_path = "";
  child_process run({UNMIVEX, dir.file("image"), dir.file("out")}, options);
  ASSERT_TRUE(run.started());
  EXPECT_EQ(run.wait(), 0);
  EXPECT_TRUE(same_bytes(read_file(dir.file("out")), image.data));
  EXPECT_TRUE(same_bytes(read_file(dir.file("image")), image.bytes));
}

// What goes to standard output without an outfile, the listing and the help, is
// checked for a failed write too.
TEST(unmivex_failures, standard_output_that_cannot_take_the_text) {
  test_image image = make_image(varied_data(300000, 1), 65536, -1, 6);
  temp_dir dir;
  write_file(dir.file("image"), image.bytes);
  const std::string full = "unmivex: (standard output): cannot write: No space left on device\n";
  struct full_case {
    std::string name;
    std::vector<std::string> args;
  };
  const std::vector<full_case> cases = {
      {"help", {"-h"}},
      {"listing", {"-l", dir.file("image")}},
      {"listing_and_test", {"-l", "-t", dir.file("image")}},
      {"listing_and_test_verbose", {"-l", "-t", "-v", dir.file("image")}},
      {"listing_from_standard_input", {"-l", "-"}},
  };
  for (const full_case& c : cases) {
    SCOPED_TRACE(c.name);
    process_options how;
    how.stdin_path = dir.file("image");
    process_result result =
        run_process(with({"/bin/sh", "-c", "exec \"$0\" \"$@\" >/dev/full", UNMIVEX}, c.args), how);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, full);
  }
}

}  // namespace
