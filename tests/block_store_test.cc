// The persistent block store on real files: what it returns, its bound, several processes
// at once, processes killed in the middle of writes, a full file system and directories
// it may not write, and entries damaged on disk.
#include "lib/store/block_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "lib/store/block_key.h"
#include "lib/store/store_entry.h"
#include "support/process.h"

namespace mivex {
namespace {

using testing_support::read_file;
using testing_support::temp_dir;
using testing_support::write_file;

constexpr uint64_t MIB = 1 << 20;

block_key key_of(uint64_t n) {
  pinned_image image;
  image.location = "https://example.org/test.mivex";
  image.size = 123456;
  image.validator = "\"etag\"";
  block_key key;
  EXPECT_TRUE(block_key_without_manifest(image, n, &key));
  return key;
}

// What the entry of key n holds: `length` bytes that no other n has.
std::vector<uint8_t> contents_of(uint64_t n, size_t length = 20000) {
  std::vector<uint8_t> bytes(length);
  uint64_t x = n * 0x9e3779b97f4a7c15ULL + 1;
  for (size_t i = 0; i < length; i++) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    bytes[i] = uint8_t(x);
  }
  return bytes;
}

struct opened {
  std::unique_ptr<block_store> store;
  std::string refusal;
  std::vector<std::string> told;  // what `stopped` was told
};

std::unique_ptr<opened> open_store(const std::string& directory, uint64_t bound = 64 * MIB) {
  auto result = std::make_unique<opened>();
  block_store_options options;
  options.directory = directory;
  options.size_bound = bound;
  opened* held = result.get();
  options.stopped = [held](const std::string& sentence) { held->told.push_back(sentence); };
  result->refusal = open_block_store(options, &result->store);
  return result;
}

// The bytes the files in `directory` take on disk.
uint64_t disk_bytes(const std::string& directory) {
  uint64_t total = 0;
  DIR* d = opendir(directory.c_str());
  while (dirent* e = readdir(d)) {
    struct stat st;
    if (e->d_name[0] != '.' && stat((directory + "/" + e->d_name).c_str(), &st) == 0) {
      total += uint64_t(st.st_blocks) * 512;
    }
  }
  closedir(d);
  return total;
}

// What key n's lookup gives: "right", "none", or "WRONG".
std::string look_up(block_store* store, uint64_t n, size_t length = 20000) {
  std::vector<uint8_t> got;
  if (!store->get(key_of(n), &got)) {
    return "none";
  }
  return got == contents_of(n, length) ? "right" : "WRONG";
}

struct started_child {
  pid_t pid = -1;
  int report_fd = -1;
};

// Starts `work` in a child process, which writes the text it returns to a pipe.
started_child start_child(const std::function<std::string()>& work) {
  int out[2];
  if (pipe(out) != 0) {
    return {};
  }
  pid_t child = fork();
  if (child == 0) {
    close(out[0]);
    std::string report = work();
    ssize_t ignored = write(out[1], report.data(), report.size());
    (void)ignored;
    _exit(0);
  }
  close(out[1]);
  return {child, out[0]};
}

// The text a child's work returned, once it has ended (and how it ended, when not well).
std::string finish_child(started_child child) {
  if (child.pid < 0) {
    return "no child";
  }
  std::string report;
  char buffer[4096];
  ssize_t got;
  while ((got = read(child.report_fd, buffer, sizeof buffer)) > 0) {
    report.append(buffer, size_t(got));
  }
  close(child.report_fd);
  int status = 0;
  waitpid(child.pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    report += "[the child ended with status " + std::to_string(status) + "]";
  }
  return report;
}

std::string in_child(const std::function<std::string()>& work) {
  return finish_child(start_child(work));
}

// In a child: a mount namespace of its own, where mounts are private and go with it.
bool private_mounts() {
  return unshare(CLONE_NEWNS) == 0 &&
         mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

bool may_mount() {
  return geteuid() == 0 && in_child([] { return private_mounts() ? "yes" : "no"; }) == "yes";
}

std::string counters_text(const block_store_counters& c) {
  return "hits " + std::to_string(c.hits) + ", misses " + std::to_string(c.misses) + ", written " +
         std::to_string(c.entries_written) + " (" + std::to_string(c.bytes_written) +
         " bytes), left out " + std::to_string(c.left_out) + ", evictions " +
         std::to_string(c.evictions) + ", erased " + std::to_string(c.erased) + ", errors " +
         std::to_string(c.errors);
}

TEST(block_store, returns_what_was_put_until_it_is_erased_and_after_a_reopen) {
  temp_dir dir;
  auto s = open_store(dir.file("cache"));
  ASSERT_EQ(s->refusal, "");
  EXPECT_EQ(look_up(s->store.get(), 1), "none");
  std::vector<uint8_t> one = contents_of(1), two = contents_of(2, 100);
  s->store->put(key_of(1), one.data(), one.size());
  s->store->put(key_of(2), two.data(), two.size());
  s->store->put(key_of(3), nullptr, 0);
  s->store->flush();
  EXPECT_EQ(look_up(s->store.get(), 1), "right");
  EXPECT_EQ(look_up(s->store.get(), 2, 100), "right");
  EXPECT_EQ(look_up(s->store.get(), 3, 0), "right");
  // A put replaces what the key held.
  std::vector<uint8_t> replaced = contents_of(1, 5000);
  s->store->put(key_of(1), replaced.data(), replaced.size());
  s->store->flush();
  EXPECT_EQ(look_up(s->store.get(), 1, 5000), "right");
  s->store->erase(key_of(2));
  EXPECT_EQ(look_up(s->store.get(), 2, 100), "none");
  EXPECT_EQ(counters_text(s->store->counters()),
            "hits 4, misses 2, written 4 (25100 bytes), left out 0, evictions 0, erased 1, "
            "errors 0");
  EXPECT_TRUE(s->store->writing());
  EXPECT_TRUE(s->told.empty());
  s.reset();

  s = open_store(dir.file("cache"));
  ASSERT_EQ(s->refusal, "");
  EXPECT_EQ(look_up(s->store.get(), 1, 5000), "right");
  EXPECT_EQ(look_up(s->store.get(), 2, 100), "none");
  EXPECT_EQ(look_up(s->store.get(), 3, 0), "right");
  EXPECT_EQ(look_up(s->store.get(), 4), "none");
}

// Puts faster than the disk takes them: each is written or left out, and counted as one or
// the other, and each key then gives its bytes or nothing.
TEST(block_store, a_put_is_written_or_left_out) {
  temp_dir dir;
  auto s = open_store(dir.file("cache"));
  ASSERT_EQ(s->refusal, "");
  const uint64_t count = 600;  // 12 MB, three times what waits to be written
  for (uint64_t n = 0; n < count; n++) {
    std::vector<uint8_t> bytes = contents_of(n);
    s->store->put(key_of(n), bytes.data(), bytes.size());
  }
  s->store->flush();
  block_store_counters c = s->store->counters();
  EXPECT_EQ(c.entries_written + c.left_out, count);
  EXPECT_EQ(c.bytes_written, c.entries_written * 20000);
  uint64_t right = 0;
  for (uint64_t n = 0; n < count; n++) {
    std::string got = look_up(s->store.get(), n);
    ASSERT_NE(got, "WRONG") << n;
    right += got == "right";
  }
  EXPECT_EQ(right, c.entries_written);
}

TEST(block_store, keys_pin_the_image_and_the_block) {
  pinned_image image;
  image.location = "https://example.org/a.mivex";
  image.size = 1000;
  image.validator = "\"v1\"";
  ASSERT_TRUE(
      image_layout_digest(reinterpret_cast<const uint8_t*>("header"), 6, image.layout_digest));
  block_key base;
  ASSERT_TRUE(block_key_without_manifest(image, 7, &base));
  block_key same;
  ASSERT_TRUE(block_key_without_manifest(image, 7, &same));
  EXPECT_TRUE(base == same);
  // SHA-256 of the record: the tag with its NUL, each text after its length, the numbers
  // big-endian. Computed here by libcrypto's other interface would prove nothing new; the
  // record is spelled out for python3's hashlib instead.
  std::string script =
      "import hashlib,struct,sys\n"
      "u=b'https://example.org/a.mivex'; v=b'\"v1\"'\n"
      "r=b'mivex block key 1\\0'+struct.pack('>Q',len(u))+u+struct.pack('>Q',1000)"
      "+struct.pack('>Q',len(v))+v+hashlib.sha256(b'header').digest()+struct.pack('>Q',7)\n"
      "sys.stdout.write(hashlib.sha256(r).hexdigest())\n";
  testing_support::process_result python =
      testing_support::run_process({"/usr/bin/python3", "-c", script});
  ASSERT_EQ(python.status, 0) << python.err;
  std::string hex;
  for (uint8_t byte : base.bytes) {
    char two[3];
    snprintf(two, sizeof two, "%02x", byte);
    hex += two;
  }
  EXPECT_EQ(hex, python.out);

  struct change {
    const char* what;
    std::function<void(pinned_image*, uint64_t*)> apply;
  };
  const change changes[] = {
      {"another block", [](pinned_image*, uint64_t* block) { *block = 8; }},
      {"another location", [](pinned_image* i, uint64_t*) { i->location += "?x"; }},
      {"another size", [](pinned_image* i, uint64_t*) { i->size++; }},
      {"another validator", [](pinned_image* i, uint64_t*) { i->validator = "\"v2\""; }},
      {"no validator", [](pinned_image* i, uint64_t*) { i->validator.clear(); }},
      {"another layout", [](pinned_image* i, uint64_t*) { i->layout_digest[31] ^= 1; }},
      // The fields are counted, so that one cannot run into the next.
      {"a location that takes the validator's bytes",
       [](pinned_image* i, uint64_t*) {
         i->location += "\"v1\"";
         i->validator.clear();
       }},
  };
  for (const change& c : changes) {
    pinned_image other = image;
    uint64_t block = 7;
    c.apply(&other, &block);
    block_key key;
    ASSERT_TRUE(block_key_without_manifest(other, block, &key));
    EXPECT_FALSE(key == base) << c.what;
  }
  uint8_t digest[BLOCK_KEY_SIZE];
  for (size_t i = 0; i < BLOCK_KEY_SIZE; i++) {
    digest[i] = uint8_t(i * 7);
  }
  EXPECT_EQ(memcmp(block_key_from_digest(digest).bytes, digest, BLOCK_KEY_SIZE), 0);
}

TEST(block_store, refuses_a_directory_it_cannot_use_with_one_sentence) {
  temp_dir dir;
  write_file(dir.file("file"), "not a directory");
  struct refusal_case {
    std::string directory;
    uint64_t bound;
    std::string sentence;
  };
  const refusal_case cases[] = {
      {dir.file("cache"), BLOCK_STORE_MIN_SIZE - 1,
       "the cache directory's size must be at least 16 MiB"},
      {dir.file("file"), 64 * MIB,
       "the cache directory " + dir.file("file") + " is not a directory"},
      {dir.file("missing/cache"), 64 * MIB,
       "cannot make the cache directory " + dir.file("missing/cache") +
           ": No such file or directory"},
  };
  for (const refusal_case& c : cases) {
    auto s = open_store(c.directory, c.bound);
    EXPECT_EQ(s->refusal, c.sentence);
    EXPECT_EQ(s->store, nullptr);
  }

  // A database that is not one of ours.
  ASSERT_EQ(mkdir(dir.file("foreign").c_str(), 0755), 0);
  write_file(dir.file("foreign/blocks.sqlite"), std::string(8192, 'x'));
  EXPECT_EQ(open_store(dir.file("foreign"))->refusal,
            "cannot use the cache in " + dir.file("foreign") + ": file is not a database");
}

// A user without rights, and a file system mounted read-only: open says so, once, and
// gives no store.
TEST(block_store, refuses_a_directory_it_may_not_write) {
  temp_dir dir;
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  ASSERT_EQ(mkdir(dir.file("cache").c_str(), 0755), 0);
  ASSERT_EQ(open_store(dir.file("cache"))->refusal, "");  // a store is there already
  std::string as_nobody = in_child([&] {
    if (setgid(65534) != 0 || setuid(65534) != 0) {
      return std::string("cannot become nobody");
    }
    auto s = open_store(dir.file("cache"));
    return s->refusal + (s->store ? " and a store" : "");
  });
  EXPECT_EQ(as_nobody,
            "the cache directory " + dir.file("cache") + " is not writable: Permission denied");

  if (!may_mount()) {
    GTEST_SKIP() << "needs root and mount namespaces";
  }
  std::string read_only = in_child([&] {
    if (!private_mounts() ||
        mount("tmpfs", dir.file("cache").c_str(), "tmpfs", MS_RDONLY, "size=1m") != 0) {
      return std::string("cannot mount");
    }
    auto s = open_store(dir.file("cache"));
    return s->refusal + (s->store ? " and a store" : "");
  });
  EXPECT_EQ(read_only,
            "the cache directory " + dir.file("cache") + " is not writable: Read-only file system");
}

// Three times the bound is put, 20 KB at a time: the files never take more than the bound,
// the oldest entries go, and one entry read all along stays.
TEST(block_store, keeps_within_its_bound_and_evicts_the_least_recently_used) {
  temp_dir dir;
  const uint64_t bound = 16 * MIB;
  auto s = open_store(dir.file("cache"), bound);
  ASSERT_EQ(s->refusal, "");
  std::vector<uint8_t> kept = contents_of(0);
  s->store->put(key_of(0), kept.data(), kept.size());
  s->store->flush();
  const uint64_t count = 3 * bound / 20000;
  uint64_t largest = 0;
  for (uint64_t n = 1; n <= count; n++) {
    std::vector<uint8_t> bytes = contents_of(n);
    s->store->put(key_of(n), bytes.data(), bytes.size());
    s->store->flush();
    ASSERT_EQ(look_up(s->store.get(), 0), "right") << "after " << n << " puts";
    if (n % 50 == 0) {
      largest = std::max(largest, disk_bytes(dir.file("cache")));
    }
  }
  EXPECT_LE(largest, bound);
  EXPECT_LE(disk_bytes(dir.file("cache")), bound);
  EXPECT_GT(largest, bound / 2);  // and the bound is used, not kept far below
  block_store_counters counters = s->store->counters();
  EXPECT_EQ(counters.entries_written, count + 1);
  EXPECT_GT(counters.evictions, count / 2);
  EXPECT_EQ(counters.errors, 0u);
  // The newest are there, the oldest gone.
  EXPECT_EQ(look_up(s->store.get(), count), "right");
  EXPECT_EQ(look_up(s->store.get(), count - 10), "right");
  EXPECT_EQ(look_up(s->store.get(), 1), "none");
  EXPECT_EQ(look_up(s->store.get(), count / 3), "none");
  EXPECT_TRUE(s->told.empty());
}

// Two processes write and read one directory at once, each through its own store, with
// a bound that the two together pass: every hit is the right bytes, and afterwards each
// key gives its bytes or nothing.
TEST(block_store, two_processes_share_a_directory) {
  temp_dir dir;
  const uint64_t per_child = 1500;
  auto work = [&](uint64_t first) {
    auto s = open_store(dir.file("cache"), 32 * MIB);
    if (!s->refusal.empty()) {
      return s->refusal;
    }
    uint64_t wrong = 0, hits = 0;
    for (uint64_t i = 0; i < per_child; i++) {
      std::vector<uint8_t> bytes = contents_of(first + i);
      s->store->put(key_of(first + i), bytes.data(), bytes.size());
      // The other process's keys, and a key both write.
      for (uint64_t n : {(first ^ 100000) + i / 2, uint64_t(999999)}) {
        std::string got = look_up(s->store.get(), n);
        wrong += got == "WRONG";
        hits += got == "right";
      }
      std::vector<uint8_t> shared = contents_of(999999);
      s->store->put(key_of(999999), shared.data(), shared.size());
      s->store->flush();
    }
    block_store_counters c = s->store->counters();
    return "wrong " + std::to_string(wrong) + (hits > 0 ? ", some hits" : ", no hits") +
           ", errors " + std::to_string(c.errors) + (s->told.empty() ? "" : ", told " + s->told[0]);
  };
  started_child first = start_child([&] { return work(0); });
  started_child second = start_child([&] { return work(100000); });
  EXPECT_EQ(finish_child(first), "wrong 0, some hits, errors 0");
  EXPECT_EQ(finish_child(second), "wrong 0, some hits, errors 0");

  auto s = open_store(dir.file("cache"), 32 * MIB);
  ASSERT_EQ(s->refusal, "");
  uint64_t right = 0;
  for (uint64_t base : {uint64_t(0), uint64_t(100000)}) {
    for (uint64_t i = 0; i < per_child; i++) {
      std::string got = look_up(s->store.get(), base + i);
      ASSERT_NE(got, "WRONG") << base + i;
      right += got == "right";
    }
  }
  EXPECT_EQ(look_up(s->store.get(), 999999), "right");
  // 32 MiB holds about 1,100 of the 3,000 entries.
  EXPECT_GT(right, 600u);
  EXPECT_LE(disk_bytes(dir.file("cache")), 32 * MIB);
}

// A child writes entries as fast as it can and is killed with SIGKILL at a moment of its
// own, again and again: every later open works, and every key gives its bytes or nothing.
// Under a small bound, with small pages and evictions in most transactions, and a larger
// one, with larger pages and whole batches in a transaction.
TEST(block_store, a_process_killed_while_writing_leaves_no_wrong_entry) {
  for (uint64_t bound : {16 * MIB, 128 * MIB}) {
    temp_dir dir;
    const std::string cache = dir.file("cache");
    uint64_t found = 0;
    for (int round = 0; round < 12; round++) {
      int ready[2];
      ASSERT_EQ(pipe(ready), 0);
      pid_t child = fork();
      if (child == 0) {
        close(ready[0]);
        auto s = open_store(cache, bound);
        for (uint64_t n = 0;; n = (n + 1) % 2000) {
          std::vector<uint8_t> bytes = contents_of(n, 20000 + n % 7 * 1000);
          s->store->put(key_of(n), bytes.data(), bytes.size());
          if (n == 20) {
            ssize_t ignored = write(ready[1], "w", 1);  // some entries are in
            (void)ignored;
          }
        }
      }
      close(ready[1]);
      char byte;
      ASSERT_EQ(read(ready[0], &byte, 1), 1);
      close(ready[0]);
      std::this_thread::sleep_for(std::chrono::milliseconds(5 + 37 * round % 200));
      kill(child, SIGKILL);
      int status;
      waitpid(child, &status, 0);
      ASSERT_TRUE(WIFSIGNALED(status));

      auto s = open_store(cache, bound);
      ASSERT_EQ(s->refusal, "") << "bound " << bound << ", round " << round;
      for (uint64_t n = 0; n < 2000; n++) {
        std::string got = look_up(s->store.get(), n, 20000 + n % 7 * 1000);
        ASSERT_NE(got, "WRONG") << "bound " << bound << ", round " << round << ", key " << n;
        found += got == "right";
      }
      EXPECT_EQ(s->store->counters().errors, 0u) << "bound " << bound;
    }
    EXPECT_GT(found, 0u) << "bound " << bound;
  }
}

// A file system of 6 MiB under a bound of 64 MiB: the writes that do not fit stop the
// writing, with one sentence told once, and what was written is still read back right.
TEST(block_store, a_full_file_system_stops_the_writes_with_one_sentence) {
  if (!may_mount()) {
    GTEST_SKIP() << "needs root and mount namespaces";
  }
  temp_dir dir;
  const std::string cache = dir.file("small");
  ASSERT_EQ(mkdir(cache.c_str(), 0755), 0);
  std::string report = in_child([&] {
    if (!private_mounts() || mount("tmpfs", cache.c_str(), "tmpfs", 0, "size=6m") != 0) {
      return std::string("cannot mount");
    }
    auto s = open_store(cache, 64 * MIB);
    if (!s->refusal.empty()) {
      return s->refusal;
    }
    uint64_t n = 0;
    while (s->store->writing() && n < 2000) {
      std::vector<uint8_t> bytes = contents_of(n);
      s->store->put(key_of(n++), bytes.data(), bytes.size());
      s->store->flush();
    }
    for (uint64_t more = n; more < n + 50; more++) {
      std::vector<uint8_t> bytes = contents_of(more);
      s->store->put(key_of(more), bytes.data(), bytes.size());
    }
    s->store->flush();
    std::string text;
    for (const std::string& sentence : s->told) {
      text += "told: " + sentence + "\n";
    }
    uint64_t right = 0, wrong = 0;
    for (uint64_t m = 0; m < n + 50; m++) {
      std::string got = look_up(s->store.get(), m);
      right += got == "right";
      wrong += got == "WRONG";
    }
    text += "stopped after " + std::string(n > 20 && n < 1000 ? "some" : std::to_string(n)) +
            " puts; wrong " + std::to_string(wrong) + (right > 20 ? ", many right" : ", few right");
    return text;
  });
  EXPECT_EQ(report, "told: the cache directory " + cache +
                        " is full: blocks are no longer kept on disk\n"
                        "stopped after some puts; wrong 0, many right");
}

// Bytes of an entry changed on disk: its lookup is a miss, counted as an error, the entry
// is dropped, and the others are still right.
TEST(block_store, an_entry_damaged_on_disk_is_never_returned) {
  struct damage_case {
    const char* where;
    size_t offset;  // a byte of the contents,
    size_t back;    // or this many bytes before them: a field of the header
  };
  const damage_case cases[] = {
      {"contents", 1000, 0}, {"last byte of contents", 19999, 0},
      {"checksum", 0, 4},    {"length", 0, 7},
      {"magic", 0, 48},
  };
  for (const damage_case& c : cases) {
    temp_dir dir;
    auto s = open_store(dir.file("cache"));
    ASSERT_EQ(s->refusal, "");
    for (uint64_t n = 0; n < 10; n++) {
      std::vector<uint8_t> bytes = contents_of(n);
      s->store->put(key_of(n), bytes.data(), bytes.size());
    }
    s.reset();  // the last connection to close writes the log into the database

    std::string database = read_file(dir.file("cache/blocks.sqlite"));
    std::vector<uint8_t> target = contents_of(4);
    std::string start(reinterpret_cast<const char*>(target.data()), 64);
    size_t at = database.find(start);
    ASSERT_NE(at, std::string::npos);
    size_t flip = at - c.back;
    // The contents run on over overflow pages: a later byte is found by the bytes before it.
    if (c.offset > 0) {
      std::string before(reinterpret_cast<const char*>(target.data()) + c.offset - 15, 15);
      flip = database.find(before);
      ASSERT_NE(flip, std::string::npos) << c.where;
      flip += 15;
    }
    database[flip] = char(database[flip] ^ 0x40);
    write_file(dir.file("cache/blocks.sqlite"), database);

    s = open_store(dir.file("cache"));
    ASSERT_EQ(s->refusal, "") << c.where;
    // Every other case meets the damage in a batch lookup.
    if ((&c - cases) % 2 == 1) {
      std::vector<std::vector<uint8_t>> contents;
      std::vector<bool> found;
      EXPECT_EQ(s->store->get_many({key_of(3), key_of(4)}, &contents, &found), 1u) << c.where;
      EXPECT_EQ(found, (std::vector<bool>{true, false})) << c.where;
      EXPECT_EQ(contents[0], contents_of(3)) << c.where;
    }
    EXPECT_EQ(look_up(s->store.get(), 4), "none") << c.where;
    EXPECT_EQ(s->store->counters().errors, 1u) << c.where;
    EXPECT_EQ(look_up(s->store.get(), 4), "none") << c.where;
    EXPECT_EQ(s->store->counters().errors, 1u) << c.where << ": dropped, not met again";
    for (uint64_t n : {0, 3, 5, 9}) {
      EXPECT_EQ(look_up(s->store.get(), n), "right") << c.where << ", key " << n;
    }
    EXPECT_TRUE(s->told.empty()) << c.where;
  }
}

// The page size of the database in `directory`, as SQLite reads it; -1 when it cannot.
int64_t page_size_of(const std::string& directory) {
  sqlite3* db = nullptr;
  int64_t size = -1;
  if (sqlite3_open_v2((directory + "/blocks.sqlite").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) ==
      SQLITE_OK) {
    sqlite3_stmt* query = nullptr;
    if (sqlite3_prepare_v2(db, "PRAGMA page_size", -1, &query, nullptr) == SQLITE_OK &&
        sqlite3_step(query) == SQLITE_ROW) {
      size = sqlite3_column_int64(query, 0);
    }
    sqlite3_finalize(query);
  }
  sqlite3_close(db);
  return size;
}

// A store as the first mivexfuse with a cache directory made it: SQLite's 4 KiB pages,
// and entries of keys 0 to count - 1 written with SQLite alone. "" or what failed.
std::string make_small_page_store(const std::string& directory, uint64_t count) {
  if (mkdir(directory.c_str(), 0755) != 0) {
    return "mkdir";
  }
  sqlite3* db = nullptr;
  sqlite3_stmt* insert = nullptr;
  std::string problem;
  if (sqlite3_open((directory + "/blocks.sqlite").c_str(), &db) != SQLITE_OK ||
      sqlite3_exec(db,
                   "PRAGMA page_size = 4096; PRAGMA journal_mode = WAL; BEGIN;"
                   "CREATE TABLE blocks (id INTEGER PRIMARY KEY, used INTEGER NOT NULL,"
                   " entry BLOB NOT NULL);"
                   "CREATE INDEX blocks_by_use ON blocks (used);"
                   "PRAGMA user_version = 1;",
                   nullptr, nullptr, nullptr) != SQLITE_OK ||
      sqlite3_prepare_v2(db, "INSERT INTO blocks (id, used, entry) VALUES (?, ?, ?)", -1, &insert,
                         nullptr) != SQLITE_OK) {
    problem = sqlite3_errmsg(db);
  }
  for (uint64_t n = 0; n < count && problem.empty(); n++) {
    block_key key = key_of(n);
    uint64_t row = 0;
    for (int i = 0; i < 8; i++) {
      row = row << 8 | key.bytes[i];
    }
    std::vector<uint8_t> contents = contents_of(n, 40000), entry;
    if (!encode_store_entry(key, contents.data(), contents.size(), &entry)) {
      problem = "encode_store_entry";
      break;
    }
    sqlite3_bind_int64(insert, 1, int64_t(row));
    sqlite3_bind_int64(insert, 2, int64_t(n) + 1);
    sqlite3_bind_blob(insert, 3, entry.data(), int(entry.size()), SQLITE_TRANSIENT);
    if (sqlite3_step(insert) != SQLITE_DONE) {
      problem = sqlite3_errmsg(db);
    }
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  if (problem.empty() && sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
    problem = sqlite3_errmsg(db);
  }
  sqlite3_close(db);
  return problem;
}

// Several keys looked up at once: each gives what get gives, from the disk or from the
// queue, found or not, the same key twice, and the counters count each.
TEST(block_store, a_batch_lookup_gives_what_each_lookup_gives) {
  temp_dir dir;
  const std::string cache = dir.file("cache");
  auto s = open_store(cache);
  ASSERT_EQ(s->refusal, "");
  for (uint64_t n = 0; n < 10; n++) {
    std::vector<uint8_t> bytes = contents_of(n, 1000 + 5000 * n);
    s->store->put(key_of(n), bytes.data(), bytes.size());
  }
  s.reset();
  s = open_store(cache);
  ASSERT_EQ(s->refusal, "");
  std::vector<uint8_t> queued = contents_of(10, 30000);
  s->store->put(key_of(10), queued.data(), queued.size());  // written or still queued
  s->store->erase(key_of(5));

  const uint64_t asked[] = {3, 5, 99, 10, 3, 9, 0};
  const bool expected[] = {true, false, false, true, true, true, true};
  std::vector<block_key> keys;
  for (uint64_t n : asked) {
    keys.push_back(key_of(n));
  }
  std::vector<std::vector<uint8_t>> contents = {{7, 7, 7}};
  std::vector<bool> found;
  block_store_counters before = s->store->counters();
  EXPECT_EQ(s->store->get_many(keys, &contents, &found), 5u);
  ASSERT_EQ(found.size(), keys.size());
  ASSERT_EQ(contents.size(), keys.size());
  for (size_t i = 0; i < keys.size(); i++) {
    EXPECT_EQ(found[i], expected[i]) << "key " << asked[i];
    if (expected[i]) {
      EXPECT_EQ(contents[i], contents_of(asked[i], asked[i] == 10 ? 30000 : 1000 + 5000 * asked[i]))
          << "key " << asked[i];
    }
  }
  EXPECT_TRUE(contents[2].empty());
  block_store_counters after = s->store->counters();
  EXPECT_EQ(after.hits - before.hits, 5u) << counters_text(after);
  EXPECT_EQ(after.misses - before.misses, 2u) << counters_text(after);
  EXPECT_EQ(after.errors, 0u) << counters_text(after);
  EXPECT_EQ(s->store->get_many({}, &contents, &found), 0u);
  EXPECT_TRUE(contents.empty() && found.empty());
}

// A store made before new stores had larger pages is opened as it is: its entries are
// served, it takes new ones beside them and evicts to stay in its bound, and it keeps its
// 4 KiB pages.
TEST(block_store, a_store_made_with_small_pages_is_still_served) {
  temp_dir dir;
  const std::string cache = dir.file("cache");
  ASSERT_EQ(make_small_page_store(cache, 300), "");
  auto s = open_store(cache, 32 * MIB);
  ASSERT_EQ(s->refusal, "");
  for (uint64_t n = 0; n < 300; n++) {
    ASSERT_EQ(look_up(s->store.get(), n, 40000), "right") << "key " << n;
  }
  // 12 MiB more than its 32 MiB hold: the oldest made room.
  for (uint64_t n = 300; n < 600; n++) {
    std::vector<uint8_t> bytes = contents_of(n, 40000);
    s->store->put(key_of(n), bytes.data(), bytes.size());
    s->store->flush();
  }
  block_store_counters counters = s->store->counters();
  EXPECT_EQ(counters.entries_written, 300u) << counters_text(counters);
  EXPECT_GT(counters.evictions, 0u) << counters_text(counters);
  EXPECT_EQ(counters.errors, 0u) << counters_text(counters);
  s.reset();

  s = open_store(cache, 32 * MIB);
  ASSERT_EQ(s->refusal, "");
  for (uint64_t n = 500; n < 600; n++) {
    EXPECT_EQ(look_up(s->store.get(), n, 40000), "right") << "key " << n;
  }
  uint64_t kept = 0;
  for (uint64_t n = 0; n < 600; n++) {
    std::string got = look_up(s->store.get(), n, 40000);
    ASSERT_NE(got, "WRONG") << "key " << n;
    kept += got == "right";
  }
  EXPECT_LT(kept, 600u);
  EXPECT_EQ(s->store->counters().errors, 0u);
  s.reset();
  EXPECT_EQ(page_size_of(cache), 4096);
  EXPECT_LE(disk_bytes(cache), 32 * MIB);
}

// A new store's pages grow with its bound, up to 16 KiB, and hold entries of every size
// across their edges.
TEST(block_store, a_new_store_takes_pages_by_its_bound) {
  struct page_case {
    uint64_t bound;
    int64_t page_size;
  };
  const page_case cases[] = {
      {16 * MIB, 4096}, {32 * MIB, 8192}, {64 * MIB, 16384}, {1024 * MIB, 16384}};
  const size_t lengths[] = {1, 4000, 8192, 16300, 16384, 40000, 65536, 300000};
  for (const page_case& c : cases) {
    temp_dir dir;
    const std::string cache = dir.file("cache");
    auto s = open_store(cache, c.bound);
    ASSERT_EQ(s->refusal, "");
    for (size_t i = 0; i < std::size(lengths); i++) {
      std::vector<uint8_t> bytes = contents_of(i, lengths[i]);
      s->store->put(key_of(i), bytes.data(), bytes.size());
    }
    s.reset();
    EXPECT_EQ(page_size_of(cache), c.page_size) << "bound " << c.bound;
    s = open_store(cache, c.bound);
    ASSERT_EQ(s->refusal, "");
    for (size_t i = 0; i < std::size(lengths); i++) {
      EXPECT_EQ(look_up(s->store.get(), i, lengths[i]), "right")
          << "bound " << c.bound << ", " << lengths[i] << " bytes";
    }
    EXPECT_EQ(s->store->counters().errors, 0u);
  }
}

}  // namespace
}  // namespace mivex
