// End-to-end tests of mivexfuse: its command line, the images it refuses before mounting,
// and, where the machine can mount, an ext4 image served through FUSE and mounted by the
// kernel through a loop device, compared file by file with the tree it was made of.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/foreign_files.h"
#include "support/process.h"
#include "support/reference_image.h"
#include "support/serving.h"
#include "support/spawn.h"

using namespace testing_support;

namespace {

const std::string MIVEXFUSE = MIVEXFUSE_PATH;

const serving_tools& tools() {
  static const serving_tools found{MKMIVEX_PATH, UNMIVEX_PATH, MKFS_EXT4_PATH,
                                   MOUNT_PATH,   UMOUNT_PATH,  FUSERMOUNT_PATH};
  return found;
}

const char USAGE[] =
    "Usage: mivexfuse [options] image mountpoint\n"
    "Mounts a compressed block image: mountpoint/image holds the filesystem image in it.\n"
    "  image       the compressed image, a file or a block device\n"
    "  mountpoint  a directory; fusermount3 -u mountpoint unmounts it\n"
    "Options:\n"
    "  -f          stay in the foreground, with messages on standard error\n"
    "  -o OPTIONS  mount options for FUSE, comma-separated (allow_other, ...)\n"
    "  -c SIZE     cache of inflated blocks, in bytes or with K, M or G (default 64M)\n"
    "  -h          show this help\n"
    "  -V          show the version\n"
    "Exit status: 0 unmounted, 1 unusable image or failed mount, 2 usage error.\n";

// unmivex's messages, as this program words them: its own name in front.
std::string as_mivexfuse(const std::string& unmivex_err) {
  std::string renamed;
  size_t at = 0;
  while (at < unmivex_err.size()) {
    size_t end = unmivex_err.find('\n', at);
    end = end == std::string::npos ? unmivex_err.size() : end + 1;
    std::string line = unmivex_err.substr(at, end - at);
    if (line.rfind("unmivex: ", 0) == 0) {
      line = "mivexfuse: " + line.substr(9);
    }
    renamed += line;
    at = end;
  }
  return renamed;
}

// The options of the mount on `mountpoint`, as /proc/mounts lists them; none when nothing
// is mounted there. A directory mounted over a file cannot be looked at (EIO), so the path
// is then taken as it is.
std::vector<std::string> mount_options_of(const std::string& mountpoint) {
  std::error_code error;
  std::string wanted = std::filesystem::weakly_canonical(mountpoint, error).string();
  if (error) {
    wanted = mountpoint;
  }
  std::ifstream table("/proc/mounts");
  std::string device, point, type, options, rest;
  while (table >> device >> point >> type >> options && std::getline(table, rest)) {
    if (point != wanted) {
      continue;
    }
    std::vector<std::string> split;
    size_t at = 0;
    for (size_t comma; (comma = options.find(',', at)) != std::string::npos; at = comma + 1) {
      split.push_back(options.substr(at, comma - at));
    }
    split.push_back(options.substr(at));
    return split;
  }
  return {};
}

// A running mivexfuse -f, unmounted and reaped when the test ends, whatever happened.
class fuse_mount {
 public:
  fuse_mount(const std::string& image, const std::string& mountpoint, const std::string& err_path,
             const std::vector<std::string>& options = {})
      : mountpoint_(mountpoint), process_(arguments(image, mountpoint, options), [&] {
          spawn_options spawn;
          spawn.stderr_path = err_path;
          return spawn;
        }()) {
    mounted_ = wait_until([&] { return is_mounted(mountpoint_) || process_.ended(); }, 30) &&
               is_mounted(mountpoint_);
  }

  ~fuse_mount() {
    if (is_mounted(mountpoint_)) {
      run_process({tools().fusermount, "-u", "-z", mountpoint_});
    }
  }

  bool mounted() const { return mounted_; }

  // Unmounts as a user would and returns the program's exit status.
  int unmount() {
    process_result done = run_process({tools().fusermount, "-u", mountpoint_});
    EXPECT_EQ(done.status, 0) << done.err;
    return process_.wait();
  }

