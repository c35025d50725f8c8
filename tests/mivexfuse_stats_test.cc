// End-to-end tests of mivexfuse's counters: the stats file beside image in a real FUSE
// mount, read back with a JSON parser after reads of the image whose blocks are known, and
// compared with what those reads must have cost; the bytes fetched over HTTP compared with
// what lighttpd's access log shows it sent; and the line mivexfuse -f prints as it ends.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/process.h"
#include "support/serving.h"
#include "support/spawn.h"
#include "support/web_server.h"

using namespace testing_support;
using nlohmann::json;

namespace {

const std::string MIVEXFUSE = MIVEXFUSE_PATH;
const uint32_t BLOCKSIZE = 65536;

const serving_tools& tools() {
  static const serving_tools found{MKMIVEX_PATH, UNMIVEX_PATH, MKFS_EXT4_PATH,
                                   MOUNT_PATH,   UMOUNT_PATH,  FUSERMOUNT_PATH};
  return found;
}

// A running mivexfuse -f, unmounted and reaped when the test ends, whatever happened.
class foreground_mount {
 public:
  foreground_mount(const std::vector<std::string>& arguments, const std::string& mountpoint,
                   const std::string& err_path)
      : mountpoint_(mountpoint), process_(command(arguments, mountpoint), [&] {
          spawn_options spawn;
          spawn.stderr_path = err_path;
          return spawn;
        }()) {
    mounted_ = wait_until([&] { return is_mounted(mountpoint_) || process_.ended(); }, 30) &&
               is_mounted(mountpoint_);
  }
  ~foreground_mount() {
    if (is_mounted(mountpoint_)) {
      run_process({tools().fusermount, "-u", "-z", mountpoint_});
    }
  }

  bool mounted() const { return mounted_; }

  // Unmounts as a user would, waiting while another test's private mount namespace holds
  // a copy of the mount, and returns the program's exit status.
  int unmount() {
    process_result done;
    wait_until(
        [&] {
          done = run_process({tools().fusermount, "-u", mountpoint_});
          return done.status == 0 || done.err.find("busy") == std::string::npos;
        },
        120);
    EXPECT_EQ(done.status, 0) << done.err;
    return process_.wait();
  }

 private:
  static std::vector<std::string> command(const std::vector<std::string>& arguments,
                                          const std::string& mountpoint) {
    std::vector<std::string> argv{MIVEXFUSE, "-f"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    argv.push_back(mountpoint);
    return argv;
  }

  std::string mountpoint_;
  child_process process_;
  bool mounted_ = false;
};

// The counters a read changes, from the stats file.
struct counters {
  uint64_t hits = 0;
  uint64_t misses = 0;
  uint64_t from_memory = 0;
  uint64_t from_source = 0;
  uint64_t bytes_fetched = 0;
  uint64_t fetches = 0;
  uint64_t refused_mismatched = 0;
  uint64_t refused_damaged = 0;
  uint64_t damaged_blocks = 0;
};

counters counters_of(const json& stats) {
  counters got;
  got.hits = stats.at("hits").get<uint64_t>();
  got.misses = stats.at("misses").get<uint64_t>();
  got.from_memory = stats.at("blocks_from").at("memory").get<uint64_t>();
  got.from_source = stats.at("blocks_from").at("source").get<uint64_t>();
  got.bytes_fetched = stats.at("bytes_fetched").get<uint64_t>();
  got.fetches = stats.at("fetches").get<uint64_t>();
  got.refused_mismatched = stats.at("refused").at("mismatched").get<uint64_t>();
  got.refused_damaged = stats.at("refused").at("damaged").get<uint64_t>();
  got.damaged_blocks = stats.at("damaged_blocks").get<uint64_t>();
  return got;
}

void expect_counters(const counters& got, const counters& wanted, const std::string& when) {
  EXPECT_EQ(got.hits, wanted.hits) << when;
  EXPECT_EQ(got.misses, wanted.misses) << when;
  EXPECT_EQ(got.from_memory, wanted.from_memory) << when;
  EXPECT_EQ(got.from_source, wanted.from_source) << when;
  EXPECT_EQ(got.bytes_fetched, wanted.bytes_fetched) << when;
  EXPECT_EQ(got.fetches, wanted.fetches) << when;
  EXPECT_EQ(got.refused_mismatched, wanted.refused_mismatched) << when;
  EXPECT_EQ(got.refused_damaged, wanted.refused_damaged) << when;
  EXPECT_EQ(got.damaged_blocks, wanted.damaged_blocks) << when;
}

json stats_in(const std::string& mountpoint) {
  return json::parse(read_file(mountpoint + "/stats"));
}

// The line mivexfuse -f ends with.
std::string summary_line(const std::string& image, const std::string& source, const counters& c) {
  return "mivexfuse: " + image + ": unmounted; hits " + std::to_string(c.hits) + ", misses " +
         std::to_string(c.misses) + "; blocks from memory " + std::to_string(c.from_memory) +
         ", from disk 0, from seeds 0, from " + source + " " + std::to_string(c.from_source) +
         "; bytes fetched " + std::to_string(c.bytes_fetched) + " in " + std::to_string(c.fetches) +
         " fetches; streams refused " + std::to_string(c.refused_mismatched + c.refused_damaged) +
         "\n";
}

// The image in the mount, opened for random reads: the kernel then asks for just the pages
// a read wants, with no read-ahead of its own.
class random_reads {
 public:
  explicit random_reads(const std::string& path) : fd_(open(path.c_str(), O_RDONLY)) {
    EXPECT_GE(fd_, 0) << path;
    EXPECT_EQ(posix_fadvise(fd_, 0, 0, POSIX_FADV_RANDOM), 0);
  }
  ~random_reads() {
    if (fd_ >= 0) {
      close(fd_);
    }
  }
  // One page at `offset`; returns the errno it failed with, or 0.
  int page(uint64_t offset) {
    int error = 0;
    pread_bytes(fd_, offset, 4096, &error);
    return error;
  }

