// The strict inflater against zlib: for every input, the same verdict, the same words and,
// on a sound block, the same bytes, with no record and with one kept across two calls.
// An input is the block size (4 bytes, little-endian, taken modulo MAX_BLOCK) and then
// one block's zlib stream. With the prefix's top bit set, a first stream comes before it,
// its length in 4 more bytes: it is judged first under the same record, as the stream a
// block held before its image was rewritten in place (one with the same CRC-32, say). The mutator
// rewrites deflate headers (block type, HLIT, HDIST, HCLEN, code lengths) as well as bytes, and
// then often makes the stream one libdeflate accepts, its size and Adler-32 those of libdeflate's
// output: the streams where the two inflaters could part.
#include <libdeflate.h>
#include <zlib.h>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>

#include "lib/format/block_inflater.h"
#include "lib/serve/strict_inflater.h"

namespace {

constexpr uint32_t MAX_BLOCK = 1u << 18;
constexpr size_t PREFIX = 4;
constexpr uint32_t TWO_STREAMS = 1u << 31;
constexpr size_t ZLIB_HEADER = 2;
constexpr size_t ZLIB_TRAILER = 4;

uint32_t load_le32(const uint8_t* data) {
  return data[0] | data[1] << 8 | data[2] << 16 | static_cast<uint32_t>(data[3]) << 24;
}

uint32_t blocksize_of(const uint8_t* data) {
  return load_le32(data) % MAX_BLOCK + 1;
}

void store_blocksize(uint8_t* data, uint32_t blocksize) {
  uint32_t value = blocksize - 1;
  for (int i = 0; i < 4; i++) {
    data[i] = static_cast<uint8_t>(value >> (8 * i));
  }
}

// Sets `bits` bits at bit `position` of the deflate data to `value`.
void set_bits(uint8_t* deflate, size_t length, size_t position, unsigned bits, uint32_t value) {
  for (unsigned b = 0; b < bits; b++, position++) {
    if (position / 8 >= length) {
      return;
    }
    uint8_t mask = static_cast<uint8_t>(1u << (position % 8));
    deflate[position / 8] = static_cast<uint8_t>(
        ((value >> b) & 1u) ? deflate[position / 8] | mask : deflate[position / 8] & ~mask);
  }
}

// Rewrites one field of the first block's header, or a length in it: the header's fields
// lie at fixed bits, the code lengths from bit 17 on.
void mutate_header(uint8_t* deflate, size_t length, std::minstd_rand& random) {
  switch (random() % 6) {
    case 0:  // BTYPE, often dynamic
      set_bits(deflate, length, 1, 2, random() % 3 == 0 ? random() % 4 : 2);
      break;
    case 1:  // HLIT, often at or past zlib's limit
      set_bits(deflate, length, 3, 5, random() % 2 ? 29 + random() % 3 : random() % 32);
      break;
    case 2:  // HDIST
      set_bits(deflate, length, 8, 5, random() % 2 ? 29 + random() % 3 : random() % 32);
      break;
    case 3:  // HCLEN
      set_bits(deflate, length, 13, 4, random() % 16);
      break;
    case 4:  // a code-length code length
      set_bits(deflate, length, 17 + 3 * (random() % 19), 3, random() % 8);
      break;
    default:  // a bit among the code lengths that follow
      set_bits(deflate, length, 17 + random() % 400, 1, random() % 2);
      break;
  }
}

// Makes the stream whole in libdeflate's eyes: a zlib header, the deflate data libdeflate
// reads, then the size and Adler-32 of what it makes. Returns the new input size.
size_t make_libdeflate_sound(uint8_t* data, size_t size, size_t max_size) {
  static libdeflate_decompressor* decompressor = libdeflate_alloc_decompressor();
  static std::unique_ptr<uint8_t[]> out(new uint8_t[MAX_BLOCK]);
  size_t deflate_at = PREFIX + ZLIB_HEADER;
  if (decompressor == nullptr || size <= deflate_at || max_size < size) {
    return size;
  }
  size_t used = 0;
  size_t made = 0;
  if (libdeflate_deflate_decompress_ex(decompressor, data + deflate_at, size - deflate_at,
                                       out.get(), MAX_BLOCK, &used, &made) != LIBDEFLATE_SUCCESS ||
      made == 0 || deflate_at + used + ZLIB_TRAILER > max_size) {
    return size;
  }
  data[PREFIX] = 0x78;
  data[PREFIX + 1] = 0x9c;
  uint32_t adler = libdeflate_adler32(1, out.get(), made);
  uint8_t* trailer = data + deflate_at + used;
  for (int i = 0; i < 4; i++) {
    trailer[i] = static_cast<uint8_t>(adler >> (24 - 8 * i));
  }
  store_blocksize(data, static_cast<uint32_t>(made));
  return deflate_at + used + ZLIB_TRAILER;
}

}  // namespace

extern "C" size_t LLVMFuzzerMutate(uint8_t* data, size_t size, size_t max_size);

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t max_size,
                                          unsigned int seed) {
  std::minstd_rand random(seed);
  if (size < PREFIX + ZLIB_HEADER + 8 || random() % 3 == 0) {
    size = LLVMFuzzerMutate(data, size, max_size);
  } else {
    for (unsigned n = 1 + random() % 3; n > 0; n--) {
      mutate_header(data + PREFIX + ZLIB_HEADER, size - PREFIX - ZLIB_HEADER, random);
    }
  }
  if (random() % 2 == 0) {
    size = make_libdeflate_sound(data, size, max_size);
  }
  return size;
}

namespace {

// Aborts unless the strict inflater's verdict on `stream`, under `record`, is zlib's.
void judge(const uint8_t* stream, size_t length, uint32_t blocksize, mivex::stream_record* record) {
  const uint64_t offset = 4096;
  std::unique_ptr<uint8_t[]> expected(new uint8_t[blocksize]);
  std::unique_ptr<uint8_t[]> got(new uint8_t[blocksize]);
  static mivex::block_inflater zlib;
  static mivex::strict_inflater strict;
  bool zlib_sound = zlib.inflate_whole(stream, length, expected.get(), blocksize, offset) ==
                    mivex::inflate_step::done;
  bool sound = strict.inflate(stream, length, got.get(), blocksize, offset, record);
  if (sound != zlib_sound || (!sound && strict.damage() != zlib.damage()) ||
      (sound && std::memcmp(got.get(), expected.get(), blocksize) != 0)) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < PREFIX) {
    return 0;
  }
  uint32_t blocksize = blocksize_of(data);
  const uint8_t* stream = data + PREFIX;
  size_t length = size - PREFIX;
  mivex::stream_record memory;
  if ((load_le32(data) & TWO_STREAMS) != 0) {
    if (length < 4 || load_le32(stream) > length - 4) {
      return 0;
    }
    size_t first = load_le32(stream);
    judge(stream + 4, first, blocksize, &memory);
    stream += 4 + first;
    length -= 4 + first;
  }
  mivex::stream_record* records[] = {nullptr, &memory, &memory};
  for (mivex::stream_record* record : records) {
    judge(stream, length, blocksize, record);
  }
  return 0;
}
