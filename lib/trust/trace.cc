/*
 * Writes a block trace as lines of text and reads it back, refusing text that departs from the
 * written form. parse_trace hands one line_reader first to parse_head, then to parse_entries,
 * which needs the block count found in the head to bound each block number. Both return an empty
 * string or a sentence saying what is wrong. An accepted trace may still belong to another image:
 * check_trace_image settles that separately, against the identity of the image at hand.
 */
#include "lib/trust/trace.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace mivex {

namespace {

// The longest line of a trace: a root's 64 digits and its word, with room.
constexpr uint64_t MAX_HEAD_BYTES = 512;
// "4294967295 18446744073709551615\n"
constexpr uint64_t MAX_ENTRY_BYTES = 32;

// Upper-case digits give -1: hex() writes lower case only, so a digest has one accepted spelling.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

bool parse_hex(const std::string& text, uint8_t* out, size_t length) {
  // The length is settled first, so both indexes below stay inside the text. A bad digit further
  // on leaves the bytes before it already written to out.
  if (text.size() != 2 * length) {
    return false;
  }
  for (size_t k = 0; k < length; ++k) {
    int high = hex_digit(text[2 * k]);
    int low = hex_digit(text[2 * k + 1]);
    if (high < 0 || low < 0) {
      return false;
    }
    out[k] = static_cast<uint8_t>(high << 4 | low);
  }
  return true;
}

// The index digest as 16 hexadecimal digits, the most significant first.
bool parse_index_digest(const std::string& text, uint64_t* digest) {
  uint8_t bytes[8];
  if (!parse_hex(text, bytes, sizeof bytes)) {
    return false;
  }
  *digest = 0;
  // Folds the bytes in from the left, the reverse of format_trace's %016: "0000000000000102"
  // becomes 1 * 256 + 2 = 258.
  for (uint8_t byte : bytes) {
    *digest = *digest << 8 | byte;
  }
  return true;
}

// A decimal number as written here: digits only, no leading zero, at most `max`.
bool parse_number(const std::string& text, uint64_t max, uint64_t* value) {
  // Twenty digits are enough for UINT64_MAX, 18446744073709551615. A lone 0 passes, 07 does not.
  if (text.empty() || text.size() > 20 || (text[0] == '0' && text.size() > 1)) {
    return false;
  }
  uint64_t got = 0;
  for (char c : text) {
    if (c < '0' || c > '9') {
      return false;
    }
    uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, so got never wraps. With max 4294967295 and got 429496729, a digit
    // of 5 gives a bound of 429496729 and passes; a 6 gives 429496728 and is refused. max must be
    // at least 9, or the subtraction itself could wrap.
    if (got > (max - digit) / 10) {
      return false;
    }
    got = got * 10 + digit;
  }
  *value = got;
  return true;
}

// The words of a line, split at single spaces; empty words make the line unsound.
std::vector<std::string> words_of(const std::string& line) {
  std::vector<std::string> words;
  size_t start = 0;
  for (;;) {
    size_t space = line.find(' ', start);
    // At the last word space is npos, and substr cuts the huge count to the end of the line. Two
    // spaces in a row yield an empty word, which the callers' word counts and comparisons then
    // refuse.
    words.push_back(line.substr(start, space - start));
    if (space == std::string::npos) {
      return words;
    }
    start = space + 1;
  }
}

// Walks a trace's text line by line; each line ends with a newline.
struct line_reader {
  const std::string& text;
  size_t at = 0;
  uint64_t number = 0;  // of the line last taken

