// The lines a user asks for with -v. Each function prints only when the verbosity
// asks for its line, and none of them changes the run.
#pragma once

#include <cstdint>

#include "lib/build/builder.h"
#include "programs/mkmivex/run_settings.h"

namespace mivex {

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
