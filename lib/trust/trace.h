// Block traces: the blocks of an image in the order a mount first read them, with when,
// so that a later mount can fetch them ahead of the same work (prefetcher.h).
//
// A trace is a small text file (man/mivex-trace.5): a version line, the identity of the
// image it was recorded from, one "block microseconds" line a block, and a last line that
// counts them, so that a trace cut short is told from a whole one. It is checked whole
// before anything is fetched from it: a trace of another image, one cut short or made
// up, or one naming a block past the image's end is refused, never half used.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "lib/format/format.h"
#include "lib/trust/manifest.h"

namespace mivex {

constexpr unsigned TRACE_VERSION = 1;

struct trace_entry {
  uint32_t block = 0;
  uint64_t microseconds = 0;  // since the mount began
};

struct block_trace {
  // The image: its size, the SHA-256 of its header, the digest of its index, and its
  // manifest's root digest when it was mounted with one.
  uint64_t file_size = 0;
  uint8_t header_digest[DIGEST_SIZE] = {};
  uint64_t index_digest = 0;
  bool has_root = false;
  uint8_t root[DIGEST_SIZE] = {};
  uint32_t blocksize = 0;
  uint32_t block_count = 0;
  std::vector<trace_entry> entries;  // each block at most once
};

// The longest trace of an image of `block_count` blocks: one line a block and the lines
// around them. A longer file is no trace of it.
uint64_t max_trace_bytes(uint64_t block_count);

// Sets the trace's header digest from the image's header. False when libcrypto fails.
bool digest_trace_header(const uint8_t header[HEADER_SIZE], block_trace* trace);

std::string format_trace(const block_trace& trace);

// Reads a whole trace. Returns "" or why the text is no sound trace.
std::string parse_trace(const std::string& text, block_trace* trace);

// Whether a sound trace was recorded from the image `image` identifies (a trace without
// entries): its size, header and index, and its root when both have one. Returns "" or
// what differs.
std::string check_trace_image(const block_trace& trace, const block_trace& image);

}  // namespace mivex