 private:
  int fd_;
};

class mivexfuse_stats : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    files_ = new temp_dir;
    ext4_ = new std::string;
    problem_ = make_served_image(tools(), *files_, 23, 64, files_->file("fs.mivex"), ext4_);
  }
  static void TearDownTestSuite() {
    delete ext4_;
    delete files_;
  }

  void SetUp() override {
    ASSERT_EQ(problem_, "");
    std::string why = why_no_fuse();
    if (!why.empty()) {
      GTEST_SKIP() << why;
    }
    std::filesystem::create_directory(mountpoint());
    image_bytes_ = read_file(image_path());
    // Blocks of data, apart from one another: each read of one is a read of it alone, and
    // none has a stream short enough to be a zero block's, which open may inflate.
    for (uint32_t k = 1; blocks_.size() < 5 && k + 1 < ext4_->size() / BLOCKSIZE; k += 2) {
      // Read in one piece without a cache, too.
      block_range range = block_range_of(image_bytes_, k);
      if (range.end - range.start > 4096 && range.end - range.start <= BLOCKSIZE) {
        blocks_.push_back(k);
      }
    }
    ASSERT_EQ(blocks_.size(), 5u);
  }

  uint64_t streams_of(const std::vector<uint32_t>& blocks) const {
    uint64_t total = 0;
    for (uint32_t k : blocks) {
      block_range range = block_range_of(image_bytes_, k);
      total += range.end - range.start;
    }
    return total;
  }

  // A page of each chosen block, `page` pages into it; each read must succeed.
  void read_pages(random_reads& reads, int page) {
    for (uint32_t k : blocks_) {
      EXPECT_EQ(reads.page(uint64_t{k} * BLOCKSIZE + 4096 * page), 0) << "block " << k;
    }
  }

  std::string image_path() const { return files_->file("fs.mivex"); }
  std::string mountpoint() const { return work_.file("mnt"); }
  std::string err_path() const { return work_.file("stderr"); }

  static temp_dir* files_;
  static std::string problem_;
  static std::string* ext4_;
  temp_dir work_;
  std::string image_bytes_;
  std::vector<uint32_t> blocks_;
};

temp_dir* mivexfuse_stats::files_ = nullptr;
std::string mivexfuse_stats::problem_;
std::string* mivexfuse_stats::ext4_ = nullptr;

