// mivexfuse --cache-dir with the real parts: lighttpd serves the image and logs the range
// of every request, FUSE mounts it, and the cache directory is lib/store's SQLite database.
// A warm directory serves a second mount with no request for a block; what the directory
// holds is never served unchecked, nor kept for another version of the image, nor left
// wrong by a mount killed while it writes.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>

#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lib/format/layout_checks.h"
#include "lib/http/http_source.h"
#include "lib/store/block_key.h"
#include "lib/store/block_store.h"
#include "lib/trust/manifest.h"
#include "support/built_tools.h"
#include "support/crafted_streams.h"
#include "support/delayed_link.h"
#include "support/fuse_mount.h"
#include "support/process.h"
#include "support/reference_image.h"
#include "support/serving.h"
#include "support/spawn.h"
#include "support/summary_line.h"
#include "support/web_server.h"

using namespace mivex;
using namespace testing_support;

namespace {

const std::string MIVEXFUSE = MIVEXFUSE_PATH;
constexpr uint32_t BLOCKSIZE = 65536;

class mivexfuse_cache : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    first_ = new served{};
    second_ = new served{};
    for (served* s : {first_, second_}) {
      s->problem = make_served_image(tools(), s->dir, s == first_ ? 21 : 22, 16,
                                     s->dir.file("fs.mivex"), &s->ext4);
      if (s->problem.empty()) {
        s->image = read_file(s->dir.file("fs.mivex"));
        s->manifest_problem = make_manifest(s->dir.file("fs.mivex"), s->dir.file("fs.manifest"));
      }
    }
  }

  static void TearDownTestSuite() {
    delete first_;
    delete second_;
  }

  void SetUp() override {
    for (served* s : {first_, second_}) {
      ASSERT_EQ(s->problem, "");
      ASSERT_EQ(s->manifest_problem, "");
    }
    std::string why = why_no_fuse_over_http();
    if (!why.empty()) {
      GTEST_SKIP() << why;
    }
    for (const char* dir : {"www", "fuse", "fuse2"}) {
      std::filesystem::create_directory(work_.file(dir));
    }
    put_on_server(*first_);
    server_ = std::make_unique<web_server>(work_.path(), work_.file("www"), range_logging());
    ASSERT_EQ(server_->problem(), "");
  }

  struct served {
    temp_dir dir;
    std::string problem;
    std::string manifest_problem;
    std::string ext4;
    std::string image;
  };

  void put_on_server(const served& s) {
    std::filesystem::copy_file(s.dir.file("fs.mivex"), work_.file("www/fs.mivex"),
                               std::filesystem::copy_options::overwrite_existing);
  }

  std::string url() const { return server_->url("fs.mivex"); }

  // The options of a mount of the served image with the cache directory `dir`.
  static std::vector<std::string> arguments(const std::string& dir, const std::string& manifest) {
    std::vector<std::string> given{"--cache-dir", dir};
    if (!manifest.empty()) {
      given.insert(given.end(), {"--manifest", manifest});
    }
    return given;
  }

  // The block requests logged between two marks.
  std::vector<std::string> requests_between(size_t from, size_t to, const served& s) const {
    return block_requests(server_->access_log().substr(from, to - from), first_block_start(s));
  }

  // Mounts, reads the whole image and compares it with `expected`, unmounts; returns the
  // requests for blocks the mount made.
  // `counters`, when given, gets the mount's stats file as it was after the read.
  std::vector<std::string> read_through(const std::vector<std::string>& given,
                                        const served& expected, const std::string& err = "",
                                        nlohmann::json* counters = nullptr) {
    size_t logged = server_->mark_log();
    fuse_mount mount(url(), work_.file("fuse"), work_.file("stderr"), given);
    EXPECT_TRUE(mount.mounted()) << read_file(work_.file("stderr"));
    if (!mount.mounted()) {
      return {};
    }
    EXPECT_TRUE(same_bytes(read_file(mount.image()), expected.ext4));
    if (counters != nullptr) {
      *counters = nlohmann::json::parse(read_file(mount.stats()), nullptr, false);
    }
    EXPECT_EQ(mount.unmount(), 0);
    EXPECT_EQ(without_summary(read_file(work_.file("stderr"))), err);
    return requests_between(logged, server_->mark_log(), expected);
  }

  static uint64_t first_block_start(const served& s) { return block_range_of(s.image, 0).start; }

  // The store's key of a block of the first image: its digest in the manifest.
  static bool digest_key_of(uint32_t block, block_key* key) {
    manifest parsed;
    std::string text = read_file(first_->dir.file("fs.manifest"));
    if (!parsed.parse(reinterpret_cast<const uint8_t*>(text.data()), text.size()).empty()) {
      return false;
    }
    *key = block_key_from_digest(parsed.block_digest(block));
    return true;
  }

  // Without a manifest: the first image as the server pins it, and the block's number.
  bool pinned_key_of(uint32_t block, block_key* key) const {
    pinned_image image;
    return pinned_first_image(&image) && block_key_without_manifest(image, block, key);
  }

  // The first image as the server pins it now, as a mount of it would.
  bool pinned_first_image(pinned_image* image) const {
    std::string problem;
    std::string warning;
    auto source = http_source::open(url(), http_options{}, &problem, &warning);
    image_layout_info layout;
    const auto* bytes = reinterpret_cast<const uint8_t*>(first_->image.data());
    if (source == nullptr || !check_header(bytes, MIN_IMAGE_SIZE, &layout).empty()) {
      return false;
    }
    image->location = source->resolved_url();
    image->size = source->size();
    image->validator = source->validator();
    return !image->validator.empty() &&
           image_layout_digest(bytes, layout.index_end(), image->layout_digest);
  }

  // Opens the directory's store as a mount would, and checks every entry it holds for a
  // block of the first image (pinned as `image`) against that block's stream in the image
  // file. Returns which blocks it holds.
  static std::vector<bool> check_entries(const std::string& dir, const pinned_image& image) {
    image_layout_info layout;
    const auto* bytes = reinterpret_cast<const uint8_t*>(first_->image.data());
    EXPECT_EQ(check_header(bytes, MIN_IMAGE_SIZE, &layout), "");
    std::vector<bool> held(layout.block_count, false);
    std::unique_ptr<block_store> store;
    EXPECT_EQ(open_block_store(block_store_options{dir, uint64_t{1} << 30, {}}, &store), "");
    for (uint32_t block = 0; store != nullptr && block < layout.block_count; ++block) {
      block_key key;
      std::vector<uint8_t> entry;
      if (!block_key_without_manifest(image, block, &key) || !store->get(key, &entry)) {
        continue;
      }
      block_range range = block_range_of(first_->image, block);
      EXPECT_TRUE(std::string(entry.begin(), entry.end()) ==
                  first_->image.substr(range.start, range.end - range.start))
          << "the entry of block " << block << " is not its stream";
      held[block] = true;
    }
    return held;
  }

  // An image of `blocks` blocks of noise, which no block compresses, on the server as
  // `name`; returns the noise. Its blocks' streams are all a little longer than a block.
  std::string put_noise_image(const std::string& name, uint32_t blocks, uint32_t seed) {
    std::string data = noise(size_t{blocks} * BLOCKSIZE, seed);
    write_file(work_.file(name + ".raw"), data);
    process_result made = run_process({tools().mkmivex, "-b", std::to_string(BLOCKSIZE),
                                       work_.file(name + ".raw"), work_.file("www/" + name)});
    EXPECT_EQ(made.status, 0) << made.err;
    return data;
  }

  // The block requests for `name` logged between two marks, past its header and index.
  std::vector<std::string> image_requests_between(size_t from, size_t to,
                                                  const std::string& image) const {
    return block_requests(server_->access_log().substr(from, to - from),
                          block_range_of(image, 0).start);
  }

  static served* first_;
  static served* second_;
  temp_dir work_;
  std::unique_ptr<web_server> server_;
};

