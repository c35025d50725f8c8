#include "support/crafted_streams.h"

#include <zlib.h>

#include <cstddef>
#include <random>

namespace testing_support {

void bit_writer::put(uint32_t value, unsigned bits) {
  for (unsigned b = 0; b < bits; b++) {
    if (used_ == 0) {
      bytes_.push_back('\0');
    }
    if ((value >> b) & 1u) {
      bytes_.back() = static_cast<char>(static_cast<uint8_t>(bytes_.back()) | (1u << used_));
    }
    used_ = (used_ + 1) % 8;
  }
}

void bit_writer::put_codeword(uint32_t codeword, unsigned length) {
  for (unsigned b = length; b-- > 0;) {
    put((codeword >> b) & 1u, 1);
  }
}

void bit_writer::align() {
  used_ = 0;
}

std::vector<uint32_t> canonical_codewords(const std::vector<uint8_t>& lengths) {
  unsigned count[16] = {};
  for (uint8_t len : lengths) {
    count[len]++;
  }
  count[0] = 0;
  uint32_t next[16] = {};
  uint32_t codeword = 0;
  for (unsigned len = 1; len < 16; len++) {
    codeword = (codeword + count[len - 1]) << 1;
    next[len] = codeword;
  }
  std::vector<uint32_t> codewords(lengths.size());
  for (size_t s = 0; s < lengths.size(); s++) {
    if (lengths[s] != 0) {
      codewords[s] = next[lengths[s]]++;
    }
  }
  return codewords;
}

std::vector<uint8_t> flat_lengths(unsigned symbols) {
  unsigned bits = 0;
  while ((1u << bits) < symbols) {
    bits++;
  }
  // 2^bits - symbols codewords one bit shorter fill the code exactly.
  unsigned shorter = (1u << bits) - symbols;
  std::vector<uint8_t> lengths(symbols, static_cast<uint8_t>(bits));
  for (unsigned s = 0; s < shorter; s++) {
    lengths[s] = static_cast<uint8_t>(bits - 1);
  }
  return lengths;
}

std::string zlib_stream(const std::string& deflate, const std::string& inflated) {
  uLong adler = adler32(adler32(0, nullptr, 0), reinterpret_cast<const Bytef*>(inflated.data()),
                        static_cast<uInt>(inflated.size()));
  std::string stream = "\x78\x9c" + deflate;
  for (int shift = 24; shift >= 0; shift -= 8) {
    stream.push_back(static_cast<char>((adler >> shift) & 0xff));
  }
  return stream;
}

namespace {

constexpr uint8_t PRECODE_ORDER[19] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                       11, 4,  12, 3, 13, 2, 14, 1, 15};

// A code-length symbol with its extra bits.
struct presymbol {
  unsigned symbol;
  uint32_t extra = 0;
  unsigned extra_bits = 0;
};

std::vector<presymbol> plain(const std::vector<uint8_t>& lengths) {
  std::vector<presymbol> out;
  for (uint8_t len : lengths) {
    out.push_back({len});
  }
  return out;
}

std::vector<uint8_t> concat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A complete code-length code: symbols 0-12 of 4 bits, 13-18 of 5.
std::vector<uint8_t> usual_precode() {
  std::vector<uint8_t> lengths(19, 4);
  for (unsigned s = 13; s < 19; s++) {
    lengths[s] = 5;
  }
  return lengths;
}

// Writes a dynamic block's header declaring `litlens` and `distances` codes.
void put_dynamic_header(bit_writer& w, bool final_block, unsigned litlens, unsigned distances,
                        const std::vector<presymbol>& lengths,
                        const std::vector<uint8_t>& precode = usual_precode()) {
  w.put(final_block ? 1 : 0, 1);
  w.put(2, 2);
  w.put(litlens - 257, 5);
  w.put(distances - 1, 5);
  w.put(19 - 4, 4);
  for (uint8_t symbol : PRECODE_ORDER) {
    w.put(precode[symbol], 3);
  }
  std::vector<uint32_t> codewords = canonical_codewords(precode);
  for (const presymbol& p : lengths) {
    w.put_codeword(codewords[p.symbol], precode[p.symbol]);
    w.put(p.extra, p.extra_bits);
  }
}

// A dynamic block's data: symbols of its literal/length code (with extra bits) and of its
// distance code, in the order given.
struct symbol_writer {
  bit_writer& w;
  std::vector<uint8_t> litlen;
  std::vector<uint8_t> distance;
  std::vector<uint32_t> litlen_codewords = canonical_codewords(litlen);
  std::vector<uint32_t> distance_codewords = canonical_codewords(distance);
  void symbol(unsigned s) { w.put_codeword(litlen_codewords[s], litlen[s]); }
  void text(const std::string& t) {
    for (char c : t) {
      symbol(static_cast<uint8_t>(c));
    }
  }
  void distance_symbol(unsigned s) { w.put_codeword(distance_codewords[s], distance[s]); }
};

// A dynamic block holding "ABC", with the codes given.
std::string abc_block(const std::vector<uint8_t>& litlen, const std::vector<uint8_t>& distance) {
  bit_writer w;
  put_dynamic_header(w, true, static_cast<unsigned>(litlen.size()),
                     static_cast<unsigned>(distance.size()), plain(concat(litlen, distance)));
  symbol_writer s{w, litlen, distance};
  s.text("ABC");
  s.symbol(256);
  return w.bytes();
}

// "A" then a match of 3 at distance 1, its distance written as `distance_codeword` of
// `distance_bits` bits, in a dynamic block whose distance code has `distance` lengths.
std::string match_block(const std::vector<uint8_t>& distance, uint32_t distance_codeword,
                        unsigned distance_bits) {
  bit_writer w;
  std::vector<uint8_t> litlen = flat_lengths(258);
  put_dynamic_header(w, true, 258, static_cast<unsigned>(distance.size()),
                     plain(concat(litlen, distance)));
  symbol_writer s{w, litlen, distance};
  s.text("A");
  s.symbol(257);
  w.put_codeword(distance_codeword, distance_bits);
  s.symbol(256);
  return w.bytes();
}

void put_stored(bit_writer& w, const std::string& data) {
  w.put(0, 1);
  w.put(0, 2);
  w.align();
  w.put(static_cast<uint32_t>(data.size()), 16);
  w.put(static_cast<uint32_t>(~data.size()) & 0xffff, 16);
  for (char c : data) {
    w.put(static_cast<uint8_t>(c), 8);
  }
}

// "hello" in a stored block, then a dynamic block whose only literal/length codeword is
// end-of-block, of one bit, written as `codeword`.
std::string lone_end_of_block(uint32_t codeword) {
  bit_writer w;
  put_stored(w, "hello");
  std::vector<uint8_t> litlen(257, 0);
  litlen[256] = 1;
  put_dynamic_header(w, true, 257, 2, plain(concat(litlen, {1, 1})));
  w.put_codeword(codeword, 1);
  return w.bytes();
}

// Fixed-Huffman codewords.
void put_fixed_symbol(bit_writer& w, unsigned s) {
  if (s < 144) {
    w.put_codeword(0x30 + s, 8);
  } else if (s < 256) {
    w.put_codeword(0x190 + (s - 144), 9);
  } else if (s < 280) {
    w.put_codeword(s - 256, 7);
  } else {
    w.put_codeword(0xc0 + (s - 280), 8);
  }
}

// "A", then `length_symbol` with distance code 0 (distance 1), in a fixed block.
std::string fixed_long_match(unsigned length_symbol) {
  bit_writer w;
  w.put(1, 1);
  w.put(1, 2);
  put_fixed_symbol(w, 'A');
  put_fixed_symbol(w, length_symbol);
  w.put_codeword(0, 5);
  put_fixed_symbol(w, 256);
  return w.bytes();
}

// A stored block of `before` bytes, then a fixed block with a match of 3 bytes at distance
// code `code` and extra bits `extra`.
std::string fixed_far_match(const std::string& before, unsigned code, uint32_t extra) {
  bit_writer w;
  put_stored(w, before);
  w.put(1, 1);
  w.put(1, 2);
  put_fixed_symbol(w, 257);
  w.put_codeword(code, 5);
  w.put(extra, 13);
  put_fixed_symbol(w, 256);
  return w.bytes();
}

std::string pattern(size_t length) {
  std::string out(length, '\0');
  for (size_t i = 0; i < length; i++) {
    out[i] = static_cast<char>('a' + (i * 7 + i / 26) % 26);
  }
  return out;
}

const char* const TOO_MANY = "it is not a valid zlib stream: too many length or distance symbols";
const char* const BAD_DISTANCE = "it is not a valid zlib stream: invalid distance code";
const char* const BAD_LITLEN = "it is not a valid zlib stream: invalid literal/length code";

}  // namespace