  // A tail without its newline counts as no line: the result is false, and at stays put although
  // number has moved on.
  bool next(std::vector<std::string>* words) {
    size_t end = text.find('\n', at);
    ++number;
    if (end == std::string::npos) {
      return false;
    }
    *words = words_of(text.substr(at, end - at));
    at = end + 1;
    return true;
  }
};

std::string at_line(const line_reader& lines, const std::string& problem) {
  return "line " + std::to_string(lines.number) + ": " + problem;
}

std::string parse_head(line_reader& lines, block_trace* trace) {
  std::vector<std::string> words;
  if (!lines.next(&words) || words.size() != 2 || words[0] != "mivex-trace") {
    return "not a block trace: it does not begin with \"mivex-trace " +
           std::to_string(TRACE_VERSION) + "\"";
  }
  if (words[1] != std::to_string(TRACE_VERSION)) {
    return "a block trace of version " + words[1].substr(0, 20) +
           ", which this one cannot read (it reads version " + std::to_string(TRACE_VERSION) + ")";
  }
  if (!lines.next(&words)) {
    return "the trace is cut short before its blocks";
  }
  if (words.size() != 4 || words[0] != "image" ||
      !parse_number(words[1], UINT64_MAX, &trace->file_size) ||
      !parse_hex(words[2], trace->header_digest, DIGEST_SIZE) ||
      !parse_index_digest(words[3], &trace->index_digest)) {
    return at_line(lines, "not the image line (\"image SIZE HEADER-DIGEST INDEX-DIGEST\")");
  }
  if (!lines.next(&words)) {
    return "the trace is cut short before its blocks";
  }
  // The root line is optional. When it is absent, words already holds the blocks line, so another
  // line is taken only after a root.
  if (words.size() == 2 && words[0] == "root") {
    trace->has_root = true;
    if (!parse_hex(words[1], trace->root, DIGEST_SIZE)) {
      return at_line(lines, "not a root digest of 64 hexadecimal digits");
    }
    if (!lines.next(&words)) {
      return "the trace is cut short before its blocks";
    }
  }
  uint64_t blocksize = 0;
  uint64_t block_count = 0;
  if (words.size() != 3 || words[0] != "blocks" ||
      !parse_number(words[1], UINT32_MAX, &blocksize) ||
      !parse_number(words[2], UINT32_MAX, &block_count)) {
    return at_line(lines, "not the blocks line (\"blocks BLOCKSIZE COUNT\")");
  }
  trace->blocksize = static_cast<uint32_t>(blocksize);
  trace->block_count = static_cast<uint32_t>(block_count);
  return "";
}

// The count a trace claims sizes nothing: its entries are as many as its text holds, and a
// block named twice is found among them.
std::string named_twice(const std::vector<trace_entry>& entries) {
  std::vector<uint32_t> blocks;
  blocks.reserve(entries.size());
  for (const trace_entry& entry : entries) {
    blocks.push_back(entry.block);
  }
  // Sorting puts equal numbers side by side, so the lowest repeated one is reported: 7, 3, 7, 3
  // becomes 3, 3, 7, 7 and names block 3.
  std::sort(blocks.begin(), blocks.end());
  auto twice = std::adjacent_find(blocks.begin(), blocks.end());
  return twice == blocks.end() ? "" : "block " + std::to_string(*twice) + " is named twice";
}

std::string parse_entries(line_reader& lines, block_trace* trace) {
  std::vector<std::string> words;
  uint64_t last_time = 0;
  for (;;) {
    if (!lines.next(&words)) {
      return "the trace is cut short: it has no end line";
    }
    uint64_t block = 0;
    uint64_t time = 0;
    if (words.size() == 2 && words[0] == "end") {
      uint64_t count = 0;
      if (!parse_number(words[1], UINT64_MAX, &count) || count != trace->entries.size()) {
        return at_line(lines, "the end line does not count the " +
                                  std::to_string(trace->entries.size()) + " blocks before it");
      }
      if (lines.at != lines.text.size()) {
        return at_line(lines, "there is more after the end line");
      }
      return named_twice(trace->entries);
    }
    if (words.size() != 2 || !parse_number(words[0], UINT32_MAX, &block) ||
        !parse_number(words[1], UINT64_MAX, &time)) {
      return at_line(lines, "not a block line (\"BLOCK MICROSECONDS\")");
    }
    // Blocks count from 0: of 10 blocks, 9 is the last accepted, and an image with none refuses
    // every block line.
    if (block >= trace->block_count) {
      return at_line(lines, "block " + std::to_string(block) + " is past the image's end (it has " +
                                std::to_string(trace->block_count) + " blocks)");
    }
    // Equal times pass, since two blocks may be read within the same microsecond.
    if (time < last_time) {
      return at_line(lines, "the time goes back");
    }
    last_time = time;
    trace->entries.push_back({static_cast<uint32_t>(block), time});
  }
}

}  // namespace

