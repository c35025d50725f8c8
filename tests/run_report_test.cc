/*
 * Checks the wording and arithmetic of the progress text that goes to stderr. Each reporting test
 * fills a settings and a layout by hand, captures stderr around the calls and compares the whole
 * text, so a changed space or line order fails it. The percentage arithmetic is also checked
 * directly, without any output.
 */
#include "programs/mkmivex/run_report.h"

#include <gtest/gtest.h>

#include <string>

namespace mivex {
namespace {

// The ratio is truncated, not the saving: 14 of 512 is 2.73%, cut to 2, which leaves 98, where
// truncating the saving of 97.27 would give 97. Growth comes out negative: 209 of 188 is 111%,
// hence -11.
TEST(run_report, saving_truncates_and_keeps_its_sign) {
  EXPECT_EQ(saving_percent(14, 512), 98);
  EXPECT_EQ(saving_percent(512, 512), 0);
  EXPECT_EQ(saving_percent(523, 512), -2);
  EXPECT_EQ(saving_percent(209, 188), -11);
  EXPECT_EQ(saving_percent(0, 512), 100);
  EXPECT_EQ(saving_percent(100000000, 200000000), 50);  // past 32 bits in the product
}

// GoogleTest allows one stderr capture at a time, so this must not be called while a test has its
// own capture open.
std::string settings_lines(const run_settings& settings, const image_layout& layout) {
  testing::internal::CaptureStderr();
  report_settings(settings, layout);
  return testing::internal::GetCapturedStderr();
}

// Keeps the newline. Without one, npos + 1 wraps to 0 and the result is empty, so a comparison
// with a full line fails.
std::string first_line(const std::string& text) {
  return text.substr(0, text.find('\n') + 1);
}

TEST(run_report, image_size_label_follows_its_order) {
  run_settings settings;
  settings.verbosity = 1;
  settings.infile = "-";
  settings.outfile = "out";
  // The index size is four bytes for each block and one entry more: 4 * (30518 + 1) = 122076.
  image_layout layout{DEFAULT_IMAGESIZE, false, 30518, 122076};
  EXPECT_EQ(settings_lines(settings, layout),
            "Input image size: 2000000000 (could not determine - set to default)\n"
            "Block size: 65536\nPreliminary number of blocks: 30518\n"
            "Index size set to: 122076 bytes\n"
            "Compression: -1 (0 is no compression (silly), 1 is fastest, 9 is highest)\n"
            "Input file: <STDIN>\nOutput file: out\n");
  layout.imagesize = 700;
  EXPECT_EQ(first_line(settings_lines(settings, layout)),
            "Input image size: 700 could not determine - set to user specification\n");
  layout.size_determined = true;
  EXPECT_EQ(first_line(settings_lines(settings, layout)),
            "Input image size: 700 (determined from input file)\n");
  // The size still counts as determined here, so this shows that forced takes precedence.
  settings.imagesize_forced = true;
  EXPECT_EQ(first_line(settings_lines(settings, layout)), "Input image size: 700 (forced)\n");
}

// The compression line names libdeflate and its level when -C chose it, and keeps
// zlib's wording otherwise.
TEST(run_report, compression_line_names_the_compressor) {
  run_settings settings;
  settings.verbosity = 1;
  settings.infile = "in";
  settings.outfile = "out";
  image_layout layout{700, true, 1, 8};
  const std::string before =
      "Input image size: 700 (determined from input file)\nBlock size: 65536\n"
      "Preliminary number of blocks: 1\nIndex size set to: 8 bytes\n";
  const std::string after = "Input file: in\nOutput file: out\n";
  settings.compression = 9;
  EXPECT_EQ(settings_lines(settings, layout),
            before + "Compression: 9 (0 is no compression (silly), 1 is fastest, 9 is highest)\n" +
                after);
  settings.compressor = compressor_kind::libdeflate;
  settings.compression = 12;
  EXPECT_EQ(settings_lines(settings, layout),
            before + "Compression: libdeflate level 12 (1 is fastest, 12 is highest)\n" + after);
  settings.compression = 1;
  EXPECT_EQ(settings_lines(settings, layout),
            before + "Compression: libdeflate level 1 (1 is fastest, 12 is highest)\n" + after);
}

// One capture spans all five calls, so output from any of them fails the test.
TEST(run_report, nothing_without_verbosity) {
  run_settings settings;
  image_layout layout{700, true, 2, 12};
  testing::internal::CaptureStderr();
  report_option(settings, 'v', nullptr);
  report_input_size(settings, layout);
  report_settings(settings, layout);
  report_block(settings, layout, {1, 512, 14, 162});
  report_block_count(settings, layout, 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(run_report, block_line_figures_and_widths) {
  run_settings settings;
  settings.verbosity = 2;
  settings.blocksize = 512;
  image_layout layout{612, true, 2, 12};
  testing::internal::CaptureStderr();
  report_block(settings, layout, {1, 512, 14, 136 + 12 + 14});
  // The total leaves out the 136 + 12 bytes before the blocks and counts this short block as a
  // full one: 14 + 118 = 132 of 1024 is 12%, hence 88%. Measured against the 612 bytes of input it
  // would be 79%.
  report_block(settings, layout, {2, 100, 118, 136 + 12 + 14 + 118});
  report_block_count(settings, layout, 2);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Block#     1 size    512 ->     14 (98%), total compression 98%\n"
            "Block#     2 size    100 ->    118 (-18%), total compression 88%\n"
            "Counted number of blocks: 2 (guessed 2)\n");
}

TEST(run_report, sizes_past_32_bits_print_whole) {
  run_settings settings;
  settings.verbosity = 1;
  // This is 1.5 times 2^32; cut to 32 bits it would print as 2147483648.
  image_layout layout{6442450944ull, true, 98305, 393224};
  testing::internal::CaptureStderr();
  report_input_size(settings, layout);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Input file size determined: 6442450944\n");
}

}  // namespace
}  // namespace mivex
