#include "programs/mkmivex/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mivex {
namespace {

struct scan_result {
  bool accepted = false;
  run_settings settings;
  std::string err;
};

scan_result scan(std::vector<std::string> args) {
  args.insert(args.begin(), "mkmivex");
  std::vector<char*> argv;
  for (std::string& arg : args) {
    argv.push_back(arg.data());
  }
  argv.push_back(nullptr);
  scan_result result;
  testing::internal::CaptureStderr();
  result.accepted =
      parse_command_line(static_cast<int>(args.size()), argv.data(), &result.settings);
  result.err = testing::internal::GetCapturedStderr();
  return result;
}

struct accepted_case {
  std::vector<std::string> args;
  uint32_t blocksize;
  uint64_t imagesize;
  bool forced;
  int32_t compression;
  uint32_t verbosity;
  uint32_t threads;
};

TEST(command_line, accepted_options_fill_the_settings) {
  const std::vector<accepted_case> cases = {
      {{"in", "out"}, 65536, 2000000000, false, -1, 0, 0},
      {{"-b", "512", "in", "out"}, 512, 2000000000, false, -1, 0, 0},
      {{"-b", "262656", "in", "out"}, 262656, 2000000000, false, -1, 0, 0},
      {{"-c", "9", "in", "out"}, 65536, 2000000000, false, 9, 0, 0},
      {{"-c", "abc", "in", "out"}, 65536, 2000000000, false, 0, 0, 0},
      {{"-i", "500", "-I", "700", "in", "out"}, 65536, 700, true, -1, 0, 0},
      {{"-I", "700", "-i", "500", "in", "out"}, 65536, 500, true, -1, 0, 0},
      {{"-i", "-1", "in", "out"}, 65536, 0xffffffff, false, -1, 0, 0},
      {{"-i", " 42xyz", "in", "out"}, 65536, 42, false, -1, 0, 0},
      {{"-v", "-v", "-v", "in", "out"}, 65536, 2000000000, false, -1, 3, 0},
      {{"-T", "1024", "in", "out"}, 65536, 2000000000, false, -1, 0, 1024},
      {{"-T", "1", "-b", "1024", "in", "out"}, 1024, 2000000000, false, -1, 0, 1},
      {{"in", "out", "-c", "3"}, 65536, 2000000000, false, 3, 0, 0},
      // Sizes keep all 64 bits; what fits in 32 bits reads as before, negatives included.
      {{"-i", "5000000000", "in", "out"}, 65536, 5000000000, false, -1, 0, 0},
      {{"-I", "4294967296", "in", "out"}, 65536, 4294967296, true, -1, 0, 0},
      {{"-i", "18446744073709551615", "in", "out"}, 65536, 18446744073709551615u, false, -1, 0, 0},
      {{"-i", "99999999999999999999", "in", "out"}, 65536, 18446744073709551615u, false, -1, 0, 0},
      {{"-i", "-99999999999999999999", "in", "out"}, 65536, 0, false, -1, 0, 0},
      {{"-i", "4294967295", "in", "out"}, 65536, 4294967295, false, -1, 0, 0},
      {{"-i", "-2147483648", "in", "out"}, 65536, 2147483648, false, -1, 0, 0},
      {{"-I", "-5000000000", "in", "out"}, 65536, 3589934592, true, -1, 0, 0},
      {{"-i", "\t+12345678901x", "in", "out"}, 65536, 12345678901, false, -1, 0, 0},
      {{"-b", "2147483136", "in", "out"}, 2147483136, 2000000000, false, -1, 0, 0},
      {{"-b", " +1024x", "in", "out"}, 1024, 2000000000, false, -1, 0, 0},
      {{"-c", "", "in", "out"}, 65536, 2000000000, false, 0, 0, 0},
      {{"-c", "9x", "in", "out"}, 65536, 2000000000, false, 9, 0, 0},
      {{"-T", "0", "in", "out"}, 65536, 2000000000, false, -1, 0, 0},
      {{"-T", " +16", "in", "out"}, 65536, 2000000000, false, -1, 0, 16},
  };
  for (const accepted_case& c : cases) {
    scan_result result = scan(c.args);
    SCOPED_TRACE(testing::PrintToString(c.args));
    ASSERT_TRUE(result.accepted) << result.err;
    // The second and later -v echo themselves.
    std::string echoes;
    for (uint32_t v = 2; v <= c.verbosity; ++v) {
      echoes += "Option v with possible sub-option (none)\n";
    }
    EXPECT_EQ(result.err, echoes);
    EXPECT_EQ(result.settings.blocksize, c.blocksize);
    EXPECT_EQ(result.settings.imagesize, c.imagesize);
    EXPECT_EQ(result.settings.imagesize_forced, c.forced);
    EXPECT_EQ(result.settings.compression, c.compression);
    EXPECT_EQ(result.settings.verbosity, c.verbosity);
    EXPECT_EQ(result.settings.threads, c.threads);
    EXPECT_EQ(result.settings.infile, "in");
    EXPECT_EQ(result.settings.outfile, "out");
  }
}

TEST(command_line, refusals_name_the_first_problem) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{}, "ERROR: no infile/outfile present\n\n"},
      {{"in"}, "ERROR: no outfile present\n\n"},
      {{"a", "b", "c"}, "ERROR: too many filenames\n\n"},
      {{"-b", "0", "in", "out"}, "Illegal block size. Specify a multiple of 512.\n\n"},
      {{"-b", "-512", "in", "out"}, "Illegal block size. Specify a multiple of 512.\n\n"},
      {{"-b", "1000", "a", "b", "c"}, "Illegal block size. Specify a multiple of 512.\n\n"},
      {{"-c", "-1", "in", "out"}, "Illegal compression rate. Legal values are 0-9.\n\n"},
      {{"-c", "10", "-b", "0", "in", "out"}, "Illegal compression rate. Legal values are 0-9.\n\n"},
      {{"-T", "-5", "in", "out"}, "Illegal thread count. Legal values are 0-1024.\n\n"},
      {{"-C", "0", "in", "out"}, "Illegal compression rate for -C. Legal values are 1-12.\n\n"},
      {{"-C", "13", "in", "out"}, "Illegal compression rate for -C. Legal values are 1-12.\n\n"},
      {{"-C", "-1", "in", "out"}, "Illegal compression rate for -C. Legal values are 1-12.\n\n"},
      {{"-C", "abc", "in", "out"}, "Illegal compression rate for -C. Legal values are 1-12.\n\n"},
      {{"-C", "6", "-c", "10", "in", "out"}, "Illegal compression rate. Legal values are 0-9.\n\n"},
      {{"-c", "9", "-C", "13", "in", "out"},
       "Illegal compression rate for -C. Legal values are 1-12.\n\n"},
      // Past 32 bits a number is refused, not taken for what is left of it.
      {{"-b", "4294967808", "in", "out"}, "Illegal block size. Specify a multiple of 512.\n\n"},
      {{"-b", "2147483648", "in", "out"}, "Illegal block size. Specify a multiple of 512.\n\n"},
      {{"-b", "-4294966784", "in", "out"}, "Illegal block size. Specify a multiple of 512.\n\n"},
      {{"-b", "99999999999999999999", "in", "out"},
       "Illegal block size. Specify a multiple of 512.\n\n"},
      {{"-c", "4294967297", "in", "out"}, "Illegal compression rate. Legal values are 0-9.\n\n"},
      {{"-c", "-4294967295", "in", "out"}, "Illegal compression rate. Legal values are 0-9.\n\n"},
      {{"-C", "4294967302", "in", "out"},
       "Illegal compression rate for -C. Legal values are 1-12.\n\n"},
      {{"-T", "4294967297", "in", "out"}, "Illegal thread count. Legal values are 0-1024.\n\n"},
      // A thread count must be a number and nothing else.
      {{"-T", "abc", "in", "out"}, "Illegal thread count. Legal values are 0-1024.\n\n"},
      {{"-T", "", "in", "out"}, "Illegal thread count. Legal values are 0-1024.\n\n"},
      {{"-T", "4x", "in", "out"}, "Illegal thread count. Legal values are 0-1024.\n\n"},
      {{"-T", "8 ", "in", "out"}, "Illegal thread count. Legal values are 0-1024.\n\n"},
      {{"-T", "-", "in", "out"}, "Illegal thread count. Legal values are 0-1024.\n\n"},
  };
  testing::internal::CaptureStderr();
  print_usage("mkmivex");
  std::string usage = testing::internal::GetCapturedStderr();
  for (const auto& [args, message] : cases) {
    SCOPED_TRACE(testing::PrintToString(args));
    scan_result result = scan(args);
    EXPECT_FALSE(result.accepted);
    EXPECT_EQ(result.err, message + usage);
  }
}

