/*
 * Matches the blocks of other images against the digests in a wanted manifest and later reads the
 * matching streams back from those images. prepare() must come first: it allocates one place per
 * wanted block and sorts the block numbers by digest. Then add() opens a seed, takes its digests
 * from a believed hint or has worker threads compute them, and match() binary-searches each one to
 * fill empty places. After finish_adding(), look_up() and refuse() work only from the places and
 * the descriptors kept open, sharing state through the atomic seed number in each place.
 */
#include "lib/serve/seed_index.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>

#include "lib/format/helpers.h"
#include "lib/format/io.h"
#include "lib/format/layout_checks.h"
#include "lib/serve/image_index.h"

namespace mivex {

namespace {

// A worker digests adjacent blocks whose streams it reads at once, up to this many bytes
// and this many blocks.
constexpr uint64_t BATCH_BYTES = 4u << 20;
constexpr uint64_t BATCH_BLOCKS = 64;

// The sort in prepare() and the search in match() must both use this one order, or the binary
// search would miss digests that are there.
int compare_digests(const uint8_t* a, const uint8_t* b) {
  return std::memcmp(a, b, DIGEST_SIZE);
}

// Whether a seed's block may be one the reader looks up: a stream it reads whole. Others
// are never asked for, and are not digested.
bool worth_digesting(const image_index& seed, uint64_t block) {
  size_t length = seed.length_of(block);
  return length > 0 && length <= compressed_room(seed.blocksize());
}

// Folds pread_fully's two results into one number: the error negated, or the count of bytes, which
// may be short. The descriptor is captured by value and not owned, so it has to stay open while
// the function is in use.
read_at_function reader_of(int fd) {
  return [fd](uint8_t* buffer, size_t length, uint64_t offset) -> int64_t {
    read_result got = pread_fully(fd, buffer, length, offset);
    return got.error != 0 ? -got.error : static_cast<int64_t>(got.bytes);
  };
}

// What the workers digesting one seed share.
struct digest_work {
  digest_work(const image_index& seed_, int fd_, uint8_t* digests_)
      : seed(seed_), fd(fd_), digests(digests_) {}
  const image_index& seed;
  int fd;
  uint8_t* digests;
  // The first block not yet claimed; workers advance it, and it may run past the block count.
  std::atomic<uint64_t> next{0};
  std::atomic<bool> failed{false};
  std::mutex problem_lock;
  std::string problem;
};

// Only the first failure keeps its text. Other workers see the flag and stop taking work; the text
// itself is read once they have been joined.
void fail_work(digest_work* work, const std::string& problem) {
  std::lock_guard<std::mutex> held(work->problem_lock);
  if (!work->failed.exchange(true)) {
    work->problem = problem;
  }
}

// Digests one batch from `first`: the blocks whose streams lie within BATCH_BYTES of its
// start. Returns the block after the batch.
uint64_t digest_batch(digest_work* work, uint64_t first, std::vector<uint8_t>* buffer) {
  const image_index& seed = work->seed;
  uint64_t stop = first + 1;
  uint64_t limit = std::min<uint64_t>(seed.block_count(), first + BATCH_BLOCKS);
  // The first block is taken whatever its length, so the caller always moves forward. With
  // adjacent streams of 1.5 MiB, two make 3 MiB and a third would make 4.5 MiB, over the 4 MiB
  // limit, so the batch stops at first + 2.
  while (stop < limit && seed.end_of(stop) - seed.start_of(first) <= BATCH_BYTES) {
    ++stop;
  }
  uint64_t start = seed.start_of(first);
  size_t length = static_cast<size_t>(seed.end_of(stop - 1) - start);
  if (length > BATCH_BYTES) {
    // One stream longer than a batch: it is never looked up, and not read.
    return stop;
  }
  buffer->resize(length);
  read_result got = pread_fully(work->fd, buffer->data(), length, start);
  // A short read counts as a failure too: digesting the rest of the buffer would give digests of
  // bytes that are not in the seed.
  if (got.error != 0 || got.bytes != length) {
    fail_work(work, got.error != 0 ? cannot_read(start + got.bytes, got.error)
                                   : truncation(start + got.bytes, "while its blocks were read"));
    return stop;
  }
  // Blocks passed over here keep the zeros that digests_of() filled in. match() skips them by the
  // same test, so those zeros are never compared with a real digest.
  for (uint64_t k = first; k < stop; ++k) {
    if (worth_digesting(seed, k) && !sha256(buffer->data() + (seed.start_of(k) - start),
                                            seed.length_of(k), work->digests + k * DIGEST_SIZE)) {
      fail_work(work, "SHA-256 failed");
    }
  }
  return stop;
}

// Takes batches until none is left. Batches are claimed by their first block, BATCH_BLOCKS
// apart, so that each block is in one batch whatever the lengths.
void digest_worker(digest_work* work) {
  std::vector<uint8_t> buffer;
  try {
    for (;;) {
      // With 150 blocks, the claims are 0, 64 and 128; the next one gets 192 and ends its worker.
      uint64_t first = work->next.fetch_add(BATCH_BLOCKS);
      if (first >= work->seed.block_count() || work->failed.load()) {
        return;
      }
      uint64_t end = std::min<uint64_t>(first + BATCH_BLOCKS, work->seed.block_count());
      // The byte limit can end a batch before its 64 blocks are done, so one claim may take
      // several reads.
      for (uint64_t k = first; k < end && !work->failed.load();) {
        k = std::min(digest_batch(work, k, &buffer), end);
      }
    }
  } catch (const std::bad_alloc&) {
    // An exception that escaped a thread's function would end the whole program, so it becomes a
    // failure of the seed instead.
    fail_work(work, "not enough memory to digest its blocks");
  }
}

}  // namespace

seed_index::~seed_index() {
  for (int fd : fds_) {
    close(fd);
  }
}

bool seed_index::prepare(std::shared_ptr<const trusted_manifest> wanted) {
  wanted_ = std::move(wanted);
  uint32_t count = wanted_->contents.block_count();
  places_.reset(new (std::nothrow) place[count]);
  if (!places_) {
    return false;
  }
  try {
    by_digest_.resize(count);
  } catch (const std::bad_alloc&) {
    return false;
  }
  for (uint32_t k = 0; k < count; ++k) {
    by_digest_[k] = k;
  }
  const manifest& pins = wanted_->contents;
  // Blocks with equal digests end up side by side in no particular order, which is enough for
  // match(), as it walks the whole run.
  std::sort(by_digest_.begin(), by_digest_.end(), [&pins](uint32_t a, uint32_t b) {
    return compare_digests(pins.block_digest(a), pins.block_digest(b)) < 0;
  });
  return true;
}

// Once the sorted list is gone, match() finds nothing, so this belongs after the last add().
void seed_index::finish_adding() {
  by_digest_.clear();
  by_digest_.shrink_to_fit();
}

seed_added seed_index::add(int fd, uint64_t size, const manifest* hint, unsigned threads) {
  seed_added added;
  try {
    image_index seed;
    uint8_t head[MIN_IMAGE_SIZE];
    image_layout_info layout;
    read_result got = pread_fully(fd, head, sizeof head, 0);
    std::string problem =
        got.error != 0 ? cannot_read(0, got.error) : check_header(head, got.bytes, &layout);
    if (!problem.empty()) {
      added.outcome = got.error != 0 ? seed_outcome::unusable : seed_outcome::not_an_image;
      added.problem = got.error != 0 ? problem : header_problem(problem, head, got.bytes);
      close(fd);
      return added;
    }
    if (layout.blocksize != wanted_->contents.blocksize()) {
      added.outcome = seed_outcome::other_block_size;
      added.problem = "its blocks are of " + number(layout.blocksize) + " bytes, not " +
                      number(wanted_->contents.blocksize()) + ", so it holds none of the image's";
      close(fd);
      return added;
    }
    // From here to the match, a problem leaves the outcome at its default, unusable.
    open_refusal refusal = open_refusal::none;
    added.problem = seed.open(reader_of(fd), size, &refusal);
    if (added.problem.empty() && hint != nullptr) {
      added.hint_problem = seed.match_manifest(*hint, &refusal);
    }
    std::vector<uint8_t> digests;
    // Digesting reads the seed's streams, so it is done only without a hint or when the hint did
    // not fit the seed.
    if (added.problem.empty() && (hint == nullptr || !added.hint_problem.empty())) {
      digests_of(fd, seed, threads, &digests, &added.problem);
    }
    if (!added.problem.empty()) {
      close(fd);
      return added;
    }
    // Empty digests mean that the hint was believed. They are also empty for a seed of no blocks,
    // but then match() never calls this.
    auto digest_of = [&](uint64_t k) {
      return digests.empty() ? hint->block_digest(k) : digests.data() + k * DIGEST_SIZE;
    };
    // The number is the descriptor's coming index in fds_ plus one, which leaves 0 to mean no
    // seed.
    added.blocks_found = match(seed, digest_of, static_cast<uint32_t>(fds_.size() + 1));
    fds_.push_back(fd);
    added.outcome = seed_outcome::used;
  } catch (const std::bad_alloc&) {
    added.outcome = seed_outcome::unusable;
    added.problem = "not enough memory to read its index";
    close(fd);
  }
  return added;
}

// The calling thread works as well: 8 threads means 7 started, and 0 or 1 means that the caller
// does it all.
bool seed_index::digests_of(int fd, const image_index& seed, unsigned threads,
                            std::vector<uint8_t>* digests, std::string* problem) const {
  digests->assign(uint64_t{seed.block_count()} * DIGEST_SIZE, 0);
  digest_work work(seed, fd, digests->data());
  std::vector<std::thread> workers;
  for (unsigned k = 1; k < threads; ++k) {
    try {
      workers.emplace_back(digest_worker, &work);
    } catch (const std::system_error&) {
      break;  // as many as could be started, and this thread
    }
  }
  digest_worker(&work);
  // The workers hold pointers to the local work and to the digests, so they must end before either
  // is touched or goes away.
  for (std::thread& worker : workers) {
    worker.join();
  }
  *problem = work.problem;
  return problem->empty();
}

// One seed block can fill several places. If image blocks 0 to 3 have digests C, A, B, A, the
// sorted list is 1, 3, 2, 0 (or 3, 1, 2, 0), and a seed block with digest A gives places to both 1
// and 3, adding 2 to the count.
uint64_t seed_index::match(const image_index& seed,
                           const std::function<const uint8_t*(uint64_t)>& digest_of,
                           uint32_t seed_number) {
  const manifest& pins = wanted_->contents;
  uint64_t found = 0;
  for (uint64_t k = 0; k < seed.block_count(); ++k) {
    if (!worth_digesting(seed, k)) {
      continue;
    }
    const uint8_t* digest = digest_of(k);
    auto first = std::lower_bound(by_digest_.begin(), by_digest_.end(), digest,
                                  [&pins](uint32_t b, const uint8_t* d) {
                                    return compare_digests(pins.block_digest(b), d) < 0;
                                  });
    for (auto it = first;
         it != by_digest_.end() && compare_digests(pins.block_digest(*it), digest) == 0; ++it) {
      place& p = places_[*it];
      // The first holder wins, whether from an earlier seed or an earlier block of this one.
      if (p.seed.load(std::memory_order_relaxed) == 0) {
        p.start = seed.start_of(k);
        p.length = static_cast<uint32_t>(seed.length_of(k));
        // Stored last, with release order: a reader that sees the number through the acquire load
        // in look_up() also sees the start and length.
        p.seed.store(seed_number, std::memory_order_release);
        ++found;
      }
    }
  }
  return found;
}

// A relaxed load is enough, as neither the start nor the length is read on the strength of it.
bool seed_index::holds(uint64_t block) const {
  return places_ && block < wanted_->contents.block_count() &&
         places_[block].seed.load(std::memory_order_relaxed) != 0;
}

bool seed_index::look_up(uint64_t block, std::vector<uint8_t>* stream) const {
  if (!places_ || block >= wanted_->contents.block_count()) {
    return false;
  }
  const place& p = places_[block];
  uint32_t seed = p.seed.load(std::memory_order_acquire);
  if (seed == 0) {
    return false;
  }
  try {
    stream->resize(p.length);
  } catch (const std::bad_alloc&) {
    return false;
  }
  read_result got = pread_fully(fds_[seed - 1], stream->data(), p.length, p.start);
  // Cuts the buffer to what arrived, so a failed read shows as a short or empty stream while the
  // result is still true. Shrinking needs no memory.
  stream->resize(got.bytes);
  return true;
}

bool seed_index::refuse(uint64_t block, size_t* seed, uint64_t* offset) {
  if (!places_ || block >= wanted_->contents.block_count()) {
    return false;
  }
  place& p = places_[block];
  // The exchange lets just one of several threads refusing the same place get the number; the
  // others see 0. The start and length stay as they were, so a look_up() already under way still
  // reads valid values.
  uint32_t was = p.seed.exchange(0);
  if (was == 0) {
    return false;
  }
  *seed = was - 1;
  *offset = p.start;
  return true;
}

}  // namespace mivex
