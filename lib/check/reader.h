// Reading an image that came from elsewhere: every byte is untrusted.
//
// An image is read once, from its start, in order, so that standard input works as
// well as a file. The reader never sizes memory by what the image claims: the index
// is checked and kept a chunk at a time, and blocks are inflated in pieces (see
// block_inflater.h). Problems come back as sentences, never printed here, so that the
// caller reports each once and in the order of the file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "lib/format/io.h"
#include "lib/format/layout_checks.h"

namespace mivex {

// The image's bytes, read once and in order. A regular file may also be skipped
// through without reading; standard input is always read.
class image_input {
 public:
  image_input(int fd, bool skip_by_seeking, uint64_t file_size);

  // Reads up to `length` bytes (fewer only at the end of the input or on an error).
  read_result read(uint8_t* buffer, size_t length);

  // Moves `length` bytes on, reading them only where the input cannot seek.
  read_result skip(uint64_t length);

  uint64_t position() const { return position_; }
  int fd() const { return fd_; }

  // A descriptor that, once readable, ends a read waiting for input (see read_fully).
  void set_cancel_fd(int cancel_fd) { cancel_fd_ = cancel_fd; }

 private:
  int fd_;
  bool skip_by_seeking_;
  uint64_t file_size_;
  uint64_t position_ = 0;
  int cancel_fd_ = -1;
};

// Keeps the entries of an index that arrives through standard input, where it cannot
// be read again: in memory up to a limit, then in an unnamed temporary file.
class entry_store {
 public:
  explicit entry_store(size_t memory_limit) : memory_limit_(memory_limit) {}
  ~entry_store();
  entry_store(const entry_store&) = delete;
  entry_store& operator=(const entry_store&) = delete;

  // Appends `length` bytes. Returns "" or what went wrong.
  std::string append(const uint8_t* bytes, size_t length);

  // Copies `length` bytes from `offset` of what was appended. Returns 0 or an errno.
  int fetch(uint64_t offset, uint8_t* out, size_t length) const;

 private:
  std::string spill();

  size_t memory_limit_;
  std::vector<uint8_t> memory_;
  int file_fd_ = -1;
  uint64_t file_size_ = 0;
};

// Hands out index entries 0 to block_count, reading them a chunk at a time from the
// image file itself (at offset 136) or from an entry_store that holds entries 1 to
// block_count. Entry 0 is the one the header check read.
class index_cursor {
 public:
  index_cursor(int image_fd, const entry_store* store, const image_layout_info& layout);

  // Entry k. Returns 0 or an errno (EINVAL past entry block_count).
  int entry(uint64_t k, uint32_t* value);

 private:
  static constexpr size_t CHUNK_ENTRIES = 4096;

  int image_fd_;
  const entry_store* store_;
  image_layout_info layout_;
  uint64_t chunk_first_ = 0;  // the entry at chunk_[0]
  size_t chunk_entries_ = 0;
  uint8_t chunk_[CHUNK_ENTRIES * 4];
};

}  // namespace mivex
