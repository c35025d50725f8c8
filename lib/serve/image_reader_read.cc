// The read path: a read walks the blocks its range touches, copies each from the cache or
// inflates it there (without a cache, through zlib in pieces), answers known zero blocks
// from their streams, and settles what a damaged block comes to.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include <zlib.h>

#include "lib/format/helpers.h"
#include "lib/serve/image_reader.h"

namespace mivex {

namespace {

// The bytes that end a sound block's zlib stream: the Adler-32 of its inflated bytes.
constexpr size_t STORED_CHECKSUM = 4;

uint32_t big_endian_32(const uint8_t* bytes) {
  return uint32_t{bytes[0]} << 24 | uint32_t{bytes[1]} << 16 | uint32_t{bytes[2]} << 8 | bytes[3];
}

}  // namespace

int64_t image_reader::read(uint8_t* buffer, size_t length, uint64_t offset,
                           const read_at_function* source, block_checks* checks) {
  reports_.tell_count_if_quiet();
  // Memory that cannot be had fails the read, and nothing is thrown into the caller,
  // which may be a C library's callback.
  try {
    if (source == nullptr) {
      return read_range(buffer, length, offset, read_origin{read_at_, checks});
    }
    read_at_function own = metered(source);
    return read_range(buffer, length, offset, read_origin{own, checks});
  } catch (const std::bad_alloc&) {
    return -EIO;
  }
}

read_at_function image_reader::metered(const read_at_function* source) {
  return [this, source](uint8_t* buffer, size_t length, uint64_t offset) {
    return meter_.fetch(*source, buffer, length, offset);
  };
}

int64_t image_reader::read_range(uint8_t* buffer, size_t length, uint64_t offset,
                                 const read_origin& origin) {
  uint64_t total = size();
  if (offset >= total || length == 0) {
    return 0;
  }
  uint64_t wanted = std::min<uint64_t>({length, total - offset, INT64_MAX});
  uint64_t first = offset / blocksize();
  uint64_t last = (offset + wanted - 1) / blocksize();
  bool streaming = read_ahead_of(first, last);
  // Read-ahead brings a stream's neighbours; a read apart from any may want its own.
  read_origin own{origin.source, origin.checks, !streaming};
  context_lease lease(contexts_);
  uint64_t done = 0;
  for (uint64_t k = first; k <= last; ++k) {
    size_t from = static_cast<size_t>(offset + done - k * blocksize());
    size_t piece = static_cast<size_t>(std::min<uint64_t>(blocksize() - from, wanted - done));
    int result = copy_block(k, buffer + done, from, piece, lease, own);
    if (result < 0) {
      return result;
    }
    // A block read from the cache, the store or its zero stream leaves its stream fetched
    // apart untaken: the room it holds is given back.
    fetches_.pass(k);
    done += piece;
  }
  return static_cast<int64_t>(done);
}

int image_reader::copy_block(uint64_t block, uint8_t* out, size_t from, size_t length,
                             context_lease& lease, const read_origin& origin) {
  if (damaged_for(block, origin.checks) || changed()) {
    return -EIO;
  }
  if (cache_) {
    return copy_cached(block, out, from, length, lease, origin);
  }
  const read_at_function& source = origin.source;
  // Zero streams are learnt only from blocks inflated into the cache, so without one
  // every block goes through zlib.
  inflate_context* context = lease.get();
  if (context == nullptr) {
    return -EIO;
  }
  uncached_misses_.fetch_add(1, std::memory_order_relaxed);
  std::string damage;
  block_outcome outcome = blocks_.inflate_part(block, out, from, length, *context, source, &damage);
  count_outcome(outcome);
  if (found_damaged(outcome)) {
    // Looked at again, fetched anew, before it is taken for damaged.
    outcome = blocks_.inflate_part(block, out, from, length, *context, source, &damage);
    count_outcome(outcome);
  }
  return settle(block, outcome, damage, origin.checks);
}

int image_reader::copy_cached(uint64_t block, uint8_t* out, size_t from, size_t length,
                              context_lease& lease, const read_origin& origin) {
  const read_at_function& source = origin.source;
  bool maybe_zero = verdicts_.has_zero_stream_of(index_.length_of(block));
  cache_slot* slot = nullptr;
  acquire_result found = cache_->acquire(
      owner_, block, blocksize(), maybe_zero ? acquire_mode::look : acquire_mode::fill, &slot);
  if (found == acquire_result::absent) {
    // A zero block is answered from its stream, and takes no room in the cache.
    int zero = answer_if_zero(block, out, length, source);
    if (zero != 0) {
      return zero < 0 ? zero : 0;
    }
    found = cache_->acquire(owner_, block, blocksize(), acquire_mode::fill, &slot);
  }
  // The thread that filled it failed. When the block is not damaged its bytes could not
  // be read, through another source perhaps (read-ahead's): this read tries its own.
  for (int tries = 0; found == acquire_result::failed && tries < 2; ++tries) {
    if (verdicts_.damaged(block)) {
      return -EIO;
    }
    found = cache_->acquire(owner_, block, blocksize(), acquire_mode::fill, &slot);
  }
  if (found == acquire_result::failed) {
    return -EIO;
  }
  if (found == acquire_result::claimed) {
    uint64_t client = origin.checks != nullptr ? origin.checks->client() : 0;
    int result = fill_missed(block, slot, lease.get(), origin, client);
    cache_->publish(slot, result == 0);
    if (result < 0) {
      return result;
    }
  } else {
    int result = check_cached(block, origin);
    if (result < 0) {
      cache_->release(slot);
      return result;
    }
  }
  std::memcpy(out, bytes_of(slot) + from, length);
  cache_->release(slot);
  return 0;
}

int image_reader::fill_slot(uint64_t block, cache_slot* slot, inflate_context* context,
                            const read_at_function& source, uint64_t client, block_checks* checks) {
  if (context == nullptr || !cache_->ensure_memory(slot)) {
    return -EIO;
  }
  if (fill_from_store(block, bytes_of(slot), *context, client)) {
    return 0;
  }
  int fetched = 0;
  if (fill_from_fetched(block, slot, *context, client, &fetched)) {
    return fetched;
  }
  return fetch_into_slot(block, bytes_of(slot), *context, source, client, checks);
}

int image_reader::fetch_into_slot(uint64_t block, uint8_t* out, inflate_context& context,
                                  const read_at_function& source, uint64_t client,
                                  block_checks* checks) {
  const uint8_t* stream = nullptr;
  std::string damage;
  block_outcome outcome = blocks_.inflate_block(block, out, context, source, &stream, &damage);
  if (outcome == block_outcome::sound && stream != nullptr) {
    verdicts_.learn_zero_stream(index_, block, stream, out);
    keep_fetched(block, stream);
  }
  outcome = conclude_fill(block, outcome, stream, out, context, source, client, &damage);
  return settle(block, outcome, damage, checks);
}

// The seeds first, then the store.
bool image_reader::fill_from_store(uint64_t block, uint8_t* out, inflate_context& context,
                                   uint64_t client) {
  return fill_from_local(local_kind::seed, block, out, context, client) ||
         fill_from_local(local_kind::store, block, out, context, client);
}

// A stream found on this machine is used only once it has passed what a fetched one must:
// with a manifest its digest, else the strict inflater's verdict, at every use, since the
// disk may have changed it since it was kept, or the seed since the mount began.
bool image_reader::fill_from_local(local_kind kind, uint64_t block, uint8_t* out,
                                   inflate_context& context, uint64_t client) {
  const uint8_t* stream = local_stream(kind, block, context);
  if (stream == nullptr) {
    return false;
  }
  std::string damage;
  block_outcome outcome = blocks_.inflate_stream(block, stream, out, context, &damage);
  if (outcome != block_outcome::sound) {
    if (found_damaged(outcome)) {
      refuse_local(kind, block);
    }
    return false;
  }
  verdicts_.learn_zero_stream(index_, block, stream, out);
  note_filled(block, stream, out, client);
  if (kind == local_kind::seed) {
    from_seed_.fetch_add(1, std::memory_order_relaxed);
  } else {
    from_disk_.fetch_add(1, std::memory_order_relaxed);
    note_on_disk(block);
  }
  return true;
}

void image_reader::note_on_disk(uint64_t block) {
  if (!on_disk_) {
    return;
  }
  uint64_t bit = uint64_t{1} << (block % 64);
  if ((on_disk_[block / 64].fetch_or(bit, std::memory_order_relaxed) & bit) == 0) {
    on_disk_count_.fetch_add(1, std::memory_order_relaxed);
  }
}

// The stream the seeds or the store hold of the block, in the context's room, or null
// when they hold none of the block's length (one of another length is refused).
const uint8_t* image_reader::local_stream(local_kind kind, uint64_t block,
                                          inflate_context& context) {
  const auto& look_up =
      kind == local_kind::seed ? options_.look_up_seed_stream : options_.look_up_stream;
  if (!look_up || !blocks_.read_whole(block)) {
    return nullptr;
  }
  std::vector<uint8_t>& stored = context.stored();
  if (!look_up(block, &stored)) {
    return nullptr;
  }
  if (stored.size() != index_.length_of(block)) {
    refuse_local(kind, block);
    return nullptr;
  }
  return stored.data();
}

void image_reader::refuse_local(local_kind kind, uint64_t block) {
  const auto& refuse =
      kind == local_kind::seed ? options_.refuse_seed_stream : options_.refuse_stream;
  if (refuse) {
    refuse(block);
  }
}

bool image_reader::has_local_streams() const {
  return options_.look_up_stream || options_.look_up_seed_stream;
}

// Whether the seeds or the store settled a block that may be a zero block: its stream
// compared with the known zero streams (bytes equal to a sound one's, and with a manifest
// the same digest). One that is no zero stream is left to the filling, which checks it by
// inflating.
bool image_reader::zero_from_store(uint64_t block, inflate_context& context) {
  for (local_kind kind : {local_kind::seed, local_kind::store}) {
    const uint8_t* stream = local_stream(kind, block, context);
    if (stream != nullptr && verdicts_.match_zero_stream(index_, block, stream) >= 0) {
      if (kind == local_kind::store) {
        note_on_disk(block);
      }
      return true;
    }
  }
  return false;
}

// matches_zero_stream with the store before the source, and a zero stream fetched kept.
int image_reader::zero_through_store(uint64_t block, const read_at_function& source) {
  if (!verdicts_.zero_unsettled(index_, block)) {
    return verdicts_.matches_zero_stream(index_, block, source);
  }
  context_lease lease(contexts_);
  inflate_context* context = lease.get();
  if (context != nullptr && zero_from_store(block, *context)) {
    return verdicts_.matches_zero_stream(index_, block, source);
  }
  size_t length = index_.length_of(block);
  std::vector<uint8_t> stream(length);
  if (source(stream.data(), length, index_.start_of(block)) != static_cast<int64_t>(length)) {
    return -EIO;
  }
  int zero = verdicts_.match_zero_stream(index_, block, stream.data());
  if (zero > 0) {
    keep_fetched(block, stream.data());
  }
  return zero;
}

void image_reader::keep_fetched(uint64_t block, const uint8_t* stream) {
  if (options_.keep_stream) {
    options_.keep_stream(block, stream, index_.length_of(block));
    note_on_disk(block);
  }
}

// A sound stream ends in the Adler-32 of the bytes it inflates to, which zlib has checked;
// when the stream was inflated in pieces and is no longer at hand, the bytes tell it.
void image_reader::note_filled(uint64_t block, const uint8_t* stream, const uint8_t* out,
                               uint64_t client) {
  if (!cached_checksums_) {
    return;
  }
  uint32_t checksum = 0;
  if (stream != nullptr) {
    checksum = big_endian_32(stream + index_.length_of(block) - STORED_CHECKSUM);
  } else {
    checksum = static_cast<uint32_t>(adler32(adler32(0, nullptr, 0), out, blocksize()));
  }
  cached_checksums_[block].store(checksum, std::memory_order_relaxed);
  cached_clients_[block].store(client, std::memory_order_relaxed);
}

// Whether the pinned cached copy of the block may be served to the read's client: always
// without checks, else once the block's stored checksum, as the client's own source holds
// it, is the one the copy came from (a block filled through that source needs no look).
// The first look that differs retires the reader.
int image_reader::check_cached(uint64_t block, const read_origin& origin) {
  block_checks* checks = origin.checks;
  if (checks == nullptr || !cached_checksums_ || checks->confirmed(block)) {
    return 0;
  }
  uint32_t cached = cached_checksums_[block].load(std::memory_order_relaxed);
  if (cached_clients_[block].load(std::memory_order_relaxed) != checks->client()) {
    uint8_t stored[STORED_CHECKSUM];
    int64_t got = origin.source(stored, sizeof(stored), index_.end_of(block) - sizeof(stored));
    if (got != static_cast<int64_t>(sizeof(stored))) {
      return got < 0 ? static_cast<int>(got) : -EIO;
    }
    if (big_endian_32(stored) != cached) {
      note_change(block);
      return -EIO;
    }
  }
  checks->confirm(block);
  return 0;
}

void image_reader::note_change(uint64_t block) {
  if (changed_.exchange(true)) {
    return;
  }
  try {
    if (options_.on_change) {
      options_.on_change("the stored checksum of block " + number(block) + " at offset " +
                         number(index_.start_of(block)) + " is not that of its cached copy");
    }
  } catch (const std::bad_alloc&) {
  }
}

block_outcome image_reader::conclude_fill(uint64_t block, block_outcome outcome,
                                          const uint8_t* stream, uint8_t* out,
                                          inflate_context& context, const read_at_function& source,
                                          uint64_t client, std::string* damage) {
  count_outcome(outcome);
  if (found_damaged(outcome)) {
    outcome = blocks_.inflate_again(block, out, context, source, damage);
    count_outcome(outcome);
    // Inflated in pieces the second time: the bytes tell its checksum.
    stream = nullptr;
  }
  if (outcome == block_outcome::sound) {
    note_filled(block, stream, out, client);
  }
  return outcome;
}

void image_reader::count_outcome(block_outcome outcome) {
  if (outcome == block_outcome::sound) {
    from_source_.fetch_add(1, std::memory_order_relaxed);
  } else if (outcome == block_outcome::mismatched) {
    refused_mismatched_.fetch_add(1, std::memory_order_relaxed);
  } else if (outcome == block_outcome::damaged) {
    refused_damaged_.fetch_add(1, std::memory_order_relaxed);
  }
}

std::string image_reader::damage_line(uint64_t block, block_outcome outcome,
                                      const std::string& damage) const {
  if (outcome == block_outcome::mismatched) {
    return "block " + number(block) + " does not match the " +
           (options_.manifest->is_signed ? "signed manifest" : "manifest");
  }
  return "block " + number(block) + " at offset " + number(index_.start_of(block)) + ": " + damage;
}

bool image_reader::damaged_for(uint64_t block, const block_checks* checks) const {
  return verdicts_.damaged(block) ||
         (options_.damage_per_client && checks != nullptr && checks->damaged(block));
}

int image_reader::settle(uint64_t block, block_outcome outcome, const std::string& damage,
                         block_checks* checks) {
  if (outcome == block_outcome::sound) {
    return 0;
  }
  if (!found_damaged(outcome)) {
    return -EIO;
  }
  bool per_client = options_.damage_per_client;
  if (per_client ? checks == nullptr || !checks->mark_damaged(block)
                 : !verdicts_.mark_damaged(block)) {
    return -EIO;
  }
  damaged_count_.fetch_add(1, std::memory_order_relaxed);
  // The slot is still claimed: a report that cannot be worded for want of memory is
  // lost rather than thrown past its publishing.
  try {
    if (per_client && checks->on_damage()) {
      checks->on_damage()(damage_line(block, outcome, damage));
    } else {
      reports_.found(damage_line(block, outcome, damage));
    }
  } catch (const std::bad_alloc&) {
  }
  return -EIO;
}

int image_reader::answer_if_zero(uint64_t block, uint8_t* out, size_t length,
                                 const read_at_function& source) {
  int zero = has_local_streams() ? zero_through_store(block, source)
                                 : verdicts_.matches_zero_stream(index_, block, source);
  if (zero > 0) {
    std::memset(out, 0, length);
    zero_answers_.fetch_add(1, std::memory_order_relaxed);
  }
  return zero;
}

bool image_reader::peek(uint8_t* buffer, size_t length, uint64_t offset) {
  if (!cache_ || options_.client_checks || changed() || offset > size() ||
      length > size() - offset) {
    return false;
  }
  uint64_t done = 0;
  while (done < length) {
    uint64_t block = (offset + done) / blocksize();
    size_t from = static_cast<size_t>(offset + done - block * blocksize());
    size_t piece = static_cast<size_t>(std::min<uint64_t>(blocksize() - from, length - done));
    if (verdicts_.damaged(block)) {
      return false;
    }
    if (verdicts_.known_zero(block)) {
      std::memset(buffer + done, 0, piece);
    } else if (!cache_->peek(owner_, block, buffer + done, from, piece)) {
      return false;
    }
    done += piece;
  }
  return true;
}

int image_reader::is_zero_block(uint64_t block, const read_at_function* source) {
  if (block >= block_count()) {
    return 0;
  }
  try {
    if (source == nullptr) {
      return verdicts_.matches_zero_stream(index_, block, read_at_);
    }
    return verdicts_.matches_zero_stream(index_, block, metered(source));
  } catch (const std::bad_alloc&) {
    return -EIO;
  }
}

}  // namespace mivex