// A cold read of each block is a miss and fetches its stream; a second read of another page
// of each is a hit with a cache, and fetches them all again without one. The file is the
// same snapshot to its end once open, and a new open sees what happened since.
TEST_F(mivexfuse_stats, cold_and_warm_reads_count_what_they_must_and_the_last_line_sums_up) {
  for (bool cached : {true, false}) {
    SCOPED_TRACE(cached ? "cached" : "-c 0");
    std::vector<std::string> arguments;
    if (!cached) {
      arguments = {"-c", "0"};
    }
    arguments.push_back(image_path());
    foreground_mount mount(arguments, mountpoint(), err_path());
    ASSERT_TRUE(mount.mounted()) << read_file(err_path());
    json at_open = stats_in(mountpoint());
    EXPECT_EQ(at_open.at("format"), 1);
    EXPECT_EQ(at_open.at("image"), std::filesystem::canonical(image_path()).string());
    EXPECT_EQ(at_open.at("source"), "file");
    EXPECT_EQ(at_open.at("image_size"), ext4_->size());
    EXPECT_EQ(at_open.at("block_size"), BLOCKSIZE);
    EXPECT_EQ(at_open.at("block_count"), ext4_->size() / BLOCKSIZE);
    EXPECT_EQ(at_open.at("memory").at("budget"), cached ? 64u << 20 : 0u);
    EXPECT_EQ(at_open.at("disk"), json::parse(R"({"blocks_held": 0, "share": 0.0})"));
    EXPECT_EQ(at_open.at("blocks_from").at("disk"), 0);
    EXPECT_EQ(at_open.at("blocks_from").at("seed"), 0);
    // Open may have inflated a block of each frequent short stream, to know zero blocks.
    counters wanted = counters_of(at_open);
    EXPECT_EQ(wanted.hits, 0u);
    EXPECT_EQ(wanted.misses, wanted.from_source);
    EXPECT_EQ(wanted.refused_mismatched + wanted.refused_damaged + wanted.damaged_blocks, 0u);

    auto reads = std::make_unique<random_reads>(mountpoint() + "/image");
    read_pages(*reads, 0);
    wanted.misses += 5;
    wanted.from_source += 5;
    wanted.bytes_fetched += streams_of(blocks_);
    wanted.fetches += 5;
    json cold = stats_in(mountpoint());
    expect_counters(counters_of(cold), wanted, "cold");
    EXPECT_TRUE(cold.at("fetch_latency_us").at("median").is_number());
    EXPECT_LE(cold.at("fetch_latency_us").at("median").get<double>(),
              cold.at("fetch_latency_us").at("p99").get<double>());

    int stats_fd = open((mountpoint() + "/stats").c_str(), O_RDONLY);
    ASSERT_GE(stats_fd, 0);
    int error = 0;
    std::string head = pread_bytes(stats_fd, 0, 10, &error);
    read_pages(*reads, 2);
    reads.reset();
    if (cached) {
      wanted.hits += 5;
      wanted.from_memory += 5;
    } else {
      wanted.misses += 5;
      wanted.from_source += 5;
      wanted.bytes_fetched += streams_of(blocks_);
      wanted.fetches += 5;
    }
    std::string rest = pread_bytes(stats_fd, 10, 1 << 20, &error);
    EXPECT_EQ(error, 0);
    close(stats_fd);
    EXPECT_EQ(json::parse(head + rest), cold);
    expect_counters(counters_of(stats_in(mountpoint())), wanted, "warm");

    EXPECT_EQ(mount.unmount(), 0);
    EXPECT_EQ(read_file(err_path()), summary_line(image_path(), "the file", wanted));
  }
}

