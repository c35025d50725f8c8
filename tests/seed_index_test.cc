// The seeds' index on its own, over image files made here with zlib and manifests made by
// Python's hashlib: which seeds it takes and what it says of the others, and, block by
// block of the image being read, which seed's stream at which offset it would read, as
// worked out here from the streams' bytes. The first seed added that holds a block's
// stream, and within it the first block that does, gives the block its place.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "lib/serve/seed_index.h"
#include "lib/trust/trusted_manifest.h"
#include "support/manifest_reference.h"
#include "support/process.h"
#include "support/reference_image.h"

using namespace mivex;
using namespace testing_support;

namespace {

constexpr uint32_t BLOCKSIZE = 4096;
// More blocks than a digesting thread takes at once (64), and not a multiple of it.
constexpr uint32_t BLOCKS = 150;

// Where the index reads a block's stream from: the seed's number and the stream's offset.
struct place {
  size_t seed = 0;
  uint64_t offset = 0;
  bool operator==(const place& other) const { return seed == other.seed && offset == other.offset; }
};
using places = std::vector<std::optional<place>>;

// For the messages of places that differ; found through `place`, the optional's argument.
std::ostream& operator<<(std::ostream& out, const std::optional<place>& where) {
  return where ? out << "seed " << where->seed << " at " << where->offset : out << "none";
}

// `blocks` blocks of data, the same for every version: every fifth block is zeros, and
// block 13 is block 12 again. `changed` are rewritten with data from `seed`.
std::string version(uint32_t blocks, uint32_t seed, const std::vector<uint32_t>& changed = {}) {
  std::string data = varied_data(size_t{blocks} * BLOCKSIZE, 5);
  for (uint32_t k = 0; k < blocks; k += 5) {
    data.replace(size_t{k} * BLOCKSIZE, BLOCKSIZE, BLOCKSIZE, '\0');
  }
  if (blocks > 13) {
    data.replace(size_t{13} * BLOCKSIZE, BLOCKSIZE, data, size_t{12} * BLOCKSIZE, BLOCKSIZE);
  }
  for (uint32_t k : changed) {
    data.replace(size_t{k} * BLOCKSIZE, BLOCKSIZE, varied_data(BLOCKSIZE, seed + k));
  }
  return data;
}

zlib_image image_of(const std::string& data, uint32_t blocksize = BLOCKSIZE,
                    const std::vector<size_t>& spoilt = {}) {
  uint64_t blocks = (data.size() + blocksize - 1) / blocksize;
  return make_zlib_image(data, blocksize, 6, blocks + 1, spoilt);
}

// For each block of `wanted`, the first of `seeds` whose blocks hold its stream, and the
// first such block there.
places expected_places(const zlib_image& wanted, const std::vector<const zlib_image*>& seeds) {
  places found(wanted.blocks.size());
  for (size_t b = 0; b < wanted.blocks.size(); ++b) {
    for (size_t s = 0; s < seeds.size() && !found[b]; ++s) {
      for (size_t k = 0; k < seeds[s]->blocks.size(); ++k) {
        if (seeds[s]->blocks[k] == wanted.blocks[b]) {
          found[b] = place{s, seeds[s]->entry(k)};
          break;
        }
      }
    }
  }
  return found;
}

uint64_t placed_in(const places& found, size_t seed) {
  uint64_t count = 0;
  for (const auto& where : found) {
    count += where && where->seed == seed ? 1 : 0;
  }
  return count;
}

// The manifest hashlib makes of `image`, written to `path` first.
std::string manifest_of(const zlib_image& image, const std::string& path) {
  write_file(path, image.bytes);
  return python_manifest(path);
}

// `manifest` with block `block`'s digest replaced by `digest`, and its root made again, so
// that it parses: a manifest that lies about one block.
std::string with_digest(std::string manifest, uint32_t block, const uint8_t* digest) {
  std::memcpy(&manifest[64 + DIGEST_SIZE * block], digest, DIGEST_SIZE);
  uint8_t root[DIGEST_SIZE];
  EXPECT_TRUE(sha256(reinterpret_cast<const uint8_t*>(manifest.data()),
                     manifest.size() - DIGEST_SIZE, root));
  std::memcpy(&manifest[manifest.size() - DIGEST_SIZE], root, DIGEST_SIZE);
  return manifest;
}

// What adding a seed is expected to say.
struct expected_add {
  seed_outcome outcome = seed_outcome::used;
  std::string problem;
  std::string hint_problem;
};

class seed_index_test : public testing::Test {
 protected:
  // A new index for `image`, whose manifest hashlib makes.
  void want(const zlib_image& image) {
    std::string bytes = manifest_of(image, dir_.file("wanted.mivex"));
    auto loaded = std::make_shared<trusted_manifest>();
    ASSERT_EQ(load_manifest(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), nullptr,
                            nullptr, loaded.get()),
              "");
    manifest_ = loaded;
    index_ = std::make_unique<seed_index>();
    ASSERT_TRUE(index_->prepare(manifest_));
  }

