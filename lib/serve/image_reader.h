// The reader that random_reader::open gives: the one class behind random_reader, shared
// by the files that make it up and by nothing else. random_reader.cc opens an image and
// tells it from another; image_reader_read.cc serves reads, through the cache or zlib;
// image_reader_readahead.cc inflates blocks ahead of them on the pool's threads.
//
// How reads are served. A read walks the blocks its range touches; each is found in the
// cache (block_cache.h) and copied straight from it, or inflated into a slot of the cache
// by the thread that missed it (block_source.h), while others that want it wait for that
// one. Without a cache every block is inflated by zlib in pieces for every read, so memory
// stays small whatever the header says. Known zero blocks are answered from their stream
// alone, and damaged blocks are failed without inflating them again (block_verdicts.h).
//
// Reads that follow one another are noticed (access_streams.h), and the threads of the
// read-ahead pool (readahead_pool.h) inflate the blocks ahead of them, as well as the rest
// of the blocks of any read longer than a block, in jobs of adjacent blocks whose
// compressed bytes are read at once: one block each over a fast source, more over a slow
// one, and read further ahead, as the timing of the jobs shows (readahead_window.h). From a
// distant source the compressed streams further ahead of a stream are fetched apart, in
// large requests, into room of their own (readahead_fetches.h), so that the bytes in flight
// follow the link's bandwidth-delay product rather than the cache; the requests leave out
// the blocks the cache, the store of streams or the seeds hold already.
//
// A block found damaged is fetched once more, alone, before it is taken for damaged: a
// source's passing fault (a wrong body, a byte flipped on the way) passes, and only a
// block whose stream is damaged as the source holds it is remembered. Damaged blocks are
// told one by one only the first few of a burst (damage_reports.h).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lib/serve/access_streams.h"
#include "lib/serve/block_cache.h"
#include "lib/serve/block_source.h"
#include "lib/serve/block_verdicts.h"
#include "lib/serve/damage_reports.h"
#include "lib/serve/fetch_meter.h"
#include "lib/serve/image_index.h"
#include "lib/serve/random_reader.h"
#include "lib/serve/readahead_fetches.h"
#include "lib/serve/readahead_pool.h"
#include "lib/serve/readahead_window.h"

namespace mivex {

inline uint8_t* bytes_of(cache_slot* slot) {
  return slot->data.get();
}

class image_reader final : public random_reader {
 public:
  image_reader(read_at_function read_at, const random_reader_options& options)
      : given_read_at_(std::move(read_at)),
        read_at_([this](uint8_t* buffer, size_t length, uint64_t offset) {
          return meter_.fetch(given_read_at_, buffer, length, offset);
        }),
        options_(options),
        reports_(options.on_damage) {}
  ~image_reader() override;

  // Checks the image and sets up what serves it. Returns "" or why it cannot be served.
  std::string start(uint64_t file_size, open_refusal* refusal);

  uint32_t blocksize() const override { return index_.blocksize(); }
  uint32_t block_count() const override { return index_.block_count(); }
  uint64_t size() const override { return uint64_t{blocksize()} * block_count(); }
  int64_t read(uint8_t* buffer, size_t length, uint64_t offset, const read_at_function* source,
               block_checks* checks) override;
  bool peek(uint8_t* buffer, size_t length, uint64_t offset) override;
  int is_zero_block(uint64_t block, const read_at_function* source) override;
  void fill_ahead(uint64_t first, uint64_t end) override;
  bool keep_ahead(uint64_t first, uint64_t end) override;
  random_reader_stats stats() const override;
  const image_identity& identity() const override { return index_.identity(); }
  std::string check_same(const read_at_function& source, uint64_t file_size) const override {
    return index_.check_same(source, file_size);
  }
  bool same_image(const random_reader& other) const override;
  bool changed() const override { return changed_.load(std::memory_order_relaxed); }

 private:
  std::string set_up_cache(open_refusal* refusal);
  void set_up_readahead();
  void look_for_zero_blocks(const read_at_function& source);

  // A client's own source, its fetches counted as the reader's own are. Holds only two
  // pointers, which std::function keeps without allocating.
  read_at_function metered(const read_at_function* source);
  // read_at_, answering from options_.head what it holds; its fetches noted by the meter.
  read_at_function head_first();

  // What a read works with: its source, and the checks of the client whose source it is.
  struct read_origin {
    const read_at_function& source;
    block_checks* checks = nullptr;
    bool may_span = false;  // a miss may fetch the blocks around it (miss_span_bytes)
  };

