// What a check of an image is asked to do, and what it tells the program that runs it:
// the settings, where extracted bytes go, and the events through which every problem
// and the progress are reported, once each, in the order of the file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace mivex {

struct trusted_manifest;
class manifest_maker;

// Blocks up to this size go through the workers whole (small ones several to a unit);
// larger ones, and ranges too long for a slot, are inflated by the reader in pieces
// of this size.
constexpr uint32_t WHOLE_BLOCK_LIMIT = 1 << 20;

// The index of standard input is kept in memory up to this size, then on disk.
constexpr size_t DEFAULT_INDEX_MEMORY = 1 << 20;

// Blocks in flight take at most this much memory together.
constexpr uint64_t DEFAULT_CHECK_MEMORY = 64ull << 20;

// Where the extracted bytes go.
struct output_target {
  int fd = -1;                // -1 extracts nothing
  uint64_t start = 0;         // the file offset the first byte goes to
  bool may_cut_back = false;  // the file may be cut back to `start` plus its sound bytes
  bool sparse = false;        // a regular file, empty at first: zeros may be left as holes
};

struct checker_settings {
  unsigned workers = 0;  // 0 means one per processor available
  bool inflate = true;   // false checks the layout and the block ranges only
  bool verbose = false;  // go on past damaged blocks, and count them
  size_t index_memory = DEFAULT_INDEX_MEMORY;
  uint64_t memory_budget = DEFAULT_CHECK_MEMORY;
  // The part of the uncompressed image to check and write, clipped to the image: only
  // the blocks it touches are read and inflated, and only its bytes are written.
  uint64_t part_offset = 0;
  uint64_t part_length = UINT64_MAX;
  // The manifest the image must match: its size, header and index are compared with it
  // once the index is read, and every block's stream is digested and compared before it
  // is inflated. A block that differs is damaged.
  const trusted_manifest* manifest = nullptr;
  // Takes the digests of the header and index and of every block's stream as they are
  // read, for a manifest of the image.
  manifest_maker* maker = nullptr;
};

// What a check tells the program that runs it. Every call comes from the thread that
// calls read_layout and check_blocks.
class check_events {
 public:
  virtual ~check_events() = default;

  // A problem with the image or with reading it, or a warning about it, as one line
  // without the image's name or a newline.
  virtual void image_problem(const std::string& text) = 0;

  // A block found damaged, or cut short by the end of the file: its number and the
  // offset its range starts at, with the problem as one line that names both, as
  // image_problem would take it. Told as any other problem unless the program wants
  // the figures too.
  virtual void block_damaged(uint64_t block, uint32_t offset, const std::string& text) {
    (void)block;
    (void)offset;
    image_problem(text);
  }

  // A finding that leaves the image sound, as one line without "warning: " or a newline.
  virtual void image_warning(const std::string& text) { image_problem("warning: " + text); }

  // Writing the extracted bytes failed; `text` says where and why, as one line.
  virtual void output_problem(const std::string& text) = 0;

  // The blocks are about to be read. `image_size` is the size of the image file, or 0
  // when it is not a regular file; for a part of the image, the length of the range its
  // blocks take.
  virtual void blocks_starting(uint64_t image_size) = 0;

  // After each unit in order: the image offset the blocks taken so far reach (for a
  // part, counted from where its first block starts), and the bytes made of them
  // (written, or only inflated and checked).
  virtual void blocks_progress(uint64_t image_bytes, uint64_t bytes_made) = 0;

  // The blocks are done with, however the check ended; follows blocks_starting.
  virtual void blocks_finished() = 0;
};

}  // namespace mivex
