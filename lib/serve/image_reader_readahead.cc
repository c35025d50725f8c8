// Read-ahead: the pool's threads inflate the blocks ahead of sequential reads, and the
// rest of the blocks of a long read, in jobs of adjacent blocks whose compressed bytes are
// read at once, further ahead over a slow source as the timing of the jobs shows; from a
// distant source, threads of their own fetch the streams further ahead apart.
#include <algorithm>
#include <cerrno>
#include <chrono>

#include "lib/serve/image_reader.h"

namespace mivex {

namespace {

// How far ahead of a sequential stream of reads blocks are inflated in the background
// over a fast source; a slow one is read further ahead, up to a quarter of the cache.
constexpr uint64_t READAHEAD_BYTES = 4 << 20;

// A job reads the compressed bytes of its blocks at once when they take no more than this.
constexpr uint64_t JOB_INPUT = 4u << 20;

// The blocks held in the store that a plan of fetching apart passes over before it stops,
// to go on from there at a later read. Over a warm cache directory nearly every block ahead
// is held, and asking the store of each is a query and, from a cold page cache, a read of
// the disk, on the reader's thread: a plan over the whole window took longer than the
// reads it planned for (a warm find over an ext4 image twice as long). The read-ahead
// reads those blocks from the store anyway, and on_disk_known answers for them after.
constexpr unsigned STORE_HELD_PER_PLAN = 4;

// Requests in flight at once to fetch streams apart, each on a thread of its own.
constexpr unsigned FETCH_REQUESTS = 16;

// The blocks of a job that inflates streams fetched apart: few, since their bytes are in
// memory, so that every thread takes part.
constexpr uint64_t FETCHED_JOB_BLOCKS = 4;

uint64_t nanoseconds_since(std::chrono::steady_clock::time_point began) {
  auto spent = std::chrono::steady_clock::now() - began;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(spent).count());
}

}  // namespace

void image_reader::set_up_readahead() {
  if (!cache_ || block_count() == 0) {
    return;
  }
  uint64_t slots = std::min<uint64_t>(cache_->budget() / blocksize(), block_count());
  // Read-ahead takes at most a quarter of the cache, so that it never pushes out the
  // blocks it was read for.
  uint64_t deepest = slots / 4;
  if (deepest == 0) {
    return;
  }
  pool_ = options_.pool;
  if (!pool_ && options_.readahead_threads > 0) {
    pool_ = std::make_shared<readahead_pool>(options_.readahead_threads);
  }
  if (!pool_) {
    return;
  }
  streams_.configure(block_count());
  uint64_t stream_bytes = (index_.end_of(block_count() - 1) - index_.start_of(0)) / block_count();
  window_.configure(std::max<uint64_t>(READAHEAD_BYTES / blocksize(), 2), deepest,
                    pool_->max_threads(), stream_bytes);
  client_ = pool_->join([this](uint64_t first, uint64_t end) { run_job(first, end); });
  average_stream_bytes_ = std::max<uint64_t>(stream_bytes, 1);
  set_up_fetches();
}

// Streams are fetched apart into room of the cache's size, for a reader with a cache
// of its own (readers that share one would each take that room). With a store of streams
// or seeds, the requests leave out the blocks they hold (ask_far).
// Half the cache held the fetching to about half the room each round trip, since the
// streams landed and not yet read hold the rest: at 50 ms a whole read with the default
// cache took half as long again as with the room of the whole cache.
void image_reader::set_up_fetches() {
  if (options_.cache) {
    return;
  }
  fetches_.configure(cache_->budget());
  if (fetches_.room() < MIN_REQUEST_BYTES) {
    return;
  }
  fetch_pool_ = std::make_shared<readahead_pool>(FETCH_REQUESTS);
  fetch_client_ =
      fetch_pool_->join([this](uint64_t first, uint64_t end) { run_fetch(first, end); });
}

