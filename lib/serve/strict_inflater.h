// Inflating one whole block held in memory, at libdeflate's speed, with zlib's verdict.
//
// zlib is the judge of a block (the driver inflates with it, and so does unmivex -t), but
// libdeflate inflates more than twice as fast, and accepts a few streams zlib refuses.
// A strict_inflater gives zlib's verdict and zlib's bytes for every stream, letting
// libdeflate do the work wherever its result is bound to be zlib's.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "lib/format/block_inflater.h"

struct libdeflate_decompressor;
struct evp_md_ctx_st;

namespace mivex {

// A caller's record of one block's stream, once found sound: 16 bytes of the SHA-256 of a
// secret key of this process followed by the stream. Other bytes cannot be made to match it
// without the key, which never leaves the process, so a stream the record passes is the one
// that was judged. All zeros: no record.
struct stream_record {
  std::atomic<uint64_t> digest[2] = {};
};

struct deflate_walk_tables;

class strict_inflater {
 public:
  strict_inflater();
  ~strict_inflater();
  strict_inflater(const strict_inflater&) = delete;
  strict_inflater& operator=(const strict_inflater&) = delete;

  // False when the memory it needs could not be had; inflate then refuses every block.
  bool ready() const;

  // Inflates one block's whole stream into `out`, which has room for exactly `blocksize`
  // bytes. True when zlib would find the block sound: the stream inflates to exactly
  // `blocksize` bytes, ends at the end of `length`, and its Adler-32 is right; `out` then
  // holds zlib's bytes. `file_offset` is where the stream lies, for damage(). `memory` is
  // the caller's record of this block, empty at first and kept between calls: once a stream
  // has been found sound, the same bytes later skip the structural check. Null: none kept.
  bool inflate(const uint8_t* stream, size_t length, uint8_t* out, uint32_t blocksize,
               uint64_t file_offset, stream_record* memory);

  // inflate for a stream whose bytes something else has pinned: they matched the digest a
  // manifest records of the block, which no other bytes can be made to match either, so
  // the caller needs no record but whether this block was found sound before
  // (`found_sound`), which skips the structural check as a matching record does.
  bool inflate_pinned(const uint8_t* stream, size_t length, uint8_t* out, uint32_t blocksize,
                      uint64_t file_offset, bool found_sound);

  // After inflate returned false: what is wrong, in block_inflater's words.
  const std::string& damage() const { return damage_; }

  // After inflate returned false: whether memory was lacking, so that the block is not
  // known to be damaged at all.
  bool short_of_memory() const { return !ready() || zlib_.short_of_memory(); }

  // Streams inflate has handed to zlib so far: those the structural check could not pass,
  // and those libdeflate refused. A reader's figures, and the way to see that sound
  // blocks take the fast path.
  uint64_t zlib_inflations() const { return zlib_inflations_; }

 private:
  bool libdeflate_whole(const uint8_t* stream, size_t length, uint8_t* out, uint32_t blocksize);
  // Clears the damage of the block before; false, with the damage told, when not ready.
  bool begin_block();
  // The verdict on a stream, libdeflate alone taking one known to be sound.
  bool judge(const uint8_t* stream, size_t length, uint8_t* out, uint32_t blocksize,
             uint64_t file_offset, bool known_sound);
  // The record of `stream`, into digest; false when it cannot be made (no record is then
  // kept or trusted).
  bool record_of(const uint8_t* stream, size_t length, uint64_t digest[2]);

  libdeflate_decompressor* decompressor_ = nullptr;
  evp_md_ctx_st* keyed_ = nullptr;  // SHA-256 with the process's key taken in
  evp_md_ctx_st* hashing_ = nullptr;
  std::unique_ptr<deflate_walk_tables> tables_;
  block_inflater zlib_;
  std::string damage_;
  uint64_t zlib_inflations_ = 0;
};

}  // namespace mivex
