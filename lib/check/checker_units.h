// The units the checker's threads hand on to one another through the ordered pipeline,
// shared by its reading, its workers and its writing, and by nothing outside them.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "lib/check/image_checker.h"

namespace mivex {

// Room that may be refused: null when there is no memory, never an exception.
inline std::unique_ptr<uint8_t[]> try_allocate(size_t bytes) {
  return std::unique_ptr<uint8_t[]>(new (std::nothrow) uint8_t[std::max<size_t>(bytes, 1)]);
}

enum class unit_kind {
  blocks,  // whole blocks: compressed bytes for a worker, or only ranges with -l
  piece,   // inflated bytes of a block that the reader inflates in pieces
  end,     // every block has been read
};

// A block found damaged, by its place in its unit, its number and its offset.
struct image_checker::block_damage {
  size_t index;
  uint64_t block;
  uint32_t offset;
  std::string text;
  bool not_matching = false;  // its stream's digest differs from the manifest's
};

struct image_checker::unit_slot {
  unit_kind kind = unit_kind::end;
  uint64_t first_block = 0;
  std::vector<uint32_t> starts;  // blocks: count + 1 offsets, each block's and the end
  size_t count = 0;              // blocks: how many
  std::unique_ptr<uint8_t[]> in;
  std::unique_ptr<uint8_t[]> out;
  size_t out_length = 0;             // piece: inflated bytes
  bool block_done = false;           // piece: it ends its block
  bool trailing = false;             // end: data follows the end offset
  std::vector<block_damage> damage;  // in block order
  std::vector<uint8_t> digests;      // with digests taken: each block's, DIGEST_SIZE bytes
  std::string stop;                  // a problem after the unit's blocks that ends the run
  bool stop_is_damage = true;        // the stop is in the image, not in reading it
  bool stop_cuts_block = false;      // the file ends inside a block not yet counted
  uint64_t stop_block = 0;           // that block, and the offset its range starts at
  uint32_t stop_offset = 0;
};

}  // namespace mivex