mivexfuse_cache::served* mivexfuse_cache::first_ = nullptr;
mivexfuse_cache::served* mivexfuse_cache::second_ = nullptr;

// A first mount fetches the image and keeps its blocks; a second one with the same
// directory reads it whole without asking the server for a single block.
TEST_F(mivexfuse_cache, a_warm_directory_serves_a_second_mount_without_a_block_request) {
  for (bool with_manifest : {false, true}) {
    SCOPED_TRACE(with_manifest ? "with a manifest" : "without one");
    std::string dir = work_.file(with_manifest ? "cache-m" : "cache");
    std::string manifest = with_manifest ? first_->dir.file("fs.manifest") : "";
    std::string err = with_manifest ? unsigned_warning(manifest) : "";
    nlohmann::json cold;
    EXPECT_FALSE(read_through(arguments(dir, manifest), *first_, err, &cold).empty());
    nlohmann::json warm;
    EXPECT_EQ(read_through(arguments(dir, manifest), *first_, err, &warm),
              std::vector<std::string>{});
    // The counters tell the same: every block the cold mount made, from the server or from
    // the neighbours a miss fetched into the directory, the warm one took from the
    // directory, and both saw every block of the image held there (its zero blocks' streams
    // too).
    ASSERT_TRUE(cold.is_object() && warm.is_object()) << cold << warm;
    EXPECT_GT(cold["blocks_from"]["source"].get<uint64_t>(), 0u) << cold;
    EXPECT_EQ(warm["blocks_from"]["source"], 0u) << warm;
    EXPECT_EQ(
        warm["blocks_from"]["disk"].get<uint64_t>(),
        cold["blocks_from"]["source"].get<uint64_t>() + cold["blocks_from"]["disk"].get<uint64_t>())
        << warm << cold;
    EXPECT_EQ(cold["disk"]["blocks_held"], cold["block_count"]) << cold;
    EXPECT_EQ(warm["disk"]["blocks_held"], warm["block_count"]) << warm;
    EXPECT_EQ(warm["disk"]["share"], 1.0) << warm;
  }
}

// A new version of the image at the same URL has another ETag: none of the old blocks is
// used for it, even where the two images' blocks have the same place and length.
TEST_F(mivexfuse_cache, a_changed_image_never_reuses_the_old_blocks) {
  std::string dir = work_.file("cache");
  EXPECT_FALSE(read_through(arguments(dir, ""), *first_).empty());
  put_on_server(*second_);
  std::vector<std::string> fetched = read_through(arguments(dir, ""), *second_);
  EXPECT_FALSE(fetched.empty());
  // The directory now holds both versions' blocks, and each is told apart by its key.
  put_on_server(*first_);
  EXPECT_FALSE(read_through(arguments(dir, ""), *first_).empty());
}

