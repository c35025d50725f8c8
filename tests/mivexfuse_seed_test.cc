// mivexfuse --seed with the real parts: lighttpd serves a new version of an image and logs
// the range of every request, FUSE mounts it, and the old version on disk is the seed.
// Only the blocks that changed are fetched; what a seed gives is checked against the new
// version's manifest, so a seed that is no image, that changes while mounted, or whose
// own manifest lies costs fetches and one message, never wrong bytes.
#include <gtest/gtest.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "lib/trust/manifest.h"
#include "support/built_tools.h"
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

// The blocks of the filesystem that the new version rewrites in place: apart, so that each
// is a request of its own.
const uint32_t CHANGED[] = {3, 40, 77, 150, 201};

// Version 1, its filesystem with some blocks rewritten in place as version 2, both
// compressed with the same settings, and both their manifests.
struct versions {
  temp_dir dir;
  std::string problem;
  std::string ext4_v1;
  std::string ext4_v2;
  std::string image_v1;
  std::string image_v2;

  std::string v1() const { return dir.file("fs.mivex"); }
  std::string v2() const { return dir.file("v2.mivex"); }
  std::string v1_manifest() const { return dir.file("fs.manifest"); }
  std::string v2_manifest() const { return dir.file("v2.manifest"); }

  void make() {
    problem = make_served_image(tools(), dir, 31, 16, v1(), &ext4_v1);
    if (!problem.empty()) {
      return;
    }
    ext4_v2 = ext4_v1;
    std::mt19937 random(7);
    for (uint32_t block : CHANGED) {
      for (uint32_t k = 0; k < BLOCKSIZE; ++k) {
        ext4_v2[uint64_t{block} * BLOCKSIZE + k] = static_cast<char>(random() & 0xff);
      }
    }
    write_file(dir.file("v2.ext4"), ext4_v2);
    process_result made = run_process({tools().mkmivex, dir.file("v2.ext4"), v2()});
    if (made.status != 0) {
      problem = "mkmivex failed: " + made.err;
      return;
    }
    problem = make_manifest(v1(), v1_manifest());
    if (problem.empty()) {
      problem = make_manifest(v2(), v2_manifest());
    }
    image_v1 = read_file(v1());
    image_v2 = read_file(v2());
  }
};

// What a mount read and fetched.
struct mount_result {
  bool mounted = false;
  int status = -1;
  std::string err;  // without the summary line
  std::vector<std::string> requests;
  nlohmann::json counters;
};