  // Ends the program with a signal and returns its exit status.
  int end_with(int signal_number) {
    process_.send_signal(signal_number);
    return process_.wait();
  }

 private:
  static std::vector<std::string> arguments(const std::string& image, const std::string& mountpoint,
                                            const std::vector<std::string>& options) {
    std::vector<std::string> argv{MIVEXFUSE, "-f"};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back(image);
    argv.push_back(mountpoint);
    return argv;
  }

  std::string mountpoint_;
  child_process process_;
  bool mounted_ = false;
};

// --- The command line -------------------------------------------------------------------

TEST(mivexfuse_command_line, h_prints_the_usage_on_standard_output) {
  process_result result = run_process({MIVEXFUSE, "-h"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, USAGE);
  EXPECT_EQ(result.err, "");
}

TEST(mivexfuse_command_line, V_prints_the_version_and_mounts_nothing) {
  temp_dir dir;
  process_result result = run_process({MIVEXFUSE, "-V", dir.file("missing"), dir.path()});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, std::string("mivexfuse ") + PROJECT_VERSION_TEXT + "\n");
  EXPECT_EQ(result.err, "");
  EXPECT_FALSE(is_mounted(dir.path()));
}

TEST(mivexfuse_command_line, refusals_print_the_problem_and_the_usage) {
  struct refusal_case {
    std::vector<std::string> arguments;
    std::string message;
  };
  const std::vector<refusal_case> cases = {
      {{}, "no image given"},
      {{"image"}, "no mountpoint given"},
      {{"image", "mnt", "more"}, "too many file names"},
      {{"-q", "image", "mnt"}, "unknown option -q"},
      {{"image", "mnt", "-o"}, "option -o needs an argument"},
      {{"-c", "12Q", "image", "mnt"},
       "-c takes a size in bytes, optionally with K, M or G, not \"12Q\""},
      {{"-c", "", "image", "mnt"}, "-c takes a size in bytes, optionally with K, M or G, not \"\""},
      {{"-c", "2048G", "image", "mnt"},
       "-c takes a size in bytes, optionally with K, M or G, not \"2048G\""},
  };
  for (const refusal_case& refusal : cases) {
    std::vector<std::string> argv{MIVEXFUSE};
    argv.insert(argv.end(), refusal.arguments.begin(), refusal.arguments.end());
    process_result result = run_process(argv);
    EXPECT_EQ(result.status, 2) << refusal.message;
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "mivexfuse: " + refusal.message + "\n" + USAGE);
  }
}

TEST(mivexfuse_command_line, a_mount_option_fuse_refuses_is_a_usage_error_and_mounts_nothing) {
  temp_dir dir;
  write_file(dir.file("image"), reference_image(varied_data(20000, 3), 4096, 6, 5));
  std::filesystem::create_directory(dir.file("mnt"));
  process_result result =
      run_process({MIVEXFUSE, "-o", "no_such_option", dir.file("image"), dir.file("mnt")});
  EXPECT_EQ(result.status, 2);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "fuse: unknown option(s): `-o no_such_option'\n");
  EXPECT_FALSE(is_mounted(dir.file("mnt")));
}

// --- Images refused before anything is mounted ------------------------------------------