  // Writes `bytes` as the seed file `name` (or, when `bytes` is null, makes a directory),
  // adds it with `hint` (a manifest's bytes) on `threads` threads and checks what adding
  // says, and that the descriptor is kept only by a seed that is used.
  void add(const std::string& name, const std::string* bytes, const expected_add& expected,
           uint64_t blocks_found, const std::string* hint = nullptr, unsigned threads = 4) {
    SCOPED_TRACE(name);
    std::string path = dir_.file(name);
    if (bytes != nullptr) {
      write_file(path, *bytes);
    } else {
      std::filesystem::create_directory(path);
    }
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    manifest parsed_hint;
    if (hint != nullptr) {
      ASSERT_EQ(parsed_hint.parse(reinterpret_cast<const uint8_t*>(hint->data()), hint->size()),
                "");
    }
    size_t before = index_->seed_count();
    uint64_t size = bytes != nullptr ? bytes->size() : 4096;
    seed_added added = index_->add(fd, size, hint != nullptr ? &parsed_hint : nullptr, threads);
    EXPECT_EQ(added.outcome, expected.outcome);
    EXPECT_EQ(added.problem, expected.problem);
    EXPECT_EQ(added.hint_problem, expected.hint_problem);
    EXPECT_EQ(added.blocks_found, blocks_found);
    bool used = expected.outcome == seed_outcome::used;
    EXPECT_EQ(index_->seed_count(), before + (used ? 1 : 0));
    EXPECT_EQ(fcntl(fd, F_GETFD) != -1, used);
  }

  // Every block's place as the index holds it: look_up reads the stream, which must be the
  // bytes of `seeds` at that place, and refuse takes the place out and tells it, after
  // which the block has none.
  places places_held(const std::vector<const zlib_image*>& seeds) {
    index_->finish_adding();
    places held(manifest_->contents.block_count());
    for (uint64_t b = 0; b < held.size(); ++b) {
      std::vector<uint8_t> stream;
      bool found = index_->look_up(b, &stream);
      place where;
      EXPECT_EQ(index_->refuse(b, &where.seed, &where.offset), found) << b;
      if (!found) {
        continue;
      }
      held[b] = where;
      if (where.seed < seeds.size()) {
        EXPECT_EQ(std::string(stream.begin(), stream.end()),
                  seeds[where.seed]->bytes.substr(where.offset, stream.size()))
            << b;
      }
      EXPECT_FALSE(index_->look_up(b, &stream)) << b;
      EXPECT_FALSE(index_->refuse(b, &where.seed, &where.offset)) << b;
    }
    return held;
  }

  temp_dir dir_;
  std::shared_ptr<const trusted_manifest> manifest_;
  std::unique_ptr<seed_index> index_;
};

// Version 2 rewrites these blocks of version 1: at the ends of the batches the digesting
// threads take, and the last block.
const std::vector<uint32_t> CHANGED_IN_2 = {1, 2, 63, 64, 149};