std::vector<crafted_stream> crafted_streams() {
  std::vector<crafted_stream> out;
  auto add = [&](std::string name, const std::string& deflate, const std::string& inflated,
                 bool libdeflate_sound, std::string words) {
    out.push_back({std::move(name), zlib_stream(deflate, inflated), inflated, libdeflate_sound,
                   std::move(words)});
  };
  add("288 length codes", abc_block(flat_lengths(288), {1, 1}), "ABC", true, TOO_MANY);
  add("287 length codes", abc_block(flat_lengths(287), {1, 1}), "ABC", true, TOO_MANY);
  add("32 distance codes", abc_block(flat_lengths(257), flat_lengths(32)), "ABC", true, TOO_MANY);
  add("31 distance codes", abc_block(flat_lengths(257), flat_lengths(31)), "ABC", true, TOO_MANY);
  add("286 length and 30 distance codes", abc_block(flat_lengths(286), flat_lengths(30)), "ABC",
      true, "");
  {
    // The second distance length written as a repeat of three: two past the end.
    bit_writer w;
    std::vector<uint8_t> litlen = flat_lengths(257);
    std::vector<presymbol> lengths = plain(litlen);
    lengths.push_back({1});
    lengths.push_back({16, 0, 2});
    put_dynamic_header(w, true, 257, 2, lengths);
    symbol_writer s{w, litlen, {1, 1}};
    s.text("ABC");
    s.symbol(256);
    add("repeat past the last length", w.bytes(), "ABC", true,
        "it is not a valid zlib stream: invalid bit length repeat");
  }
  {
    // Eleven zeros by code 18 where only two lengths are left.
    bit_writer w;
    std::vector<uint8_t> litlen = flat_lengths(257);
    std::vector<presymbol> lengths = plain(litlen);
    lengths.push_back({18, 0, 7});
    put_dynamic_header(w, true, 257, 2, lengths);
    symbol_writer s{w, litlen, {0, 0}};
    s.text("ABC");
    s.symbol(256);
    add("zeros past the last length", w.bytes(), "ABC", true,
        "it is not a valid zlib stream: invalid bit length repeat");
  }
  add("empty distance code, used", match_block({0}, 0, 1), "AAAA", true, BAD_DISTANCE);
  add("one distance codeword, the other used", match_block({1}, 1, 1), "AAAA", true, BAD_DISTANCE);
  add("one distance codeword, its own used", match_block({1}, 0, 1), "AAAA", true, "");
  add("lone end-of-block codeword, the other used", lone_end_of_block(1), "hello", true,
      BAD_LITLEN);
  add("lone end-of-block codeword, its own used", lone_end_of_block(0), "hello", true, "");
  add("fixed length symbol 286", fixed_long_match(286), std::string(259, 'A'), true, BAD_LITLEN);
  add("fixed length symbol 287", fixed_long_match(287), std::string(259, 'A'), true, BAD_LITLEN);
  add("fixed length symbol 285", fixed_long_match(285), std::string(259, 'A'), true, "");
  std::string before = pattern(32768);
  add("fixed distance code 30", fixed_far_match(before, 30, 0),
      before + before.substr(32768 - 24577, 3), true, BAD_DISTANCE);
  add("fixed distance code 31", fixed_far_match(before, 31, 8191), before + before.substr(0, 3),
      true, BAD_DISTANCE);
  add("fixed distance code 29", fixed_far_match(before, 29, 8191), before + before.substr(0, 3),
      true, "");
  {
    // Every literal of 8 bits fills the code: no room, and no codeword, for end-of-block.
    bit_writer w;
    std::vector<uint8_t> litlen(257, 8);
    litlen[256] = 0;
    put_dynamic_header(w, true, 257, 2, plain(concat(litlen, {1, 1})));
    symbol_writer s{w, litlen, {1, 1}};
    s.text("ABC");
    add("no end-of-block code", w.bytes(), "ABC", false,
        "it is not a valid zlib stream: invalid code -- missing end-of-block");
  }
  {
    // A code-length code of one codeword, for length 8: every length is 8.
    bit_writer w;
    std::vector<uint8_t> precode(19, 0);
    precode[8] = 1;
    put_dynamic_header(w, true, 257, 2, plain(std::vector<uint8_t>(259, 8)), precode);
    add("one code-length codeword", w.bytes(), "ABC", false,
        "it is not a valid zlib stream: invalid code lengths set");
  }
  {
    bit_writer w;
    w.put(1, 1);
    w.put(1, 2);
    put_fixed_symbol(w, 'A');
    put_fixed_symbol(w, 257);
    w.put_codeword(1, 5);  // distance 2, one byte out
    put_fixed_symbol(w, 256);
    add("distance before the start", w.bytes(), "AAAA", false,
        "it is not a valid zlib stream: invalid distance too far back");
  }
  return out;
}

