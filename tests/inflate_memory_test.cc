// zlib short of memory while it inflates a block: the read fails, but the block is not
// taken for damaged, nor reported, nor remembered; once memory is there again it serves,
// or is reported damaged in the words it would have had. The test program carries its own
// inflate(), which stands in front of zlib's and fails as zlib does when its window cannot
// be had, while `short_of_memory` is set.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "lib/serve/random_reader.h"
#include "support/reference_image.h"

namespace {

std::atomic<bool> short_of_memory{false};
std::atomic<uint64_t> refused{0};

}  // namespace

extern "C" int inflate(z_streamp stream, int flush) {
  using inflate_function = int (*)(z_streamp, int);
  static const auto real = reinterpret_cast<inflate_function>(dlsym(RTLD_NEXT, "inflate"));
  if (short_of_memory.load() || real == nullptr) {
    refused.fetch_add(1);
    return Z_MEM_ERROR;
  }
  return real(stream, flush);
}

namespace {

using namespace testing_support;

constexpr uint32_t BLOCKSIZE = 4096;
constexpr size_t SPOILT = 2;

struct opened {
  std::unique_ptr<mivex::random_reader> reader;
  std::vector<std::string> reports;
  std::mutex lock;
};

void open_reader(const zlib_image& image, uint64_t cache_bytes, opened* into) {
  mivex::random_reader_options options;
  options.cache_bytes = cache_bytes;
  options.readahead_threads = 0;
  options.on_damage = [into](const std::string& problem) {
    std::lock_guard<std::mutex> guard(into->lock);
    into->reports.push_back(problem);
  };
  const std::string& bytes = image.bytes;
  auto read_at = [&bytes](uint8_t* buffer, size_t length, uint64_t offset) -> int64_t {
    if (offset >= bytes.size()) {
      return 0;
    }
    size_t n = std::min<size_t>(length, bytes.size() - offset);
    std::memcpy(buffer, bytes.data() + offset, n);
    return static_cast<int64_t>(n);
  };
  std::string problem;
  into->reader = mivex::random_reader::open(read_at, bytes.size(), options, &problem);
  ASSERT_NE(into->reader, nullptr) << problem;
}

int64_t read_block(mivex::random_reader& reader, uint64_t block, std::string* out) {
  out->assign(BLOCKSIZE, '\0');
  return reader.read(reinterpret_cast<uint8_t*>(out->data()), BLOCKSIZE, block * BLOCKSIZE);
}

zlib_image spoilt_image() {
  return make_zlib_image(varied_data(6 * BLOCKSIZE, 7), BLOCKSIZE, 6, 7, {SPOILT});
}

// Without a cache every block goes through zlib: a sound one fails while memory is short,
// then serves its bytes.
TEST(inflate_memory, a_sound_block_fails_while_memory_is_short_then_serves) {
  zlib_image image = spoilt_image();
  opened uncached;
  ASSERT_NO_FATAL_FAILURE(open_reader(image, 0, &uncached));
  std::string got;
  short_of_memory = true;
  uint64_t refused_before = refused.load();
  EXPECT_EQ(read_block(*uncached.reader, 1, &got), -EIO);
  short_of_memory = false;
  EXPECT_GT(refused.load(), refused_before) << "zlib was not asked";
  EXPECT_EQ(read_block(*uncached.reader, 1, &got), int64_t{BLOCKSIZE});
  EXPECT_TRUE(same_bytes(got, image.data.substr(BLOCKSIZE, BLOCKSIZE)));
  EXPECT_EQ(uncached.reports, std::vector<std::string>{});
  EXPECT_EQ(uncached.reader->stats().damaged_blocks, 0u);
}

// With a cache, zlib is asked only for the words of a block libdeflate refuses: while it
// cannot have its memory the block is not called damaged; afterwards it is, once, in the
// words a reader that never lacked memory uses.
class damaged_while_short : public testing::TestWithParam<uint64_t> {};

TEST_P(damaged_while_short, is_reported_only_once_memory_is_there) {
  zlib_image image = spoilt_image();
  opened unhindered;
  ASSERT_NO_FATAL_FAILURE(open_reader(image, GetParam(), &unhindered));
  std::string got;
  ASSERT_EQ(read_block(*unhindered.reader, SPOILT, &got), -EIO);
  ASSERT_EQ(unhindered.reports.size(), 1u);

  opened hindered;
  ASSERT_NO_FATAL_FAILURE(open_reader(image, GetParam(), &hindered));
  short_of_memory = true;
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(read_block(*hindered.reader, SPOILT, &got), -EIO);
  }
  short_of_memory = false;
  EXPECT_EQ(hindered.reports, std::vector<std::string>{});
  EXPECT_EQ(hindered.reader->stats().damaged_blocks, 0u);
  EXPECT_EQ(read_block(*hindered.reader, SPOILT, &got), -EIO);
  EXPECT_EQ(read_block(*hindered.reader, SPOILT, &got), -EIO);
  EXPECT_EQ(hindered.reports, unhindered.reports);
  EXPECT_EQ(hindered.reader->stats().damaged_blocks, 1u);
  EXPECT_EQ(read_block(*hindered.reader, SPOILT + 1, &got), int64_t{BLOCKSIZE});
  EXPECT_TRUE(same_bytes(got, image.data.substr((SPOILT + 1) * BLOCKSIZE, BLOCKSIZE)));
}

INSTANTIATE_TEST_SUITE_P(caches, damaged_while_short,
                         testing::Values(uint64_t{0}, mivex::DEFAULT_CACHE_BYTES),
                         [](const testing::TestParamInfo<uint64_t>& info) {
                           return info.param == 0 ? std::string("uncached") : std::string("cached");
                         });

}  // namespace
