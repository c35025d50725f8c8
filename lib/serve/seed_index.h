// Seeds: other images on this machine, an older version of the one being read say, whose
// blocks' streams may be read instead of fetched. mkmivex makes the same stream of the
// same block with the same settings, so a block whose digest, in the manifest of the
// image being read, is that of a seed's block lies in the seed already.
//
// A seed's block digests come from its own manifest when one is given: a hint only,
// believed once the seed's size, header and index are those it describes. Otherwise they
// are computed, every stream of the seed read once and digested, on several threads.
// Only the places of the blocks the image wants are kept, 12 bytes a block of the image
// whatever the seeds hold; a seed's index and digests are given back once it is matched.
// What is read from a seed is not trusted either: the reader checks each stream against
// the image's digest at every use, and a place that fails is forgotten.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "lib/serve/image_index.h"
#include "lib/trust/trusted_manifest.h"

namespace mivex {

// How adding a seed went.
enum class seed_outcome {
  used,              // matched with the image (it may share no block with it)
  not_an_image,      // its header is no image's
  other_block_size,  // an image whose blocks are of another size, so it shares none
  unusable,          // an image whose index is not sound, or that cannot be read
};

struct seed_added {
  seed_outcome outcome = seed_outcome::unusable;
  std::string problem;        // why it is not used, for every outcome but used
  std::string hint_problem;   // why its manifest was not believed: it was digested instead
  uint64_t blocks_found = 0;  // blocks of the image that it gave the first place to
};

class seed_index {
 public:
  seed_index() = default;
  ~seed_index();
  seed_index(const seed_index&) = delete;
  seed_index& operator=(const seed_index&) = delete;

  // Makes ready for the image whose manifest is `wanted`. False when the memory for its
  // places (12 bytes a block, and 4 more while seeds are added) cannot be had.
  bool prepare(std::shared_ptr<const trusted_manifest> wanted);

  // Adds the image that `fd` reads, of `size` bytes, as seed number seed_count(): it
  // takes the descriptor, and closes it unless the seed is used. `hint`, when not null, is
  // the seed's own manifest, already parsed. Blocks that an earlier seed holds keep their
  // place there. Digests are computed on up to `threads` threads.
  seed_added add(int fd, uint64_t size, const manifest* hint, unsigned threads);

  // Gives back what only adding needs.
  void finish_adding();

  size_t seed_count() const { return fds_.size(); }

  // Whether a seed holds a stream of block `block`, from memory alone: what fetching
  // plans around. The stream is still checked when it is read.
  bool holds(uint64_t block) const;

  // Reads the stream the seeds hold of block `block` into `*stream`: false when none does.
  // A read that fails or comes short gives the bytes that came, which the reader refuses.
  // Safe from any number of threads once adding is finished; never throws.
  bool look_up(uint64_t block, std::vector<uint8_t>* stream) const;

  // Forgets the place of block `block`, whose stream was refused. Returns false when it
  // had none (another thread forgot it first), else sets the seed's number and the
  // stream's offset in it.
  bool refuse(uint64_t block, size_t* seed, uint64_t* offset);

 private:
  struct place {
    uint32_t start = 0;
    uint32_t length = 0;
    std::atomic<uint32_t> seed{0};  // the seed's number plus 1; 0: none
  };

  bool digests_of(int fd, const image_index& seed, unsigned threads, std::vector<uint8_t>* digests,
                  std::string* problem) const;
  // Gives the image's blocks that have no place yet the place of the seed's block of the
  // same digest. Returns how many it gave one.
  uint64_t match(const image_index& seed, const std::function<const uint8_t*(uint64_t)>& digest_of,
                 uint32_t seed_number);

  std::shared_ptr<const trusted_manifest> wanted_;
  std::unique_ptr<place[]> places_;
  // The image's blocks in the order of their digests, while seeds are added.
  std::vector<uint32_t> by_digest_;
  std::vector<int> fds_;
};

}  // namespace mivex