bool image_reader::read_ahead_of(uint64_t first, uint64_t last) {
  block_range ahead;
  block_range far;
  uint64_t window = pool_ ? window_.window_blocks() : 0;
  // Reads come out of order: only records a window behind this one are past for good.
  uint64_t behind = first > window ? first - window : 0;
  stream_reach reach = fetch_reach(window, behind);
  // Jobs that find their streams in memory are short, so that all the threads inflate.
  uint64_t job_blocks = reach.blocks > 0 ? FETCHED_JOB_BLOCKS : window_.job_blocks();
  bool streaming = streams_.note(first, last, window, job_blocks, &ahead, &reach, &far);
  if (!streaming && last > first) {
    // The rest of a long read's blocks come in the background while this thread gets the
    // first. Within a stream they are part of what is read ahead.
    ahead = block_range{first + 1, last + 1};
  }
  if (far.end > far.first) {
    fetches_.drop_stale(behind);
    streams_.fetched_only_to(far, ask_far(far, reach.step * average_stream_bytes_));
  }
  ask_ahead(ahead, job_blocks);
  return streaming;
}

// How far ahead to fetch apart: nothing from a near source; from a distant one, at least
// the window inflated ahead, in the blocks the plan's bytes come to. With the room too
// full for a request, the records before `behind` are dropped first: no read that asks
// for more would come to drop them.
stream_reach image_reader::fetch_reach(uint64_t window, uint64_t behind) {
  stream_reach reach;
  if (!fetch_pool_ || window == 0) {
    return reach;
  }
  double fitted = window_.delay_ns();
  uint64_t delay = fitted >= 0 ? static_cast<uint64_t>(fitted) : meter_.recent_delay_ns();
  fetch_plan plan = plan_fetches(meter_.recent_rate(), delay, fetches_.room(), FETCH_REQUESTS);
  if (plan.window_bytes == 0) {
    return reach;
  }
  reach.blocks = std::max(plan.window_bytes / average_stream_bytes_, window);
  reach.step = std::max<uint64_t>(plan.request_bytes / average_stream_bytes_, 1);
  if (fetches_.free_bytes() < plan.request_bytes) {
    fetches_.drop_stale(behind);
  }
  reach.room = fetches_.free_bytes() / average_stream_bytes_;
  return reach;
}

void image_reader::ask_ahead(block_range range, uint64_t job_blocks) {
  if (!pool_) {
    return;
  }
  pool_->ask_jobs(client_, range.first, range.end, job_blocks);
}

// Cuts the range into requests of about `request_bytes`, each given its room before it is
// queued, so that a reader that comes to one of its blocks waits for it. Returns where
// the room ran out (the range's end when it did not): what follows is asked for again
// with a later read. The blocks that need no fetch are left out, and a request ends
// before each (fetch_skips).
uint64_t image_reader::ask_far(block_range range, uint64_t request_bytes) {
  uint64_t k = range.first;
  while (k < range.end) {
    // Blocks that a request holds already are skipped.
    std::pair<uint64_t, uint64_t> run = fetches_.free_run(k, range.end);
    unsigned store_held = 0;
    for (k = next_to_fetch(run.first, run.second, &store_held); k < run.second;
         k = next_to_fetch(k, run.second, &store_held)) {
      if (store_held >= STORE_HELD_PER_PLAN) {
        return k;
      }
      uint64_t stop = far_request_end(k, run.second, request_bytes);
      uint64_t start = index_.start_of(k);
      uint64_t length = index_.end_of(stop - 1) - start;
      if (!fetches_.begin(k, stop, start, length)) {
        return k;
      }
      if (!fetch_pool_->ask(fetch_client_, k, stop)) {
        fetches_.land(k, nullptr, 0);
        return k;
      }
      k = stop;
    }
  }
  return range.end;
}

// Whether a block ahead needs no fetch apart: it is in the cache or on its way there (a
// read-ahead job, or a reader, fetches it: the stream's range can begin before where
// read-ahead has been asked to, when fetching apart has only just begun), or the store or
// the seeds hold it, and its read is served from this machine.
bool image_reader::fetch_skips(uint64_t block) const {
  return cache_->holds(owner_, block) || (has_local_streams() && held_locally(block));
}