TEST(mivexfuse_bad_image, is_refused_with_unmivex_message_and_nothing_is_mounted) {
  temp_dir dir;
  std::string input = varied_data(40000, 7);
  std::string good = reference_image(input, 4096, 6, 10);
  auto with = [&](size_t offset, const std::string& bytes) {
    std::string changed = good;
    changed.replace(offset, bytes.size(), bytes);
    return changed;
  };
  struct bad_case {
    std::string name;
    std::string bytes;  // the image file's contents
  };
  const std::vector<bad_case> cases = {
      {"empty", ""},
      {"short", good.substr(0, 100)},
      {"all-zero-header", with(0, std::string(136, '\0'))},
      {"odd-blocksize", with(128, be32(1000))},
      {"zero-blocksize", with(128, be32(0))},
      {"entries-not-increasing", with(140, be32(100))},
      {"first-block-inside-index", with(136, be32(140))},
      {"truncated", good.substr(0, good.size() - 10)},
      {"too-many-blocks", with(132, be32(0x7fffffff))},
      {"iso9660", iso9660_start("")},
  };
  std::vector<std::string> paths;
  for (const bad_case& bad : cases) {
    write_file(dir.file(bad.name), bad.bytes);
    paths.push_back(dir.file(bad.name));
  }
  // A filesystem image as the README's examples make one, handed over uncompressed.
  process_result made = run_process({tools().mkfs_ext4, "-q", "-F", dir.file("ext4"), "2M"});
  ASSERT_EQ(made.status, 0) << made.err;
  paths.push_back(dir.file("ext4"));
  paths.push_back(dir.file("missing"));
  std::filesystem::create_directory(dir.file("a-directory"));
  paths.push_back(dir.file("a-directory"));
  std::filesystem::create_directory(dir.file("mnt"));
  for (const std::string& path : paths) {
    process_result unmivex = run_process({tools().unmivex, "-l", path});
    ASSERT_EQ(unmivex.status, 1) << path;
    // Without -f a mount would go into the background, so a wrong success cannot hang.
    process_result result = run_process({MIVEXFUSE, path, dir.file("mnt")});
    EXPECT_EQ(result.status, 1) << path;
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, as_mivexfuse(unmivex.err)) << path;
    EXPECT_FALSE(is_mounted(dir.file("mnt"))) << path;
    if (is_mounted(dir.file("mnt"))) {
      run_process({tools().fusermount, "-u", "-z", dir.file("mnt")});
    }
  }
}

// Images with large blocks mounted before, slowly; now the cache must hold a block, and
// the message says how to get it mounted.
TEST(mivexfuse_bad_image, blocks_larger_than_the_cache_are_refused_naming_c) {
  temp_dir dir;
  const uint32_t blocksize = 1u << 20;
  write_file(dir.file("image"), reference_image(varied_data(3 * blocksize, 4), blocksize, 6, 3));
  // Blocks of 128 MiB, which the default cache of 64 MiB does not hold either.
  write_file(dir.file("huge"), reference_image(varied_data(100000, 5), 128u << 20, 1, 1));
  std::filesystem::create_directory(dir.file("mnt"));
  struct cache_case {
    std::vector<std::string> options;
    std::string image;
    std::string blocksize;
    std::string cache_bytes;
  };
  const std::vector<cache_case> cases = {
      {{"-c", "512K"}, "image", "1048576", "524288"},
      {{"-c", "1048575"}, "image", "1048576", "1048575"},
      {{}, "huge", "134217728", "67108864"},
  };
  for (const cache_case& c : cases) {
    std::vector<std::string> argv{MIVEXFUSE};
    argv.insert(argv.end(), c.options.begin(), c.options.end());
    argv.push_back(dir.file(c.image));
    argv.push_back(dir.file("mnt"));
    process_result result = run_process(argv);
    EXPECT_EQ(result.status, 1) << c.cache_bytes;
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "mivexfuse: " + dir.file(c.image) + ": blocks of " + c.blocksize +
                              " bytes do not fit in the cache of " + c.cache_bytes +
                              " bytes: raise it with -c to at least the block size, or read "
                              "uncached with -c 0\n");
    EXPECT_FALSE(is_mounted(dir.file("mnt")));
    if (is_mounted(dir.file("mnt"))) {
      run_process({tools().fusermount, "-u", "-z", dir.file("mnt")});
    }
  }
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
const char* const NO_ADDRESS_LIMIT =
    "the sanitizers reserve more address space than any limit that would show the fault";
#else
const char* const NO_ADDRESS_LIMIT = nullptr;
#endif