// An entry that is wrong on disk is refused when it is used and fetched from the server
// again: a sound stream of the right length put under a block's digest (only the
// manifest tells it from the block's), and, without a manifest, a damaged stream put
// under the block's pinned key, which the inflater refuses.
TEST_F(mivexfuse_cache, a_wrong_entry_is_refused_and_its_block_fetched_again) {
  uint32_t wrong = first_data_block(first_->ext4, BLOCKSIZE, 40);
  block_range range = block_range_of(first_->image, wrong);
  std::string stream = first_->image.substr(range.start, range.end - range.start);
  std::string sound_other = zlib_stream_of_length(stream.size(), BLOCKSIZE, 5);
  ASSERT_FALSE(sound_other.empty());
  std::string damaged = stream;
  damaged[damaged.size() / 2] ^= 0x55;
  for (bool with_manifest : {true, false}) {
    SCOPED_TRACE(with_manifest ? "with a manifest" : "without one");
    std::string dir = work_.file(with_manifest ? "cache-m" : "cache");
    std::string manifest = with_manifest ? first_->dir.file("fs.manifest") : "";
    std::string err = with_manifest ? unsigned_warning(manifest) : "";
    EXPECT_FALSE(read_through(arguments(dir, manifest), *first_, err).empty());
    block_key key;
    ASSERT_TRUE(with_manifest ? digest_key_of(wrong, &key) : pinned_key_of(wrong, &key));
    const std::string& put = with_manifest ? sound_other : damaged;
    {
      std::unique_ptr<block_store> store;
      ASSERT_EQ(open_block_store(block_store_options{dir, uint64_t{1} << 30, {}}, &store), "");
      store->put(key, reinterpret_cast<const uint8_t*>(put.data()), put.size());
      store->flush();
    }
    std::vector<std::string> fetched = read_through(arguments(dir, manifest), *first_, err);
    ASSERT_EQ(fetched.size(), 1u) << testing::PrintToString(fetched);
    EXPECT_NE(fetched[0].find("bytes=" + std::to_string(range.start) + "-"), std::string::npos)
        << fetched[0];
    // Refused, erased, and the block as fetched kept in its place: no request the next time.
    EXPECT_EQ(read_through(arguments(dir, manifest), *first_, err), std::vector<std::string>{});
  }
}

// A mount killed with SIGKILL in the middle of a fast first read, while it fetches ahead
// and writes what it fetched, round after round on one directory: each time the directory
// holds only right entries, and no fewer than before; a new mount then serves every byte,
// the blocks kept from the directory and only the others from the server, and says
// nothing of the directory.
TEST_F(mivexfuse_cache, a_mount_killed_while_it_writes_leaves_only_sound_blocks_behind) {
  std::string dir = work_.file("cache");
  pinned_image image;
  ASSERT_TRUE(pinned_first_image(&image));
  const std::string& ext4 = first_->ext4;
  std::vector<bool> kept;
  for (int round = 1; round <= 5; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    size_t read_to = ext4.size() * round / 6;
    {
      fuse_mount mount(url(), work_.file("fuse"), work_.file("stderr"), arguments(dir, ""));
      ASSERT_TRUE(mount.mounted()) << read_file(work_.file("stderr"));
      std::string got = read_file_prefix(mount.image(), read_to);
      EXPECT_EQ(mount.end_with(SIGKILL), 128 + SIGKILL);
      EXPECT_TRUE(same_bytes(got, ext4.substr(0, read_to)));
    }
    std::vector<bool> held = check_entries(dir, image);
    for (size_t block = 0; block < kept.size(); ++block) {
      EXPECT_TRUE(held[block] || !kept[block]) << "block " << block << " was lost";
    }
    kept = held;
  }
  size_t kept_count = static_cast<size_t>(std::count(kept.begin(), kept.end(), true));
  EXPECT_GT(kept_count, 0u);
  nlohmann::json counters;
  std::vector<std::string> fetched = read_through(arguments(dir, ""), *first_, "", &counters);
  ASSERT_TRUE(counters.is_object()) << counters;
  EXPECT_GT(counters["blocks_from"]["disk"].get<size_t>(), 0u) << counters;
  EXPECT_LE(counters["blocks_from"]["disk"].get<size_t>(), kept_count) << counters;
  EXPECT_LE(counters["blocks_from"]["source"].get<size_t>(), kept.size() - kept_count) << counters;
  EXPECT_EQ(counters["refused"]["mismatched"], 0u) << counters;
  EXPECT_EQ(counters["refused"]["damaged"], 0u) << counters;
  // What it asked the server for holds none of the blocks kept.
  std::regex range("bytes=([0-9]+)-([0-9]+)");
  for (const std::string& request : fetched) {
    std::smatch match;
    ASSERT_TRUE(std::regex_search(request, match, range)) << request;
    uint64_t first = std::stoull(match[1].str());
    uint64_t last = std::stoull(match[2].str());
    for (uint32_t block = 0; block < kept.size(); ++block) {
      block_range stream = block_range_of(first_->image, block);
      EXPECT_FALSE(kept[block] && stream.start >= first && stream.end - 1 <= last)
          << "block " << block << ", kept, fetched again by " << request;
    }
  }
  // And the directory goes on keeping: it now holds the whole image.
  EXPECT_EQ(read_through(arguments(dir, ""), *first_), std::vector<std::string>{});
}

// What a miss fetches around its block with a cache directory: the stretch of the
// compressed image mivexfuse takes at once, aligned; and a round trip long enough for it.
constexpr uint64_t MISS_SPAN = 8u << 20;
const char SPAN_ROUND_TRIP_MS[] = "20";

