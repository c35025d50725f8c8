#include "programs/mivexfuse/disk_cache.h"

#include <atomic>
#include <mutex>
#include <new>
#include <vector>

#include "lib/format/layout_checks.h"
#include "lib/store/block_key.h"
#include "lib/store/block_store.h"

namespace mivex {

struct disk_cache {
  std::string directory;
  uint64_t size_bound = 0;
  // The manifest whose digests are the keys, or null: the pinned image then is.
  std::shared_ptr<const trusted_manifest> manifest;
  pinned_image image;
  // Opened for the reader's open, closed before the fork and opened again after it, before
  // any serving thread starts; null: every call misses.
  std::unique_ptr<block_store> store;
  bool unusable = false;  // refused, or stopped: never opened again
  std::atomic<bool> told{false};
  // Where its sentences go; those said while the store was opened before there was one
  // to tell, kept until plan_disk_cache gives it.
  std::mutex report_mutex;
  disk_cache_report report;
  std::vector<std::string> untold;
};

namespace {

void tell(disk_cache* cache, const std::string& sentence) {
  std::lock_guard<std::mutex> lock(cache->report_mutex);
  if (cache->report) {
    cache->report(sentence);
  } else {
    cache->untold.push_back(sentence);
  }
}

void set_report(disk_cache* cache, const disk_cache_report& report) {
  std::lock_guard<std::mutex> lock(cache->report_mutex);
  cache->report = report;
  for (const std::string& sentence : cache->untold) {
    report(sentence);
  }
  cache->untold.clear();
}

}  // namespace

namespace {

// What a miss fetches around the block it wants, once there is a store to keep the rest
// in. At 50 ms a cold find over the loop mount of a 105.5 MB image took 10.6 s without
// spans, 5.3 s with spans of 1 MiB, 4.5 s with 2, 4.3 s with 4 and 3.8 s with 8, and 2,000
// random files 5.1 s with 2 MiB and 3.6 s with 8 (219.7 s without): the kernel's own
// read-ahead has the walk read most of the image, so fewer, longer requests win. Up to
// MISS_SPANS of them are held at once: 32 MiB.
constexpr uint64_t MISS_SPAN_BYTES = 8u << 20;
// At 0 ms the same find took 1.0 s without a cache directory, 1.3 s with one and no spans,
// and 2.2 s with spans, which stored the whole image where a third would do: over a source
// this near, a miss fetches its block alone.
constexpr uint64_t MISS_SPAN_ROUND_TRIP_NS = 2'000'000;

bool key_of(const disk_cache& cache, uint64_t block, block_key* key) {
  if (cache.manifest) {
    if (block >= cache.manifest->contents.block_count()) {
      return false;
    }
    *key = block_key_from_digest(cache.manifest->contents.block_digest(block));
    return true;
  }
  try {
    return block_key_without_manifest(cache.image, block, key);
  } catch (const std::bad_alloc&) {
    return false;
  }
}

// The digest of the image's header and index, read through `read_at`; false when they
// cannot be read or are not sound, which the reader then says.
bool layout_digest_of(const read_at_function& read_at, uint8_t digest[BLOCK_KEY_SIZE]) {
  uint8_t header[MIN_IMAGE_SIZE];
  image_layout_info layout;
  if (read_at(header, sizeof header, 0) != static_cast<int64_t>(sizeof header) ||
      !check_header(header, sizeof header, &layout).empty()) {
    return false;
  }
  std::vector<uint8_t> head(layout.index_end());
  if (read_at(head.data(), head.size(), 0) != static_cast<int64_t>(head.size())) {
    return false;
  }
  return image_layout_digest(head.data(), head.size(), digest);
}

void set_functions(const std::shared_ptr<disk_cache>& cache, random_reader_options* options) {
  options->look_up_stream = [cache](uint64_t block, std::vector<uint8_t>* stream) {
    block_key key;
    return cache->store && key_of(*cache, block, &key) && cache->store->get(key, stream);
  };
  options->keep_stream = [cache](uint64_t block, const uint8_t* stream, size_t length) {
    block_key key;
    if (cache->store && key_of(*cache, block, &key)) {
      cache->store->put(key, stream, length);
    }
  };
  options->refuse_stream = [cache](uint64_t block) {
    block_key key;
    if (cache->store && key_of(*cache, block, &key)) {
      cache->store->erase(key);
    }
  };
  options->holds_stream = [cache](uint64_t block) {
    block_key key;
    return cache->store && key_of(*cache, block, &key) && cache->store->holds(key);
  };
  options->miss_span_bytes = MISS_SPAN_BYTES;
  options->miss_span_round_trip_ns = MISS_SPAN_ROUND_TRIP_NS;
}

}  // namespace

std::shared_ptr<disk_cache> open_disk_cache_early(const std::string& directory,
                                                  uint64_t size_bound) {
  auto cache = std::make_shared<disk_cache>();
  cache->directory = directory;
  cache->size_bound = size_bound;
  open_disk_cache(cache.get(), nullptr);
  return cache;
}

std::shared_ptr<disk_cache> plan_disk_cache(const std::shared_ptr<disk_cache>& opened,
                                            const read_at_function& read_at,
                                            const http_source& http, random_reader_options* options,
                                            const disk_cache_report& report) {
  std::shared_ptr<disk_cache> cache = opened;
  cache->manifest = options->manifest;
  if (!cache->manifest) {
    if (http.validator().empty()) {
      report(cache->directory + ": not used: " + http.shown_url() +
             " has no ETag nor Last-Modified date, so its blocks could not be told from those "
             "of another version of it (a manifest, with --trust or --manifest, would)");
      return nullptr;
    }
    cache->image.location = http.resolved_url();
    cache->image.size = http.size();
    cache->image.validator = http.validator();
    if (!layout_digest_of(read_at, cache->image.layout_digest)) {
      return nullptr;
    }
  }
  // Only now is what the store had to say told: not at all for a cache not used.
  set_report(cache.get(), report);
  set_functions(cache, options);
  return cache;
}

void open_disk_cache(disk_cache* cache, const disk_cache_report& report) {
  if (cache->unusable) {
    return;
  }
  if (report) {
    set_report(cache, report);
  }
  // One sentence for the mount's whole life, whichever of its stores meets the trouble.
  auto tell_once = [cache](const std::string& sentence) {
    if (!cache->told.exchange(true)) {
      tell(cache, sentence + "; the mount goes on without it");
    }
  };
  block_store_options options;
  options.directory = cache->directory;
  options.size_bound = cache->size_bound;
  options.stopped = tell_once;
  // A block not kept would be fetched again by the next mount: the fetching waits for the
  // disk instead, which still writes faster than most networks deliver.
  options.put_waits_for_room = true;
  std::unique_ptr<block_store> store;
  std::string problem = open_block_store(options, &store);
  if (!problem.empty()) {
    cache->unusable = true;
    tell_once(problem);
    return;
  }
  cache->store = std::move(store);
}

bool disk_cache_can_hold(disk_cache* cache, uint64_t image_bytes, const disk_cache_report& report) {
  if (cache == nullptr || !cache->store) {
    return false;
  }
  uint64_t room = cache->store->capacity();
  if (room >= image_bytes) {
    return true;
  }
  report(cache->directory + ": --prefetch all does not fetch the image ahead: its " +
         std::to_string(image_bytes) + " bytes do not fit in the " + std::to_string(room) +
         " that the directory's --cache-dir-size of " + std::to_string(cache->size_bound) +
         " leaves for blocks");
  return false;
}

std::function<bool()> disk_cache_filling(const std::shared_ptr<disk_cache>& cache,
                                         const disk_cache_report& report) {
  uint64_t evicted = cache->store ? cache->store->counters().evictions : 0;
  auto told = std::make_shared<std::atomic<bool>>(false);
  return [cache, report, evicted, told] {
    if (!cache->store || !cache->store->writing()) {
      return false;
    }
    if (cache->store->counters().evictions == evicted) {
      return true;
    }
    if (!told->exchange(true)) {
      report(cache->directory +
             ": full before it held the whole image: --prefetch all stops (a larger "
             "--cache-dir-size holds it)");
    }
    return false;
  };
}

void close_disk_cache(disk_cache* cache) {
  if (cache != nullptr && cache->store) {
    cache->unusable = cache->unusable || !cache->store->writing();
    cache->store.reset();
  }
}

}  // namespace mivex
