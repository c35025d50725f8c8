// What unmivex tells the user about a check: its problems on standard error, each once
// and named by its file, the progress line on a terminal, the layout of -l and the
// summary line of -v.
#pragma once

#include <cstdio>
#include <string>

#include "lib/image_checker.h"
#include "programs/common/progress_line.h"

namespace mivex {

class check_report final : public check_events {
 public:
  // `extracting` names the line's verb; `verbose` (-v) keeps the line off the terminal.
  check_report(const std::string& image_name, const std::string& out_name, bool extracting,
               bool verbose);

  void image_problem(const std::string& text) override;
  void output_problem(const std::string& text) override;
  void blocks_starting(uint64_t image_size) override;
  void blocks_progress(uint64_t image_bytes, uint64_t bytes_made) override;
  void blocks_finished() override;

 private:
  std::string image_name_;
  std::string out_name_;
  bool extracting_;
  bool verbose_;
  progress_line progress_;  // shown on a terminal only, and erased by every message
};

// Writes the labelled lines of -l about an image whose layout has been read.
void print_listing(FILE* out, const image_checker& checker);

// Writes the summary line of -v; `inflated` tells whether the blocks were inflated, or
// only their ranges were looked at (-l alone).
void print_summary(FILE* out, const std::string& image_name, const image_checker& checker,
                   bool extracting, bool inflated);

}  // namespace mivex