// Reads `length` bytes at `offset` of `path` with O_DIRECT, so that the kernel asks for
// those alone and keeps nothing; "" and `*error` set when the read fails.
std::string read_direct(const std::string& path, uint64_t offset, size_t length, int* error) {
  *error = 0;
  int fd = open(path.c_str(), O_RDONLY | O_DIRECT | O_CLOEXEC);
  void* room = nullptr;
  if (fd < 0 || posix_memalign(&room, 4096, length) != 0) {
    *error = errno;
    if (fd >= 0) {
      close(fd);
    }
    return "";
  }
  ssize_t got = pread(fd, room, length, static_cast<off_t>(offset));
  *error = got < 0 ? errno : 0;
  std::string bytes = got > 0 ? std::string(static_cast<char*>(room), size_t(got)) : "";
  std::free(room);
  close(fd);
  return bytes;
}

// The blocks whose streams begin in [low, low + MISS_SPAN) of `image`, of `count` blocks.
block_range span_blocks(const std::string& image, uint32_t count, uint64_t low) {
  block_range blocks{count, count};
  for (uint32_t k = 0; k < count; ++k) {
    uint64_t start = block_range_of(image, k).start;
    if (start >= low && blocks.start == count) {
      blocks.start = k;
    }
    if (start >= low + MISS_SPAN) {
      blocks.end = k;
      break;
    }
  }
  return blocks;
}

// The blocks of [first, end) but `but`, in an order that follows no stream, so that
// read-ahead takes no part.
std::vector<uint32_t> scattered(uint32_t first, uint32_t end, uint32_t but) {
  std::vector<uint32_t> order;
  uint32_t n = end - first;
  for (uint32_t j = 0; j < n; ++j) {
    uint32_t k = first + (j * 37 + 11) % n;
    if (k != but) {
      order.push_back(k);
    }
  }
  return order;
}

// A cold read of one block asks the server once, for the whole aligned span around it;
// its neighbours then come from the directory without a request, checked (with a manifest
// by their digests, else by inflating them), and a block past the span starts another.
TEST_F(mivexfuse_cache, a_miss_fetches_its_span_in_one_request_and_the_neighbours_from_disk) {
  constexpr uint32_t COUNT = 320;
  constexpr uint32_t ASKED = 150;
  std::string data = put_noise_image("noise.mivex", COUNT, 31);
  std::string image = read_file(work_.file("www/noise.mivex"));
  ASSERT_EQ(make_manifest(work_.file("www/noise.mivex"), work_.file("noise.manifest")), "");
  uint64_t low = block_range_of(image, ASKED).start / MISS_SPAN * MISS_SPAN;
  block_range span = span_blocks(image, COUNT, low);
  ASSERT_TRUE(span.start < ASKED && ASKED + 1 < span.end && span.end < COUNT);
  delayed_link link(DELAY_PROXY_PATH, *server_, work_.path(), SPAN_ROUND_TRIP_MS);
  ASSERT_TRUE(link.up());
  for (bool with_manifest : {false, true}) {
    SCOPED_TRACE(with_manifest ? "with a manifest" : "without one");
    std::vector<std::string> given{"--cache-dir", work_.file(with_manifest ? "cache-m" : "cache")};
    if (with_manifest) {
      given.insert(given.end(), {"--manifest", work_.file("noise.manifest")});
    }
    fuse_mount mount(link.url("noise.mivex"), work_.file("fuse"), work_.file("stderr"), given);
    ASSERT_TRUE(mount.mounted()) << read_file(work_.file("stderr"));
    int error = 0;
    size_t before = server_->mark_log();
    EXPECT_TRUE(
        same_bytes(read_direct(mount.image(), uint64_t{ASKED} * BLOCKSIZE + 8192, 4096, &error),
                   data.substr(size_t{ASKED} * BLOCKSIZE + 8192, 4096)));
    size_t asked = server_->mark_log();
    EXPECT_EQ(image_requests_between(before, asked, image),
              std::vector<std::string>{request_line("noise.mivex",
                                                    block_range_of(image, span.start).start,
                                                    block_range_of(image, span.end - 1).end - 1)});
    for (uint32_t k : scattered(span.start, span.end, ASKED)) {
      ASSERT_TRUE(same_bytes(read_direct(mount.image(), uint64_t{k} * BLOCKSIZE, 4096, &error),
                             data.substr(size_t{k} * BLOCKSIZE, 4096)))
          << "block " << k << ": " << std::strerror(error);
    }
    size_t neighbours = server_->mark_log();
    EXPECT_EQ(image_requests_between(asked, neighbours, image), std::vector<std::string>{});
    nlohmann::json counters = nlohmann::json::parse(read_file(mount.stats()), nullptr, false);
    ASSERT_TRUE(counters.is_object());
    EXPECT_EQ(counters["blocks_from"]["source"], 1u) << counters;
    EXPECT_EQ(counters["blocks_from"]["disk"], span.end - span.start - 1) << counters;
    EXPECT_EQ(counters["disk"]["blocks_held"], span.end - span.start) << counters;
    EXPECT_EQ(counters["refused"]["mismatched"], 0u) << counters;
    EXPECT_EQ(counters["refused"]["damaged"], 0u) << counters;
    // The first block of the next span: the rest of the image, which ends before that span
    // would.
    EXPECT_TRUE(same_bytes(read_direct(mount.image(), uint64_t{span.end} * BLOCKSIZE, 4096, &error),
                           data.substr(size_t{span.end} * BLOCKSIZE, 4096)));
    EXPECT_EQ(
        image_requests_between(neighbours, server_->mark_log(), image),
        std::vector<std::string>{request_line("noise.mivex", block_range_of(image, span.end).start,
                                              block_range_of(image, COUNT - 1).end - 1)});
    EXPECT_EQ(mount.unmount(), 0);
    EXPECT_EQ(without_summary(read_file(work_.file("stderr"))),
              with_manifest ? unsigned_warning(work_.file("noise.manifest")) : "");
  }
}

