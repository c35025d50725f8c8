#include "lib/serve/strict_inflater.h"

#include <libdeflate.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <cstring>
#include <mutex>
#include <new>

// Where libdeflate 1.14 and zlib 1.2.13 (inflate.c, inftrees.c, inffast.c, as Debian
// builds them: neither INFLATE_STRICT nor PKZIP_BUG_WORKAROUND) differ in what they
// accept, read from both sources. A block is judged as block_inflater judges it.
//
// Streams libdeflate accepts and zlib refuses:
//  1. A dynamic header with HLIT 30 or 31 (287 or 288 length codes): zlib says "too many
//     length or distance symbols"; libdeflate builds the code with them.
//  2. A dynamic header with HDIST 30 or 31 (31 or 32 distance codes): the same.
//  3. A code-length repeat (16, 17, 18) running past HLIT + HDIST lengths: zlib says
//     "invalid bit length repeat"; libdeflate writes the overrun into slack and ignores it.
//  4. An empty distance code (every distance length 0) in a block that has a match:
//     zlib's table marks every codeword invalid ("invalid distance code"); libdeflate
//     decodes every codeword, of length 1, as distance code 0.
//  5. A distance code of a single codeword of length 1: zlib marks the other codeword,
//     1, invalid; libdeflate decodes both as the one symbol.
//  6. A literal/length code of a single codeword of length 1 (which must be end-of-block,
//     see 9): likewise, the codeword 1 is invalid to zlib and end-of-block to libdeflate.
//  7. A fixed-Huffman block using literal/length symbols 286 or 287: zlib says "invalid
//     literal/length code"; libdeflate decodes them as length 258.
//  8. A fixed-Huffman block using distance codes 30 or 31: zlib says "invalid distance
//     code"; libdeflate decodes them as distances from 24577 on (up to 32768, which may
//     well lie inside the output).
// Looked for and found to make no difference in the verdict:
//  9. A literal/length code without end-of-block (zlib: "invalid code -- missing
//     end-of-block"), an incomplete or single-codeword code-length code (zlib: "invalid
//     code lengths set"; libdeflate allows a single codeword): libdeflate builds these,
//     but the block they start can never end, so libdeflate runs out of output room.
// 10. The zlib header: both check FCHECK, CM 8, CINFO at most 7 and refuse FDICT. The
//     window a smaller CINFO declares limits distances only under INFLATE_STRICT, which
//     Debian does not define, so neither limits distances but by the output so far.
// 11. Distances before the start of the output, over-subscribed codes, incomplete codes
//     of any other shape, BTYPE 3, stored lengths whose complement is wrong, a stream cut
//     short (libdeflate reads zeros past the end but refuses a stream that used them),
//     the Adler-32: both refuse. Trailing bytes and a short or long output are the
//     caller's checks, made the same way on both results.
// 12. zlib's table space (ENOUGH_LENS, ENOUGH_DISTS) is enough for every code whose size
//     zlib allows, so it never refuses a code for room.
//
// How each is closed: a stream is given to libdeflate only after a walk over its deflate
// blocks (below) has found none of 1-8: every dynamic header read as zlib reads it and
// found to build complete codes, or the incomplete ones zlib allows, with no unused
// codeword of those used; fixed blocks decoded for symbols 286, 287, 30 and 31. The walk
// decodes symbols but writes nothing, and gives up at anything unusual, whereupon zlib
// inflates the stream and its verdict stands. For complete codes both inflaters decode the
// same symbols, so a stream that passes the walk inflates in libdeflate to zlib's bytes or
// is refused by both (10, 11); the data of a last block with complete codes therefore
// needs no walk: only the blocks before it are walked, to find where the next one starts.
// A stream found sound is remembered in the caller's record by a digest keyed per process
// (see stream_record), and inflated again by libdeflate alone: a checksum such as its
// CRC-32 would let a stream made to share it, and that zlib refuses, skip the walk. The
// walk costs a first pass over an image a quarter to a third of libdeflate's rate
// (bench/inflate.sh); zlib alone would cost more than half. The digest, SHA-256 over the
// compressed stream, costs a block inflated again about a fifth of libdeflate's time, and
// spares it the walk, which costs about three times that.
namespace mivex {

namespace {

constexpr unsigned MAX_CODE_BITS = 15;
constexpr unsigned LITLEN_FAST_BITS = 10;
constexpr unsigned DISTANCE_FAST_BITS = 8;
constexpr unsigned PRECODE_FAST_BITS = 7;
constexpr unsigned MAX_LITLEN_SYMBOLS = 288;
constexpr unsigned ZLIB_MAX_LITLEN = 286;
constexpr unsigned ZLIB_MAX_DISTANCE = 30;
constexpr unsigned END_OF_BLOCK = 256;
constexpr size_t ZLIB_HEADER = 2;
constexpr size_t ZLIB_TRAILER = 4;

constexpr uint8_t LENGTH_EXTRA[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                      2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr uint8_t DISTANCE_EXTRA[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                        6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
constexpr uint8_t PRECODE_ORDER[19] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                       11, 4,  12, 3, 13, 2, 14, 1, 15};

}  // namespace

// One Huffman code as the walk decodes it: codewords up to `fast_bits` long straight from
// `fast`, longer ones (and those the code lacks) bit by bit. An entry is symbol << 16 |
// kind << 8 | the bits it takes, with a length's or distance's extra bits.
struct walk_code {
  uint16_t count[MAX_CODE_BITS + 1] = {};
  uint16_t symbols[MAX_LITLEN_SYMBOLS] = {};
  uint32_t fast[1u << LITLEN_FAST_BITS] = {};
  unsigned fast_bits = 0;
};

struct deflate_walk_tables {
  walk_code precode;
  walk_code litlen;
  walk_code distance;
  walk_code fixed_litlen;
  walk_code fixed_distance;
  uint8_t lengths[ZLIB_MAX_LITLEN + ZLIB_MAX_DISTANCE] = {};
};

namespace {

enum class code_shape { complete, allowed_incomplete, refused };

// What a codeword is, for the walk; `slow` (0) is no entry: decode bit by bit.
enum class code_role { precode, litlen, distance };
constexpr uint32_t SLOW = 0, LITERAL = 1, LENGTH = 2, END = 3, REFUSED = 4, DISTANCE = 5,
                   PRESYMBOL = 6;

// The entry of `symbol`, whose codeword is `len` bits long.
uint32_t entry_of(code_role role, unsigned symbol, unsigned len) {
  uint32_t kind = PRESYMBOL;
  uint32_t extra = 0;
  if (role == code_role::litlen) {
    kind = symbol < END_OF_BLOCK ? LITERAL : symbol == END_OF_BLOCK ? END : LENGTH;
    if (symbol >= ZLIB_MAX_LITLEN) {
      kind = REFUSED;
    } else if (kind == LENGTH) {
      extra = LENGTH_EXTRA[symbol - 257];
    }
  } else if (role == code_role::distance) {
    kind = symbol < ZLIB_MAX_DISTANCE ? DISTANCE : REFUSED;
    extra = kind == DISTANCE ? DISTANCE_EXTRA[symbol] : 0;
  }
  return symbol << 16 | kind << 8 | (len + extra);
}

// Builds `code` from `lengths`, as inftrees.c judges it: over-subscribed codes are
// refused, and incomplete ones but an empty code or a single codeword of length 1 of a
// literal/length or distance code.
code_shape build_code(walk_code& code, const uint8_t* lengths, unsigned symbols, unsigned fast_bits,
                      code_role role) {
  bool incomplete_allowed = role != code_role::precode;
  std::memset(code.count, 0, sizeof code.count);
  for (unsigned s = 0; s < symbols; s++) {
    code.count[lengths[s]]++;
  }
  code.count[0] = 0;
  int left = 1;
  unsigned longest = 0;
  for (unsigned len = 1; len <= MAX_CODE_BITS; len++) {
    left = (left << 1) - code.count[len];
    if (left < 0) {
      return code_shape::refused;
    }
    if (code.count[len] != 0) {
      longest = len;
    }
  }
  if (left > 0 && (!incomplete_allowed || longest > 1)) {
    return code_shape::refused;
  }
  uint16_t offsets[MAX_CODE_BITS + 2] = {};
  for (unsigned len = 1; len <= MAX_CODE_BITS; len++) {
    offsets[len + 1] = offsets[len] + code.count[len];
  }
  for (unsigned s = 0; s < symbols; s++) {
    if (lengths[s] != 0) {
      code.symbols[offsets[lengths[s]]++] = static_cast<uint16_t>(s);
    }
  }
  code.fast_bits = fast_bits;
  std::memset(code.fast, 0, sizeof(code.fast[0]) << fast_bits);
  // Canonical codewords in order, each entered bit-reversed, as deflate sends them.
  unsigned codeword = 0;
  unsigned index = 0;
  for (unsigned len = 1; len <= fast_bits; len++) {
    for (unsigned n = 0; n < code.count[len]; n++, index++, codeword++) {
      unsigned reversed = 0;
      for (unsigned b = 0; b < len; b++) {
        reversed |= ((codeword >> b) & 1u) << (len - 1 - b);
      }
      uint32_t entry = entry_of(role, code.symbols[index], len);
      for (unsigned i = reversed; i < (1u << fast_bits); i += 1u << len) {
        code.fast[i] = entry;
      }
    }
    codeword <<= 1;
  }
  return left > 0 ? code_shape::allowed_incomplete : code_shape::complete;
}

void build_fixed_codes(deflate_walk_tables& tables) {
  uint8_t lengths[MAX_LITLEN_SYMBOLS];
  std::memset(lengths, 8, 144);
  std::memset(lengths + 144, 9, 112);
  std::memset(lengths + 256, 7, 24);
  std::memset(lengths + 280, 8, 8);
  build_code(tables.fixed_litlen, lengths, MAX_LITLEN_SYMBOLS, LITLEN_FAST_BITS, code_role::litlen);
  std::memset(lengths, 5, 32);
  build_code(tables.fixed_distance, lengths, 32, DISTANCE_FAST_BITS, code_role::distance);
}

// The deflate data of one stream, read as libdeflate reads it: between the zlib header and
// the Adler-32, zeros past the end, and a walk that used any of them fails.
class bit_reader {
 public:
  bit_reader(const uint8_t* begin, const uint8_t* end) : begin_(begin), next_(begin), end_(end) {}