// A sparse file of 5 GiB whose 4 KB of header and index claim a billion blocks: refused
// with unmivex's words within 512 MB of address space, not aborted by an allocation sized
// by the claim.
TEST(mivexfuse_bad_image, a_sparse_file_claiming_a_billion_blocks_is_refused_in_little_memory) {
  if (NO_ADDRESS_LIMIT != nullptr) {
    GTEST_SKIP() << NO_ADDRESS_LIMIT;
  }
  temp_dir dir;
  std::string path = dir.file("sparse.mivex");
  write_billion_block_claim(path);
  std::filesystem::create_directory(dir.file("mnt"));
  process_result unmivex = run_process({tools().unmivex, "-l", path});
  ASSERT_EQ(unmivex.status, 1);
  process_result result =
      run_process({PRLIMIT_PATH, "--as=536870912", MIVEXFUSE, path, dir.file("mnt")});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, as_mivexfuse(unmivex.err));
  EXPECT_FALSE(is_mounted(dir.file("mnt")));
  if (is_mounted(dir.file("mnt"))) {
    run_process({tools().fusermount, "-u", "-z", dir.file("mnt")});
  }
}

TEST(mivexfuse_bad_image, a_pipe_is_refused) {
  temp_dir dir;
  ASSERT_EQ(mkfifo(dir.file("pipe").c_str(), 0600), 0);
  process_result result = run_process({MIVEXFUSE, dir.file("pipe"), dir.path()});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err,
            "mivexfuse: " + dir.file("pipe") +
                ": cannot be read at any offset: a pipe or a socket cannot be mounted\n");
  EXPECT_FALSE(is_mounted(dir.path()));
}

// --- Mounted ----------------------------------------------------------------------------

// One tree, its ext4 image and that image converted, shared by the mount tests.
class mivexfuse_mount : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    files_ = new temp_dir;
    ext4_ = new std::string;
    problem_ = make_served_image(tools(), *files_, 11, 64, files_->file("fs.mivex"), ext4_);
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
    std::filesystem::create_directory(work_.file("fuse"));
    std::filesystem::create_directory(work_.file("loop"));
  }

  std::string image_path() const { return files_->file("fs.mivex"); }
  std::string mountpoint() const { return work_.file("fuse"); }
  std::string err_path() const { return work_.file("stderr"); }

  static temp_dir* files_;
  static std::string problem_;
  static std::string* ext4_;
  temp_dir work_;
};

temp_dir* mivexfuse_mount::files_ = nullptr;
std::string mivexfuse_mount::problem_;
std::string* mivexfuse_mount::ext4_ = nullptr;

TEST_F(mivexfuse_mount, the_kernel_loop_mounts_the_file_and_every_file_matches_the_tree) {
  std::string why = why_no_loop_mount();
  if (!why.empty()) {
    GTEST_SKIP() << why;
  }
  fuse_mount mount(image_path(), mountpoint(), err_path());
  ASSERT_TRUE(mount.mounted()) << read_file(err_path());
  {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(mountpoint())) {
      names.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(names, std::vector<std::string>{"image"});
    EXPECT_EQ(std::filesystem::file_size(mountpoint() + "/image"), ext4_->size());
    loop_mount loop(tools(), mountpoint() + "/image", work_.file("loop"));
    ASSERT_EQ(loop.problem(), "");
    EXPECT_EQ(compare_trees(files_->file("tree"), work_.file("loop")), "");
  }
  EXPECT_EQ(mount.unmount(), 0);
  EXPECT_EQ(read_file(err_path()), "");
  EXPECT_FALSE(is_mounted(mountpoint()));
}