// The byte ranges that request lines ask for, in order of their starts.
std::vector<std::pair<uint64_t, uint64_t>> ranges_of(const std::vector<std::string>& lines) {
  std::vector<std::pair<uint64_t, uint64_t>> ranges;
  for (const std::string& line : lines) {
    size_t at = line.rfind("bytes=");
    size_t dash = line.find('-', at);
    ranges.emplace_back(std::stoull(line.substr(at + 6, dash - at - 6)),
                        std::stoull(line.substr(dash + 1)));
  }
  std::sort(ranges.begin(), ranges.end());
  return ranges;
}

// A sequential read from a distant server with an empty directory fetches the streams
// ahead of it apart, in large ranges that together ask for every block once, and keeps
// them all there; a second mount reads the image whole from the directory alone.
TEST_F(mivexfuse_cache, a_distant_sequential_read_fetches_each_block_once_in_large_ranges) {
  constexpr uint32_t COUNT = 480;
  std::string data = put_noise_image("noise.mivex", COUNT, 36);
  std::string image = read_file(work_.file("www/noise.mivex"));
  delayed_link link(DELAY_PROXY_PATH, *server_, work_.path(), SPAN_ROUND_TRIP_MS);
  ASSERT_TRUE(link.up());
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "cold" : "warm");
    size_t before = server_->mark_log();
    nlohmann::json counters;
    {
      fuse_mount mount(link.url("noise.mivex"), work_.file("fuse"), work_.file("stderr"),
                       {"--cache-dir", work_.file("cache")});
      ASSERT_TRUE(mount.mounted()) << read_file(work_.file("stderr"));
      EXPECT_TRUE(same_bytes(read_file(mount.image()), data));
      counters = nlohmann::json::parse(read_file(mount.stats()), nullptr, false);
      EXPECT_EQ(mount.unmount(), 0);
    }
    EXPECT_EQ(without_summary(read_file(work_.file("stderr"))), "");
    ASSERT_TRUE(counters.is_object());
    std::vector<std::string> requests = image_requests_between(before, server_->mark_log(), image);
    if (round == 1) {
      EXPECT_EQ(requests, std::vector<std::string>{});
      EXPECT_EQ(counters["blocks_from"]["source"], 0u) << counters;
      EXPECT_EQ(counters["blocks_from"]["disk"], COUNT) << counters;
      continue;
    }
    // Every byte of the blocks' streams once: each range begins where the last ended.
    std::vector<std::pair<uint64_t, uint64_t>> ranges = ranges_of(requests);
    ASSERT_FALSE(ranges.empty());
    EXPECT_EQ(ranges.front().first, block_range_of(image, 0).start);
    EXPECT_EQ(ranges.back().second, block_range_of(image, COUNT - 1).end - 1);
    for (size_t k = 1; k < ranges.size(); ++k) {
      EXPECT_EQ(ranges[k].first, ranges[k - 1].second + 1) << requests[k];
    }
    // Large ranges: a block to a request would be COUNT of them, and read-ahead alone
    // makes a few blocks to each.
    EXPECT_LE(ranges.size(), COUNT / 8) << testing::PrintToString(requests);
    // The first read's miss fetched its span into the directory, and was served from there.
    EXPECT_EQ(counters["blocks_from"]["source"].get<uint64_t>() +
                  counters["blocks_from"]["disk"].get<uint64_t>(),
              COUNT)
        << counters;
    EXPECT_EQ(counters["disk"]["blocks_held"], COUNT) << counters;
  }
}

// A span that holds a block the manifest does not describe keeps its other blocks and
// refuses that one: a read of it then asks for it alone, twice (the second look), and fails
// with EIO and one message, while every other block of the span is served from disk.
TEST_F(mivexfuse_cache, a_span_keeps_its_sound_blocks_and_refuses_one_the_manifest_denies) {
  constexpr uint32_t COUNT = 320;
  constexpr uint32_t ASKED = 150;
  constexpr uint32_t WRONG = 152;
  std::string data = put_noise_image("noise.mivex", COUNT, 32);
  ASSERT_EQ(make_manifest(work_.file("www/noise.mivex"), work_.file("noise.manifest")), "");
  damage_block(work_.file("www/noise.mivex"), WRONG);
  std::string image = read_file(work_.file("www/noise.mivex"));
  block_range span =
      span_blocks(image, COUNT, block_range_of(image, ASKED).start / MISS_SPAN * MISS_SPAN);
  ASSERT_TRUE(span.start < WRONG && WRONG < span.end);
  delayed_link link(DELAY_PROXY_PATH, *server_, work_.path(), SPAN_ROUND_TRIP_MS);
  ASSERT_TRUE(link.up());
  std::string url = link.url("noise.mivex");
  fuse_mount mount(
      url, work_.file("fuse"), work_.file("stderr"),
      {"--cache-dir", work_.file("cache"), "--manifest", work_.file("noise.manifest")});
  ASSERT_TRUE(mount.mounted()) << read_file(work_.file("stderr"));
  int error = 0;
  size_t before = server_->mark_log();
  EXPECT_TRUE(same_bytes(read_direct(mount.image(), uint64_t{ASKED} * BLOCKSIZE, 4096, &error),
                         data.substr(size_t{ASKED} * BLOCKSIZE, 4096)));
  size_t asked = server_->mark_log();
  EXPECT_EQ(image_requests_between(before, asked, image).size(), 1u);
  nlohmann::json counters = nlohmann::json::parse(read_file(mount.stats()), nullptr, false);
  EXPECT_EQ(counters["refused"]["mismatched"], 1u) << counters;
  EXPECT_EQ(counters["disk"]["blocks_held"], span.end - span.start - 1) << counters;
  for (uint32_t k : scattered(span.start, span.end, ASKED)) {
    std::string got = read_direct(mount.image(), uint64_t{k} * BLOCKSIZE, 4096, &error);
    if (k == WRONG) {
      EXPECT_EQ(got, "");
      EXPECT_EQ(error, EIO);
    } else {
      ASSERT_TRUE(same_bytes(got, data.substr(size_t{k} * BLOCKSIZE, 4096))) << "block " << k;
    }
  }
  block_range wrong = block_range_of(image, WRONG);
  std::string alone = request_line("noise.mivex", wrong.start, wrong.end - 1);
  EXPECT_EQ(image_requests_between(asked, server_->mark_log(), image),
            (std::vector<std::string>{alone, alone}));
  counters = nlohmann::json::parse(read_file(mount.stats()), nullptr, false);
  EXPECT_EQ(counters["refused"]["mismatched"], 3u) << counters;
  EXPECT_EQ(counters["blocks_from"]["disk"], span.end - span.start - 2) << counters;
  EXPECT_EQ(counters["damaged_blocks"], 1u) << counters;
  EXPECT_EQ(mount.unmount(), 0);
  EXPECT_EQ(without_summary(read_file(work_.file("stderr"))),
            unsigned_warning(work_.file("noise.manifest")) + "mivexfuse: " + url + ": block " +
                std::to_string(WRONG) + " does not match the manifest\n");
}

