/*
 * Prepares what the serving tests need and checks what they get back. make_served_image drives the
 * preparation: it fills a tree, has mkfs.ext4 turn it into a filesystem and mkmivex make the image
 * from that, stopping at the first tool that fails. compare_trees then walks the original tree and
 * a served copy side by side. The block helpers find ranges through the image's own index, so a
 * test can damage one chosen block. Helpers that make, compare or probe report trouble as a
 * string, empty when there is none.
 */
#include "support/serving.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "support/reference_image.h"

namespace testing_support {

namespace fs = std::filesystem;

namespace {

std::string random_bytes(size_t length, std::mt19937* generator) {
  std::string bytes(length, '\0');
  for (char& byte : bytes) {
    byte = static_cast<char>((*generator)() & 0xff);
  }
  return bytes;
}

std::string text_lines(size_t lines, uint32_t seed) {
  std::ostringstream text;
  for (size_t line = 0; line < lines; ++line) {
    text << "line " << line << " of a file made with seed " << seed
         << ": the quick brown fox jumps over the lazy dog\n";
  }
  return text.str();
}

// Runs of data between holes, as a disk image or a database file has them.
void write_holey_file(const std::string& path, std::mt19937* generator) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const off_t size = 24 << 20;
  for (off_t at = 0; at < size; at += 3 << 20) {
    std::string run = random_bytes(256 << 10, generator);
    // Writing at chosen offsets leaves the space between unwritten: eight 256 KiB runs, each 4096
    // bytes into its 3 MiB step.
    ssize_t written = pwrite(fd, run.data(), run.size(), at + 4096);
    (void)written;
  }
  // The last run ends well before 24 MiB, so the closing hole exists only through this call.
  int resized = ftruncate(fd, size);
  (void)resized;
  close(fd);
}

uint32_t be32_at(const std::string& bytes, size_t offset) {
  // Going through uint8_t stops a signed char such as 0x80 from spreading ones into the higher
  // bytes.
  auto byte = [&](size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(bytes[i])); };
  return byte(offset) << 24 | byte(offset + 1) << 16 | byte(offset + 2) << 8 | byte(offset + 3);
}

std::string compare_entry(const fs::path& expected, const fs::path& actual) {
  // symlink_status looks at the link itself, so a link is compared by its target text and not by
  // what it leads to.
  fs::file_status want = fs::symlink_status(expected);
  fs::file_status got = fs::symlink_status(actual);
  if (got.type() != want.type()) {
    return actual.string() + ": not the same kind of file as " + expected.string();
  }
  if (fs::is_symlink(want) && fs::read_symlink(expected) != fs::read_symlink(actual)) {
    return actual.string() + ": the link points elsewhere";
  }
  if (fs::is_regular_file(want) && read_file(expected) != read_file(actual)) {
    return actual.string() + ": its bytes differ from " + expected.string();
  }
  return "";
}

