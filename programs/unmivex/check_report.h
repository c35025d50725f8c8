// What unmivex tells the user about a check: its problems on standard error, each once
// and named by its file, the progress line on a terminal, the layout of -l and the
// summary line of -v; and, for --json, what was found, kept for the object at the end.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "lib/check/image_checker.h"
#include "lib/trust/trusted_manifest.h"
#include "programs/common/progress_line.h"

namespace mivex {

struct damaged_block {
  uint64_t block;
  uint32_t offset;
  std::string text;
};

// The problems of a check as the messages told them, without the program's and the
// image's names.
struct check_findings {
  std::string first_problem;  // "" when there was none
  std::vector<damaged_block> damaged_blocks;
  std::vector<std::string> warnings;
};

class check_report final : public check_events {
 public:
  // `extracting` names the line's verb; `verbose` (-v) keeps the line off the terminal;
  // `keep_findings` keeps what was found, which -v can make as many as the blocks.
  check_report(const std::string& image_name, const std::string& out_name, bool extracting,
               bool verbose, bool keep_findings);

  void image_problem(const std::string& text) override;
  void block_damaged(uint64_t block, uint32_t offset, const std::string& text) override;
  void image_warning(const std::string& text) override;
  void output_problem(const std::string& text) override;
  void blocks_starting(uint64_t image_size) override;
  void blocks_progress(uint64_t image_bytes, uint64_t bytes_made) override;
  void blocks_finished() override;

  const check_findings& findings() const { return findings_; }

 private:
  void tell(const std::string& name, const std::string& text);
  void keep_problem(const std::string& text);

  std::string image_name_;
  std::string out_name_;
  bool extracting_;
  bool verbose_;
  bool keep_findings_;
  check_findings findings_;
  progress_line progress_;  // shown on a terminal only, and erased by every message
};

// What --manifest brought to a run: nothing when `manifest` is null.
struct manifest_facts {
  std::string file;
  const trusted_manifest* manifest = nullptr;
  std::string key_id;  // --trust's key, which vouched for it when it is signed
};

// The line of -l that names the manifest's root and what vouches for it.
void print_manifest_line(FILE* out, const manifest_facts& facts);

// The figures of -l, for the text and the JSON alike.
struct layout_figures {
  uint64_t uncompressed = 0;  // the block count times the block size
  uint64_t compressed = 0;    // the end offset
  uint64_t index_room = 0;    // bytes between the header and the first block
  uint64_t index_used = 0;
  uint64_t index_slack = 0;
};

// Of an image whose header and index were read.
layout_figures figures_of(const image_checker& checker);

// Writes the labelled lines of -l about an image whose layout has been read.
void print_listing(FILE* out, const image_checker& checker);

// Writes the summary line of -v; `inflated` tells whether the blocks were inflated, or
// only their ranges were looked at (-l alone).
void print_summary(FILE* out, const std::string& image_name, const image_checker& checker,
                   bool extracting, bool inflated);

}  // namespace mivex
