// The lines a user asks for with -v. Each function prints only when the verbosity
// asks for its line, and none of them changes the run.
#pragma once

#include <cstdint>

#include "programs/mkmivex/run_settings.h"

namespace mivex {

// The builder's sizing of one run, as far as the report shows it.
struct image_layout {
  uint64_t imagesize = 0;  // the size in force: the input's own, or the settings'
  bool size_determined = false;
  uint64_t guessed_blocks = 0;
  uint64_t indexsize = 0;
};

// One finished block, numbered from 1, with the file position just past it.
struct block_figures {
  uint64_t blocks_written = 0;
  uint32_t bytes_read = 0;
  uint32_t compressed_length = 0;
  uint64_t position = 0;
};

void report_option(const run_settings& settings, int option, const char* argument);
void report_input_size(const run_settings& settings, const image_layout& layout);
void report_settings(const run_settings& settings, const image_layout& layout);
void report_block(const run_settings& settings, const image_layout& layout,
                  const block_figures& block);
void report_block_count(const run_settings& settings, const image_layout& layout,
                        uint64_t blocks_written);

// Percentage saved when `original` bytes became `compressed` bytes, truncated. It goes
// below zero when the data grew, and is then shown with its sign.
int64_t saving_percent(uint64_t compressed, uint64_t original);

}  // namespace mivex
