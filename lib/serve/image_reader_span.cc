// The store's side of fetching: a miss that fetches the blocks around it in the same
// request and keeps their streams on disk (random_reader_options::miss_span_bytes), and
// keep_ahead, which fills the store with blocks nobody has asked for yet; both leave out
// the blocks the store or the seeds hold. Both keep
// checked compressed streams only: nothing here takes room in the cache of inflated
// blocks, so that its bound holds however much is fetched.
#include <algorithm>
#include <cerrno>
#include <new>

#include "lib/serve/image_reader.h"

namespace mivex {

namespace {

// What keep_ahead reads at once, at most: as read-ahead's jobs do.
constexpr uint64_t KEEP_RUN_BLOCKS = 64;
constexpr uint64_t KEEP_RUN_BYTES = 4u << 20;

}  // namespace

bool image_reader::on_disk_known(uint64_t block) const {
  return on_disk_ && (on_disk_[block / 64].load(std::memory_order_relaxed) >> (block % 64) & 1);
}

// Whether a stream of the block is on this machine, as far as the reader has seen it in
// the store, the store says, or the seeds' places say: a plan only, since each is still
// checked when it is read, and one that fails is fetched then.
bool image_reader::held_locally(uint64_t block) const {
  return known_held_locally(block) || store_holds(block);
}

// held_locally for what the reader knows in memory: the blocks it has seen in the store,
// and the seeds' places.
bool image_reader::known_held_locally(uint64_t block) const {
  return on_disk_known(block) || (options_.seed_holds_stream && options_.seed_holds_stream(block));
}

// Whether the store says it holds the block: a query, and from a cold page cache a read
// of the disk.
bool image_reader::store_holds(uint64_t block) const {
  return options_.holds_stream && options_.holds_stream(block);
}

// Whether a neighbour of a missed block is worth fetching with it: held neither in the
// store nor in the seeds, and short enough to be held.
bool image_reader::span_wants(uint64_t block) const {
  return blocks_.read_whole(block) && !held_locally(block);
}

// The blocks around `block` whose streams begin in the aligned stretch of the compressed
// image that holds its own, up to the nearest on either side that the span does not want.
block_range image_reader::plan_span(uint64_t block) const {
  uint64_t span = options_.miss_span_bytes;
  uint64_t low = index_.start_of(block) / span * span;
  uint64_t high = low + span;
  uint64_t first = block;
  while (first > 0 && index_.start_of(first - 1) >= low && span_wants(first - 1)) {
    --first;
  }
  uint64_t end = block + 1;
  while (end < block_count() && index_.start_of(end) < high && span_wants(end)) {
    ++end;
  }
  return {first, end};
}

bool image_reader::take_span(uint64_t block, block_range* span, bool* waited) {
  *waited = false;
  std::unique_lock<std::mutex> held(spans_lock_);
  auto holds_block = [&] {
    return std::any_of(spans_in_flight_.begin(), spans_in_flight_.end(),
                       [&](const block_range& r) { return r.first <= block && block < r.end; });
  };
  if (holds_block()) {
    span_ended_.wait(held, [&] { return !holds_block(); });
    *waited = true;
    return false;
  }
  if (spans_in_flight_.size() >= MISS_SPANS) {
    return false;
  }
  for (const block_range& r : spans_in_flight_) {
    if (r.end <= block) {
      span->first = std::max(span->first, r.end);
    } else {
      span->end = std::min(span->end, r.first);
    }
  }
  if (span->end - span->first < 2) {
    return false;
  }
  try {
    spans_in_flight_.push_back(*span);
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

void image_reader::end_span(const block_range& span) {
  {
    std::lock_guard<std::mutex> held(spans_lock_);
    for (size_t k = 0; k < spans_in_flight_.size(); ++k) {
      if (spans_in_flight_[k].first == span.first && spans_in_flight_[k].end == span.end) {
        spans_in_flight_.erase(spans_in_flight_.begin() + static_cast<std::ptrdiff_t>(k));
        break;
      }
    }
  }
  span_ended_.notify_all();
}

// A miss of a read that follows no stream. With a store and miss spans, the block's
// neighbours come in the same request and go to the store; a miss inside a span being
// fetched waits for it and then finds its block in the store.
int image_reader::fill_missed(uint64_t block, cache_slot* slot, inflate_context* context,
                              const read_origin& origin, uint64_t client) {
  if (!origin.may_span || options_.miss_span_bytes == 0 || !options_.keep_stream ||
      !blocks_.read_whole(block) || meter_.round_trip_ns() < options_.miss_span_round_trip_ns) {
    return fill_slot(block, slot, context, origin.source, client, origin.checks);
  }
  if (context == nullptr || !cache_->ensure_memory(slot)) {
    return -EIO;
  }
  uint8_t* out = bytes_of(slot);
  if (fill_from_store(block, out, *context, client)) {
    return 0;
  }
  block_range span = plan_span(block);
  bool waited = false;
  if (span.end - span.first < 2 || !take_span(block, &span, &waited)) {
    if (waited && fill_from_store(block, out, *context, client)) {
      return 0;
    }
    return fetch_into_slot(block, out, *context, origin.source, client, origin.checks);
  }
  int result = fill_from_span(block, out, *context, origin.source, span, client, origin.checks);
  end_span(span);
  return result;
}

// Reads the span's streams at once, inflates the block asked for from them and keeps the
// others; a read of the span that fails leaves the block to be fetched alone.
int image_reader::fill_from_span(uint64_t block, uint8_t* out, inflate_context& context,
                                 const read_at_function& source, const block_range& span,
                                 uint64_t client, block_checks* checks) {
  uint64_t start = index_.start_of(span.first);
  size_t length = static_cast<size_t>(index_.end_of(span.end - 1) - start);
  uint8_t* input = context.input(length);
  if (input == nullptr || source(input, length, start) != static_cast<int64_t>(length)) {
    return fetch_into_slot(block, out, context, source, client, checks);
  }
  const uint8_t* stream = input + (index_.start_of(block) - start);
  std::string damage;
  block_outcome outcome = blocks_.inflate_stream(block, stream, out, context, &damage);
  if (outcome == block_outcome::sound) {
    verdicts_.learn_zero_stream(index_, block, stream, out);
    keep_fetched(block, stream);
  }
  // A damaged block is looked at again alone, into the context's second room: the first
  // still holds its neighbours.
  outcome = conclude_fill(block, outcome, stream, out, context, source, client, &damage);
  int result = settle(block, outcome, damage, checks);
  keep_streams(span.first, span.end, input, block, context);
  return result;
}

void image_reader::keep_streams(uint64_t first, uint64_t stop, const uint8_t* input, uint64_t skip,
                                inflate_context& context) {
  std::unique_ptr<uint8_t[]> scratch;
  if (!options_.manifest) {
    scratch.reset(new (std::nothrow) uint8_t[blocksize()]);
    if (!scratch) {
      return;
    }
  }
  uint64_t start = index_.start_of(first);
  for (uint64_t k = first; k < stop; ++k) {
    if (k == skip || verdicts_.damaged(k)) {
      continue;
    }
    const uint8_t* stream = input + (index_.start_of(k) - start);
    std::string damage;
    block_outcome outcome = blocks_.check_stream(k, stream, scratch.get(), context, &damage);
    if (outcome == block_outcome::sound) {
      if (scratch) {
        verdicts_.learn_zero_stream(index_, k, stream, scratch.get());
      }
      keep_fetched(k, stream);
    } else {
      // Left out: a read that wants it fetches it alone, and judges it then.
      count_outcome(outcome);
    }
  }
}

// Where the run of blocks to keep that starts at `first` ends: at the first block the
// store or the seeds hold, or that is too long to be held, or past what is read at once.
uint64_t image_reader::keep_run_end(uint64_t first, uint64_t end) {
  uint64_t k = first + 1;
  uint64_t limit = std::min(end, first + KEEP_RUN_BLOCKS);
  while (k < limit && index_.end_of(k) - index_.start_of(first) <= KEEP_RUN_BYTES &&
         blocks_.read_whole(k) && !held_locally(k)) {
    ++k;
  }
  return k;
}

bool image_reader::keep_ahead(uint64_t first, uint64_t end) {
  if (!options_.keep_stream) {
    return false;
  }
  try {
    context_lease lease(contexts_);
    inflate_context* context = lease.get();
    end = std::min<uint64_t>(end, block_count());
    for (uint64_t k = first; context != nullptr && k < end;) {
      if (on_disk_known(k) || verdicts_.damaged(k) || !blocks_.read_whole(k) ||
          (options_.seed_holds_stream && options_.seed_holds_stream(k))) {
        ++k;
        continue;
      }
      if (options_.holds_stream && options_.holds_stream(k)) {
        note_on_disk(k);
        ++k;
        continue;
      }
      uint64_t stop = keep_run_end(k, end);
      uint64_t start = index_.start_of(k);
      size_t length = static_cast<size_t>(index_.end_of(stop - 1) - start);
      uint8_t* input = context->input(length);
      if (input != nullptr && read_at_(input, length, start) == static_cast<int64_t>(length)) {
        keep_streams(k, stop, input, UINT64_MAX, *context);
      }
      k = stop;
    }
  } catch (const std::bad_alloc&) {
  }
  return true;
}

}  // namespace mivex