// --prefetch all fetches the whole image into the directory in the background while the
// mount serves reads; the stats file then shows it all held, and a second mount with the
// same directory asks the server for no block, neither to prefetch nor to read.
TEST_F(mivexfuse_cache, prefetch_all_fills_the_directory_and_a_second_mount_fetches_nothing) {
  for (bool with_manifest : {false, true}) {
    SCOPED_TRACE(with_manifest ? "with a manifest" : "without one");
    std::string dir = work_.file(with_manifest ? "cache-m" : "cache");
    std::string manifest = with_manifest ? first_->dir.file("fs.manifest") : "";
    std::string err = with_manifest ? unsigned_warning(manifest) : "";
    std::vector<std::string> given{"--prefetch", "all"};
    for (const std::string& argument : arguments(dir, manifest)) {
      given.push_back(argument);
    }
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(round == 0 ? "first mount" : "second mount");
      size_t before = server_->mark_log();
      fuse_mount mount(url(), work_.file("fuse"), work_.file("stderr"), given);
      ASSERT_TRUE(mount.mounted()) << read_file(work_.file("stderr"));
      // Read while the prefetching runs: every byte as the image holds it.
      EXPECT_TRUE(same_bytes(read_file(mount.image()), first_->ext4));
      nlohmann::json counters;
      EXPECT_TRUE(wait_until(
          [&] {
            counters = nlohmann::json::parse(read_file(mount.stats()), nullptr, false);
            return counters.is_object() &&
                   counters["disk"]["blocks_held"] == counters["block_count"];
          },
          120))
          << counters;
      EXPECT_EQ(counters["disk"]["share"], 1.0) << counters;
      EXPECT_EQ(mount.unmount(), 0);
      EXPECT_EQ(without_summary(read_file(work_.file("stderr"))), err);
      std::vector<std::string> fetched = requests_between(before, server_->mark_log(), *first_);
      if (round == 0) {
        EXPECT_FALSE(fetched.empty());
      } else {
        EXPECT_EQ(fetched, std::vector<std::string>{});
        EXPECT_EQ(counters["blocks_from"]["source"], 0u) << counters;
      }
    }
  }
}

// A directory too small for the image: --prefetch all says so once and fetches nothing
// ahead when its bound cannot hold the image's file; when the file fits but the directory
// fills anyway (another image holds most of it), it stops at the first block the directory
// drops, saying so once. Either way the mount serves the image.
TEST_F(mivexfuse_cache, prefetch_all_says_once_that_the_directory_is_too_small) {
  std::string probe = work_.file("probe");
  std::unique_ptr<block_store> store;
  ASSERT_EQ(open_block_store(block_store_options{probe, BLOCK_STORE_MIN_SIZE, {}}, &store), "");
  uint64_t room = store->capacity();
  store.reset();
  std::string dir = work_.file("small");
  // Mounts `name` with --prefetch all and the small directory, waits for `line` on standard
  // error (or, when it is "", for the whole image held), reads the image whole, unmounts.
  auto fill = [&](const std::string& name, const std::string& data, const std::string& line) {
    std::string image = read_file(work_.file("www/" + name));
    size_t before = server_->mark_log();
    fuse_mount mount(server_->url(name), work_.file("fuse"), work_.file("stderr"),
                     {"--prefetch", "all", "--cache-dir", dir, "--cache-dir-size", "16M"});
    ASSERT_TRUE(mount.mounted()) << read_file(work_.file("stderr"));
    EXPECT_TRUE(wait_until(
        [&] {
          if (!line.empty()) {
            return read_file(work_.file("stderr")) == line;
          }
          nlohmann::json counters = nlohmann::json::parse(read_file(mount.stats()), nullptr, false);
          return counters.is_object() && counters["disk"]["share"] == 1.0;
        },
        60))
        << read_file(work_.file("stderr"));
    if (line.rfind("mivexfuse: " + dir + ": --prefetch all does not", 0) == 0) {
      EXPECT_EQ(image_requests_between(before, server_->mark_log(), image),
                std::vector<std::string>{});
    }
    EXPECT_TRUE(same_bytes(read_file(mount.image()), data));
    EXPECT_EQ(mount.unmount(), 0);
    EXPECT_EQ(without_summary(read_file(work_.file("stderr"))), line);
  };
  {
    SCOPED_TRACE("an image larger than the directory");
    std::string data = put_noise_image("large.mivex", 214, 33);
    uint64_t image_bytes = std::filesystem::file_size(work_.file("www/large.mivex"));
    ASSERT_GT(image_bytes, room);
    fill("large.mivex", data,
         "mivexfuse: " + dir + ": --prefetch all does not fetch the image ahead: its " +
             std::to_string(image_bytes) + " bytes do not fit in the " + std::to_string(room) +
             " that the directory's --cache-dir-size of " + std::to_string(BLOCK_STORE_MIN_SIZE) +
             " leaves for blocks\n");
  }
  {
    SCOPED_TRACE("two images that fit one by one, not together");
    std::string first = put_noise_image("first.mivex", 150, 34);
    std::string second = put_noise_image("second.mivex", 150, 35);
    ASSERT_LT(std::filesystem::file_size(work_.file("www/second.mivex")), room);
    std::filesystem::remove_all(dir);
    fill("first.mivex", first, "");
    fill("second.mivex", second,
         "mivexfuse: " + dir +
             ": full before it held the whole image: --prefetch all stops (a larger "
             "--cache-dir-size holds it)\n");
  }
}