// With a manifest, a damaged stream is refused before it is inflated: fetched twice, refused
// twice, one damaged block, and the others served.
TEST_F(mivexfuse_stats, streams_the_manifest_refuses_are_counted) {
  std::string image = work_.file("fs.mivex");
  std::string manifest = work_.file("fs.mivex.manifest");
  std::filesystem::copy_file(image_path(), image);
  process_result made = run_process({tools().unmivex, "--make-manifest", manifest, image});
  ASSERT_EQ(made.status, 0) << made.err;
  uint32_t spoilt = blocks_[2];
  damage_block(image, spoilt);
  foreground_mount mount({"--manifest", manifest, image}, mountpoint(), err_path());
  ASSERT_TRUE(mount.mounted()) << read_file(err_path());
  counters wanted = counters_of(stats_in(mountpoint()));
  {
    random_reads reads(mountpoint() + "/image");
    // Read once only: the kernel reads a page that failed once more, and a third read of
    // one block would look like a sequential reader's, which is read ahead of.
    EXPECT_EQ(reads.page(uint64_t{spoilt} * BLOCKSIZE), EIO);
    EXPECT_EQ(reads.page(uint64_t{blocks_[0]} * BLOCKSIZE), 0);
  }
  // The kernel's second read of the page fails before the cache is asked: the block is
  // known to be damaged.
  wanted.misses += 2;
  wanted.refused_mismatched += 2;
  wanted.damaged_blocks += 1;
  wanted.from_source += 1;
  wanted.bytes_fetched += 2 * streams_of({spoilt}) + streams_of({blocks_[0]});
  wanted.fetches += 3;
  expect_counters(counters_of(stats_in(mountpoint())), wanted, "refused");
  EXPECT_EQ(mount.unmount(), 0);
  EXPECT_EQ(read_file(err_path()),
            "mivexfuse: " + manifest +
                ": warning: the manifest is unsigned (no --trust KEYFILE given): every block is "
                "checked against it, but only the way it came vouches for it\n"
                "mivexfuse: " +
                image + ": block " + std::to_string(spoilt) + " does not match the manifest\n" +
                summary_line(image, "the file", wanted));
}

// Over HTTP the bytes fetched are the bytes lighttpd sent as bodies, by its access log.
TEST_F(mivexfuse_stats, over_http_the_bytes_fetched_are_the_bodies_the_server_sent) {
  std::string why = why_no_web_server(false);
  if (!why.empty()) {
    GTEST_SKIP() << why;
  }
  std::filesystem::create_directory(work_.file("www"));
  std::filesystem::copy_file(image_path(), work_.file("www/fs.mivex"));
  web_server server(work_.path(), work_.file("www"),
                    web_server_options{false, "", "127.0.0.1", "%s %b"});
  ASSERT_EQ(server.problem(), "");
  // The body bytes of every answer so far.
  auto bodies_sent = [&] {
    std::istringstream lines(server.access_log());
    uint64_t total = 0;
    std::string status, bytes;
    while (lines >> status >> bytes) {
      total += bytes == "-" ? 0 : std::stoull(bytes);
    }
    return total;
  };
  std::string url = server.url("fs.mivex");
  foreground_mount mount({url}, mountpoint(), err_path());
  ASSERT_TRUE(mount.mounted()) << read_file(err_path());
  json at_open = stats_in(mountpoint());
  EXPECT_EQ(at_open.at("source"), "network");
  EXPECT_EQ(at_open.at("image"), url);
  counters wanted = counters_of(at_open);
  // The server's log is written a little after each answer.
  uint64_t sent_at_open = 0;
  wait_until(
      [&] {
        sent_at_open = bodies_sent();
        return sent_at_open >= wanted.bytes_fetched;
      },
      30);
  {
    random_reads reads(mountpoint() + "/image");
    read_pages(reads, 0);
    read_pages(reads, 3);
  }
  wanted.misses += 5;
  wanted.hits += 5;
  wanted.from_memory += 5;
  wanted.from_source += 5;
  wanted.bytes_fetched += streams_of(blocks_);
  wanted.fetches += 5;
  expect_counters(counters_of(stats_in(mountpoint())), wanted, "read");
  uint64_t sent = 0;
  wait_until(
      [&] {
        sent = bodies_sent();
        return sent >= sent_at_open + streams_of(blocks_);
      },
      30);
  EXPECT_EQ(sent - sent_at_open, streams_of(blocks_));
  EXPECT_EQ(mount.unmount(), 0);
  EXPECT_EQ(read_file(err_path()), summary_line(url, "the network", wanted));
}

}  // namespace