class mivexfuse_seed : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    made_ = new versions{};
    made_->make();
  }

  static void TearDownTestSuite() { delete made_; }

  void SetUp() override {
    ASSERT_EQ(made_->problem, "");
    std::string why = why_no_fuse_over_http();
    if (!why.empty()) {
      GTEST_SKIP() << why;
    }
    for (const char* dir : {"www", "fuse", "seeds"}) {
      std::filesystem::create_directory(work_.file(dir));
    }
    std::filesystem::copy_file(made_->v2(), work_.file("www/v2.mivex"));
    server_ = std::make_unique<web_server>(work_.path(), work_.file("www"), range_logging());
    ASSERT_EQ(server_->problem(), "");
    image_url_ = server_->url("v2.mivex");
  }

  // The mounts read the image through bench/delay_proxy from now on: a distant server,
  // where the streams ahead of a sequential reader are fetched apart, and a miss with a
  // cache directory fetches its neighbours.
  void go_through_delayed_link() {
    link_ = std::make_unique<delayed_link>(DELAY_PROXY_PATH, *server_, work_.path(), "20");
    ASSERT_TRUE(link_->up());
    image_url_ = link_->url("v2.mivex");
  }

  // A copy of version 1 in the work directory, with its manifest beside it when asked.
  std::string seed_copy(const std::string& name, bool with_manifest) {
    std::string path = work_.file(name);
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::filesystem::copy_file(made_->v1(), path);
    if (with_manifest) {
      std::filesystem::copy_file(made_->v1_manifest(), path + ".manifest");
    }
    return path;
  }

  // The mount's arguments: `seeds`, and the options of `more_options_`.
  std::vector<std::string> arguments(const std::vector<std::string>& seeds) const {
    std::vector<std::string> given{"--manifest", made_->v2_manifest()};
    given.insert(given.end(), more_options_.begin(), more_options_.end());
    for (const std::string& seed : seeds) {
      given.insert(given.end(), {"--seed", seed});
    }
    given.push_back(image_url_);
    return given;
  }

  std::string unsigned_warning() const {
    return testing_support::unsigned_warning(made_->v2_manifest());
  }

  // Mounts version 2 with `seeds`, runs `meanwhile` once it is mounted, reads the image
  // whole and compares it with version 2's filesystem, and unmounts.
  mount_result read_through(const std::vector<std::string>& seeds,
                            const std::function<void()>& meanwhile = {}) {
    mount_result result;
    size_t logged = server_->mark_log();
    {
      std::vector<std::string> given = arguments(seeds);
      std::string image = given.back();
      given.pop_back();
      fuse_mount mount(image, work_.file("fuse"), work_.file("stderr"), given);
      result.mounted = mount.mounted();
      if (result.mounted) {
        if (meanwhile) {
          meanwhile();
        }
        EXPECT_TRUE(same_bytes(read_file(mount.image()), made_->ext4_v2));
        result.counters = nlohmann::json::parse(read_file(mount.stats()), nullptr, false);
        result.status = mount.unmount();
      }
    }
    result.err = without_summary(read_file(work_.file("stderr")));
    size_t marked = server_->mark_log();
    std::string log = server_->access_log();
    result.requests = block_requests(log.substr(logged, marked - logged),
                                     block_range_of(made_->image_v2, 0).start);
    std::sort(result.requests.begin(), result.requests.end());
    return result;
  }

  // The request lines for `blocks`, one each, as the log shows them.
  static std::vector<std::string> requests_for(const std::vector<uint32_t>& blocks) {
    std::vector<std::string> lines;
    for (uint32_t block : blocks) {
      block_range range = block_range_of(made_->image_v2, block);
      lines.push_back(request_line("v2.mivex", range.start, range.end - 1));
    }
    std::sort(lines.begin(), lines.end());
    return lines;
  }

  // Every block that holds data, and the zero block learnt, was made from the seed or the
  // server, once.
  static void expect_every_block_counted(const nlohmann::json& counters) {
    ASSERT_TRUE(counters.is_object()) << counters;
    EXPECT_EQ(counters["blocks_from"]["seed"].get<uint64_t>() +
                  counters["blocks_from"]["source"].get<uint64_t>(),
              data_blocks() + 1)
        << counters;
    EXPECT_EQ(counters["blocks_from"]["disk"], 0u) << counters;
  }

  // The blocks of version 2 that are not all zeros.
  static uint64_t data_blocks() {
    const std::string zeros(BLOCKSIZE, '\0');
    uint64_t count = 0;
    for (uint64_t k = 0; k < made_->ext4_v2.size() / BLOCKSIZE; ++k) {
      count += made_->ext4_v2.compare(k * BLOCKSIZE, BLOCKSIZE, zeros) != 0 ? 1 : 0;
    }
    return count;
  }

  // A mount that fetched only the `fetched` blocks, and took every other from the seeds:
  // each block that holds data, and the one zero block whose stream the reader learns by
  // inflating it (the others are answered from that stream).
  void expect_only_fetched(const mount_result& got, const std::string& err,
                           const std::vector<uint32_t>& fetched) {
    ASSERT_TRUE(got.mounted) << got.err;
    EXPECT_EQ(got.status, 0);
    EXPECT_EQ(got.err, err);
    EXPECT_EQ(got.requests, requests_for(fetched));
    EXPECT_EQ(got.counters["blocks_from"]["source"], fetched.size()) << got.counters;
    EXPECT_EQ(got.counters["blocks_from"]["seed"], data_blocks() - fetched.size() + 1)
        << got.counters;
    EXPECT_EQ(got.counters["blocks_from"]["disk"], 0u) << got.counters;
  }

  void expect_only_changes_fetched(const mount_result& got, const std::string& err) {
    expect_only_fetched(got, err, std::vector<uint32_t>(std::begin(CHANGED), std::end(CHANGED)));
  }

  static versions* made_;
  std::vector<std::string> more_options_;
  temp_dir work_;
  std::unique_ptr<web_server> server_;
  std::unique_ptr<delayed_link> link_;
  std::string image_url_;
};

