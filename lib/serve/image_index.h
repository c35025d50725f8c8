// The header and index of an image opened for random access, checked as unmivex -l checks
// them and kept (4 bytes a block), with what tells this image from another.
//
// Memory follows only what has been checked: the index grows a chunk at a time as its
// entries pass, never by what the header claims, so a file that says it holds a billion
// blocks costs no more than the entries it really has. Nothing here throws on a failed
// allocation; open says so instead.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "lib/format/layout_checks.h"
#include "lib/serve/image_source.h"

namespace mivex {

class image_index {
 public:
  image_index() = default;
  image_index(const image_index&) = delete;
  image_index& operator=(const image_index&) = delete;

  // Reads and checks the header and every entry of an image of `file_size` bytes. Returns
  // "" or the sentence unmivex would print, and sets `*refusal` to why.
  std::string open(const read_at_function& read_at, uint64_t file_size, open_refusal* refusal);

  uint32_t blocksize() const { return layout_.blocksize; }
  uint32_t block_count() const { return layout_.block_count; }
  uint32_t start_of(uint64_t block) const { return entries_.get()[block]; }
  uint32_t end_of(uint64_t block) const { return entries_.get()[block + 1]; }
  size_t length_of(uint64_t block) const { return end_of(block) - start_of(block); }

  const image_identity& identity() const { return identity_; }

  // Matches the header and index that open checked, as the file holds them, and the
  // file's size with the manifest, which then gives the identity its root. Returns "" or
  // the sentence that names what differs, and sets `*refusal` to why.
  std::string match_manifest(const manifest& pins, open_refusal* refusal);

  // Compares the image that `source` reads with this one: its size, its header and a few
  // pages of its index. Returns "" or what differs.
  std::string check_same(const read_at_function& source, uint64_t file_size) const;

  // The same identity and every entry the same; with roots, the same root.
  bool same_as(const image_index& other) const;

 private:
  struct free_deleter {
    void operator()(uint32_t* p) const { std::free(p); }
  };

  std::string check_layout(const read_at_function& read_at, uint64_t file_size,
                           open_refusal* refusal);
  bool keep_entries(const uint8_t* bytes, size_t length);
  std::string compare_page(const read_at_function& source, uint64_t page) const;

  image_layout_info layout_;
  image_identity identity_;
  // Entries 0 to block_count: each block's start, then the end of the last.
  std::unique_ptr<uint32_t, free_deleter> entries_;
  uint64_t kept_ = 0;
  uint64_t room_ = 0;
};

}  // namespace mivex