  int64_t read_range(uint8_t* buffer, size_t length, uint64_t offset, const read_origin& origin);
  int copy_block(uint64_t block, uint8_t* out, size_t from, size_t length, context_lease& lease,
                 const read_origin& origin);
  int copy_cached(uint64_t block, uint8_t* out, size_t from, size_t length, context_lease& lease,
                  const read_origin& origin);
  int fill_slot(uint64_t block, cache_slot* slot, inflate_context* context,
                const read_at_function& source, uint64_t client, block_checks* checks = nullptr);
  // fill_slot's fetching, once the store has not served the block.
  int fetch_into_slot(uint64_t block, uint8_t* out, inflate_context& context,
                      const read_at_function& source, uint64_t client,
                      block_checks* checks = nullptr);

  // Misses that fetch the blocks around them into the store (image_reader_span.cc).
  int fill_missed(uint64_t block, cache_slot* slot, inflate_context* context,
                  const read_origin& origin, uint64_t client);
  bool on_disk_known(uint64_t block) const;
  bool held_locally(uint64_t block) const;
  bool known_held_locally(uint64_t block) const;
  bool store_holds(uint64_t block) const;
  bool span_wants(uint64_t block) const;
  block_range plan_span(uint64_t block) const;
  // Registers the span about to be fetched for `block`, trimmed to leave out those in
  // flight; false when none may be, and `*waited` then tells whether another span that
  // holds the block was waited for.
  bool take_span(uint64_t block, block_range* span, bool* waited);
  void end_span(const block_range& span);
  int fill_from_span(uint64_t block, uint8_t* out, inflate_context& context,
                     const read_at_function& source, const block_range& span, uint64_t client,
                     block_checks* checks);
  // Checks the streams of [first, stop), read at `input`, but `skip`'s, and keeps the sound.
  void keep_streams(uint64_t first, uint64_t stop, const uint8_t* input, uint64_t skip,
                    inflate_context& context);
  uint64_t keep_run_end(uint64_t first, uint64_t end);
  void note_filled(uint64_t block, const uint8_t* stream, const uint8_t* out, uint64_t client);
  // The streams on this machine: the seeds' (random_reader_options::look_up_seed_stream),
  // then the store's (look_up_stream). A block filled from the stream found of it, checked
  // as a fetched one is, and the look-up of a stream that may be a zero block's. A stream
  // that fails is refused to where it came from.
  enum class local_kind { seed, store };
  bool fill_from_store(uint64_t block, uint8_t* out, inflate_context& context, uint64_t client);
  bool fill_from_local(local_kind kind, uint64_t block, uint8_t* out, inflate_context& context,
                       uint64_t client);
  const uint8_t* local_stream(local_kind kind, uint64_t block, inflate_context& context);
  void refuse_local(local_kind kind, uint64_t block);
  bool has_local_streams() const;
  bool zero_from_store(uint64_t block, inflate_context& context);
  void note_on_disk(uint64_t block);
  int zero_through_store(uint64_t block, const read_at_function& source);
  void keep_fetched(uint64_t block, const uint8_t* stream);
  int check_cached(uint64_t block, const read_origin& origin);
  void note_change(uint64_t block);
  int answer_if_zero(uint64_t block, uint8_t* out, size_t length, const read_at_function& source);
  // What a block's inflating came to, for a read through the source of the client with
  // `checks` (null: read-ahead's, or a client without checks): 0 when sound, else -EIO,
  // with damage reported (once) and remembered, by the reader or, with
  // damage_per_client, by the client.
  int settle(uint64_t block, block_outcome outcome, const std::string& damage,
             block_checks* checks = nullptr);
  std::string damage_line(uint64_t block, block_outcome outcome, const std::string& damage) const;
  bool damaged_for(uint64_t block, const block_checks* checks) const;
  // Counts a stream that was inflated sound, or refused.
  void count_outcome(block_outcome outcome);
  // The outcome that stands for a block inflated into `out` from `stream` (null when it
  // was read in pieces): a damaged one is looked at again, its stream fetched anew through
  // `source`; a sound one has its checksum noted for the clients that check their blocks.
  block_outcome conclude_fill(uint64_t block, block_outcome outcome, const uint8_t* stream,
                              uint8_t* out, inflate_context& context,
                              const read_at_function& source, uint64_t client, std::string* damage);

  // Adjacent blocks of a job whose compressed bytes are read at once; slots[i] is block
  // first + i's, claimed by the job, or null when that block needs nothing.
  struct job_run {
    uint64_t first = 0;
    uint64_t stop = 0;
    cache_slot* slots[readahead_window::MAX_JOB_BLOCKS] = {};
  };

