#include "programs/mkmivex/mkmivex.h"

#include <unistd.h>

#include "programs/common/progress_line.h"
#include "programs/mkmivex/run_report.h"

namespace mivex {

namespace {

// Turns what the builder tells into the lines of -v, the progress line on a terminal
// and the messages of a failed run.
class run_events final : public build_events {
 public:
  explicit run_events(const run_settings& settings) : settings_(settings) {}

  void input_size_found(uint64_t imagesize) override {
    report_input_size(settings_, {imagesize, true});
  }

  void settings_settled(const image_layout& layout) override { report_settings(settings_, layout); }

  void blocks_starting(const image_layout& layout) override {
    if (progress_wanted(STDERR_FILENO, settings_.verbosity)) {
      progress_.start(STDERR_FILENO, layout.size_determined ? layout.imagesize : 0);
    }
  }

  void partial_read(uint32_t bytes_read, uint32_t blocksize) override {
    print_message("Partial read (%lu bytes of %lu), padding with zeros.\n",
                  static_cast<unsigned long>(bytes_read), static_cast<unsigned long>(blocksize));
  }

  void block_written(const image_layout& layout, const block_figures& block) override {
    progress_.add(block.bytes_read, block.compressed_length);
    report_block(settings_, layout, block);
  }

  void blocks_counted(const image_layout& layout, uint64_t blocks_written) override {
    report_block_count(settings_, layout, blocks_written);
  }

  void failed(const std::string& text) override { print_message("%s\n", text.c_str()); }

 private:
  const run_settings& settings_;
  progress_line progress_;  // shown only on a terminal; every message goes past it
};

}  // namespace

build_settings settings_for_build(const run_settings& settings) {
  build_settings build;
  build.blocksize = settings.blocksize;
  build.imagesize = settings.imagesize;
  build.imagesize_forced = settings.imagesize_forced;
  build.compressor = settings.compressor;
  build.compression = settings.compression;
  build.threads = settings.threads;
  build.infile = settings.infile;
  build.outfile = settings.outfile;
  return build;
}

int run_mkmivex(const run_settings& settings) {
  if (settings.blocksize > KMALLOC_LIMIT) {
    print_message("WARNING: Blocksize %lu may be too big for a kmalloc() (%lu max).\n",
                  static_cast<unsigned long>(settings.blocksize),
                  static_cast<unsigned long>(KMALLOC_LIMIT));
    // Time to read the warning before the run's other lines scroll it away.
    sleep(2);
  }
  run_events events(settings);
  return build_image(settings_for_build(settings), events);
}

}  // namespace mivex