// -c chooses zlib and -C libdeflate, each with its level; the last one given wins.
TEST(command_line, last_of_c_and_C_chooses_the_compressor) {
  struct compressor_case {
    std::vector<std::string> args;
    compressor_kind compressor;
    int32_t compression;
  };
  const std::vector<compressor_case> cases = {
      {{"in", "out"}, compressor_kind::zlib, -1},
      {{"-C", "1", "in", "out"}, compressor_kind::libdeflate, 1},
      {{"-C", "12", "in", "out"}, compressor_kind::libdeflate, 12},
      {{"-C", "7x", "in", "out"}, compressor_kind::libdeflate, 7},
      {{"-C", " 3", "in", "out"}, compressor_kind::libdeflate, 3},
      {{"-C", "6", "-c", "9", "in", "out"}, compressor_kind::zlib, 9},
      {{"-C", "6", "-c", "abc", "in", "out"}, compressor_kind::zlib, 0},
      {{"-c", "9", "-C", "6", "in", "out"}, compressor_kind::libdeflate, 6},
      {{"-C", "12", "-C", "2", "in", "out"}, compressor_kind::libdeflate, 2},
      {{"in", "out", "-C", "5"}, compressor_kind::libdeflate, 5},
  };
  for (const compressor_case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    scan_result result = scan(c.args);
    ASSERT_TRUE(result.accepted) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.settings.compressor, c.compressor);
    EXPECT_EQ(result.settings.compression, c.compression);
  }
}