versions* mivexfuse_seed::made_ = nullptr;

// The old version as seed: only the rewritten blocks come from the server, one request
// each, whether the seed's digests come from its own manifest or are computed, and the
// counters of both mounts are the same.
TEST_F(mivexfuse_seed, only_the_changed_blocks_are_fetched) {
  mount_result computed = read_through({seed_copy("plain/fs.mivex", false)});
  expect_only_changes_fetched(computed, unsigned_warning());
  mount_result hinted = read_through({seed_copy("hinted/fs.mivex", true)});
  expect_only_changes_fetched(hinted, unsigned_warning());
  // Blocks found in memory depend on how the kernel's reads and read-ahead met.
  for (const char* from : {"seed", "source", "disk"}) {
    EXPECT_EQ(computed.counters["blocks_from"][from], hinted.counters["blocks_from"][from]) << from;
  }
  EXPECT_EQ(computed.counters["bytes_fetched"], hinted.counters["bytes_fetched"]);
}

// From a distant server, with and without a cache directory: the requests that fetch
// ahead of the sequential read, and a miss's span, leave out the blocks the seed holds,
// so that only the rewritten blocks come from the server, one request each.
TEST_F(mivexfuse_seed, a_distant_sequential_read_fetches_only_what_the_seed_lacks) {
  go_through_delayed_link();
  std::string seed = seed_copy("plain/fs.mivex", true);
  for (bool with_directory : {false, true}) {
    SCOPED_TRACE(with_directory ? "with a cache directory" : "without one");
    more_options_.clear();
    if (with_directory) {
      more_options_ = {"--cache-dir", work_.file("cache")};
    }
    expect_only_changes_fetched(read_through({seed}), unsigned_warning());
  }
}

// --prefetch all with a seed fills the cache directory with what the seed lacks alone:
// the rewritten blocks, one request each; the read that follows takes them from the
// directory and every other block from the seed.
TEST_F(mivexfuse_seed, prefetch_all_fetches_only_what_the_seed_lacks) {
  std::string seed = seed_copy("plain/fs.mivex", true);
  more_options_ = {"--prefetch", "all", "--cache-dir", work_.file("cache")};
  std::string stats = work_.file("fuse/stats");
  mount_result got = read_through({seed}, [&] {
    nlohmann::json counters;
    EXPECT_TRUE(wait_until(
        [&] {
          counters = nlohmann::json::parse(read_file(stats), nullptr, false);
          return counters.is_object() && counters["disk"]["blocks_held"] == std::size(CHANGED);
        },
        120))
        << counters;
  });
  ASSERT_TRUE(got.mounted) << got.err;
  EXPECT_EQ(got.status, 0);
  EXPECT_EQ(got.err, unsigned_warning());
  EXPECT_EQ(got.requests,
            requests_for(std::vector<uint32_t>(std::begin(CHANGED), std::end(CHANGED))));
  EXPECT_EQ(got.counters["disk"]["blocks_held"], std::size(CHANGED)) << got.counters;
  EXPECT_EQ(got.counters["blocks_from"]["disk"], std::size(CHANGED)) << got.counters;
  EXPECT_EQ(got.counters["blocks_from"]["source"], 0u) << got.counters;
  EXPECT_EQ(got.counters["blocks_from"]["seed"], data_blocks() - std::size(CHANGED) + 1)
      << got.counters;
}

