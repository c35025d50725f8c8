// What the tests of mivexfuse and of the nbdkit filter share: a tree of files and the ext4
// image the kernel's mkfs.ext4 makes of it, the reasons a machine cannot run them, damage
// done to one block of an image, and mounts that are always undone.
#pragma once

#include <sys/types.h>
#include <cstdint>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/spawn.h"

namespace testing_support {

// The tools, as the build found them.
struct serving_tools {
  std::string mkmivex;
  std::string unmivex;
  std::string mkfs_ext4;
  std::string mount;
  std::string umount;
  std::string fusermount;
};

// Text, random bytes, zeros, an empty file, a big file with holes and runs of data, nested
// directories and a symbolic link, all from `seed`.
void make_tree(const std::string& root, uint32_t seed);

// Makes an ext4 filesystem of `megabytes` holding the tree, with mkfs.ext4 -d. Returns
// what went wrong, or "".
std::string make_ext4(const serving_tools& tools, const std::string& tree, const std::string& image,
                      int megabytes);

// Makes, in `dir`, a tree from `seed` (dir/tree), its ext4 filesystem of `megabytes`
// (dir/fs.ext4, whose bytes go to *ext4) and that filesystem's compressed image, made by
// mkmivex (`image`). Returns what went wrong, or "".
std::string make_served_image(const serving_tools& tools, const temp_dir& dir, uint32_t seed,
                              int megabytes, const std::string& image, std::string* ext4);

// Compares every directory, file and link under `expected` with the same path under
// `actual`; `actual` may also hold lost+found, which mkfs.ext4 adds. Says what differs.
std::string compare_trees(const std::string& expected, const std::string& actual);

// Why FUSE mounts, or loop mounts, cannot be made here; "" when they can.
std::string why_no_fuse();
std::string why_no_loop_mount();

// Where block `block` of an image lies in its file, from the image's own index.
struct block_range {
  uint32_t start = 0;
  uint32_t end = 0;
};
block_range block_range_of(const std::string& image_bytes, uint32_t block);

// Flips bytes in the middle of block `block`, so that it no longer inflates right.
void damage_block(const std::string& image_path, uint32_t block);

// The first block at or after `from` whose uncompressed bytes are not all zeros.
uint32_t first_data_block(const std::string& uncompressed, uint32_t blocksize, uint32_t from);

// Whether `path` is a mount point now, by the kernel's own table.
bool is_mounted(const std::string& path);

// Reads exactly `length` bytes at `offset` with pread. Returns the bytes, or sets *error
// to errno; a short read returns what came.
std::string pread_bytes(int fd, uint64_t offset, size_t length, int* error);

// Polls `done` until it holds or about `seconds` pass; returns the last answer.
template <typename Test>
bool wait_until(Test done, int seconds);

// A loop mount of a file, read-only; unmounted (and its loop device freed) when it ends.
class loop_mount {
 public:
  loop_mount(const serving_tools& tools, const std::string& file, const std::string& directory);
  ~loop_mount();
  loop_mount(const loop_mount&) = delete;
  loop_mount& operator=(const loop_mount&) = delete;
  // What mount printed when it failed, or "".
  const std::string& problem() const { return problem_; }

 private:
  const serving_tools& tools_;
  std::string directory_;
  std::string problem_;
  bool mounted_ = false;
};

}  // namespace testing_support

#include <chrono>
#include <thread>

namespace testing_support {

template <typename Test>
bool wait_until(Test done, int seconds) {
  for (int tries = 0; tries < seconds * 50; ++tries) {
    if (done()) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

}  // namespace testing_support