// fetch_skips for what is known in memory, without asking the store.
bool image_reader::skips_from_memory(uint64_t block) const {
  return cache_->holds(owner_, block) || (has_local_streams() && known_held_locally(block));
}

// The first block from `k` on, before `end`, that wants a fetch apart; or the block after
// the STORE_HELD_PER_PLAN-th that the store holds, `*store_held` counting them.
uint64_t image_reader::next_to_fetch(uint64_t k, uint64_t end, unsigned* store_held) const {
  while (k < end) {
    if (skips_from_memory(k)) {
      ++k;
      continue;
    }
    if (!has_local_streams() || !store_holds(k)) {
      break;
    }
    ++k;
    if (++*store_held >= STORE_HELD_PER_PLAN) {
      break;
    }
  }
  return k;
}

// Where the request that begins at block `k` ends: after about `request_bytes`, before
// `end` or the first block that needs no fetch. What would be left of that stretch after
// it, when shorter than half a request, goes with it: a round trip of its own would bring
// little.
uint64_t image_reader::far_request_end(uint64_t k, uint64_t end, uint64_t request_bytes) const {
  uint64_t start = index_.start_of(k);
  uint64_t stop = k + 1;
  while (stop < end && index_.end_of(stop) - start <= request_bytes && !fetch_skips(stop)) {
    ++stop;
  }
  uint64_t rest = stop;
  while (rest < end && index_.end_of(rest) - index_.start_of(stop) < request_bytes / 2 &&
         !fetch_skips(rest)) {
    ++rest;
  }
  return rest == end || fetch_skips(rest) ? rest : stop;
}

// A request of the streams of blocks [first, end), on a thread of the fetching pool.
void image_reader::run_fetch(uint64_t first, uint64_t end) {
  uint64_t start = index_.start_of(first);
  size_t length = static_cast<size_t>(index_.end_of(end - 1) - start);
  std::unique_ptr<uint8_t[]> bytes(new (std::nothrow) uint8_t[std::max<size_t>(length, 1)]);
  if (!bytes) {
    fetches_.land(first, nullptr, 0);
    return;
  }
  auto began = std::chrono::steady_clock::now();
  int64_t got = 0;
  if (options_.readahead_read) {
    uint64_t client = 0;
    got = options_.readahead_read(bytes.get(), length, start, &client);
    meter_.note(got, nanoseconds_since(began));
  } else {
    got = read_at_(bytes.get(), length, start);
  }
  if (got != static_cast<int64_t>(length)) {
    fetches_.land(first, nullptr, 0);
    return;
  }
  window_.note_fetch(length, nanoseconds_since(began));
  fetches_.land(first, std::move(bytes), length);
}

const uint8_t* image_reader::fetched_stream(uint64_t block, inflate_context& context) {
  if (!fetch_pool_ || !blocks_.read_whole(block)) {
    return nullptr;
  }
  std::vector<uint8_t>& stream = context.stored();
  if (!fetches_.take(block, index_.start_of(block), index_.length_of(block), &stream)) {
    return nullptr;
  }
  return stream.data();
}

// A block that may be a zero block, settled from its stream fetched apart: compared with
// the zero streams, and inflated from it when it is none.
bool image_reader::settle_from_fetched(uint64_t block, inflate_context& context) {
  const uint8_t* stream = fetched_stream(block, context);
  if (stream == nullptr) {
    return false;
  }
  cache_slot* slot = nullptr;
  int zero = verdicts_.match_zero_stream(index_, block, stream);
  if (zero == 0 && claim_slot(block, &slot)) {
    finish_slot(slot, inflate_fetched(block, stream, slot, context, 0));
  } else if (zero > 0) {
    keep_fetched(block, stream);
  }
  return true;
}

bool image_reader::fill_from_fetched(uint64_t block, cache_slot* slot, inflate_context& context,
                                     uint64_t client, int* result) {
  const uint8_t* stream = fetched_stream(block, context);
  if (stream == nullptr) {
    return false;
  }
  *result = inflate_fetched(block, stream, slot, context, client);
  return true;
}

