/*
 * Prints the lines of -v to standard error, from the settings and the figures the build hands
 * over. The size, settings and block count lines appear from verbosity 1, and the option and
 * per-block lines from 2. Nothing is kept between calls, so each line depends on its arguments
 * alone.
 */
#include "programs/mkmivex/run_report.h"

#include <cinttypes>
#include <cstdio>

namespace mivex {

namespace {

// The order of the tests decides the label: a forced size is called forced even when the input's
// own size was found too.
const char* image_size_label(const run_settings& settings, const image_layout& layout) {
  if (settings.imagesize_forced) {
    return "(forced)";
  }
  if (layout.size_determined) {
    return "(determined from input file)";
  }
  // Chosen on the value alone: a user who asked for exactly the default size sees it too.
  if (layout.imagesize == DEFAULT_IMAGESIZE) {
    return "(could not determine - set to default)";
  }
  // Scripts read this line word for word: unlike its neighbours it has no parentheses, and
  // it keeps its wording.
  return "could not determine - set to user specification";
}

// Without -c or -C the level is still -1, and it is printed as that number.
void report_compression(const run_settings& settings) {
  if (settings.compressor == compressor_kind::libdeflate) {
    std::fprintf(stderr,
                 "Compression: libdeflate level %" PRId32 " (1 is fastest, 12 is highest)\n",
                 settings.compression);
    return;
  }
  std::fprintf(stderr,
               "Compression: %" PRId32
               " (0 is no compression (silly), 1 is fastest, 9 is highest)\n",
               settings.compression);
}

}  // namespace

int64_t saving_percent(uint64_t compressed, uint64_t original) {
  // The division drops the fraction of the compressed share: 1000 bytes from 4096 is 24, so 76 is
  // returned. The cast comes before the subtraction so that growth gives a negative number: 4200
  // from 4096 is 102, so -2. `original` must not be zero.
  return 100 - static_cast<int64_t>(compressed * 100 / original);
}

void report_option(const run_settings& settings, int option, const char* argument) {
  // The option is applied before it is reported, so a second -v is itself the first one shown, and
  // options ahead of it are not.
  if (settings.verbosity < 2) {
    return;
  }
  std::fprintf(stderr, "Option %c with possible sub-option %s\n", option,
               argument ? argument : "(none)");
}

void report_input_size(const run_settings& settings, const image_layout& layout) {
  if (settings.verbosity < 1 || !layout.size_determined) {
    return;
  }
  std::fprintf(stderr, "Input file size determined: %" PRIu64 "\n", layout.imagesize);
}

void report_settings(const run_settings& settings, const image_layout& layout) {
  if (settings.verbosity < 1) {
    return;
  }
  std::fprintf(stderr, "Input image size: %" PRIu64 " %s\n", layout.imagesize,
               image_size_label(settings, layout));
  std::fprintf(stderr, "Block size: %" PRIu32 "\n", settings.blocksize);
  std::fprintf(stderr, "Preliminary number of blocks: %" PRIu64 "\n", layout.guessed_blocks);
  std::fprintf(stderr, "Index size set to: %" PRIu64 " bytes\n", layout.indexsize);
  report_compression(settings);
  std::fprintf(stderr, "Input file: %s\n",
               settings.infile == "-" ? "<STDIN>" : settings.infile.c_str());
  std::fprintf(stderr, "Output file: %s\n", settings.outfile.c_str());
}

void report_block(const run_settings& settings, const image_layout& layout,
                  const block_figures& block) {
  if (settings.verbosity < 2) {
    return;
  }
  // What is left of the position without header and index is the compressed data alone. With 20000
  // bytes after 10 blocks the average is 2000, which against a block size of 4096 shows as 52%.
  // The block count must be at least 1 here, as it is the divisor.
  uint64_t compressed_so_far = block.position - layout.indexsize - HEADER_SIZE;
  uint64_t average = compressed_so_far / block.blocks_written;
  std::fprintf(stderr,
               "Block# %5" PRIu64 " size %6" PRIu32 " -> %6" PRIu32 " (%" PRId64
               "%%), total compression %" PRId64 "%%\n",
               block.blocks_written, block.bytes_read, block.compressed_length,
               saving_percent(block.compressed_length, block.bytes_read),
               saving_percent(average, settings.blocksize));
}

void report_block_count(const run_settings& settings, const image_layout& layout,
                        uint64_t blocks_written) {
  if (settings.verbosity < 1) {
    return;
  }
  std::fprintf(stderr, "Counted number of blocks: %" PRIu64 " (guessed %" PRIu64 ")\n",
               blocks_written, layout.guessed_blocks);
}

}  // namespace mivex
