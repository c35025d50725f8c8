#include "lib/serve/image_index.h"

#include <zlib.h>
#include <algorithm>
#include <cstring>
#include <vector>

#include "lib/format/helpers.h"

namespace mivex {

namespace {

// check_same compares the index a page at a time: the first page, the last, and this
// many spread between, so that a changed image costs a connection a few reads at most.
constexpr uint64_t INDEX_PAGE = 4096;
constexpr uint64_t PAGES_BETWEEN = 6;

// The index grows by at least this many entries at a time.
constexpr uint64_t MIN_GROWTH = 16384;

index_read_function index_reader(const read_at_function& read_at) {
  return [&read_at](uint8_t* buffer, size_t length, uint64_t offset) {
    int64_t got = read_at(buffer, length, offset);
    read_result result;
    if (got < 0) {
      result.error = static_cast<int>(-got);
    } else {
      result.bytes = std::min(static_cast<size_t>(got), length);
    }
    return result;
  };
}

// Looks further into a file whose header failed, for what else it may be, so that a
// file handed over by mistake is named as unmivex names it. A read that fails here
// leaves the header's problem, which stands whatever the rest holds.
std::string header_failure(const read_at_function& read_at, const std::string& problem) {
  std::vector<uint8_t> probe(FOREIGN_PROBE_SIZE);
  int64_t got = read_at(probe.data(), probe.size(), 0);
  if (got < 0) {
    return problem;
  }
  return header_problem(problem, probe.data(), std::min(static_cast<size_t>(got), probe.size()));
}

// zlib's two checksums side by side: a digest that is cheap to make and to compare.
// Readers taken for one image are compared entry by entry all the same.
uint64_t extend_digest(uint64_t digest, const uint8_t* bytes, size_t length) {
  uLong crc = crc32(static_cast<uLong>(digest >> 32), bytes, static_cast<uInt>(length));
  uLong adler = adler32(static_cast<uLong>(digest & 0xffffffffu), bytes, static_cast<uInt>(length));
  return (uint64_t{crc} << 32) | adler;
}

uint64_t empty_digest() {
  return (uint64_t{crc32(0, nullptr, 0)} << 32) | adler32(0, nullptr, 0);
}

}  // namespace

bool operator==(const image_identity& a, const image_identity& b) {
  if (a.has_root || b.has_root) {
    return a.has_root && b.has_root && std::memcmp(a.root, b.root, DIGEST_SIZE) == 0;
  }
  return a.file_size == b.file_size && a.index_digest == b.index_digest &&
         std::memcmp(a.header, b.header, HEADER_SIZE) == 0;
}

std::string image_index::open(const read_at_function& read_at, uint64_t file_size,
                              open_refusal* refusal) {
  *refusal = open_refusal::unusable_image;
  std::string problem = check_layout(read_at, file_size, refusal);
  if (!problem.empty()) {
    return problem;
  }
  uint32_t first_block = layout_.first_block;
  if (file_size < first_block) {
    return truncation(file_size, inside_index(first_block));
  }
  const uint32_t* entries = entries_.get();
  if (entries[kept_ - 1] > file_size) {
    const uint32_t* end = entries + kept_;
    size_t k = static_cast<size_t>(std::upper_bound(entries, end, file_size) - entries - 1);
    return truncation(file_size, inside_block(k, entries[k], entries[k + 1]));
  }
  *refusal = open_refusal::none;
  return "";
}

std::string image_index::check_layout(const read_at_function& read_at, uint64_t file_size,
                                      open_refusal* refusal) {
  uint8_t head[MIN_IMAGE_SIZE];
  int64_t got = read_at(head, sizeof head, 0);
  if (got < 0) {
    return cannot_read(0, static_cast<int>(-got));
  }
  std::string problem =
      check_header(head, std::min(static_cast<size_t>(got), sizeof head), &layout_);
  if (!problem.empty()) {
    return header_failure(read_at, problem);
  }
  identity_.file_size = file_size;
  std::memcpy(identity_.header, head, HEADER_SIZE);
  identity_.index_digest = empty_digest();
  bool no_memory = false;
  if (!keep_entries(head + HEADER_SIZE, 4)) {
    no_memory = true;
  }
  auto keep = [this, &no_memory](const uint8_t* bytes, size_t length) -> std::string {
    if (!no_memory && keep_entries(bytes, length)) {
      return "";
    }
    no_memory = true;
    return "not enough memory to keep the index past entry " + number(kept_);
  };
  if (no_memory) {
    *refusal = open_refusal::no_memory;
    return keep(nullptr, 0);
  }
  index_check check = check_index(layout_, index_reader(read_at), keep);
  if (no_memory) {
    *refusal = open_refusal::no_memory;
  }
  return check.problem;
}

// Appends checked entries, as the file holds them (big-endian), growing the room by half
// again each time so that an index of any length is copied a few times at most.
bool image_index::keep_entries(const uint8_t* bytes, size_t length) {
  uint64_t count = length / 4;
  if (kept_ + count > room_) {
    uint64_t room = std::max({kept_ + count, room_ + room_ / 2, MIN_GROWTH});
    room = std::min<uint64_t>(room, uint64_t{layout_.block_count} + 1);
    room = std::max(room, kept_ + count);
    void* grown = std::realloc(entries_.get(), static_cast<size_t>(room * 4));
    if (grown == nullptr) {
      return false;
    }
    entries_.release();
    entries_.reset(static_cast<uint32_t*>(grown));
    room_ = room;
  }
  uint32_t* entries = entries_.get();
  for (uint64_t i = 0; i < count; ++i) {
    entries[kept_ + i] = load_be32(bytes + 4 * i);
  }
  kept_ += count;
  identity_.index_digest = extend_digest(identity_.index_digest, bytes, length);
  return true;
}

std::string image_index::match_manifest(const manifest& pins, open_refusal* refusal) {
  // The very bytes that were checked, written out again from what was kept of them: a
  // second read of the file could give others.
  size_t length = static_cast<size_t>(HEADER_SIZE + 4 * kept_);
  std::unique_ptr<uint8_t[]> bytes(new (std::nothrow) uint8_t[length]);
  if (!bytes) {
    *refusal = open_refusal::no_memory;
    return "not enough memory to match its index with the manifest";
  }
  std::memcpy(bytes.get(), identity_.header, HEADER_SIZE);
  for (uint64_t k = 0; k < kept_; ++k) {
    store_be32(bytes.get() + HEADER_SIZE + 4 * k, entries_.get()[k]);
  }
  std::string problem = pins.check_layout(identity_.file_size, bytes.get(), length);
  if (!problem.empty()) {
    *refusal = open_refusal::manifest_mismatch;
    return problem;
  }
  identity_.has_root = true;
  std::memcpy(identity_.root, pins.root(), DIGEST_SIZE);
  return "";
}

std::string image_index::check_same(const read_at_function& source, uint64_t file_size) const {
  if (file_size != identity_.file_size) {
    return "it is now " + number(file_size) + " bytes, not " + number(identity_.file_size);
  }
  uint8_t header[HEADER_SIZE];
  int64_t got = source(header, HEADER_SIZE, 0);
  if (got < 0) {
    return cannot_read(0, static_cast<int>(-got));
  }
  if (got != HEADER_SIZE || std::memcmp(header, identity_.header, HEADER_SIZE) != 0) {
    return "its header is not the one it had";
  }
  uint64_t pages = (kept_ * 4 + INDEX_PAGE - 1) / INDEX_PAGE;
  uint64_t last_compared = UINT64_MAX;
  for (uint64_t i = 0; i <= PAGES_BETWEEN + 1; ++i) {
    uint64_t page = i * (pages - 1) / (PAGES_BETWEEN + 1);
    if (page == last_compared) {
      continue;
    }
    last_compared = page;
    std::string problem = compare_page(source, page);
    if (!problem.empty()) {
      return problem;
    }
  }
  return "";
}

std::string image_index::compare_page(const read_at_function& source, uint64_t page) const {
  uint8_t bytes[INDEX_PAGE];
  uint64_t first = page * INDEX_PAGE / 4;
  uint64_t count = std::min(INDEX_PAGE / 4, kept_ - first);
  uint64_t offset = HEADER_SIZE + 4 * first;
  int64_t got = source(bytes, static_cast<size_t>(4 * count), offset);
  if (got < 0) {
    return cannot_read(offset, static_cast<int>(-got));
  }
  for (uint64_t i = 0; i < count; ++i) {
    if (static_cast<uint64_t>(got) < 4 * (i + 1) ||
        load_be32(bytes + 4 * i) != entries_.get()[first + i]) {
      return "its index is not the one it had (entry " + number(first + i) + ")";
    }
  }
  return "";
}

bool image_index::same_as(const image_index& other) const {
  if (identity_.has_root || other.identity_.has_root) {
    return identity_ == other.identity_;
  }
  return identity_ == other.identity_ && kept_ == other.kept_ &&
         std::memcmp(entries_.get(), other.entries_.get(), static_cast<size_t>(kept_ * 4)) == 0;
}

}  // namespace mivex
