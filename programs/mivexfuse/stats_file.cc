#include "programs/mivexfuse/stats_file.h"

#include <algorithm>
#include <cerrno>
#include <new>

#include <nlohmann/json.hpp>

namespace mivex {

namespace {

// Keys in the order written, so that the object reads from what it is about down.
using json = nlohmann::ordered_json;

// A time in microseconds, null before the first fetch.
json microseconds(uint64_t nanoseconds, uint64_t fetches) {
  return fetches == 0 ? json() : json(static_cast<double>(nanoseconds) / 1000.0);
}

const char* source_name(const stats_subject& subject) {
  return subject.from_network ? "the network" : "the file";
}

}  // namespace

std::string stats_document(const stats_subject& subject, const random_reader& reader) {
  random_reader_stats stats = reader.stats();
  json object;
  object["format"] = STATS_FORMAT;
  object["image"] = subject.image;
  object["source"] = subject.from_network ? "network" : "file";
  object["image_size"] = reader.size();
  object["block_size"] = reader.blocksize();
  object["block_count"] = reader.block_count();
  object["hits"] = stats.read_hits;
  object["misses"] = stats.read_misses;
  object["zero_blocks"] = stats.zero_answers;
  object["blocks_from"] = {{"memory", stats.read_hits},
                           {"disk", stats.blocks_from_disk},
                           {"seed", stats.blocks_from_seed},
                           {"source", stats.blocks_from_source}};
  object["bytes_fetched"] = stats.bytes_fetched;
  object["fetches"] = stats.fetches;
  object["fetch_latency_us"] = {{"median", microseconds(stats.fetch_median_ns, stats.fetches)},
                                {"p99", microseconds(stats.fetch_p99_ns, stats.fetches)}};
  object["refused"] = {{"mismatched", stats.refused_mismatched},
                       {"damaged", stats.refused_damaged}};
  object["damaged_blocks"] = stats.damaged_blocks;
  object["memory"] = {{"bytes_held", stats.cache_bytes_held}, {"budget", subject.cache_budget}};
  double share = reader.block_count() == 0 ? 0.0
                                           : static_cast<double>(stats.disk_blocks_held) /
                                                 static_cast<double>(reader.block_count());
  object["disk"] = {{"blocks_held", stats.disk_blocks_held}, {"share", share}};
  return object.dump(2) + "\n";
}

std::string stats_summary(const stats_subject& subject, const random_reader& reader) {
  random_reader_stats stats = reader.stats();
  return "hits " + std::to_string(stats.read_hits) + ", misses " +
         std::to_string(stats.read_misses) + "; blocks from memory " +
         std::to_string(stats.read_hits) + ", from disk " + std::to_string(stats.blocks_from_disk) +
         ", from seeds " + std::to_string(stats.blocks_from_seed) + ", from " +
         source_name(subject) + " " + std::to_string(stats.blocks_from_source) +
         "; bytes fetched " + std::to_string(stats.bytes_fetched) + " in " +
         std::to_string(stats.fetches) + " fetches; streams refused " +
         std::to_string(stats.refused_mismatched + stats.refused_damaged);
}

void open_stats_file(fuse_req_t request, fuse_file_info* file, const stats_subject& subject,
                     const random_reader& reader) {
  std::string* snapshot = nullptr;
  try {
    snapshot = new std::string(stats_document(subject, reader));
  } catch (const std::bad_alloc&) {
    fuse_reply_err(request, ENOMEM);
    return;
  }
  // Never from the page cache: each open reads its own snapshot, however recent another.
  file->direct_io = 1;
  file->keep_cache = 0;
  file->fh = reinterpret_cast<uint64_t>(snapshot);
  if (fuse_reply_open(request, file) != 0) {
    delete snapshot;
  }
}

void read_stats_file(fuse_req_t request, size_t size, off_t offset, const fuse_file_info* file) {
  const std::string* snapshot = reinterpret_cast<const std::string*>(file->fh);
  size_t start = static_cast<size_t>(offset);
  if (start >= snapshot->size()) {
    fuse_reply_buf(request, nullptr, 0);
    return;
  }
  // The reply goes from a copy: once the kernel has taken it, the reader may close the file
  // and another thread free the snapshot while writev is still returning (AddressSanitizer
  // then reads the iovec it was given after the call).
  std::string piece;
  try {
    piece.assign(*snapshot, start, std::min(size, snapshot->size() - start));
  } catch (const std::bad_alloc&) {
    fuse_reply_err(request, ENOMEM);
    return;
  }
  fuse_reply_buf(request, piece.data(), piece.size());
}

void release_stats_file(fuse_req_t request, const fuse_file_info* file) {
  delete reinterpret_cast<std::string*>(file->fh);
  fuse_reply_err(request, 0);
}

}  // namespace mivex
