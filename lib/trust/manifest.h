// The manifest of an image: its size, a digest of its header and index, and one digest of
// each block's compressed stream as stored, under a root digest that names the image. A
// block whose stream matches its digest can be inflated; one that does not is never
// handed to an inflater. Every byte of a manifest is untrusted until parse has checked
// it; nothing is sized by what it claims before its length is known to agree.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace mivex {

constexpr size_t DIGEST_SIZE = 32;  // SHA-256
constexpr uint32_t MANIFEST_VERSION = 1;
// The size of a manifest of `block_count` blocks.
constexpr uint64_t manifest_size(uint64_t block_count) {
  return 96 + 32 * block_count;
}

// SHA-256 of `length` bytes, libcrypto's; false only when libcrypto fails.
bool sha256(const uint8_t* bytes, size_t length, uint8_t out[DIGEST_SIZE]);

// `length` bytes in lower-case hexadecimal digits, two a byte.
std::string hex(const uint8_t* bytes, size_t length);

// SHA-256 of bytes that come in pieces, libcrypto's. Every call returns false once
// libcrypto has failed (or had no memory); finish makes it ready to start again.
class sha256_stream {
 public:
  sha256_stream();
  ~sha256_stream();
  sha256_stream(sha256_stream&& other) noexcept;
  sha256_stream& operator=(sha256_stream&& other) noexcept;

  bool add(const uint8_t* bytes, size_t length);
  bool finish(uint8_t out[DIGEST_SIZE]);

 private:
  struct state;
  bool ready();
  state* state_ = nullptr;
  bool started_ = false;
  bool failed_ = false;
};

class manifest {
 public:
  // Parses a manifest's bytes. Returns "" or a sentence saying what is wrong ("the manifest
  // is truncated: ...", "... not a manifest", "... version 2, which this mivex does not
  // know", "... its root digest does not match its contents"). Throws nothing; memory it
  // cannot have is a sentence too.
  std::string parse(const uint8_t* bytes, size_t length);

  uint64_t image_size() const;
  uint32_t blocksize() const;
  uint32_t block_count() const;
  const uint8_t* layout_digest() const;               // DIGEST_SIZE bytes
  const uint8_t* block_digest(uint64_t block) const;  // DIGEST_SIZE bytes
  const uint8_t* root() const;                        // DIGEST_SIZE bytes
  std::string root_hex() const;

  // Compares an image with the manifest: its file size, and its bytes from 0 to the end of
  // index entry block_count (`length` of them). Returns "" or what differs, naming it:
  // "the image is 1234 bytes long, and its manifest says 5678", "the image's header or
  // index differs from its manifest's", ...
  std::string check_layout(uint64_t file_size, const uint8_t* header_and_index,
                           size_t length) const;

  // check_layout for a reader that digested the header and index as it read them:
  // `digest` is SHA-256 of those bytes, whose header said `blocksize` and `block_count`.
  std::string check_digested_layout(uint64_t file_size, uint32_t blocksize, uint32_t block_count,
                                    const uint8_t* digest) const;

  // The first part of check_layout, for a reader that learns the file's size only at its
  // end (standard input).
  std::string check_size(uint64_t file_size) const;

  // Whether `stream` is block `block`'s compressed stream as recorded: one SHA-256.
  bool block_matches(uint64_t block, const uint8_t* stream, size_t length) const;

  // Whether `digest` (DIGEST_SIZE bytes, of a stream digested in pieces) is block
  // `block`'s as recorded.
  bool digest_matches(uint64_t block, const uint8_t* digest) const;

 private:
  std::shared_ptr<const std::vector<uint8_t>> bytes_;  // shared by copies: never changed
  uint64_t image_size_ = 0;
  uint32_t blocksize_ = 0;
  uint32_t block_count_ = 0;
};

// Makes a manifest from an image read once, in order (unmivex's checker feeds it): the
// digest of its header and index, taken as they are read, then each block's stream digest
// in block order, taken as the blocks are checked. Every call returns "" or the sentence
// that ends the making (no memory), and every call after a failure returns it again.
class manifest_maker {
 public:
  // SHA-256 of the image's bytes from offset 0 to the end of index entry block_count.
  void set_layout_digest(const uint8_t digest[DIGEST_SIZE]);
  // SHA-256 of the next block's compressed stream as stored.
  std::string add_block_digest(const uint8_t digest[DIGEST_SIZE]);

  // The manifest of an image of `image_size` bytes whose header says `blocksize` and
  // `block_count`, once exactly block_count block digests were added.
  std::string finish(uint64_t image_size, uint32_t blocksize, uint32_t block_count,
                     std::vector<uint8_t>* out);

  uint64_t blocks_added() const { return block_digests_.size() / DIGEST_SIZE; }

 private:
  std::string fail(std::string problem);

  uint8_t layout_digest_[DIGEST_SIZE] = {};
  bool have_layout_ = false;
  std::vector<uint8_t> block_digests_;
  std::string failure_;
};

}  // namespace mivex