// A directory of seeds: its images are used, and the files beside them that are no images
// (manifests, notes) or hold blocks of another size are passed over without a word.
TEST_F(mivexfuse_seed, a_directory_of_seeds_uses_its_images_and_skips_the_rest) {
  std::string dir = work_.file("seeds");
  seed_copy("seeds/fs.mivex", true);
  write_file(dir + "/README", "old versions of the image\n");
  write_file(dir + "/empty", "");
  write_file(dir + "/small.raw", std::string(3 * 4096, 'x'));
  process_result small =
      run_process({tools().mkmivex, "-b", "4096", dir + "/small.raw", dir + "/small.mivex"});
  ASSERT_EQ(small.status, 0) << small.err;
  std::filesystem::create_directory(dir + "/older");
  expect_only_changes_fetched(read_through({dir}), unsigned_warning());
}

// With a cache directory too: the seed is asked first, and its blocks are not written to
// the directory, which keeps only what was fetched; a second mount takes those from it and
// every other block from the seed again, fetching none.
TEST_F(mivexfuse_seed, with_a_cache_directory_only_the_fetched_blocks_are_kept_there) {
  std::string seed = seed_copy("plain/fs.mivex", false);
  more_options_ = {"--cache-dir", work_.file("cache")};
  expect_only_changes_fetched(read_through({seed}), unsigned_warning());
  mount_result warm = read_through({seed});
  ASSERT_TRUE(warm.mounted) << warm.err;
  EXPECT_EQ(warm.err, unsigned_warning());
  EXPECT_EQ(warm.requests, std::vector<std::string>{});
  EXPECT_EQ(warm.counters["blocks_from"]["disk"], std::size(CHANGED)) << warm.counters;
  EXPECT_EQ(warm.counters["blocks_from"]["source"], 0u) << warm.counters;
  EXPECT_EQ(warm.counters["blocks_from"]["seed"], data_blocks() - std::size(CHANGED) + 1)
      << warm.counters;
  EXPECT_EQ(warm.counters["disk"]["blocks_held"], std::size(CHANGED)) << warm.counters;
}

// Seeds that cannot give a block: each is told in one line, and the mount fetches what it
// needs, as it would without them.
TEST_F(mivexfuse_seed, a_seed_that_cannot_be_used_is_told_and_the_mount_goes_on) {
  std::string text = work_.file("notes.txt");
  write_file(text, "not an image at all, only some words\n");
  std::string small_raw = work_.file("small.raw");
  write_file(small_raw, std::string(3 * 4096, 'x'));
  std::string small = work_.file("small.mivex");
  process_result made = run_process({tools().mkmivex, "-b", "4096", small_raw, small});
  ASSERT_EQ(made.status, 0) << made.err;
  std::string empty_dir = work_.file("nothing");
  std::filesystem::create_directory(empty_dir);
  write_file(empty_dir + "/notes.txt", "nothing to see\n");
  struct unusable_case {
    std::string seed;
    std::string message;
  };
  const unusable_case cases[] = {
      {text, text + ": not used as a seed: "},
      {small, small + ": not used as a seed: its blocks are of 4096 bytes, not 65536, so it "
                      "holds none of the image's\n"},
      {empty_dir, empty_dir + ": not used as a seed: it holds no image with blocks of this "
                              "one's size\n"},
  };
  for (const unusable_case& c : cases) {
    SCOPED_TRACE(c.seed);
    mount_result got = read_through({c.seed});
    ASSERT_TRUE(got.mounted) << got.err;
    EXPECT_EQ(got.status, 0);
    std::string expected_start = unsigned_warning() + "mivexfuse: " + c.message;
    EXPECT_EQ(got.err.substr(0, expected_start.size()), expected_start) << got.err;
    EXPECT_EQ(std::count(got.err.begin(), got.err.end(), '\n'), 2) << got.err;
    EXPECT_EQ(got.counters["blocks_from"]["seed"], 0u) << got.counters;
    EXPECT_GT(got.requests.size(), std::size(CHANGED));
    expect_every_block_counted(got.counters);
  }
}