  // At least 48 bits are in the buffer after it, unless it returns false.
  bool refill() {
    if (end_ - next_ >= 8) {
      uint64_t word;
      std::memcpy(&word, next_, 8);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
      word = __builtin_bswap64(word);
#endif
      buffer_ |= word << count_;
      next_ += (63 - count_) >> 3;
      count_ |= 56;
      return true;
    }
    while (count_ <= 56) {
      uint64_t byte = 0;
      if (next_ < end_) {
        byte = *next_++;
      } else if (++zeros_ > 8) {
        return false;
      }
      buffer_ |= byte << count_;
      count_ += 8;
    }
    return true;
  }
  uint64_t peek() const {
    return buffer_;
  }
  unsigned available() const {
    return count_;
  }
  void drop(unsigned bits) {
    buffer_ >>= bits;
    count_ -= bits;
  }
  uint64_t take(unsigned bits) {
    uint64_t value = buffer_ & ((uint64_t{1} << bits) - 1);
    drop(bits);
    return value;
  }
  // Walks a Huffman block's symbols while 8 bytes are left to load ahead, with the bits
  // in locals the compiler keeps in registers: 1 at end-of-block, 0 at a symbol zlib
  // would refuse, -1 near the end of the data, where the general loop takes over.
  int walk_ahead(const walk_code& litlen, const walk_code& distance);
  // Bits used so far, counting the zeros past the end.
  uint64_t position() const {
    return (static_cast<uint64_t>(next_ - begin_) + zeros_) * 8 - count_;
  }
  bool overrun() const {
    return position() > static_cast<uint64_t>(end_ - begin_) * 8;
  }
  // Moves to the byte `offset` bytes after the start; false past the end.
  bool seek(uint64_t offset) {
    if (offset > static_cast<uint64_t>(end_ - begin_)) {
      return false;
    }
    next_ = begin_ + offset;
    buffer_ = 0;
    count_ = 0;
    zeros_ = 0;
    return true;
  }

