// Checking, and extracting, one image through the ordered pipeline.
//
// The header and the whole index come first, on the calling thread, because they
// precede the blocks in the file and standard input cannot be read twice. Then the
// reader thread reads the blocks' compressed bytes in order, the workers inflate and
// check them, and the writer, on the calling thread, reports problems and writes the
// inflated bytes in block order. Every problem is reported once, by the writer or by
// read_layout, in the order of the file, to the check_events the caller hands in; the
// checker itself never prints. Its reading, its workers and its writing each have a file
// of their own: checker_reading.cc, image_checker.cc and checker_writing.cc.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "lib/check/check_events.h"
#include "lib/check/reader.h"
#include "lib/format/block_inflater.h"
#include "lib/format/ordered_pipeline.h"
#include "lib/trust/manifest.h"

namespace mivex {

class image_checker final : public ordered_work {
 public:
  // `from_stream` reads the image strictly in order, as standard input must be.
  image_checker(const checker_settings& settings, check_events& events, int image_fd,
                bool from_stream);
  ~image_checker() override;

  // Reads and checks the header and the index. Returns false when a problem (now
  // reported) ends the check.
  bool read_layout();

  // Reads, checks and, when `out.fd` is a descriptor, writes out every block of the part
  // the settings name (the whole image, by default). If the block that stops the run,
  // damaged, cut short by the end of the file or unreadable, was already partly written,
  // an output that may be cut back is cut back to its sound part; any other keeps those
  // bytes (see unsound_bytes_left).
  void check_blocks(const output_target& out);

  // 0 for a sound image, 1 after damage or a failed read or write.
  int exit_status() const { return damaged_ || failed_ ? 1 : 0; }

  // What read_layout found: the header, entry 0, and the end offset (the last entry).
  // The layout holds only once the header was found sound, and the end offset once the
  // whole index was.
  const image_layout_info& layout() const { return layout_; }
  uint32_t end_offset() const { return end_offset_; }
  bool header_sound() const { return header_sound_; }
  bool index_sound() const { return index_sound_; }

  // How the check went, so far.
  bool damaged() const { return damaged_; }
  bool failed() const { return failed_; }
  uint64_t blocks_checked() const { return blocks_checked_; }
  uint64_t blocks_damaged() const { return blocks_damaged_; }
  uint64_t bytes_written() const { return written_; }

  // With a manifest: whether the image's size, header and index matched it (false too
  // before they were compared), and how many blocks' streams did not match their digests.
  bool matches_manifest() const { return matches_manifest_; }
  uint64_t blocks_not_matching() const { return blocks_not_matching_; }
  // The image file's size: known from the start for a file, at the end for a stream
  // when a manifest is made or checked.
  uint64_t image_size() const { return image_size_; }

  // Whether bytes not known to be sound stay in the output after the run, and the file
  // offset where the sound part before them ends.
  bool unsound_bytes_left() const { return written_ > sound_written_; }
  uint64_t sound_end() const { return out_.start + sound_written_; }

  bool read_unit(unsigned slot, uint64_t seq) override;
  void process_unit(unsigned slot, unsigned worker) override;
  bool write_unit(unsigned slot) override;
  void cancel_reading() override;

 private:
  struct unit_slot;
  struct block_damage;

  void report(const std::string& text);
  std::string header_failure(const std::string& problem, const uint8_t* head, size_t length);
  bool read_index();
  bool digesting() const { return settings_.manifest || settings_.maker; }
  bool conclude_layout_digest();
  bool stream_size_matches();
  std::string not_matching(uint64_t block, uint32_t start, uint64_t length) const;
  bool digest_block(unit_slot& unit, size_t j, uint64_t block, uint32_t start,
                    const uint8_t* stream, size_t length);
  bool digest_streamed_block(unit_slot& unit);
  bool hold_stream(unit_slot& unit);
  bool give_digests(const unit_slot& unit, size_t count);
  bool read_to_end(unit_slot& unit);
  bool index_cut_short(const read_result& got);
  bool plan_part();
  bool plan_slots();
  bool skip_to_part(unit_slot& unit);
  uint64_t block_at(uint64_t position);
  bool stop_unit(unit_slot& unit, std::string problem, bool is_damage);
  bool read_failure(unit_slot& unit, int error);
  bool read_short(unit_slot& unit, const read_result& got, uint64_t block, uint32_t start,
                  uint32_t end, bool block_counted = false);
  bool take_ranges(unit_slot& unit, bool* stream_first);
  bool read_blocks(unit_slot& unit);
  bool read_end(unit_slot& unit);
  bool start_stream(unit_slot& unit);
  bool continue_stream(unit_slot& unit);
  bool feed_stream(unit_slot& unit);
  void end_stream();
  bool write_bytes(const uint8_t* data, size_t length, uint64_t at);
  bool write_sparse(const uint8_t* data, size_t length);
  bool write_failed(int error);
  void finish_output();
  void cut_back_output();
  bool take_damage(const block_damage& damage);
  bool write_blocks(unit_slot& unit);
  bool write_piece(unit_slot& unit);
  bool extracting() const { return out_.fd >= 0; }
  void start_progress();
  void show_progress(const unit_slot& unit);

  checker_settings settings_;
  check_events& events_;
  int image_fd_;
  bool from_stream_;
  image_input input_;
  image_layout_info layout_;
  uint32_t end_offset_ = 0;
  bool header_sound_ = false;
  bool index_sound_ = false;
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

  // The part to extract, in bytes of the uncompressed image, and the block after it.
  uint64_t part_start_ = 0;
  uint64_t part_end_ = 0;
  uint64_t end_block_ = 0;
  bool whole_ = true;        // the part is the whole image
  uint64_t part_from_ = 0;   // for a part, where its first block starts
  uint64_t part_range_ = 0;  // and the length of its blocks' range

  // The reader's own state.
  uint64_t skip_before_part_ = 0;  // the ranges of the blocks before the part
  uint64_t next_block_ = 0;
  uint32_t next_start_ = 0;
  uint64_t skip_left_ = 0;  // the rest of a damaged block's range
  uint32_t skipped_start_ = 0;
  bool streaming_ = false;  // a block is being inflated in pieces
  uint32_t stream_end_ = 0;
  uint64_t stream_given_ = 0;
  block_inflater stream_inflater_;

  // The digests of the header and index, and of a block inflated in pieces, taken as
  // they are read.
  sha256_stream layout_digest_;
  sha256_stream stream_digest_;
  std::unique_ptr<uint8_t[]> held_stream_;  // with a manifest, a large block read whole
  bool matches_manifest_ = false;
  uint64_t blocks_not_matching_ = 0;
  uint64_t image_size_ = 0;

  uint64_t compressed_reached_ = 0;  // the image offset the written blocks reach
  std::unique_ptr<uint8_t[]> stream_chunk_;
  std::unique_ptr<uint8_t[]> stream_scratch_;

  // The writer's state.
  output_target out_;
  bool writing_ = true;          // nothing damaged yet, so output goes on
  bool ends_in_hole_ = false;    // the last bytes were skipped over, not written
  uint64_t piece_at_ = 0;        // where in its block the next piece begins
  uint64_t written_ = 0;         // bytes written to the output
  uint64_t sound_written_ = 0;   // of those, the bytes of whole, sound blocks
  uint64_t blocks_through_ = 0;  // blocks the writer is done with, checked or not
  uint64_t blocks_checked_ = 0;
  uint64_t blocks_damaged_ = 0;
  bool damaged_ = false;
  bool failed_ = false;
};

}  // namespace mivex