// The fixed part also covers the end line. For 1000 blocks the bound is 512 + 32000 = 32512 bytes.
uint64_t max_trace_bytes(uint64_t block_count) {
  return MAX_HEAD_BYTES + block_count * MAX_ENTRY_BYTES;
}

bool digest_trace_header(const uint8_t header[HEADER_SIZE], block_trace* trace) {
  return sha256(header, HEADER_SIZE, trace->header_digest);
}

// Entries go out as they stand, unsorted and unchecked; parse_trace takes the text back only if
// times never fall and no block repeats or reaches block_count.
std::string format_trace(const block_trace& trace) {
  std::string text = "mivex-trace " + std::to_string(TRACE_VERSION) + "\n";
  char index_digest[17];
  std::snprintf(index_digest, sizeof index_digest, "%016" PRIx64, trace.index_digest);
  text += "image " + std::to_string(trace.file_size) + " " + hex(trace.header_digest, DIGEST_SIZE) +
          " " + index_digest + "\n";
  if (trace.has_root) {
    text += "root " + hex(trace.root, DIGEST_SIZE) + "\n";
  }
  text +=
      "blocks " + std::to_string(trace.blocksize) + " " + std::to_string(trace.block_count) + "\n";
  char line[64];
  for (const trace_entry& entry : trace.entries) {
    std::snprintf(line, sizeof line, "%" PRIu32 " %" PRIu64 "\n", entry.block, entry.microseconds);
    text += line;
  }
  text += "end " + std::to_string(trace.entries.size()) + "\n";
  return text;
}

std::string parse_trace(const std::string& text, block_trace* trace) {
  *trace = block_trace{};
  line_reader lines{text};
  std::string problem = parse_head(lines, trace);
  if (problem.empty()) {
    problem = parse_entries(lines, trace);
  }
  // Entries gathered before the fault are dropped, so a refused trace yields no blocks to fetch.
  // The head fields keep whatever was read, so callers must go by the returned sentence.
  if (!problem.empty()) {
    trace->entries.clear();
  }
  return problem;
}

std::string check_trace_image(const block_trace& trace, const block_trace& own) {
  // Two roots settle the matter alone, either way, and sizes are not looked at. If just one side
  // has a root it is ignored, and the comparisons below decide.
  if (trace.has_root && own.has_root) {
    return std::memcmp(trace.root, own.root, DIGEST_SIZE) == 0
               ? ""
               : "it was recorded from another image: its root digest is not the manifest's";
  }
  if (trace.file_size != own.file_size || trace.blocksize != own.blocksize ||
      trace.block_count != own.block_count) {
    return "it was recorded from another image: of " + std::to_string(trace.file_size) +
           " bytes in " + std::to_string(trace.block_count) + " blocks of " +
           std::to_string(trace.blocksize) + ", where this one has " +
           std::to_string(own.file_size) + " bytes in " + std::to_string(own.block_count) +
           " blocks of " + std::to_string(own.blocksize);
  }
  if (std::memcmp(trace.header_digest, own.header_digest, DIGEST_SIZE) != 0 ||
      trace.index_digest != own.index_digest) {
    return "it was recorded from another image of the same size: its header or index differs";
  }
  return "";
}

}  // namespace mivex