// A job of the read-ahead pool: the blocks of [first, end) that are neither cached nor on
// their way, nor zero blocks nor damaged ones, are claimed and inflated, in runs whose
// compressed bytes are read at once. A run's blocks are all claimed before its bytes are
// asked for, so that a reader that comes to one of them waits for this one read rather
// than making another; over a fast source a job is one block, and the readers and other
// threads take the blocks further on meanwhile.
void image_reader::run_job(uint64_t first, uint64_t end) {
  context_lease lease(contexts_);
  inflate_context* context = lease.get();
  if (context == nullptr) {
    return;
  }
  end = std::min<uint64_t>(end, block_count());
  for (uint64_t k = first; k < end;) {
    job_run run;
    k = claim_run(k, end, *context, &run);
    if (run.stop > run.first) {
      fill_run(run, *context);
    }
  }
}

void image_reader::fill_ahead(uint64_t first, uint64_t end) {
  if (cache_) {
    run_job(first, end);
  }
}

// Leaves `*slot` null unless it claims the block.
bool image_reader::claim(uint64_t block, cache_slot** slot) {
  *slot = nullptr;
  if (verdicts_.damaged(block) || verdicts_.has_zero_stream_of(index_.length_of(block))) {
    return false;
  }
  return claim_slot(block, slot);
}

// Claims an entry of the cache for the block, whatever the verdicts say.
bool image_reader::claim_slot(uint64_t block, cache_slot** slot) {
  if (cache_->acquire(owner_, block, blocksize(), acquire_mode::prefetch, slot) !=
      acquire_result::claimed) {
    *slot = nullptr;
    return false;
  }
  if (!cache_->ensure_memory(*slot)) {
    cache_->publish(*slot, false);
    *slot = nullptr;
    return false;
  }
  return true;
}

// Whether a job wants block `block`'s bytes: to inflate it into the slot it claims, or to
// compare it with the zero streams, which spares the reader a read of the source for it.
// A block the store of streams holds is served from there at once (`*served`), and its
// bytes are not wanted.
bool image_reader::wanted(uint64_t block, inflate_context& context, cache_slot** slot,
                          bool* served) {
  *served = false;
  if (claim(block, slot)) {
    if (fill_from_store(block, bytes_of(*slot), context, 0)) {
      finish_slot(*slot, 0);
    } else if (const uint8_t* stream = fetched_stream(block, context)) {
      finish_slot(*slot, inflate_fetched(block, stream, *slot, context, 0));
    } else {
      return true;
    }
    *slot = nullptr;
    *served = true;
    return false;
  }
  if (!verdicts_.zero_unsettled(index_, block)) {
    return false;
  }
  *served = zero_from_store(block, context) || settle_from_fetched(block, context);
  return !*served;
}

// Claims the run that starts at the first block from `first` on that the job wants and
// goes on, before `end`, while the streams are read whole and take JOB_INPUT bytes at
// most together; it ends at its last wanted block. Returns where the next run may start.
// A block served from the store of streams ends the run, so that only the blocks it
// lacks are fetched.
uint64_t image_reader::claim_run(uint64_t first, uint64_t end, inflate_context& context,
                                 job_run* run) {
  uint64_t k = first;
  bool served = false;
  while (k < end && !wanted(k, context, &run->slots[0], &served)) {
    ++k;
  }
  run->first = k;
  run->stop = k;
  if (k == end) {
    return end;
  }
  run->stop = k + 1;
  if (!blocks_.read_whole(k)) {
    return run->stop;
  }
  uint64_t limit = std::min<uint64_t>(end, k + readahead_window::MAX_JOB_BLOCKS);
  uint64_t j = k + 1;
  for (; j < limit && blocks_.read_whole(j) && index_.end_of(j) - index_.start_of(k) <= JOB_INPUT;
       ++j) {
    if (wanted(j, context, &run->slots[j - k], &served)) {
      run->stop = j + 1;
    } else if (served) {
      return j + 1;
    }
  }
  return j;
}

