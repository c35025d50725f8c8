/*
 * Receives the events of an image check and turns them into messages on standard error, a progress
 * line and, if asked, a kept record of findings. Problems and warnings all pass through one
 * function that clears the progress line before printing. The free functions below work apart from
 * that state: they take their figures from the checker and write the listing, the manifest line
 * and the summary to the stream they are given.
 */
#include "programs/unmivex/check_report.h"

#include <unistd.h>

namespace mivex {

check_report::check_report(const std::string& image_name, const std::string& out_name,
                           bool extracting, bool verbose, bool keep_findings)
    : image_name_(image_name),
      out_name_(out_name),
      extracting_(extracting),
      verbose_(verbose),
      keep_findings_(keep_findings) {}

// The progress line is erased first, or the message would be written onto the end of it.
void check_report::tell(const std::string& name, const std::string& text) {
  progress_.erase();
  std::fprintf(stderr, "unmivex: %s: %s\n", name.c_str(), text.c_str());
}

// Later problems are still printed, but the first one stays as the kept text.
void check_report::keep_problem(const std::string& text) {
  if (keep_findings_ && findings_.first_problem.empty()) {
    findings_.first_problem = text;
  }
}

void check_report::image_problem(const std::string& text) {
  tell(image_name_, text);
  keep_problem(text);
}

// Damage counts as a problem too, so the first damaged block's text can stand both as the first
// problem and in the list of blocks.
void check_report::block_damaged(uint64_t block, uint32_t offset, const std::string& text) {
  tell(image_name_, text);
  keep_problem(text);
  if (keep_findings_) {
    findings_.damaged_blocks.push_back({block, offset, text});
  }
}

void check_report::image_warning(const std::string& text) {
  tell(image_name_, "warning: " + text);
  if (keep_findings_) {
    findings_.warnings.push_back(text);
  }
}

// Told but never kept: the findings speak of the image, and this concerns the file being written.
void check_report::output_problem(const std::string& text) {
  tell(out_name_, text);
}

// Only the start is conditional. The progress and finish events are passed on even when no line
// was started.
void check_report::blocks_starting(uint64_t image_size) {
  if (!progress_wanted(STDERR_FILENO, verbose_)) {
    return;
  }
  progress_style style{extracting_ ? "wrote" : "checked", false};
  progress_.start(STDERR_FILENO, image_size, style);
}

void check_report::blocks_progress(uint64_t image_bytes, uint64_t bytes_made) {
  progress_.set(image_bytes, bytes_made);
}

void check_report::blocks_finished() {
  progress_.finish();
}

layout_figures figures_of(const image_checker& checker) {
  const image_layout_info& layout = checker.layout();
  layout_figures figures;
  // Widened before multiplying, because the product can pass 32 bits: 65536 blocks of 65536 bytes
  // make 4294967296.
  figures.uncompressed = uint64_t{layout.blocksize} * layout.block_count;
  figures.compressed = checker.end_offset();
  // These subtractions are unsigned, so they rely on the first block lying at or past the header's
  // end and on the used part fitting the room. With 400 bytes of room and 84 used, the slack is
  // 316.
  figures.index_room = layout.first_block - HEADER_SIZE;
  figures.index_used = layout.used_index_bytes();
  figures.index_slack = figures.index_room - figures.index_used;
  return figures;
}

void print_listing(FILE* out, const image_checker& checker) {
  const image_layout_info& layout = checker.layout();
  layout_figures figures = figures_of(checker);
  std::fprintf(out, "Block size: %lu\n", static_cast<unsigned long>(layout.blocksize));
  std::fprintf(out, "Block count: %lu\n", static_cast<unsigned long>(layout.block_count));
  std::fprintf(out, "Uncompressed size: %llu\n",
               static_cast<unsigned long long>(figures.uncompressed));
  std::fprintf(out, "Compressed size: %llu\n", static_cast<unsigned long long>(figures.compressed));
  // An image without blocks has an uncompressed size of zero, which cannot be the divisor of a
  // ratio.
  if (figures.uncompressed == 0) {
    std::fputs("Ratio: none (no blocks)\n", out);
  } else {
    std::fprintf(out, "Ratio: %.1f%% of the uncompressed size\n",
                 100.0 * static_cast<double>(figures.compressed) /
                     static_cast<double>(figures.uncompressed));
  }
  // An index entry takes 4 bytes, so 400 bytes of room are shown as 100 entries.
  std::fprintf(out, "Index room: %llu bytes (%llu entries), %llu used, slack %llu bytes\n",
               static_cast<unsigned long long>(figures.index_room),
               static_cast<unsigned long long>(figures.index_room / 4),
               static_cast<unsigned long long>(figures.index_used),
               static_cast<unsigned long long>(figures.index_slack));
  std::fprintf(out, "Script: %s\n", layout.standard_script ? "standard" : "not the standard one");
}

void print_manifest_line(FILE* out, const manifest_facts& facts) {
  if (!facts.manifest) {
    return;
  }
  std::string vouched =
      facts.manifest->is_signed ? "signed, key id " + facts.key_id : "not signature-checked";
  std::fprintf(out, "Manifest root: %s (%s)\n", facts.manifest->contents.root_hex().c_str(),
               vouched.c_str());
}

void print_summary(FILE* out, const std::string& image_name, const image_checker& checker,
                   bool extracting, bool inflated) {
  // Failure is tested first, so a check that both failed and found damaged blocks is summed up as
  // failed; the damaged count still follows on the line.
  const char* verdict = checker.failed() ? "failed" : checker.damaged() ? "damaged" : "sound";
  // Without inflating, the verdict is only on what was looked at.
  const char* scope = inflated ? "" : " as far as -l checks (the header, the index and the length)";
  std::fprintf(out, "unmivex: %s: %s%s, %llu of %lu blocks checked, %llu damaged",
               image_name.c_str(), verdict, scope,
               static_cast<unsigned long long>(checker.blocks_checked()),
               static_cast<unsigned long>(checker.layout().block_count),
               static_cast<unsigned long long>(checker.blocks_damaged()));
  if (extracting) {
    std::fprintf(out, ", %llu bytes written",
                 static_cast<unsigned long long>(checker.bytes_written()));
  }
  std::fputc('\n', out);
}

}  // namespace mivex