TEST_F(mivexfuse_mount, the_file_is_the_ext4_image_and_reads_at_any_offset_give_its_bytes) {
  fuse_mount mount(image_path(), mountpoint(), err_path());
  ASSERT_TRUE(mount.mounted()) << read_file(err_path());
  {
    int fd = open((mountpoint() + "/image").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    std::mt19937_64 generator(5);
    int error = 0;
    for (int i = 0; i < 300; ++i) {
      uint64_t offset = generator() % (ext4_->size() + 1000);
      size_t length = 1 + generator() % 300000;
      std::string got = pread_bytes(fd, offset, length, &error);
      ASSERT_EQ(error, 0) << "at " << offset;
      std::string expected = offset < ext4_->size() ? ext4_->substr(offset, length) : "";
      ASSERT_TRUE(same_bytes(got, expected)) << "at " << offset << ", " << length << " bytes";
    }
    EXPECT_TRUE(same_bytes(pread_bytes(fd, 0, ext4_->size() + 1, &error), *ext4_));
    EXPECT_EQ(error, 0);
    close(fd);
    EXPECT_TRUE(same_bytes(read_file(mountpoint() + "/image"), *ext4_));
  }
  EXPECT_EQ(mount.unmount(), 0);
  EXPECT_EQ(read_file(err_path()), "");
}

TEST_F(mivexfuse_mount, several_readers_at_once_with_a_small_cache_all_get_the_right_bytes) {
  fuse_mount mount(image_path(), mountpoint(), err_path(), {"-c", "256K"});
  ASSERT_TRUE(mount.mounted()) << read_file(err_path());
  std::atomic<int> wrong{0};
  std::vector<std::thread> readers;
  for (uint32_t reader = 0; reader < 8; ++reader) {
    readers.emplace_back([&, reader] {
      int fd = open((mountpoint() + "/image").c_str(), O_RDONLY);
      std::mt19937_64 generator(100 + reader);
      for (int i = 0; i < 150 && fd >= 0; ++i) {
        uint64_t offset = generator() % ext4_->size();
        size_t length = 1 + generator() % 200000;
        int error = 0;
        if (pread_bytes(fd, offset, length, &error) != ext4_->substr(offset, length) ||
            error != 0) {
          ++wrong;
        }
      }
      if (fd < 0) {
        ++wrong;
      } else {
        close(fd);
      }
    });
  }
  for (std::thread& reader : readers) {
    reader.join();
  }
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(mount.unmount(), 0);
  EXPECT_EQ(read_file(err_path()), "");
}

TEST_F(mivexfuse_mount, without_f_it_goes_into_the_background_until_fusermount_unmounts_it) {
  process_result started =
      run_process({MIVEXFUSE, "-o", "allow_other", image_path(), mountpoint()});
  EXPECT_EQ(started.status, 0);
  EXPECT_EQ(started.out, "");
  EXPECT_EQ(started.err, "");
  ASSERT_TRUE(is_mounted(mountpoint()));
  EXPECT_TRUE(same_bytes(read_file(mountpoint() + "/image"), *ext4_));
  process_result unmounted = run_process({tools().fusermount, "-u", mountpoint()});
  EXPECT_EQ(unmounted.status, 0) << unmounted.err;
  EXPECT_FALSE(is_mounted(mountpoint()));
  if (is_mounted(mountpoint())) {
    run_process({tools().fusermount, "-u", "-z", mountpoint()});
  }
}

// libfuse refuses the kernel's init unless the program asks for the same max_read as the
// mount options did.
TEST_F(mivexfuse_mount, max_read_from_the_mount_options_is_honoured_and_the_file_reads_whole) {
  fuse_mount mount(image_path(), mountpoint(), err_path(), {"-o", "max_read=65536"});
  ASSERT_TRUE(mount.mounted()) << read_file(err_path());
  std::vector<std::string> options = mount_options_of(mountpoint());
  EXPECT_NE(std::find(options.begin(), options.end(), "max_read=65536"), options.end());
  EXPECT_TRUE(same_bytes(read_file(mountpoint() + "/image"), *ext4_));
  EXPECT_EQ(mount.unmount(), 0);
  EXPECT_EQ(read_file(err_path()), "");
}

// FUSE would mount over a file as well, hiding it until unmounted.
TEST_F(mivexfuse_mount, a_mountpoint_that_is_not_a_directory_is_refused_and_left_alone) {
  write_file(work_.file("file"), "kept\n");
  ASSERT_EQ(mkfifo(work_.file("pipe").c_str(), 0600), 0);
  std::filesystem::create_symlink(work_.file("file"), work_.file("link"));
  for (const char* name : {"file", "pipe", "link"}) {
    std::string path = work_.file(name);
    // The link's mount would land on the file it names.
    std::string target = std::filesystem::canonical(path).string();
    // Without -f a mount would go into the background, so a wrong success cannot hang.
    process_result result = run_process({MIVEXFUSE, image_path(), path});
    EXPECT_EQ(result.status, 1) << name;
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "mivexfuse: " + path + ": not a directory\n");
    EXPECT_EQ(mount_options_of(target), std::vector<std::string>{}) << name;
    if (!mount_options_of(target).empty()) {
      run_process({tools().fusermount, "-u", "-z", target});
    }
  }
  EXPECT_EQ(read_file(work_.file("file")), "kept\n");
}