// Seeds of every kind, each alone: which it gives places to, and what adding it says. A
// seed's own manifest is believed once its size, header and index are those it names, so
// one that lies about a block moves that block's place: the reader's check of the stream
// against the image's digest is what refuses it then.
TEST_F(seed_index_test, each_kind_of_seed_gives_the_places_it_holds_and_says_why_not) {
  const zlib_image v2 = image_of(version(BLOCKS, 70, CHANGED_IN_2));
  const zlib_image v1 = image_of(version(BLOCKS, 0));
  const places from_v1 = expected_places(v2, {&v1});
  // Every block but the changed ones, zero blocks too; equal blocks share one stream.
  ASSERT_EQ(placed_in(from_v1, 0), BLOCKS - CHANGED_IN_2.size());
  ASSERT_EQ(from_v1[13], (place{0, v1.entry(12)}));
  ASSERT_EQ(from_v1[145], (place{0, v1.entry(0)}));

  const std::string v1_manifest = manifest_of(v1, dir_.file("v1-for-manifest.mivex"));
  const std::string v2_manifest = manifest_of(v2, dir_.file("v2-for-manifest.mivex"));
  // v1's manifest, naming for block 3 (a block both versions hold) the digest of v2's
  // block 1, which v1 does not hold.
  uint8_t changed_digest[DIGEST_SIZE];
  ASSERT_TRUE(sha256(reinterpret_cast<const uint8_t*>(v2.blocks[1].data()), v2.blocks[1].size(),
                     changed_digest));
  const std::string lying_manifest = with_digest(v1_manifest, 3, changed_digest);
  places lied = from_v1;
  lied[1] = place{0, v1.entry(3)};
  lied[3].reset();

  // Streams that no longer inflate: one of a block found nowhere else, and one of the many
  // zero blocks, which the others' streams stand in for.
  const zlib_image spoilt = image_of(version(BLOCKS, 0), BLOCKSIZE, {3, 5});
  const places from_spoilt = expected_places(v2, {&spoilt});
  ASSERT_FALSE(from_spoilt[3]);
  ASSERT_EQ(from_spoilt[5], (place{0, spoilt.entry(0)}));
  const zlib_image other_size = image_of(version(BLOCKS, 0), 2 * BLOCKSIZE);
  std::string text;
  while (text.size() < 1000) {
    text += "old versions of the image, kept for seeding\n";
  }
  std::string squashfs = "hsqs" + std::string(4092, '\0');
  const std::string short_text = "not an image\n";
  const std::string empty;
  const std::string index_cut = v1.bytes.substr(0, 136 + 4 * 20 + 2);
  const std::string blocks_cut = v1.bytes.substr(0, v1.entry(100) + 7);
  const places none(BLOCKS);

  struct seed_case {
    const char* what;
    const std::string* bytes;  // null: a directory
    const std::string* hint;
    expected_add expected;
    const places* found;
  };
  const seed_case cases[] = {
      {"sound, digested", &v1.bytes, nullptr, {}, &from_v1},
      {"sound, with its own manifest", &v1.bytes, &v1_manifest, {}, &from_v1},
      {"with another image's manifest",
       &v1.bytes,
       &v2_manifest,
       {seed_outcome::used, "",
        "the image is " + std::to_string(v1.bytes.size()) + " bytes long, and its manifest says " +
            std::to_string(v2.bytes.size())},
       &from_v1},
      {"with a manifest that lies", &v1.bytes, &lying_manifest, {}, &lied},
      {"with damaged streams, digested", &spoilt.bytes, nullptr, {}, &from_spoilt},
      {"of another block size",
       &other_size.bytes,
       nullptr,
       {seed_outcome::other_block_size,
        "its blocks are of 8192 bytes, not 4096, so it holds none of the image's", ""},
       &none},
      {"not an image",
       &text,
       nullptr,
       {seed_outcome::not_an_image,
        "bad block size 1768843018 at offset 128: it must be a non-zero multiple of 512", ""},
       &none},
      {"a squashfs image",
       &squashfs,
       nullptr,
       {seed_outcome::not_an_image,
        "a squashfs image, not a compressed image (make one with mkmivex)", ""},
       &none},
      {"shorter than a header",
       &short_text,
       nullptr,
       {seed_outcome::not_an_image,
        "too short to be an image: 13 bytes, but the header and entry 0 take 140", ""},
       &none},
      {"empty",
       &empty,
       nullptr,
       {seed_outcome::not_an_image,
        "too short to be an image: 0 bytes, but the header and entry 0 take 140", ""},
       &none},
      {"cut in its index",
       &index_cut,
       nullptr,
       {seed_outcome::unusable,
        "truncated: the file ends at offset 218, inside the index, which ends at offset 740", ""},
       &none},
      {"cut in its blocks",
       &blocks_cut,
       nullptr,
       {seed_outcome::unusable,
        "truncated: the file ends at offset " + std::to_string(v1.entry(100) + 7) +
            ", inside block 100 (offset " + std::to_string(v1.entry(100)) + " to " +
            std::to_string(v1.entry(101)) + ")",
        ""},
       &none},
      {"a directory",
       nullptr,
       nullptr,
       {seed_outcome::unusable, "cannot read at offset 0: Is a directory", ""},
       &none},
  };
  int n = 0;
  for (const seed_case& c : cases) {
    SCOPED_TRACE(c.what);
    want(v2);
    add("seed" + std::to_string(n++), c.bytes, c.expected, placed_in(*c.found, 0), c.hint);
    EXPECT_EQ(places_held({c.bytes == &spoilt.bytes ? &spoilt : &v1}), *c.found);
  }
}