// Two mounts of the image read it at once through one directory; a third finds all it
// needs there.
TEST_F(mivexfuse_cache, two_mounts_share_one_directory_at_once) {
  std::string dir = work_.file("cache");
  {
    fuse_mount one(url(), work_.file("fuse"), work_.file("stderr"), arguments(dir, ""));
    fuse_mount two(url(), work_.file("fuse2"), work_.file("stderr2"), arguments(dir, ""));
    ASSERT_TRUE(one.mounted()) << read_file(work_.file("stderr"));
    ASSERT_TRUE(two.mounted()) << read_file(work_.file("stderr2"));
    std::string got_one;
    std::string got_two;
    std::thread reader([&] { got_one = read_file(one.image()); });
    got_two = read_file(two.image());
    reader.join();
    EXPECT_TRUE(same_bytes(got_one, first_->ext4));
    EXPECT_TRUE(same_bytes(got_two, first_->ext4));
    EXPECT_EQ(one.unmount(), 0);
    EXPECT_EQ(two.unmount(), 0);
    EXPECT_EQ(without_summary(read_file(work_.file("stderr"))), "");
    EXPECT_EQ(without_summary(read_file(work_.file("stderr2"))), "");
  }
  EXPECT_EQ(read_through(arguments(dir, ""), *first_), std::vector<std::string>{});
}

// A directory on a read-only filesystem, or on a full one: one message, and the mount
// reads the image from the server as without a directory.
TEST_F(mivexfuse_cache, an_unusable_directory_is_told_once_and_the_mount_works) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "mounting a tmpfs needs root";
  }
  struct unusable_case {
    const char* what;
    const char* tmpfs_options;
    std::string message_start;
  };
  std::string dir = work_.file("tmpfs");
  const unusable_case cases[] = {
      {"read-only", "ro,size=64m", "mivexfuse: "},
      {"full", "size=256k", "mivexfuse: "},
  };
  for (const unusable_case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::create_directory(dir);
    ASSERT_EQ(mount("tmpfs", dir.c_str(), "tmpfs", 0, c.tmpfs_options), 0) << strerror(errno);
    size_t logged = server_->mark_log();
    {
      fuse_mount mount(url(), work_.file("fuse"), work_.file("stderr"),
                       arguments(dir + "/blocks", ""));
      EXPECT_TRUE(mount.mounted()) << read_file(work_.file("stderr"));
      if (mount.mounted()) {
        EXPECT_TRUE(same_bytes(read_file(mount.image()), first_->ext4));
        EXPECT_EQ(mount.unmount(), 0);
      }
    }
    EXPECT_FALSE(requests_between(logged, server_->mark_log(), *first_).empty());
    std::string err = without_summary(read_file(work_.file("stderr")));
    EXPECT_EQ(err.rfind(c.message_start, 0), 0u) << err;
    EXPECT_NE(err.find(dir + "/blocks"), std::string::npos) << err;
    EXPECT_NE(err.find("; the mount goes on without it\n"), std::string::npos) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_EQ(umount(dir.c_str()), 0) << strerror(errno);
  }
}

// What the command line refuses about the cache directory, before anything is mounted.
TEST_F(mivexfuse_cache, the_command_line_refuses_a_directory_it_cannot_use) {
  std::string url = server_->url("fs.mivex");
  struct refusal_case {
    std::vector<std::string> arguments;
    std::string message;
  };
  const refusal_case cases[] = {
      {{"--cache-dir", work_.file("cache"), first_->dir.file("fs.mivex")},
       "--cache-dir keeps what is fetched from a URL: an image file is read from its own disk "
       "already"},
      {{"-c", "0", "--cache-dir", work_.file("cache"), url},
       "--cache-dir serves blocks through the cache of inflated blocks: not with -c 0"},
      {{"--cache-dir-size", "1M", "--cache-dir", work_.file("cache"), url},
       "--cache-dir-size takes a size in bytes, optionally with K, M or G, of at least 16M, not "
       "\"1M\""},
      {{"--cache-dir", "", url}, "--cache-dir takes a directory, not an empty name"},
  };
  for (const refusal_case& c : cases) {
    expect_refused(c.arguments, work_.file("fuse"), c.message);
  }
  EXPECT_FALSE(std::filesystem::exists(work_.file("cache")));
}

}  // namespace