namespace {

constexpr unsigned EMPTY_STORED = 10;

// EMPTY_STORED empty stored blocks, each five bytes whose first has five padding bits.
std::string empty_stored_blocks() {
  bit_writer w;
  for (unsigned i = 0; i < EMPTY_STORED; i++) {
    put_stored(w, "");
  }
  return w.bytes();
}

uint32_t crc_of(const std::string& s) {
  return static_cast<uint32_t>(crc32(crc32(0, nullptr, 0), reinterpret_cast<const Bytef*>(s.data()),
                                     static_cast<uInt>(s.size())));
}

// Flips padding bits of `stream`'s empty stored blocks (from byte `first` on) until its
// CRC-32 is `wanted`: the CRC-32 of a stream of one length changes by the XOR of what each
// flipped bit changes alone, so the bits to flip solve 32 linear equations over GF(2).
bool force_crc(std::string& stream, size_t first, uint32_t wanted) {
  uint32_t base = crc_of(stream);
  std::vector<size_t> bits;  // bit positions in the stream
  for (unsigned block = 0; block < EMPTY_STORED; block++) {
    for (unsigned bit = 3; bit < 8; bit++) {
      bits.push_back((first + 5 * block) * 8 + bit);
    }
  }
  // Each row: what it changes in the CRC-32, and which bits (a mask over `bits`) make it.
  std::vector<std::pair<uint32_t, uint64_t>> rows;
  for (size_t i = 0; i < bits.size(); i++) {
    std::string flipped = stream;
    flipped[bits[i] / 8] = static_cast<char>(flipped[bits[i] / 8] ^ (1 << (bits[i] % 8)));
    rows.push_back({crc_of(flipped) ^ base, uint64_t{1} << i});
  }
  uint32_t need = base ^ wanted;
  uint64_t chosen = 0;
  for (int pivot = 31; pivot >= 0; pivot--) {
    size_t found = rows.size();
    for (size_t r = 0; r < rows.size() && found == rows.size(); r++) {
      if ((rows[r].first >> pivot) & 1u) {
        found = r;
      }
    }
    if (found == rows.size()) {
      continue;
    }
    std::pair<uint32_t, uint64_t> row = rows[found];
    rows.erase(rows.begin() + static_cast<std::ptrdiff_t>(found));
    for (auto& other : rows) {
      if ((other.first >> pivot) & 1u) {
        other.first ^= row.first;
        other.second ^= row.second;
      }
    }
    if ((need >> pivot) & 1u) {
      need ^= row.first;
      chosen ^= row.second;
    }
  }
  for (size_t i = 0; i < bits.size(); i++) {
    if ((chosen >> i) & 1u) {
      stream[bits[i] / 8] = static_cast<char>(stream[bits[i] / 8] ^ (1 << (bits[i] % 8)));
    }
  }
  return need == 0 && crc_of(stream) == wanted;
}

}  // namespace