// Inflates the claimed blocks of a run from one read of their streams, and compares the
// others it wanted with the zero streams; one that is no zero block after all is claimed
// and inflated then. When that read fails, the claimed blocks fail at once, unmarked: a
// reader waiting for one reads it again itself, within its own bound on retrying, where
// reading them here one by one could keep it waiting for every retry of those before.
void image_reader::fill_run(const job_run& run, inflate_context& context) {
  if (!blocks_.read_whole(run.first)) {
    // A stream too long to hold is a run of its own, inflated in pieces as it is read.
    if (run.slots[0] != nullptr) {
      finish_slot(run.slots[0], fill_slot(run.first, run.slots[0], &context, read_at_, 0));
    }
    return;
  }
  uint64_t client = 0;
  const uint8_t* input = read_run(run.first, run.stop, context, &client);
  for (uint64_t k = run.first; k < run.stop; ++k) {
    cache_slot* slot = run.slots[k - run.first];
    if (input == nullptr) {
      if (slot != nullptr) {
        finish_slot(slot, -EIO);
      }
      continue;
    }
    const uint8_t* stream = input + (index_.start_of(k) - index_.start_of(run.first));
    if (slot == nullptr && verdicts_.zero_unsettled(index_, k)) {
      int zero = verdicts_.match_zero_stream(index_, k, stream);
      if (zero == 0) {
        claim_slot(k, &slot);
      } else if (zero > 0) {
        keep_fetched(k, stream);
      }
    }
    if (slot != nullptr) {
      fill_from_stream(k, stream, slot, context, client);
    }
  }
}

// The streams of blocks [first, stop) read into the context's input, or null when the
// memory cannot be had, or the read fails or comes short.
const uint8_t* image_reader::read_run(uint64_t first, uint64_t stop, inflate_context& context,
                                      uint64_t* client) {
  uint64_t start = index_.start_of(first);
  size_t length = static_cast<size_t>(index_.end_of(stop - 1) - start);
  uint8_t* input = context.input(length);
  if (input == nullptr) {
    return nullptr;
  }
  auto began = std::chrono::steady_clock::now();
  int64_t got = 0;
  if (options_.readahead_read) {
    got = options_.readahead_read(input, length, start, client);
    meter_.note(got, nanoseconds_since(began));
  } else {
    got = read_at_(input, length, start);
  }
  if (got != static_cast<int64_t>(length)) {
    return nullptr;
  }
  window_.note_fetch(length, nanoseconds_since(began));
  return input;
}

void image_reader::finish_slot(cache_slot* slot, int result) {
  cache_->publish(slot, result == 0);
  if (result == 0) {
    cache_->release(slot);
  }
}

void image_reader::fill_from_stream(uint64_t block, const uint8_t* stream, cache_slot* slot,
                                    inflate_context& context, uint64_t client) {
  finish_slot(slot, inflate_fetched(block, stream, slot, context, client));
}

// A fetched stream inflated into a claimed slot: what settle says of it.
int image_reader::inflate_fetched(uint64_t block, const uint8_t* stream, cache_slot* slot,
                                  inflate_context& context, uint64_t client) {
  std::string damage;
  auto began = std::chrono::steady_clock::now();
  block_outcome outcome = blocks_.inflate_stream(block, stream, bytes_of(slot), context, &damage);
  window_.note_inflate(nanoseconds_since(began));
  if (outcome == block_outcome::sound) {
    verdicts_.learn_zero_stream(index_, block, stream, bytes_of(slot));
    keep_fetched(block, stream);
  }
  // A damaged block is looked at again through the reader's own source, as read-ahead
  // reads; the run's input is left as it is for the blocks after this one.
  outcome =
      conclude_fill(block, outcome, stream, bytes_of(slot), context, read_at_, client, &damage);
  return settle(block, outcome, damage);
}

}  // namespace mivex