 private:
  const uint8_t* begin_;
  const uint8_t* next_;
  const uint8_t* end_;
  uint64_t buffer_ = 0;
  unsigned count_ = 0;
  uint64_t zeros_ = 0;
};

// The entry of the codeword at the start of `buffer` (at least 15 bits), found bit by
// bit, canonically, the first bit the codeword's highest; REFUSED for a codeword the code
// does not have.
uint32_t entry_slowly(uint64_t buffer, const walk_code& code, code_role role) {
  int codeword = 0;
  int first = 0;
  int index = 0;
  for (unsigned len = 1; len <= MAX_CODE_BITS; len++) {
    codeword |= static_cast<int>((buffer >> (len - 1)) & 1u);
    int count = code.count[len];
    if (codeword - count < first) {
      return entry_of(role, code.symbols[index + (codeword - first)], len);
    }
    index += count;
    first = (first + count) << 1;
    codeword <<= 1;
  }
  return REFUSED << 8;
}

// Reads a dynamic block's header as inflate.c does, building its two codes. False where
// zlib would refuse it, or libdeflate could read it otherwise. `*complete`: both codes
// are complete, so that every codeword decodes alike in both inflaters.
bool read_dynamic_header(bit_reader& bits, deflate_walk_tables& tables, bool* complete) {
  if (!bits.refill()) {
    return false;
  }
  unsigned litlens = 257 + static_cast<unsigned>(bits.take(5));
  unsigned distances = 1 + static_cast<unsigned>(bits.take(5));
  unsigned precodes = 4 + static_cast<unsigned>(bits.take(4));
  if (litlens > ZLIB_MAX_LITLEN || distances > ZLIB_MAX_DISTANCE) {
    return false;
  }
  uint8_t precode_lengths[19] = {};
  for (unsigned i = 0; i < precodes; i++) {
    if (bits.available() < 3 && !bits.refill()) {
      return false;
    }
    precode_lengths[PRECODE_ORDER[i]] = static_cast<uint8_t>(bits.take(3));
  }
  if (build_code(tables.precode, precode_lengths, 19, PRECODE_FAST_BITS, code_role::precode) !=
      code_shape::complete) {
    return false;
  }
  uint8_t* lengths = tables.lengths;
  unsigned total = litlens + distances;
  unsigned have = 0;
  while (have < total) {
    if (!bits.refill()) {
      return false;
    }
    uint32_t entry = tables.precode.fast[bits.peek() & ((1u << PRECODE_FAST_BITS) - 1)];
    bits.drop(entry & 0xff);
    unsigned symbol = entry >> 16;
    if (symbol < 16) {
      lengths[have++] = static_cast<uint8_t>(symbol);
      continue;
    }
    uint8_t value = 0;
    unsigned repeat = 0;
    if (symbol == 16) {
      if (have == 0) {
        return false;
      }
      value = lengths[have - 1];
      repeat = 3 + static_cast<unsigned>(bits.take(2));
    } else if (symbol == 17) {
      repeat = 3 + static_cast<unsigned>(bits.take(3));
    } else {
      repeat = 11 + static_cast<unsigned>(bits.take(7));
    }
    if (have + repeat > total) {
      return false;
    }
    std::memset(lengths + have, value, repeat);
    have += repeat;
  }
  if (lengths[END_OF_BLOCK] == 0) {
    return false;
  }
  code_shape litlen =
      build_code(tables.litlen, lengths, litlens, LITLEN_FAST_BITS, code_role::litlen);
  code_shape distance = build_code(tables.distance, lengths + litlens, distances,
                                   DISTANCE_FAST_BITS, code_role::distance);
  *complete = litlen == code_shape::complete && distance == code_shape::complete;
  return litlen != code_shape::refused && distance != code_shape::refused;
}

int bit_reader::walk_ahead(const walk_code& litlen, const walk_code& distance) {
  uint64_t buffer = buffer_;
  unsigned count = count_;
  const uint8_t* next = next_;
  int result = -1;
  for (;;) {
    // The longest symbol, with its extra bits, and a distance with its: 15+5+15+13 bits.
    if (count < 48) {
      if (end_ - next < 8) {
        break;
      }
      uint64_t word;
      std::memcpy(&word, next, 8);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
      word = __builtin_bswap64(word);
#endif
      buffer |= word << count;
      next += (63 - count) >> 3;
      count |= 56;
    }
    uint32_t entry = litlen.fast[buffer & ((1u << LITLEN_FAST_BITS) - 1)];
    uint32_t kind = entry >> 8 & 0xff;
    if (kind != LITERAL && kind != LENGTH) {
      entry = entry_slowly(buffer, litlen, code_role::litlen);
      kind = entry >> 8 & 0xff;
      if (kind != LITERAL && kind != LENGTH) {
        // End-of-block's bits are the block's last.
        buffer >>= entry & 0xff;
        count -= entry & 0xff;
        result = kind == END ? 1 : 0;
        break;
      }
    }
    buffer >>= entry & 0xff;
    count -= entry & 0xff;
    // Literals and matches mix unpredictably: the distance entry is looked up after either,
    // and its bits taken after a length only, without a branch on which it was.
    uint32_t after = distance.fast[buffer & ((1u << DISTANCE_FAST_BITS) - 1)];
    bool match = kind == LENGTH;
    if (match & ((after >> 8 & 0xff) != DISTANCE)) {
      after = entry_slowly(buffer, distance, code_role::distance);
      if ((after >> 8 & 0xff) != DISTANCE) {
        result = 0;
        break;
      }
    }
    unsigned taken = match ? after & 0xff : 0;
    buffer >>= taken;
    count -= taken;
  }
  buffer_ = buffer;
  count_ = count;
  next_ = next;
  return result;
}

// The entry of the next codeword of `code`, whose bits it has not taken yet.
template <unsigned FAST_BITS>
inline uint32_t next_entry(const bit_reader& bits, const walk_code& code, code_role role) {
  uint32_t entry = code.fast[bits.peek() & ((1u << FAST_BITS) - 1)];
  return (entry >> 8 & 0xff) != SLOW ? entry : entry_slowly(bits.peek(), code, role);
}

// Decodes a Huffman block's symbols up to its end-of-block, the general way, for the last
// bytes of the data. False at a symbol zlib would refuse, or when the data runs out.
bool walk_symbols_near_end(bit_reader& bits, const walk_code& litlen, const walk_code& distance) {
  for (;;) {
    // The longest symbol, with its extra bits, and a distance with its: 15+5+15+13 bits.
    if (bits.available() < 48 && !bits.refill()) {
      return false;
    }
    uint32_t entry = next_entry<LITLEN_FAST_BITS>(bits, litlen, code_role::litlen);
    uint32_t kind = entry >> 8 & 0xff;
    bits.drop(entry & 0xff);
    if (kind == LITERAL) {
      continue;
    }
    if (kind != LENGTH) {
      return kind == END;
    }
    entry = next_entry<DISTANCE_FAST_BITS>(bits, distance, code_role::distance);
    if ((entry >> 8 & 0xff) != DISTANCE) {
      return false;
    }
    bits.drop(entry & 0xff);
  }
}

bool walk_symbols(bit_reader& bits, const walk_code& litlen, const walk_code& distance) {
  int ahead = bits.walk_ahead(litlen, distance);
  return ahead >= 0 ? ahead == 1 : walk_symbols_near_end(bits, litlen, distance);
}

bool walk_stored(bit_reader& bits) {
  uint64_t start = (bits.position() + 7) / 8;
  if (!bits.seek(start) || !bits.refill()) {
    return false;
  }
  auto length = static_cast<uint32_t>(bits.take(16));
  auto complement = static_cast<uint32_t>(bits.take(16));
  return (length ^ complement) == 0xffff && bits.seek(start + 4 + length);
}

// Whether zlib reads `data`, the deflate blocks of a stream, as libdeflate does: true when
// every block is one of those both inflaters decode alike, up to the final one.
bool walk_blocks(const uint8_t* data, size_t length, deflate_walk_tables& tables) {
  bit_reader bits(data, data + length);
  for (;;) {
    if (!bits.refill()) {
      return false;
    }
    bool final_block = bits.take(1) != 0;
    unsigned type = static_cast<unsigned>(bits.take(2));
    bool sound = false;
    if (type == 0) {
      sound = walk_stored(bits);
    } else if (type == 1) {
      sound = walk_symbols(bits, tables.fixed_litlen, tables.fixed_distance);
    } else if (type == 2) {
      bool complete = false;
      if (!read_dynamic_header(bits, tables, &complete)) {
        return false;
      }
      // With complete codes the last block decodes alike in both: it needs no walk.
      if (final_block && complete) {
        return !bits.overrun();
      }
      sound = walk_symbols(bits, tables.litlen, tables.distance);
    }
    if (!sound || bits.overrun()) {
      return false;
    }
    if (final_block) {
      return true;
    }
  }
}

// A whole block of SHA-256's input: the key fills it, so that what the keyed context holds
// is one compressed block and no buffered bytes.
constexpr size_t KEY_BYTES = 64;
constexpr size_t RECORD_BYTES = 16;

// The process's key, drawn once; null when no random bytes could be had.
const unsigned char* process_key() {
  static unsigned char key[KEY_BYTES];
  static bool drawn = false;
  static std::once_flag once;
  std::call_once(once, [] { drawn = RAND_bytes(key, sizeof key) == 1; });
  return drawn ? key : nullptr;
}

}  // namespace

strict_inflater::strict_inflater()
    : decompressor_(libdeflate_alloc_decompressor()),
      tables_(new (std::nothrow) deflate_walk_tables) {
  if (tables_ != nullptr) {
    build_fixed_codes(*tables_);
  }
  // Without a key or the contexts no record is made, and every stream is walked.
  const unsigned char* key = process_key();
  keyed_ = EVP_MD_CTX_new();
  hashing_ = EVP_MD_CTX_new();
  if (key == nullptr || keyed_ == nullptr || hashing_ == nullptr ||
      EVP_DigestInit_ex(keyed_, EVP_sha256(), nullptr) != 1 ||
      EVP_DigestUpdate(keyed_, key, KEY_BYTES) != 1) {
    EVP_MD_CTX_free(keyed_);
    keyed_ = nullptr;
  }
}

strict_inflater::~strict_inflater() {
  libdeflate_free_decompressor(decompressor_);
  EVP_MD_CTX_free(keyed_);
  EVP_MD_CTX_free(hashing_);
}

bool strict_inflater::record_of(const uint8_t* stream, size_t length, uint64_t digest[2]) {
  unsigned char sha[EVP_MAX_MD_SIZE];
  if (keyed_ == nullptr || EVP_MD_CTX_copy_ex(hashing_, keyed_) != 1 ||
      EVP_DigestUpdate(hashing_, stream, length) != 1 ||
      EVP_DigestFinal_ex(hashing_, sha, nullptr) != 1) {
    return false;
  }
  static_assert(RECORD_BYTES == 2 * sizeof(uint64_t));
  std::memcpy(digest, sha, RECORD_BYTES);
  // All zeros is no record.
  digest[0] |= 1;
  return true;
}

bool strict_inflater::ready() const {
  return decompressor_ != nullptr && tables_ != nullptr;
}

bool strict_inflater::libdeflate_whole(const uint8_t* stream, size_t length, uint8_t* out,
                                       uint32_t blocksize) {
  size_t used = 0;
  size_t made = 0;
  return libdeflate_zlib_decompress_ex(decompressor_, stream, length, out, blocksize, &used,
                                       &made) == LIBDEFLATE_SUCCESS &&
         used == length && made == blocksize;
}

namespace {

bool record_matches(const stream_record& memory, const uint64_t digest[2]) {
  return memory.digest[0].load(std::memory_order_relaxed) == digest[0] &&
         memory.digest[1].load(std::memory_order_relaxed) == digest[1];
}

void keep_record(stream_record* memory, const uint64_t digest[2]) {
  if (memory != nullptr) {
    memory->digest[0].store(digest[0], std::memory_order_relaxed);
    memory->digest[1].store(digest[1], std::memory_order_relaxed);
  }
}

}  // namespace

bool strict_inflater::inflate(const uint8_t* stream, size_t length, uint8_t* out,
                              uint32_t blocksize, uint64_t file_offset, stream_record* memory) {
  if (!begin_block()) {
    return false;
  }
  uint64_t digest[2] = {0, 0};
  bool recorded = memory != nullptr && record_of(stream, length, digest);
  if (judge(stream, length, out, blocksize, file_offset,
            recorded && record_matches(*memory, digest))) {
    keep_record(memory, digest);
    return true;
  }
  const uint64_t none[2] = {0, 0};
  keep_record(memory, none);
  return false;
}

bool strict_inflater::inflate_pinned(const uint8_t* stream, size_t length, uint8_t* out,
                                     uint32_t blocksize, uint64_t file_offset, bool found_sound) {
  if (!begin_block()) {
    return false;
  }
  return judge(stream, length, out, blocksize, file_offset, found_sound);
}

bool strict_inflater::begin_block() {
  damage_.clear();
  if (!ready()) {
    damage_ = "zlib could not get the memory to inflate it";
    return false;
  }
  return true;
}

bool strict_inflater::judge(const uint8_t* stream, size_t length, uint8_t* out, uint32_t blocksize,
                            uint64_t file_offset, bool known_sound) {
  if (known_sound) {
    if (libdeflate_whole(stream, length, out, blocksize)) {
      return true;
    }
  } else if (length >= ZLIB_HEADER + ZLIB_TRAILER &&
             walk_blocks(stream + ZLIB_HEADER, length - ZLIB_HEADER - ZLIB_TRAILER, *tables_) &&
             libdeflate_whole(stream, length, out, blocksize)) {
    return true;
  }
  // zlib's verdict stands, and its words name the damage.
  zlib_inflations_++;
  if (zlib_.inflate_whole(stream, length, out, blocksize, file_offset) == inflate_step::done) {
    return true;
  }
  damage_ = zlib_.damage();
  return false;
}

}  // namespace mivex