same_crc_streams same_crc_pair() {
  same_crc_streams pair;
  pair.inflated = "ABC";
  pair.refused_words = TOO_MANY;
  // 286 + 4 lengths and 288 + 2 take the same bits: the two streams are of one length.
  std::string prefix = empty_stored_blocks();
  pair.sound = zlib_stream(prefix + abc_block(flat_lengths(286), flat_lengths(4)), pair.inflated);
  pair.refused = zlib_stream(prefix + abc_block(flat_lengths(288), {1, 1}), pair.inflated);
  if (pair.sound.size() != pair.refused.size() || !force_crc(pair.refused, 2, crc_of(pair.sound))) {
    pair.refused.clear();
  }
  return pair;
}

namespace {

// Raw deflate of `data`, flushed to a byte boundary and not ended: more blocks may follow.
std::string deflate_flushed(const std::string& data) {
  z_stream z{};
  deflateInit2(&z, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, data.size()) + 16, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_SYNC_FLUSH);
  out.resize(out.size() - z.avail_out);
  deflateEnd(&z);
  return out;
}

// The last block: stored, its header on a byte of its own after a flushed stream.
std::string final_stored_block(const std::string& data) {
  std::string block(1, '\x01');
  uint16_t length = static_cast<uint16_t>(data.size());
  for (uint16_t field : {length, static_cast<uint16_t>(~length)}) {
    block += static_cast<char>(field & 0xff);
    block += static_cast<char>(field >> 8);
  }
  return block + data;
}

}  // namespace

