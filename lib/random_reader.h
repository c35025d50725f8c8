// Random access to the uncompressed image that a compressed image holds.
//
// The builder and the checker walk an image once, in order. The FUSE mount and the
// nbdkit filter instead answer reads at any offset, from many threads at once, the way
// the kernel's driver does: they open the image here, which checks its header and its
// whole index and keeps the index (4 bytes a block), and then read through a cache of
// inflated blocks that all their callers share.
//
// The compressed bytes come through a function, so that the image may lie in a file,
// behind another nbdkit plugin, or anywhere else that can be read at an offset. Nothing
// here prints: problems come back as sentences, which the program reports.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace mivex {

// Reads up to `length` bytes of the compressed image at `offset` into `buffer`. Returns the
// bytes read (fewer only at the end of the file) or -errno. Called from any number of
// threads at once.
using read_at_function = std::function<int64_t(uint8_t* buffer, size_t length, uint64_t offset)>;

// Told once about each damaged block, with the problem as unmivex words it after
// "unmivex: IMAGE: " (naming the block and its offset). Called from any thread.
using damage_function = std::function<void(const std::string& problem)>;

constexpr uint64_t DEFAULT_CACHE_BYTES = 64ull << 20;
constexpr unsigned DEFAULT_READAHEAD_THREADS = 4;

// Blocks larger than this are never cached: each read inflates the blocks it touches
// in pieces, so that memory stays small whatever block size an image claims.
constexpr uint32_t MAX_CACHED_BLOCKSIZE = 16u << 20;

struct random_reader_options {
  uint64_t cache_bytes = DEFAULT_CACHE_BYTES;  // inflated blocks kept, at most
  damage_function on_damage;                   // may be empty
  // Background threads that inflate the blocks ahead of sequential reads and the rest
  // of the blocks a long read touches; 0 leaves all inflating to the reading threads.
  // They start with the first read that wants them, not at open, so that a program may
  // open the image and then go into the background by forking.
  unsigned readahead_threads = DEFAULT_READAHEAD_THREADS;
};

// What the reader has done so far, for tests and for the curious.
struct random_reader_stats {
  uint64_t inflations = 0;        // whole blocks inflated, sound or not
  uint64_t zero_answers = 0;      // blocks answered as zeros from a known zero block's stream
  uint64_t cache_hits = 0;        // blocks found in the cache
  uint64_t cache_misses = 0;      // blocks that had to be inflated into the cache
  uint64_t cache_bytes_held = 0;  // memory the cache's blocks take
  uint64_t damaged_blocks = 0;    // distinct damaged blocks reported
};

class random_reader {
 public:
  // Reads and checks the header and the whole index of an image of `file_size` bytes,
  // with the rules of unmivex -l. Returns null and sets `*problem` to the sentence
  // unmivex would print when the image cannot be used.
  static std::unique_ptr<random_reader> open(read_at_function read_at, uint64_t file_size,
                                             const random_reader_options& options,
                                             std::string* problem);

  virtual ~random_reader() = default;

  virtual uint32_t blocksize() const = 0;
  virtual uint32_t block_count() const = 0;

  // The uncompressed image's size: block count × block size.
  virtual uint64_t size() const = 0;

  // Copies up to `length` bytes of the uncompressed image at `offset` into `buffer`.
  // Returns the bytes copied, fewer at the end of the image and 0 at or past it, or
  // -EIO when a block the range touches is damaged or its bytes cannot be read. Wrong
  // bytes are never returned. Safe from any number of threads at once.
  //
  // Only sound blocks are kept. A block whose bytes could not be read, or came short,
  // is read again by the next read that touches it, so that a passing fault of the
  // source, or a file that is put back after being cut, does not fail its blocks for
  // good; a damaged block is inflated again each time too, and fails each time, but is
  // reported to on_damage only the first time.
  virtual int64_t read(uint8_t* buffer, size_t length, uint64_t offset) = 0;

  // Whether block `block` is known to hold only zeros, cheaply: 1 when its compressed
  // bytes are those of an all-zero block this reader has inflated (the reader looks for
  // such blocks at open), 0 otherwise, which includes zero blocks compressed another
  // way and blocks past the end, or -EIO when its bytes cannot be read. It never
  // inflates a block, so that extents over a whole image cost no more than reading the
  // few compressed bytes of its zero blocks, each once (again while they cannot be read
  // whole).
  virtual int is_zero_block(uint64_t block) = 0;

  virtual random_reader_stats stats() const = 0;
};

}  // namespace mivex
