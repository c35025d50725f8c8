#include "programs/unmivex/check_report.h"

#include <unistd.h>

namespace mivex {

check_report::check_report(const std::string& image_name, const std::string& out_name,
                           bool extracting, bool verbose)
    : image_name_(image_name), out_name_(out_name), extracting_(extracting), verbose_(verbose) {}

void check_report::image_problem(const std::string& text) {
  progress_.erase();
  std::fprintf(stderr, "unmivex: %s: %s\n", image_name_.c_str(), text.c_str());
}

void check_report::output_problem(const std::string& text) {
  progress_.erase();
  std::fprintf(stderr, "unmivex: %s: %s\n", out_name_.c_str(), text.c_str());
}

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

void print_listing(FILE* out, const image_checker& checker) {
  const image_layout_info& layout = checker.layout();
  uint32_t end_offset = checker.end_offset();
  uint64_t uncompressed = uint64_t{layout.blocksize} * layout.block_count;
  uint64_t room = layout.first_block - HEADER_SIZE;
  std::fprintf(out, "Block size: %lu\n", static_cast<unsigned long>(layout.blocksize));
  std::fprintf(out, "Block count: %lu\n", static_cast<unsigned long>(layout.block_count));
  std::fprintf(out, "Uncompressed size: %llu\n", static_cast<unsigned long long>(uncompressed));
  std::fprintf(out, "Compressed size: %lu\n", static_cast<unsigned long>(end_offset));
  if (uncompressed == 0) {
    std::fputs("Ratio: none (no blocks)\n", out);
  } else {
    std::fprintf(out, "Ratio: %.1f%% of the uncompressed size\n",
                 100.0 * end_offset / static_cast<double>(uncompressed));
  }
  std::fprintf(out, "Index room: %llu bytes (%llu entries), %llu used, slack %llu bytes\n",
               static_cast<unsigned long long>(room), static_cast<unsigned long long>(room / 4),
               static_cast<unsigned long long>(layout.used_index_bytes()),
               static_cast<unsigned long long>(room - layout.used_index_bytes()));
  std::fprintf(out, "Script: %s\n", layout.standard_script ? "standard" : "not the standard one");
}

void print_summary(FILE* out, const std::string& image_name, const image_checker& checker,
                   bool extracting, bool inflated) {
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