namespace {

// The requests of a log that are not for the image's blocks, sorted: those a mount makes
// at once come in any order. `zero_looks` gets the number of requests for one block of
// zeros alone (the reader learns the zero block's stream from one at open), and
// `other_blocks` the number of other requests for blocks.
std::vector<std::string> opening_requests(const std::string& log, const std::string& image,
                                          const std::string& ext4, size_t* zero_looks,
                                          size_t* other_blocks) {
  std::vector<std::string> found;
  *zero_looks = 0;
  *other_blocks = 0;
  uint32_t first = block_range_of(image, 0).start;
  uint32_t block_count = static_cast<uint32_t>(ext4.size() / BLOCKSIZE);
  std::vector<std::string> blocks = block_requests(log, first);
  for (const std::string& line : blocks) {
    bool zero_look = false;
    for (uint32_t k = 0; k < block_count; ++k) {
      block_range range = block_range_of(image, k);
      std::string asked =
          "bytes=" + std::to_string(range.start) + "-" + std::to_string(range.end - 1);
      if (line.size() >= asked.size() &&
          line.compare(line.size() - asked.size(), asked.size(), asked) == 0) {
        zero_look =
            ext4.compare(uint64_t{k} * BLOCKSIZE, BLOCKSIZE, std::string(BLOCKSIZE, '\0')) == 0;
        break;
      }
    }
    ++*(zero_look ? zero_looks : other_blocks);
  }
  std::istringstream lines(log);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind("GET /mark-", 0) != 0 &&
        std::find(blocks.begin(), blocks.end(), line) == blocks.end()) {
      found.push_back(line);
    }
  }
  std::sort(found.begin(), found.end());
  return found;
}

}  // namespace

// Before it serves, a mount of each kind asks for the image's start once, the header and
// the index with it, and for what it looks for beside the image at the same time: nothing
// twice. With a warm directory nothing else; a trace's or --prefetch all's blocks may
// follow. Every byte then reads as the image holds it.
TEST_F(mivexfuse_cache, each_kind_of_mount_asks_for_the_header_and_index_once) {
  const std::string start = "GET /fs.mivex HTTP/1.1 206 bytes=0-262143";
  const std::string no_trace = "GET /fs.mivex.trace HTTP/1.1 404 -";
  const std::string trace = "GET /fs.mivex.trace HTTP/1.1 200 -";
  const std::string manifest = "GET /fs.mivex.manifest HTTP/1.1 200 -";
  std::filesystem::copy_file(first_->dir.file("fs.manifest"), work_.file("www/fs.mivex.manifest"));
  // A trace of this image, recorded by a mount that reads its first blocks.
  std::string recorded = work_.file("recorded.trace");
  {
    fuse_mount mount(url(), work_.file("fuse"), work_.file("stderr"), {"--record", recorded});
    ASSERT_TRUE(mount.mounted()) << read_file(work_.file("stderr"));
    EXPECT_EQ(read_file(mount.image()).size(), first_->ext4.size());
    EXPECT_EQ(mount.unmount(), 0);
  }
  ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(recorded); }, 30));
  struct mount_kind {
    const char* name;
    std::vector<std::string> given;
    bool beside;  // the trace is put beside the image
    std::vector<std::string> expected;
    bool blocks_may_follow;  // prefetching starts as the mount serves
  };
  std::string cache = work_.file("cache");
  const mount_kind kinds[] = {
      {"plain", {}, false, {start, no_trace}, false},
      {"manifest",
       {"--manifest", server_->url("fs.mivex.manifest")},
       false,
       {start, manifest, no_trace},
       false},
      {"empty cache directory", {"--cache-dir", cache}, false, {start, no_trace}, false},
      {"warm cache directory", {"--cache-dir", cache}, false, {start, no_trace}, false},
      {"prefetch all",
       {"--cache-dir", work_.file("cache-all"), "--prefetch", "all"},
       false,
       {start},
       true},
      {"trace beside the image", {}, true, {start, trace}, true},
  };
  for (const mount_kind& kind : kinds) {
    SCOPED_TRACE(kind.name);
    std::filesystem::remove(work_.file("www/fs.mivex.trace"));
    if (kind.beside) {
      std::filesystem::copy_file(recorded, work_.file("www/fs.mivex.trace"));
    }
    size_t before = server_->mark_log();
    fuse_mount mount(url(), work_.file("fuse"), work_.file("stderr"), kind.given);
    ASSERT_TRUE(mount.mounted()) << read_file(work_.file("stderr"));
    size_t mounted = server_->mark_log();
    size_t zero_looks = 0;
    size_t other_blocks = 0;
    EXPECT_EQ(opening_requests(server_->access_log().substr(before, mounted - before),
                               first_->image, first_->ext4, &zero_looks, &other_blocks),
              kind.expected)
        << server_->access_log().substr(before, mounted - before);
    bool warm = std::string(kind.name) == "warm cache directory";
    EXPECT_LE(zero_looks, warm ? 0u : 4u);
    if (!kind.blocks_may_follow) {
      EXPECT_EQ(other_blocks, 0u) << server_->access_log().substr(before, mounted - before);
    }
    EXPECT_TRUE(same_bytes(read_file(mount.image()), first_->ext4));
    EXPECT_EQ(mount.unmount(), 0);
  }
}