// A seed rewritten or cut while mounted: what it gives no longer matches the image's
// digests, and those blocks are fetched; the seed is told once, however many blocks it
// failed.
TEST_F(mivexfuse_seed, a_seed_that_changes_while_mounted_is_told_once_and_fetched_around) {
  struct change_case {
    const char* what;
    std::function<void(const std::string& path)> change;
  };
  uint64_t first_block = block_range_of(made_->image_v1, 0).start;
  const change_case cases[] = {
      {"every stream rewritten",
       [](const std::string& path) {
         std::string bytes = read_file(path);
         for (uint32_t k = 0; k < made_->ext4_v1.size() / BLOCKSIZE; ++k) {
           block_range range = block_range_of(bytes, k);
           bytes[(range.start + range.end) / 2] ^= 0x5a;
         }
         // Written in place, as the mount holds the file open.
         std::unique_ptr<FILE, int (*)(FILE*)> file(fopen(path.c_str(), "r+b"), fclose);
         ASSERT_NE(file, nullptr);
         ASSERT_EQ(fwrite(bytes.data(), 1, bytes.size(), file.get()), bytes.size());
       }},
      {"cut after its index",
       [first_block](const std::string& path) {
         ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(first_block)), 0);
       }},
  };
  for (const change_case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string seed = work_.file(std::string("changing/") + (c.what[0] == 'e' ? "a" : "b"));
    seed = seed_copy(seed.substr(work_.path().size() + 1), false);
    mount_result got = read_through({seed}, [&] { c.change(seed); });
    ASSERT_TRUE(got.mounted) << got.err;
    EXPECT_EQ(got.status, 0);
    std::string told = "mivexfuse: " + seed + ": the stream at offset ";
    EXPECT_EQ(got.err.substr(0, unsigned_warning().size() + told.size()), unsigned_warning() + told)
        << got.err;
    EXPECT_NE(got.err.find("'s digest: the seed has changed since the mount began, or its "
                           "manifest is wrong; every block it gives is still checked, and those "
                           "that differ are fetched instead\n"),
              std::string::npos)
        << got.err;
    EXPECT_EQ(std::count(got.err.begin(), got.err.end(), '\n'), 2) << got.err;
    // At most the few blocks read as the image was opened came from the seed; every other
    // block that holds data was fetched.
    uint64_t from_seed = got.counters["blocks_from"]["seed"].get<uint64_t>();
    EXPECT_LE(from_seed, 4u) << got.counters;
    EXPECT_GE(got.counters["blocks_from"]["source"].get<uint64_t>() + from_seed, data_blocks())
        << got.counters;
    EXPECT_GT(got.requests.size(), std::size(CHANGED));
  }
}