std::vector<std::string> names_in(const fs::path& directory) {
  std::vector<std::string> names;
  for (const fs::directory_entry& entry : fs::directory_iterator(directory)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

// The root must be fresh, because create_symlink throws if the link is already there. The random
// files share one generator, so adding or moving a draw changes those after it.
void make_tree(const std::string& root, uint32_t seed) {
  std::mt19937 generator(seed);
  fs::create_directories(root + "/etc/conf.d");
  fs::create_directories(root + "/usr/share/doc/deep/deeper");
  fs::create_directories(root + "/empty-dir");
  write_file(root + "/etc/hostname", "mivex-test\n");
  write_file(root + "/etc/conf.d/long.txt", text_lines(20000, seed));
  write_file(root + "/usr/share/doc/varied", varied_data(3 << 20, seed));
  write_file(root + "/usr/share/doc/deep/deeper/random", random_bytes(5 << 20, &generator));
  write_file(root + "/usr/share/doc/deep/zeros", std::string(2 << 20, '\0'));
  write_file(root + "/usr/share/doc/deep/empty", "");
  write_file(root + "/odd-size", random_bytes(65537, &generator));
  write_holey_file(root + "/usr/disk.img", &generator);
  fs::create_symlink("../etc/hostname", root + "/usr/hostname-link");
}

std::string make_ext4(const serving_tools& tools, const std::string& tree, const std::string& image,
                      int megabytes) {
  process_result made = run_process(
      {tools.mkfs_ext4, "-q", "-F", "-d", tree, image, std::to_string(megabytes) + "M"});
  if (made.status != 0) {
    return "mkfs.ext4 failed with status " + std::to_string(made.status) + ": " + made.err;
  }
  return "";
}

// *ext4 is set only when both tools succeed; after a reported failure it keeps its old value.
std::string make_served_image(const serving_tools& tools, const temp_dir& dir, uint32_t seed,
                              int megabytes, const std::string& image, std::string* ext4) {
  make_tree(dir.file("tree"), seed);
  std::string problem = make_ext4(tools, dir.file("tree"), dir.file("fs.ext4"), megabytes);
  if (!problem.empty()) {
    return problem;
  }
  process_result made = run_process({tools.mkmivex, dir.file("fs.ext4"), image});
  if (made.status != 0) {
    return "mkmivex failed: " + made.err;
  }
  *ext4 = read_file(dir.file("fs.ext4"));
  return "";
}

std::string compare_trees(const std::string& expected, const std::string& actual) {
  std::vector<std::string> want = names_in(expected);
  std::vector<std::string> got = names_in(actual);
  // Dropped at every level of the recursion, and from the actual side only.
  std::erase(got, "lost+found");
  if (want != got) {
    return actual + ": does not hold the same names as " + expected;
  }
  for (const std::string& name : want) {
    fs::path from = fs::path(expected) / name;
    fs::path to = fs::path(actual) / name;
    std::string problem = compare_entry(from, to);
    // Links to directories are not descended into, since symlink_status does not follow them;
    // compare_entry has already compared their targets.
    if (problem.empty() && fs::is_directory(fs::symlink_status(from))) {
      problem = compare_trees(from.string(), to.string());
    }
    if (!problem.empty()) {
      return problem;
    }
  }
  return "";
}

std::string why_no_fuse() {
  int fd = open("/dev/fuse", O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    return std::string("FUSE mounts cannot be made here: /dev/fuse: ") + std::strerror(errno);
  }
  close(fd);
  return "";
}

std::string why_no_loop_mount() {
  if (geteuid() != 0) {
    return "loop mounts need root, and this test runs as another user";
  }
  if (access("/dev/loop-control", R_OK | W_OK) != 0) {
    return std::string("loop devices cannot be made here: /dev/loop-control: ") +
           std::strerror(errno);
  }
  return "";
}

// Block k lies between entries k and k + 1: for block 2 these sit at bytes 144 and 148. The last
// block uses the index's end offset. The caller must keep block below the image's block count.
block_range block_range_of(const std::string& image_bytes, uint32_t block) {
  return {be32_at(image_bytes, 136 + 4 * size_t{block}),
          be32_at(image_bytes, 136 + 4 * (size_t{block} + 1))};
}

void damage_block(const std::string& image_path, uint32_t block) {
  std::string bytes = read_file(image_path);
  block_range range = block_range_of(bytes, block);
  size_t middle = range.start + (range.end - range.start) / 2;
  // For a block from 1000 to 1100 this changes bytes 1050 to 1057; the check against range.end
  // spares the next block when this one is short. The length stays the same, and damaging a block
  // twice restores it.
  for (size_t i = middle; i < middle + 8 && i < range.end; ++i) {
    bytes[i] = static_cast<char>(bytes[i] ^ 0x5a);
  }
  write_file(image_path, bytes);
}

uint32_t first_data_block(const std::string& uncompressed, uint32_t blocksize, uint32_t from) {
  // Division drops a partial last block. The function returns this count when only zeros remain,
  // so callers must check for it.
  uint32_t count = static_cast<uint32_t>(uncompressed.size() / blocksize);
  for (uint32_t block = from; block < count; ++block) {
    std::string_view bytes(uncompressed.data() + size_t{block} * blocksize, blocksize);
    if (bytes.find_first_not_of('\0') != std::string_view::npos) {
      return block;
    }
  }
  return count;
}

bool is_mounted(const std::string& path) {
  // The kernel lists resolved paths, so links and dots in the wanted one are resolved first.
  std::string wanted = fs::weakly_canonical(path).string();
  std::ifstream table("/proc/self/mountinfo");
  std::string line;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string id, parent, device, root, mount_point;
    fields >> id >> parent >> device >> root >> mount_point;
    if (mount_point == wanted) {
      return true;
    }
  }
  return false;
}

// Loops because one pread may return less than asked. End of file leaves *error at 0, and after a
// failure the bytes already read are still returned.
std::string pread_bytes(int fd, uint64_t offset, size_t length, int* error) {
  std::string bytes(length, '\0');
  size_t done = 0;
  *error = 0;
  while (done < length) {
    ssize_t got = pread(fd, bytes.data() + done, length - done, static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got < 0) {
      *error = errno;
      break;
    }
    if (got == 0) {
      break;
    }
    done += static_cast<size_t>(got);
  }
  bytes.resize(done);
  return bytes;
}

// tools is kept by reference for the destructor, so it must outlive this object.
loop_mount::loop_mount(const serving_tools& tools, const std::string& file,
                       const std::string& directory)
    : tools_(tools), directory_(directory) {
  process_result mounted = run_process({tools.mount, "-o", "loop,ro", file, directory});
  mounted_ = mounted.status == 0;
  if (!mounted_) {
    problem_ = "mount -o loop,ro failed with status " + std::to_string(mounted.status) + ": " +
               mounted.err;
  }
}

loop_mount::~loop_mount() {
  if (mounted_) {
    // A loop device set up by mount -o loop is freed when the filesystem is unmounted.
    if (run_process({tools_.umount, directory_}).status != 0) {
      // A plain umount fails while something still uses the mount; -l detaches it at once and
      // cleans up when the last user is gone.
      run_process({tools_.umount, "-l", directory_});
    }
  }
}

}  // namespace testing_support