// The digests are the same on any number of threads, more than there are blocks or
// batches too, and for an image of one block.
TEST_F(seed_index_test, the_places_are_the_same_whatever_the_threads) {
  const zlib_image v2 = image_of(version(BLOCKS, 70, CHANGED_IN_2));
  const zlib_image v1 = image_of(version(BLOCKS, 0));
  const zlib_image one = image_of(varied_data(BLOCKSIZE, 9));
  for (unsigned threads : {0u, 1u, 2u, 3u, 8u, 64u, 300u}) {
    SCOPED_TRACE(threads);
    want(v2);
    add("v1.mivex", &v1.bytes, {}, BLOCKS - CHANGED_IN_2.size(), nullptr, threads);
    EXPECT_EQ(places_held({&v1}), expected_places(v2, {&v1}));
    want(one);
    add("one.mivex", &one.bytes, {}, 1, nullptr, threads);
    EXPECT_EQ(places_held({&one}), (places{place{0, one.entry(0)}}));
  }
}

// Several seeds: a block keeps the place of the first that holds it, and a seed that is
// not used takes no number.
TEST_F(seed_index_test, the_first_seed_that_holds_a_block_keeps_it) {
  const zlib_image v2 = image_of(version(BLOCKS, 70, CHANGED_IN_2));
  // The first seed holds blocks 0 to 29 of version 1, and zeros, the changed blocks of
  // version 2 among them; the second, version 1 whole.
  std::vector<uint32_t> rewritten;
  for (uint32_t k = 30; k < BLOCKS; ++k) {
    rewritten.push_back(k);
  }
  std::string partial_data = version(BLOCKS, 500, rewritten);
  partial_data.replace(size_t{40} * BLOCKSIZE, BLOCKSIZE, version(BLOCKS, 70, CHANGED_IN_2),
                       size_t{64} * BLOCKSIZE, BLOCKSIZE);
  const zlib_image partial = image_of(partial_data);
  const zlib_image v1 = image_of(version(BLOCKS, 0));
  const places expected = expected_places(v2, {&partial, &v1});
  ASSERT_EQ(expected[64], (place{0, partial.entry(40)}));
  ASSERT_EQ(expected[120], (place{0, partial.entry(0)}));
  ASSERT_EQ(expected[121], (place{1, v1.entry(121)}));
  const std::string text = "not an image\n";
  want(v2);
  add("partial.mivex", &partial.bytes, {}, placed_in(expected, 0));
  add("notes.txt", &text,
      {seed_outcome::not_an_image,
       "too short to be an image: 13 bytes, but the header and entry 0 take 140", ""},
      0);
  add("v1.mivex", &v1.bytes, {}, placed_in(expected, 1));
  EXPECT_EQ(places_held({&partial, &v1}), expected);
}

// An image of zero blocks only: every block takes the place of the seed's first zero
// block, since they all have its digest.
TEST_F(seed_index_test, every_zero_block_takes_the_first_zero_stream_of_a_seed) {
  const zlib_image zeros = image_of(std::string(size_t{BLOCKS} * BLOCKSIZE, '\0'));
  const zlib_image v1 = image_of(version(BLOCKS, 0, {0}));
  want(zeros);
  add("v1.mivex", &v1.bytes, {}, BLOCKS);
  EXPECT_EQ(places_held({&v1}), places(BLOCKS, place{0, v1.entry(5)}));
}

// A seed cut after it was added: a look-up gives the bytes that came, short or none, for
// the reader to refuse; a block past the image's has no place.
TEST_F(seed_index_test, a_seed_cut_after_adding_gives_what_is_left) {
  const zlib_image v1 = image_of(version(BLOCKS, 0));
  want(v1);
  add("v1.mivex", &v1.bytes, {}, BLOCKS);
  index_->finish_adding();
  ASSERT_EQ(truncate(dir_.file("v1.mivex").c_str(), static_cast<off_t>(v1.entry(101) + 10)), 0);
  std::vector<uint8_t> stream;
  ASSERT_TRUE(index_->look_up(100, &stream));
  EXPECT_EQ(std::string(stream.begin(), stream.end()), v1.blocks[100]);
  ASSERT_TRUE(index_->look_up(101, &stream));
  EXPECT_EQ(std::string(stream.begin(), stream.end()), v1.blocks[101].substr(0, 10));
  ASSERT_TRUE(index_->look_up(102, &stream));
  EXPECT_EQ(stream.size(), 0u);
  EXPECT_FALSE(index_->look_up(BLOCKS, &stream));
  size_t seed = 9;
  uint64_t offset = 0;
  EXPECT_FALSE(index_->refuse(BLOCKS, &seed, &offset));
  EXPECT_EQ(seed, 9u);
}

}  // namespace