// A signal that stops the program was a mount that ended, not one that failed.
TEST_F(mivexfuse_mount, a_signal_unmounts_it_and_it_exits_0) {
  for (int signal_number : {SIGTERM, SIGHUP, SIGINT}) {
    fuse_mount mount(image_path(), mountpoint(), err_path());
    ASSERT_TRUE(mount.mounted()) << read_file(err_path());
    EXPECT_TRUE(same_bytes(read_file(mountpoint() + "/image"), *ext4_));
    EXPECT_EQ(mount.end_with(signal_number), 0) << strsignal(signal_number);
    EXPECT_FALSE(is_mounted(mountpoint())) << strsignal(signal_number);
    EXPECT_EQ(read_file(err_path()), "") << strsignal(signal_number);
  }
}

// The kernel lists the read-only flag first; a user's rw must not override it.
TEST_F(mivexfuse_mount, the_mount_is_read_only_whatever_the_mount_options_say) {
  const std::vector<std::vector<std::string>> cases = {
      {}, {"-o", "rw"}, {"-o", "allow_other,rw"}, {"-o", "rw", "-o", "allow_other"}};
  for (const std::vector<std::string>& options : cases) {
    std::string shown = "with";
    for (const std::string& option : options) {
      shown += " " + option;
    }
    fuse_mount mount(image_path(), mountpoint(), err_path(), options);
    ASSERT_TRUE(mount.mounted()) << shown << ": " << read_file(err_path());
    std::vector<std::string> listed = mount_options_of(mountpoint());
    ASSERT_FALSE(listed.empty()) << shown;
    EXPECT_EQ(listed[0], "ro") << shown;
    EXPECT_LT(open((mountpoint() + "/image").c_str(), O_WRONLY), 0) << shown;
    EXPECT_EQ(errno, EROFS) << shown;
    EXPECT_EQ(mount.unmount(), 0) << shown;
    EXPECT_EQ(read_file(err_path()), "") << shown;
  }
}

// Started from a script with its standard input and output closed, the image's descriptor
// is 0 or 1, which going into the background points at /dev/null.
TEST_F(mivexfuse_mount, started_with_standard_input_and_output_closed_it_still_serves_the_image) {
  spawn_options closed;
  closed.stdin_path = "";
  closed.stdout_path = "";
  closed.stderr_path = err_path();
  child_process started({MIVEXFUSE, image_path(), mountpoint()}, closed);
  ASSERT_TRUE(started.started());
  EXPECT_EQ(started.wait(), 0);
  EXPECT_EQ(read_file(err_path()), "");
  ASSERT_TRUE(is_mounted(mountpoint()));
  EXPECT_TRUE(same_bytes(read_file(mountpoint() + "/image"), *ext4_));
  process_result unmounted = run_process({tools().fusermount, "-u", mountpoint()});
  EXPECT_EQ(unmounted.status, 0) << unmounted.err;
  if (is_mounted(mountpoint())) {
    run_process({tools().fusermount, "-u", "-z", mountpoint()});
  }
}

