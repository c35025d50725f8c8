// Checking, and extracting, one image through the ordered pipeline.
//
// The header and the whole index come first, on the calling thread, because they
// precede the blocks in the file and standard input cannot be read twice. Then the
// reader thread reads the blocks' compressed bytes in order, the workers inflate and
// check them, and the writer, on the calling thread, reports problems and writes the
// inflated bytes in block order. Every problem is reported once, by the writer or by
// read_layout, in the order of the file.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "lib/block_inflater.h"
#include "lib/reader.h"
#include "lib/ordered_pipeline.h"
#include "programs/common/progress_line.h"

namespace mivex {

// Blocks up to this size go through the workers whole (small ones several to a unit);
// larger ones, and ranges too long for a slot, are inflated by the reader in pieces
// of this size.
constexpr uint32_t WHOLE_BLOCK_LIMIT = 1 << 20;

// The index of standard input is kept in memory up to this size, then on disk.
constexpr size_t DEFAULT_INDEX_MEMORY = 1 << 20;

// Blocks in flight take at most this much memory together.
constexpr uint64_t DEFAULT_CHECK_MEMORY = 64ull << 20;

struct checker_settings {
  std::string image_name;  // as messages name the image
  unsigned workers = 0;    // 0 means one per processor available
  bool inflate = true;     // false checks the layout and the block ranges only
  bool verbose = false;    // go on past damaged blocks, and count them
  size_t index_memory = DEFAULT_INDEX_MEMORY;
  uint64_t memory_budget = DEFAULT_CHECK_MEMORY;
  FILE* messages = stderr;
};

class image_checker final : public ordered_work {
 public:
  // `from_stream` reads the image strictly in order, as standard input must be.
  image_checker(const checker_settings& settings, int image_fd, bool from_stream);
  ~image_checker() override;

  // Reads and checks the header and the index. Returns false when a problem (now
  // reported) ends the check.
  bool read_layout();

  // Writes the labelled lines of -l.
  void print_listing(FILE* out) const;

  // Reads, checks and, when `out_fd` is a descriptor, writes out every block. A
  // regular output file is cut back to its sound part if a damaged block was already
  // partly written.
  void check_blocks(int out_fd, const std::string& out_name);

  // Writes the summary line of -v.
  void print_summary(bool extracting) const;

  // 0 for a sound image, 1 after damage or a failed read or write.
  int exit_status() const { return damaged_ || failed_ ? 1 : 0; }

  uint64_t bytes_written() const { return written_; }

  bool read_unit(unsigned slot, uint64_t seq) override;
  void process_unit(unsigned slot, unsigned worker) override;
  bool write_unit(unsigned slot) override;
  void cancel_reading() override;

 private:
  struct unit_slot;

  void report(const std::string& text) const;
  bool read_index();
  bool index_cut_short(const read_result& got);
  bool plan_slots();
  bool stop_unit(unit_slot& unit, std::string problem, bool is_damage);
  bool read_failure(unit_slot& unit, int error);
  bool read_short(unit_slot& unit, const read_result& got, uint64_t block, uint32_t start,
                  uint32_t end);
  bool take_ranges(unit_slot& unit, bool* stream_first);
  bool read_blocks(unit_slot& unit);
  bool read_end(unit_slot& unit);
  bool start_stream(unit_slot& unit);
  bool continue_stream(unit_slot& unit);
  bool feed_stream(unit_slot& unit);
  void end_stream();
  bool write_bytes(const uint8_t* data, size_t length);
  void cut_back_output();
  bool take_damage(const std::string& text);
  bool write_blocks(unit_slot& unit);
  bool write_piece(unit_slot& unit);
  bool extracting() const { return out_fd_ >= 0; }
  void start_progress();
  void show_progress(const unit_slot& unit);

  checker_settings settings_;
  int image_fd_;
  bool from_stream_;
  image_input input_;
  image_layout_info layout_;
  uint32_t end_offset_ = 0;
  std::unique_ptr<entry_store> store_;
  std::unique_ptr<index_cursor> cursor_;
  int cancel_fd_ = -1;

  // The room in each slot, and how many blocks one unit may hold.
  size_t in_room_ = 0;
  size_t out_room_ = 0;
  uint32_t group_ = 1;
  std::vector<unit_slot> slots_;
  unsigned workers_ = 1;
  std::vector<std::unique_ptr<block_inflater>> inflaters_;  // one per worker

  // The reader's own state.
  uint64_t next_block_ = 0;
  uint32_t next_start_ = 0;
  uint64_t skip_left_ = 0;  // the rest of a damaged block's range
  uint32_t skipped_start_ = 0;
  bool streaming_ = false;  // a block is being inflated in pieces
  uint32_t stream_end_ = 0;
  uint64_t stream_given_ = 0;
  block_inflater stream_inflater_;

  // Shown on a terminal only, and erased by every message; erasing it changes nothing
  // of the check, so const members may do it.
  mutable progress_line progress_;
  uint64_t compressed_reached_ = 0;  // the image offset the written blocks reach
  std::unique_ptr<uint8_t[]> stream_chunk_;
  std::unique_ptr<uint8_t[]> stream_scratch_;

  // The writer's state.
  int out_fd_ = -1;
  std::string out_name_;
  bool out_truncatable_ = false;
  bool writing_ = true;         // nothing damaged yet, so output goes on
  uint64_t written_ = 0;        // bytes written to the output
  uint64_t sound_written_ = 0;  // of those, the bytes of whole, sound blocks
  uint64_t blocks_checked_ = 0;
  uint64_t blocks_damaged_ = 0;
  bool damaged_ = false;
  bool failed_ = false;
};

}  // namespace mivex