TEST(command_line, C_echoes_like_the_other_options) {
  scan_result result = scan({"-v", "-v", "-C", "11", "in", "out"});
  EXPECT_TRUE(result.accepted);
  EXPECT_EQ(result.err,
            "Option v with possible sub-option (none)\n"
            "Option C with possible sub-option 11\n");
}

TEST(command_line, sentence_of_F_changes_nothing) {
  scan_result result = scan({"-F", "in", "out"});
  EXPECT_TRUE(result.accepted);
  EXPECT_EQ(result.err, "Sorry, this will break with segmentation fault\n");
  EXPECT_EQ(result.settings.blocksize, DEFAULT_BLOCKSIZE);
}

TEST(command_line, echo_starts_with_the_second_v) {
  scan_result result = scan({"-v", "-v", "-b", "512", "-F", "in", "out"});
  EXPECT_TRUE(result.accepted);
  EXPECT_EQ(result.err,
            "Option v with possible sub-option (none)\n"
            "Option b with possible sub-option 512\n"
            "Sorry, this will break with segmentation fault\n"
            "Option F with possible sub-option (none)\n");
}

TEST(command_line, version_stops_the_scan_where_it_stands) {
  // What comes after -V is never looked at: not the bad block size, not the file names.
  scan_result after = scan({"-b", "1024", "-V", "-b", "1000", "a", "b", "c"});
  EXPECT_TRUE(after.accepted);
  EXPECT_TRUE(after.settings.show_version);
  EXPECT_EQ(after.err, "");
  EXPECT_EQ(after.settings.blocksize, 1024u);
  EXPECT_EQ(after.settings.infile, "");

  // What comes before it is scanned as always, so a refusal there still wins.
  scan_result before = scan({"-b", "1000", "-V"});
  EXPECT_FALSE(before.accepted);
  EXPECT_FALSE(before.settings.show_version);
}

TEST(command_line, plain_runs_do_not_ask_for_the_version) {
  EXPECT_FALSE(scan({"in", "out"}).settings.show_version);
}

}  // namespace
}  // namespace mivex