  // Notes a read of blocks first to last, and asks for what is to be read ahead of it.
  // Whether the read follows a stream of reads.
  bool read_ahead_of(uint64_t first, uint64_t last);
  void ask_ahead(block_range range, uint64_t job_blocks);
  // The fetching apart of streams ahead of a stream, from a distant source.
  void set_up_fetches();
  stream_reach fetch_reach(uint64_t window, uint64_t behind);
  uint64_t ask_far(block_range range, uint64_t request_bytes);
  bool fetch_skips(uint64_t block) const;
  bool skips_from_memory(uint64_t block) const;
  uint64_t next_to_fetch(uint64_t k, uint64_t end, unsigned* store_held) const;
  uint64_t far_request_end(uint64_t k, uint64_t end, uint64_t request_bytes) const;
  void run_fetch(uint64_t first, uint64_t end);
  // The stream of a block fetched apart, in the context's room, or null when none was.
  const uint8_t* fetched_stream(uint64_t block, inflate_context& context);
  // A reader's miss of a block fetched apart: inflated into the claimed slot from there
  // (true, with what settle says in `*result`), or false when no fetch holds it.
  bool fill_from_fetched(uint64_t block, cache_slot* slot, inflate_context& context,
                         uint64_t client, int* result);
  bool settle_from_fetched(uint64_t block, inflate_context& context);
  int inflate_fetched(uint64_t block, const uint8_t* stream, cache_slot* slot,
                      inflate_context& context, uint64_t client);
  void run_job(uint64_t first, uint64_t end);
  bool claim(uint64_t block, cache_slot** slot);
  bool claim_slot(uint64_t block, cache_slot** slot);
  bool wanted(uint64_t block, inflate_context& context, cache_slot** slot, bool* served);
  uint64_t claim_run(uint64_t first, uint64_t end, inflate_context& context, job_run* run);
  void fill_run(const job_run& run, inflate_context& context);
  const uint8_t* read_run(uint64_t first, uint64_t stop, inflate_context& context,
                          uint64_t* client);
  // Publishes a slot this thread filled (result 0) or failed to, and drops its pin.
  void finish_slot(cache_slot* slot, int result);
  void fill_from_stream(uint64_t block, const uint8_t* stream, cache_slot* slot,
                        inflate_context& context, uint64_t client);

  read_at_function given_read_at_;
  read_at_function read_at_;  // given_read_at_, its fetches counted
  random_reader_options options_;
  damage_reports reports_;
  image_index index_;
  block_source blocks_{index_};
  block_verdicts verdicts_;
  context_pool contexts_;

  std::shared_ptr<block_cache> cache_;  // null when blocks are not cached
  uint64_t owner_ = 0;                  // this reader's blocks in the cache
  // Of each cached block: the stored checksum of the stream its copy was inflated from, and
  // the client whose source read that stream (0: none in particular). Set while the block
  // is claimed, read while it is pinned, so that the cache's locks order them. Kept only
  // with client_checks.
  std::unique_ptr<std::atomic<uint32_t>[]> cached_checksums_;
  std::unique_ptr<std::atomic<uint64_t>[]> cached_clients_;
  std::atomic<bool> changed_{false};

  access_streams streams_;
  readahead_window window_;
  std::shared_ptr<readahead_pool> pool_;  // null when nothing is read ahead
  uint64_t client_ = 0;
  readahead_fetches fetches_;
  uint64_t average_stream_bytes_ = 1;
  // The threads that fetch apart, started only over a distant source; null when nothing is.
  std::shared_ptr<readahead_pool> fetch_pool_;
  uint64_t fetch_client_ = 0;

  std::atomic<uint64_t> zero_answers_{0};
  std::atomic<uint64_t> damaged_count_{0};
  // The counters of stats(). A cached read's hits and misses are the cache's, counted under
  // its locks: a hit adds nothing here.
  fetch_meter meter_;
  std::atomic<uint64_t> uncached_misses_{0};
  std::atomic<uint64_t> from_source_{0};
  std::atomic<uint64_t> refused_mismatched_{0};
  std::atomic<uint64_t> refused_damaged_{0};
  // The blocks this reader has found in the store or given to it, a bit a block (null
  // without a store, or without the memory): the share of the image held on disk, as far
  // as this mount has seen it.
  std::unique_ptr<std::atomic<uint64_t>[]> on_disk_;
  std::atomic<uint64_t> on_disk_count_{0};
  std::atomic<uint64_t> from_disk_{0};
  std::atomic<uint64_t> from_seed_{0};

  // The miss spans being fetched, at most MISS_SPANS; a miss inside one waits for it.
  std::mutex spans_lock_;
  std::condition_variable span_ended_;
  std::vector<block_range> spans_in_flight_;
};

}  // namespace mivex