std::string zlib_stream_of_length(size_t length, size_t inflated_size, uint32_t seed) {
  // zlib's header and Adler-32, and the stored block's header and lengths.
  const size_t overhead = 2 + 4 + 5;
  std::mt19937 random(seed);
  std::string tail_source(inflated_size, '\0');
  for (char& byte : tail_source) {
    byte = static_cast<char>(random());
  }
  auto stream_with_tail = [&](size_t tail) {
    std::string inflated = std::string(inflated_size - tail, 'Z') + tail_source.substr(0, tail);
    std::string deflate = deflate_flushed(inflated.substr(0, inflated_size - tail)) +
                          final_stored_block(inflated.substr(inflated_size - tail));
    return zlib_stream(deflate, inflated);
  };
  if (length < overhead) {
    return "";
  }
  // The run deflates to nearly the same few bytes whatever its length: the tail is about
  // what is left, and one of the tails around that fits exactly.
  size_t run_size = deflate_flushed(std::string(inflated_size, 'Z')).size();
  size_t guess = length > overhead + run_size ? length - overhead - run_size : 0;
  for (size_t tail = guess > 64 ? guess - 64 : 0; tail <= guess + 64; ++tail) {
    if (tail > inflated_size || tail > 65535) {
      break;
    }
    std::string stream = stream_with_tail(tail);
    if (stream.size() == length) {
      return stream;
    }
  }
  return "";
}

}  // namespace testing_support