// A seed's own manifest is only a hint: one that names, for a sound stream of the seed,
// the digest of a block the seed does not hold makes that stream refused when it is read,
// told once, and the block fetched. The lie also hid the seed's block under its true
// digest, so that block is fetched too; every other block is still taken from the seed.
TEST_F(mivexfuse_seed, a_seed_manifest_that_lies_costs_a_fetch_never_wrong_bytes) {
  std::string seed = seed_copy("lying/fs.mivex", false);
  std::string bytes = read_file(made_->v1_manifest());
  manifest v2;
  std::string v2_bytes = read_file(made_->v2_manifest());
  ASSERT_EQ(v2.parse(reinterpret_cast<const uint8_t*>(v2_bytes.data()), v2_bytes.size()), "");
  const uint32_t liar = first_data_block(made_->ext4_v1, BLOCKSIZE, 100);
  ASSERT_LT(liar, CHANGED[3] - 1);
  std::memcpy(&bytes[64 + 32 * liar], v2.block_digest(CHANGED[0]), DIGEST_SIZE);
  uint8_t root[DIGEST_SIZE];
  ASSERT_TRUE(
      sha256(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size() - DIGEST_SIZE, root));
  std::memcpy(&bytes[bytes.size() - DIGEST_SIZE], root, DIGEST_SIZE);
  write_file(seed + ".manifest", bytes);
  block_range range = block_range_of(made_->image_v1, liar);
  std::vector<uint32_t> fetched(std::begin(CHANGED), std::end(CHANGED));
  fetched.push_back(liar);
  expect_only_fetched(read_through({seed}),
                      unsigned_warning() + "mivexfuse: " + seed + ": the stream at offset " +
                          std::to_string(range.start) + " does not match block " +
                          std::to_string(CHANGED[0]) +
                          "'s digest: the seed has changed since the mount began, or its "
                          "manifest is wrong; every block it gives is still checked, and those "
                          "that differ are fetched instead\n",
                      fetched);
}

// A seed's manifest that is another image's is not believed: told, and the seed digested.
TEST_F(mivexfuse_seed, a_seed_manifest_of_another_image_is_told_and_the_seed_digested) {
  std::string seed = seed_copy("stale/fs.mivex", false);
  std::filesystem::copy_file(made_->v2_manifest(), seed + ".manifest");
  mount_result got = read_through({seed});
  expect_only_changes_fetched(
      got, unsigned_warning() + "mivexfuse: " + seed + ".manifest: not used: the image is " +
               std::to_string(made_->image_v1.size()) + " bytes long, and its manifest says " +
               std::to_string(made_->image_v2.size()) + "; " + seed + " is digested instead\n");
}
// A name that is not there refuses the mount.
TEST_F(mivexfuse_seed, a_missing_seed_refuses_the_mount) {
  std::string missing = work_.file("no-such.mivex");
  std::vector<std::string> argv{MIVEXFUSE, "-f"};
  std::vector<std::string> given = arguments({missing});
  argv.insert(argv.end(), given.begin(), given.end());
  argv.push_back(work_.file("fuse"));
  process_result got = run_process(argv);
  EXPECT_EQ(got.status, 1);
  EXPECT_EQ(got.out, "");
  EXPECT_EQ(got.err, unsigned_warning() + "mivexfuse: " + missing +
                         ": cannot open: No such file or directory\n");
  EXPECT_FALSE(is_mounted(work_.file("fuse")));
}

// What the command line refuses about seeds, before anything is read.
TEST_F(mivexfuse_seed, the_command_line_refuses_seeds_it_cannot_check) {
  std::string url = server_->url("v2.mivex");
  std::string seed = made_->v1();
  struct refusal_case {
    std::vector<std::string> arguments;
    std::string message;
  };
  const refusal_case cases[] = {
      {{"--seed", seed, url},
       "--seed needs the image's manifest, which tells the blocks of a seed that are the "
       "image's: give it with --trust KEYFILE or --manifest"},
      {{"--seed", seed, "--manifest", made_->v1_manifest(), seed},
       "--seed spares fetching from a URL: an image file is read from its own disk already"},
      {{"-c", "0", "--seed", seed, "--manifest", made_->v2_manifest(), url},
       "--seed serves blocks through the cache of inflated blocks: not with -c 0"},
      {{"--seed", "", "--manifest", made_->v2_manifest(), url},
       "--seed takes an image or a directory of images, not an empty name"},
  };
  for (const refusal_case& c : cases) {
    expect_refused(c.arguments, work_.file("fuse"), c.message);
  }
}

}  // namespace
