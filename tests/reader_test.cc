// Tests of the reader's parts on their own: the block inflater, fed in pieces of every
// size, and the index's keeping and reading, in memory and spilled to disk.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>
#include <cerrno>
#include <string>
#include <vector>

#include "lib/check/reader.h"
#include "lib/format/block_inflater.h"
#include "support/process.h"
#include "support/reference_image.h"

using namespace testing_support;
using mivex::foreign_kind;
using mivex::foreign_kind_name;
using mivex::identify_foreign_image;

namespace {

constexpr uint32_t BLOCKSIZE = 4096;
constexpr uint64_t START = 1000;  // where the block lies in its imagined file

struct inflate_outcome {
  bool sound = false;
  std::string damage;
  std::string output;
};

// Feeds `stream` in pieces of `piece` bytes and takes the output `room` bytes at a time.
inflate_outcome inflate_in_pieces(const std::string& stream, size_t piece, size_t room) {
  mivex::block_inflater inflater;
  inflater.start(BLOCKSIZE, stream.size(), START);
  inflate_outcome outcome;
  std::string out(room, '\0');
  size_t given = 0;
  for (;;) {
    size_t produced = 0;
    mivex::inflate_step step =
        inflater.run(reinterpret_cast<uint8_t*>(out.data()), room, &produced);
    outcome.output.append(out, 0, produced);
    if (step == mivex::inflate_step::need_input) {
      size_t length = std::min(piece, stream.size() - given);
      inflater.give_input(reinterpret_cast<const uint8_t*>(stream.data()) + given, length);
      given += length;
    } else if (step != mivex::inflate_step::output_full) {
      outcome.sound = step == mivex::inflate_step::done;
      outcome.damage = inflater.damage();
      return outcome;
    }
  }
}

std::string compressed(const std::string& data) {
  uLongf length = compressBound(data.size());
  std::string out(length, '\0');
  compress2(reinterpret_cast<Bytef*>(out.data()), &length,
            reinterpret_cast<const Bytef*>(data.data()), data.size(), -1);
  out.resize(length);
  return out;
}

std::string with_dictionary(const std::string& data) {
  z_stream stream{};
  deflateInit(&stream, 6);
  deflateSetDictionary(&stream, reinterpret_cast<const Bytef*>("dictionary"), 10);
  return deflate_to_end(&stream, data);
}

// A zlib stream of one fixed-Huffman deflate block holding `codes`, each a fixed code
// given as (value, bit length); codes go out most significant bit first.
std::string fixed_block(const std::vector<std::pair<uint32_t, int>>& codes) {
  std::string out = "\x78\x01";
  uint32_t bits = 0;
  int count = 0;
  auto put = [&](uint32_t value, int length, bool reversed) {
    for (int i = 0; i < length; ++i) {
      uint32_t bit = reversed ? (value >> (length - 1 - i)) & 1 : (value >> i) & 1;
      bits |= bit << count;
      if (++count == 8) {
        out += static_cast<char>(bits);
        bits = 0;
        count = 0;
      }
    }
  };
  put(1, 1, false);  // the final block
  put(1, 2, false);  // of fixed codes
  for (const auto& [value, length] : codes) {
    put(value, length, true);
  }
  out += static_cast<char>(bits);
  return out;
}

struct stream_case {
  std::string name;
  std::string stream;
  std::string damage;  // empty for a sound block
};

std::vector<stream_case> stream_cases(const std::string& block) {
  std::string sound = compressed(block);
  std::string end = std::to_string(START + sound.size());
  std::string bad_check = sound;
  bad_check.back() ^= 1;
  std::string bad_header = sound;
  bad_header[0] ^= 0x10;
  return {
      {"sound", sound, ""},
      {"cut_short", sound.substr(0, sound.size() - 1),
       "its zlib stream is cut short: the range ends at offset " +
           std::to_string(START + sound.size() - 1) + " before the stream does"},
      {"bytes_after_stream", sound + "ab",
       "its zlib stream ends at offset " + end + ", 2 bytes before the end of its range"},
      {"second_stream_after", compressed(block.substr(0, 2048)) + compressed(block.substr(2048)),
       "its zlib stream ends at offset " +
           std::to_string(START + compressed(block.substr(0, 2048)).size()) + ", " +
           std::to_string(compressed(block.substr(2048)).size()) +
           " bytes before the end of its range"},
      {"inflates_short", compressed(block.substr(1)),
       "it inflates to 4095 bytes, not to the block size (4096)"},
      {"inflates_long", compressed(block + "x"), "it inflates to more than the block size (4096)"},
      {"inflates_long_then_cut_short",
       compressed(block + std::string(1000, 'x'))
           .substr(0, compressed(block + std::string(1000, 'x')).size() - 4),
       "it inflates to more than the block size (4096)"},
      {"inflates_to_nothing", compressed(""),
       "it inflates to 0 bytes, not to the block size (4096)"},
      {"bad_header", bad_header, "it is not a valid zlib stream: incorrect header check"},
      {"bad_check", bad_check, "it is not a valid zlib stream: incorrect data check"},
      {"dictionary", with_dictionary(block), "its zlib stream asks for a preset dictionary"},
      // Length symbol 286 has a fixed code but no meaning; some inflaters take it for
      // 258, zlib, as the driver does, refuses it.
      {"fixed_code_286", fixed_block({{0x30 + 'a', 8}, {0xC0 + 6, 8}}),
       "it is not a valid zlib stream: invalid literal/length code"},
      {"empty_range", "",
       "its zlib stream is cut short: the range ends at offset 1000 before the stream does"},
  };
}

// Whatever the sizes of the pieces in and out, the verdict and the bytes are the same,
// and never more than the block size comes out.
TEST(block_inflater, same_verdict_for_every_piece_size) {
  const std::string block = varied_data(BLOCKSIZE, 11);
  for (const stream_case& c : stream_cases(block)) {
    for (size_t piece : {size_t{1}, size_t{5}, size_t{700}, size_t{1} << 20}) {
      for (size_t room : {size_t{1}, size_t{333}, size_t{BLOCKSIZE}, size_t{BLOCKSIZE} * 2}) {
        SCOPED_TRACE(c.name + " piece " + std::to_string(piece) + " room " + std::to_string(room));
        inflate_outcome outcome = inflate_in_pieces(c.stream, piece, room);
        EXPECT_EQ(outcome.sound, c.damage.empty());
        EXPECT_EQ(outcome.damage, c.damage);
        EXPECT_LE(outcome.output.size(), BLOCKSIZE);
        if (c.damage.empty()) {
          EXPECT_TRUE(same_bytes(outcome.output, block));
        }
      }
    }
  }
}

// Cut anywhere, a stream gets one verdict whatever the room for its output: even
// where zlib holds back output it had no room for when the input ran out.
TEST(block_inflater, every_truncation_judged_alike_in_any_room) {
  std::string data = varied_data(3900, 13) + std::string(400, 'x');
  std::string stream = compressed(data);
  for (size_t length = 0; length <= stream.size(); ++length) {
    SCOPED_TRACE(length);
    std::string cut = stream.substr(0, length);
    inflate_outcome reference = inflate_in_pieces(cut, cut.size() + 1, 1);
    for (size_t piece : {size_t{1}, cut.size() + 1}) {
      for (size_t room : {size_t{333}, size_t{BLOCKSIZE}, size_t{BLOCKSIZE} * 2}) {
        inflate_outcome outcome = inflate_in_pieces(cut, piece, room);
        EXPECT_EQ(outcome.damage, reference.damage) << "piece " << piece << " room " << room;
      }
    }
  }
}

// One inflater serves block after block; nothing of a damaged block carries over.
TEST(block_inflater, reused_after_damage) {
  const std::string block = varied_data(BLOCKSIZE, 12);
  mivex::block_inflater inflater;
  for (const stream_case& c : stream_cases(block)) {
    SCOPED_TRACE(c.name);
    inflater.start(BLOCKSIZE, c.stream.size(), START);
    inflater.give_input(reinterpret_cast<const uint8_t*>(c.stream.data()), c.stream.size());
    std::string out(BLOCKSIZE, '\0');
    size_t produced = 0;
    mivex::inflate_step step =
        inflater.run(reinterpret_cast<uint8_t*>(out.data()), out.size(), &produced);
    while (step == mivex::inflate_step::output_full) {
      size_t more = 0;
      step = inflater.run(reinterpret_cast<uint8_t*>(out.data()) + produced, 0, &more);
      produced += more;
    }
    EXPECT_EQ(step, c.damage.empty() ? mivex::inflate_step::done : mivex::inflate_step::damaged);
    EXPECT_EQ(inflater.damage(), c.damage);
    if (c.damage.empty()) {
      EXPECT_TRUE(same_bytes(out.substr(0, produced), block));
    }
  }
}

std::string entries_bytes(uint32_t count, uint32_t first) {
  std::string bytes;
  for (uint32_t k = 0; k < count; ++k) {
    bytes += be32(first + 3 * k);
  }
  return bytes;
}

// The store gives back what it was given, whether it kept it in memory or on disk.
TEST(entry_store, same_bytes_in_memory_and_spilled) {
  const std::string bytes = entries_bytes(5000, 7);
  for (size_t limit : {size_t{0}, size_t{12}, size_t{1} << 20}) {
    SCOPED_TRACE(limit);
    mivex::entry_store store(limit);
    for (size_t at = 0; at < bytes.size(); at += 1000) {
      std::string piece = bytes.substr(at, 1000);
      ASSERT_EQ(store.append(reinterpret_cast<const uint8_t*>(piece.data()), piece.size()), "");
    }
    std::string back(bytes.size(), '\0');
    EXPECT_EQ(store.fetch(0, reinterpret_cast<uint8_t*>(back.data()), back.size()), 0);
    EXPECT_TRUE(same_bytes(back, bytes));
    std::string middle(10, '\0');
    EXPECT_EQ(store.fetch(995, reinterpret_cast<uint8_t*>(middle.data()), 10), 0);
    EXPECT_TRUE(same_bytes(middle, bytes.substr(995, 10)));
    EXPECT_EQ(store.fetch(bytes.size() - 4, reinterpret_cast<uint8_t*>(middle.data()), 5), EINVAL);
  }
}

// Entries come the same from the file and from the store, across chunk boundaries,
// and nothing is handed out past the end offset.
TEST(index_cursor, file_and_store_agree) {
  const uint32_t blocks = 10000;
  mivex::image_layout_info layout;
  layout.blocksize = 512;
  layout.block_count = blocks;
  layout.first_block = 136 + 4 * (blocks + 1);
  std::string entries = entries_bytes(blocks + 1, layout.first_block);
  temp_dir dir;
  write_file(dir.file("image"), std::string(136, 'h') + entries);
  int fd = open(dir.file("image").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  mivex::entry_store store(100);
  ASSERT_EQ(store.append(reinterpret_cast<const uint8_t*>(entries.data()) + 4, entries.size() - 4),
            "");
  mivex::index_cursor from_file(fd, nullptr, layout);
  mivex::index_cursor from_store(-1, &store, layout);
  for (uint64_t k = 0; k <= blocks; ++k) {
    uint32_t a = 0;
    uint32_t b = 0;
    ASSERT_EQ(from_file.entry(k, &a), 0);
    ASSERT_EQ(from_store.entry(k, &b), 0);
    ASSERT_EQ(a, layout.first_block + 3 * k);
    ASSERT_EQ(b, a);
  }
  uint32_t past = 0;
  EXPECT_EQ(from_file.entry(blocks + 1, &past), EINVAL);
  EXPECT_EQ(from_store.entry(blocks + 1, &past), EINVAL);
  close(fd);
}

// Each magic number names its kind from its first byte on, exactly when every byte of it
// is there and matches; one byte fewer or one byte changed names none.
TEST(identify_foreign_image, each_magic_whole_or_not_at_all) {
  struct magic_case {
    foreign_kind kind;
    size_t offset;
    std::string magic;
    std::string name;
  };
  const std::vector<magic_case> cases = {
      {foreign_kind::gzip, 0, "\x1f\x8b", "a gzip file"},
      {foreign_kind::xz, 0, std::string("\xfd\x37\x7a\x58\x5a\x00", 6), "an xz file"},
      {foreign_kind::zstd, 0, "\x28\xb5\x2f\xfd", "a zstd file"},
      {foreign_kind::squashfs, 0, "hsqs", "a squashfs image"},
      {foreign_kind::qcow2, 0, "QFI\xfb", "a qcow2 image"},
      {foreign_kind::iso9660, 32769, "CD001", "an ISO 9660 image"},
      // The superblock's magic number, 0xEF53 little-endian, 56 bytes into it.
      {foreign_kind::ext, 1080, "\x53\xef", "an ext2/ext3/ext4 image"},
  };
  for (const magic_case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bytes = std::string(c.offset, '\0') + c.magic;
    auto identify = [](const std::string& text) {
      return identify_foreign_image(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    };
    EXPECT_EQ(identify(bytes), c.kind);
    EXPECT_EQ(identify(bytes + std::string(100, 'x')), c.kind);
    EXPECT_EQ(identify(bytes.substr(0, bytes.size() - 1)), foreign_kind::none);
    std::string changed = bytes;
    changed.back() ^= 0x20;
    EXPECT_EQ(identify(changed), foreign_kind::none);
    EXPECT_EQ(foreign_kind_name(c.kind), c.name);
  }
  EXPECT_EQ(foreign_kind_name(foreign_kind::none), std::string(""));
}

}  // namespace