TEST_F(mivexfuse_mount, a_damaged_block_fails_with_EIO_is_reported_once_and_the_rest_reads) {
  const uint32_t blocksize = 65536;
  uint32_t damaged = first_data_block(*ext4_, blocksize, 40);
  ASSERT_LT(damaged + 1, ext4_->size() / blocksize);
  std::string image = work_.file("damaged.mivex");
  write_file(image, read_file(image_path()));
  damage_block(image, damaged);
  process_result unmivex = run_process({tools().unmivex, "-t", image});
  ASSERT_EQ(unmivex.status, 1);

  fuse_mount mount(image, mountpoint(), err_path());
  ASSERT_TRUE(mount.mounted()) << read_file(err_path());
  {
    int fd = open((mountpoint() + "/image").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    uint64_t start = uint64_t{damaged} * blocksize;
    int error = 0;
    for (uint64_t offset : {start, start + 4096, start + blocksize - 1, start}) {
      EXPECT_EQ(pread_bytes(fd, offset, 1, &error), "");
      EXPECT_EQ(error, EIO) << "at " << offset;
    }
    // Reads that start before the block get the bytes before it, and no others.
    std::string straddling = pread_bytes(fd, start - 10000, 20000, &error);
    EXPECT_TRUE(straddling.size() < 10000 || error == EIO);
    EXPECT_EQ(straddling, ext4_->substr(start - 10000, straddling.size()));
    for (uint64_t block : {uint64_t{0}, uint64_t{damaged} - 1, uint64_t{damaged} + 1}) {
      std::string got = pread_bytes(fd, block * blocksize, blocksize, &error);
      EXPECT_EQ(error, 0) << "block " << block;
      EXPECT_TRUE(same_bytes(got, ext4_->substr(block * blocksize, blocksize))) << block;
    }
    close(fd);
  }
  EXPECT_EQ(mount.unmount(), 0);
  EXPECT_EQ(read_file(err_path()), as_mivexfuse(unmivex.err));
}

// Blocks too large for the cache are read uncached with -c 0, as the refusal says.
TEST_F(mivexfuse_mount, blocks_larger_than_the_cache_are_served_uncached_with_c_0) {
  const uint32_t blocksize = 1u << 20;
  std::string input = varied_data(3 * blocksize + 5000, 8);
  std::string image = work_.file("large.mivex");
  write_file(image, reference_image(input, blocksize, 6, 4));
  input.resize(4 * blocksize, '\0');
  fuse_mount mount(image, mountpoint(), err_path(), {"-c", "0"});
  ASSERT_TRUE(mount.mounted()) << read_file(err_path());
  {
    int fd = open((mountpoint() + "/image").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    int error = 0;
    for (uint64_t offset :
         {uint64_t{0}, uint64_t{blocksize} - 100, uint64_t{3} * blocksize + 4000}) {
      EXPECT_TRUE(same_bytes(pread_bytes(fd, offset, 512, &error), input.substr(offset, 512)))
          << offset;
      EXPECT_EQ(error, 0);
    }
    close(fd);
    EXPECT_TRUE(same_bytes(read_file(mountpoint() + "/image"), input));
  }
  EXPECT_EQ(mount.unmount(), 0);
  EXPECT_EQ(read_file(err_path()), "");
}

TEST_F(mivexfuse_mount, an_image_cut_short_while_mounted_gives_EIO_past_the_cut) {
  const uint32_t blocksize = 65536;
  std::string image = work_.file("cut.mivex");
  std::string bytes = read_file(image_path());
  write_file(image, bytes);
  fuse_mount mount(image, mountpoint(), err_path());
  ASSERT_TRUE(mount.mounted()) << read_file(err_path());
  {
    int fd = open((mountpoint() + "/image").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    int error = 0;
    EXPECT_TRUE(same_bytes(pread_bytes(fd, 0, blocksize, &error), ext4_->substr(0, blocksize)));
    uint32_t last = static_cast<uint32_t>(ext4_->size() / blocksize) - 1;
    block_range cut_at = block_range_of(bytes, last - 1);
    ASSERT_EQ(truncate(image.c_str(), cut_at.start + 10), 0);
    std::string got = pread_bytes(fd, uint64_t{last} * blocksize, blocksize, &error);
    EXPECT_EQ(got, "");
    EXPECT_EQ(error, EIO);
    // The blocks before the cut are still there.
    got = pread_bytes(fd, uint64_t{last - 2} * blocksize, blocksize, &error);
    EXPECT_EQ(error, 0);
    EXPECT_TRUE(same_bytes(got, ext4_->substr(uint64_t{last - 2} * blocksize, blocksize)));
    close(fd);
  }
  EXPECT_EQ(mount.unmount(), 0);
}

}  // namespace
