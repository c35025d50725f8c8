// The cache directory (--cache-dir): the store of compressed blocks on disk (lib/store)
// behind the reader's look-up, keep and refuse functions, with the keys of the image being
// mounted: a manifest's block digests when it has one, else the image as pinned at open.
//
// The store is opened before the reader opens the image (which reads a few blocks), and
// closed before the program goes into the background and opened again after: SQLite's
// connections and the store's thread do not survive a fork. Meanwhile the functions miss.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "lib/http/http_source.h"
#include "lib/serve/image_source.h"
#include "lib/serve/random_reader.h"

namespace mivex {

struct disk_cache;

// Prints a sentence about the cache directory, once, where the program's messages go.
using disk_cache_report = std::function<void(const std::string& sentence)>;

// Makes the cache of `directory`, holding at most `size_bound` bytes, and opens its store:
// while the image is looked for on the server, since a new store takes a few writes to
// disk. What it has to say is kept until plan_disk_cache is given where to tell it.
std::shared_ptr<disk_cache> open_disk_cache_early(const std::string& directory,
                                                  uint64_t size_bound);

// Sets up, for the cache `opened` (by open_disk_cache_early), the keys of the image that
// `read_at` reads (pinned by `http`, or described by options->manifest) and the three
// functions in `*options`. Returns null, having told `report` why, when the blocks of this
// image cannot be kept safely: no manifest and a server that gives no validator. Also null,
// saying nothing, when the header and index cannot be read: the reader says what is wrong
// with them.
std::shared_ptr<disk_cache> plan_disk_cache(const std::shared_ptr<disk_cache>& opened,
                                            const read_at_function& read_at,
                                            const http_source& http, random_reader_options* options,
                                            const disk_cache_report& report);

// Opens the store: from now on the functions use it. A directory that cannot be used is
// told to `report` (if empty, where the cache tells its sentences), once for the mount, which goes
// on without it; so is a store that stops later. Once refused or stopped it is not opened again.
void open_disk_cache(disk_cache* cache, const disk_cache_report& report);

// Writes what is queued and closes the store: before a fork, and before the program ends.
void close_disk_cache(disk_cache* cache);

// Whether the store, open now, can take an image whose file is `image_bytes` long, for
// --prefetch all: false, having told `report` so, when its bound is too small; false,
// saying nothing, when there is no store (what kept it from being used has been told).
bool disk_cache_can_hold(disk_cache* cache, uint64_t image_bytes, const disk_cache_report& report);

// Asked before each job of --prefetch all, from its threads: whether the store may take
// more. No once it has stopped (it said why), and no, told to `report` once, when it has
// evicted a block since this was made, which means it is full.
std::function<bool()> disk_cache_filling(const std::shared_ptr<disk_cache>& cache,
                                         const disk_cache_report& report);

}  // namespace mivex
