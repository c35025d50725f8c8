// The mount's `stats` file, beside `image`: the reader's counters as a JSON object, made
// afresh at each open and read at the offsets of that snapshot, with direct I/O so that
// the kernel keeps none of it; and the line that sums them up when a mount in the
// foreground ends.
#pragma once

#define FUSE_USE_VERSION FUSE_MAKE_VERSION(3, 12)
#include <fuse_lowlevel.h>

#include <cstdint>
#include <string>

#include "lib/serve/random_reader.h"

namespace mivex {

const char STATS_FILE_NAME[] = "stats";

// The version of the object's keys and their meanings; a change that could break a script
// reading them raises it.
constexpr int STATS_FORMAT = 1;

// What the counters are about.
struct stats_subject {
  std::string image;  // as the mount table names it: an absolute path, or the URL
  bool from_network = false;
  uint64_t cache_budget = 0;  // -c
};

// The object and a newline.
std::string stats_document(const stats_subject& subject, const random_reader& reader);

// "hits H, misses M; blocks from memory H, from disk D, from seeds S, from the network N;
// bytes fetched B in F fetches; streams refused R" ("the file" for an image on disk),
// without the program's name or the image's.
std::string stats_summary(const stats_subject& subject, const random_reader& reader);

// The FUSE side: open takes a snapshot of the document into the file handle, read serves
// from it, release frees it.
void open_stats_file(fuse_req_t request, fuse_file_info* file, const stats_subject& subject,
                     const random_reader& reader);
void read_stats_file(fuse_req_t request, size_t size, off_t offset, const fuse_file_info* file);
void release_stats_file(fuse_req_t request, const fuse_file_info* file);

}  // namespace mivex
