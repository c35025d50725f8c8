// What an extraction that fails or is stopped leaves behind: an output file the run
// created is removed, as gzip, xz and zstd remove theirs, while a file that was there
// before, standard output and a block device stay as they are. Runs the built binary
// against real signals, a really full file system and a real loop device.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/process.h"
#include "support/reference_image.h"
#include "support/spawn.h"

using namespace testing_support;

namespace {

const std::string UNMIVEX = UNMIVEX_PATH;
const uint32_t BLOCKSIZE = 65536;

// 64 blocks of data that compress little, so that the output grows with the input.
zlib_image test_image(const std::vector<size_t>& spoilt = {}) {
  return make_zlib_image(noise(64 * BLOCKSIZE, 31), BLOCKSIZE, 1, 65, spoilt);
}

uint64_t file_size(const std::string& path) {
  struct stat status;
  return stat(path.c_str(), &status) == 0 ? static_cast<uint64_t>(status.st_size) : 0;
}

// Waits, generously for a loaded machine, until `path` holds some bytes.
bool wait_for_bytes(const std::string& path) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (std::chrono::steady_clock::now() < deadline) {
    if (file_size(path) > 0) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// The exit status, or -1 when the run has not ended after a generous while, and then it
// is killed: a signal it ignores must fail the test, not hang it.
int wait_for_end(child_process& run) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (!run.ended() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!run.ended()) {
    run.send_signal(SIGKILL);
    run.wait();
    return -1;
  }
  return run.wait();
}

// A write to a pipe whose reader has gone fails, rather than ending the test.
bool write_all(int fd, const std::string& bytes) {
  std::signal(SIGPIPE, SIG_IGN);
  struct restore_sigpipe {
    ~restore_sigpipe() { std::signal(SIGPIPE, SIG_DFL); }
  } restore;
  for (size_t done = 0; done < bytes.size();) {
    ssize_t wrote = write(fd, bytes.data() + done, bytes.size() - done);
    if (wrote <= 0) {
      return false;
    }
    done += static_cast<size_t>(wrote);
  }
  return true;
}

// What a stopped run writes to, and so what is left of it.
enum class target { created_file, existing_file, standard_output };

struct stop_case {
  std::string name;
  int signal_number;
  target to;
};

// The image goes in through a pipe, half of it, and the pipe stays open: only the
// signal can end the run, and it comes while the output is half written.
TEST(unmivex_cleanup, a_stop_signal_removes_only_a_file_the_run_created) {
  // unmivex leaves alone a signal ignored when it starts, as a shell ignores SIGINT in a
  // job it starts in the background: the runs here start with each at its default.
  for (int number : {SIGINT, SIGTERM, SIGHUP}) {
    std::signal(number, SIG_DFL);
  }
  const zlib_image image = test_image();
  const std::vector<stop_case> cases = {
      {"sigint_created", SIGINT, target::created_file},
      {"sigterm_created", SIGTERM, target::created_file},
      {"sighup_created", SIGHUP, target::created_file},
      {"sigint_existing", SIGINT, target::existing_file},
      {"sigterm_existing", SIGTERM, target::existing_file},
      {"sigterm_standard_output", SIGTERM, target::standard_output},
  };
  for (const stop_case& c : cases) {
    SCOPED_TRACE(c.name);
    temp_dir dir;
    const std::string out = dir.file("out.iso");
    if (c.to == target::existing_file) {
      write_file(out, "held before the run");
    }
    int feed[2];
    ASSERT_EQ(pipe2(feed, O_CLOEXEC), 0);
    spawn_options how;
    how.stdin_fd = feed[0];
    how.stderr_path = dir.file("err");
    std::vector<std::string> argv = {UNMIVEX, "-", "-"};
    if (c.to == target::standard_output) {
      how.stdout_path = out;
    } else {
      argv.back() = out;
    }
    child_process run(argv, how);
    close(feed[0]);
    ASSERT_TRUE(run.started());
    EXPECT_TRUE(write_all(feed[1], image.bytes.substr(0, image.bytes.size() / 2)));
    EXPECT_TRUE(wait_for_bytes(out));
    run.send_signal(c.signal_number);
    EXPECT_EQ(wait_for_end(run), 128 + c.signal_number);
    close(feed[1]);
    EXPECT_EQ(read_file(dir.file("err")), "");
    if (c.to == target::created_file) {
      EXPECT_FALSE(file_exists(out));
      continue;
    }
    // What stays is the start of the image, as far as it was written.
    std::string left = read_file(out);
    EXPECT_GT(left.size(), 0u);
    EXPECT_LT(left.size(), image.data.size());
    EXPECT_TRUE(same_bytes(left, image.data.substr(0, left.size())));
  }
}

// Whether this process may make mount namespaces and mount in them.
bool may_mount() {
  return geteuid() == 0 &&
         run_process({UNSHARE_PATH, "-m", "--propagation", "private", "/bin/true"}).status == 0;
}

// A file system of 1 MiB for a 4 MiB image, mounted in a mount namespace of its own so
// that it is gone when the run is: the run onto a new file and the run onto a file that
// was there before both fail, and only the one that was there before stays, with the
// start of the image in it.
TEST(unmivex_cleanup, a_full_disk_removes_only_a_file_the_run_created) {
  if (!may_mount()) {
    GTEST_SKIP() << "needs root and mount namespaces";
  }
  const zlib_image image = test_image();
  temp_dir dir;
  write_file(dir.file("image"), image.bytes);
  ASSERT_EQ(mkdir(dir.file("small").c_str(), 0755), 0);
  const char SCRIPT[] =
      "\"$4\" -t tmpfs -o size=1m tmpfs \"$1\" || exit 99\n"
      "printf 'held before the run' >\"$1/old\"\n"
      "\"$0\" \"$2\" \"$1/new\"; echo \"new $?\"\n"
      "\"$0\" \"$2\" \"$1/old\"; echo \"old $?\"\n"
      "ls \"$1\"; cp \"$1/old\" \"$3\"\n";
  process_result result =
      run_process({UNSHARE_PATH, "-m", "--propagation", "private", "/bin/sh", "-c", SCRIPT, UNMIVEX,
                   dir.file("small"), dir.file("image"), dir.file("old_copy"), MOUNT_PATH});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "new 1\nold 1\nold\n");
  const std::regex full("unmivex: " + dir.file("small") +
                        "/new: cannot write at offset [0-9]+: No space left on device\n"
                        "unmivex: " +
                        dir.file("small") +
                        "/old: cannot write at offset [0-9]+: No space left on device\n");
  EXPECT_TRUE(std::regex_match(result.err, full)) << result.err;
  // Cut back to whole sound blocks, short of the 1 MiB the file system holds.
  std::string left = read_file(dir.file("old_copy"));
  EXPECT_GT(left.size(), 0u);
  EXPECT_EQ(left.size() % BLOCKSIZE, 0u);
  EXPECT_LE(left.size(), size_t{1} << 20);
  EXPECT_TRUE(same_bytes(left, image.data.substr(0, left.size())));
  // The mount went with the namespace.
  EXPECT_FALSE(file_exists(dir.file("small/old")));
}

// A loop device over a file of zeros, detached again at the end.
class loop_device {
 public:
  loop_device(const temp_dir& dir, size_t size) : backing_(dir.file("backing")) {
    write_file(backing_, std::string(size, '\0'));
    process_result made = run_process({LOSETUP_PATH, "--find", "--show", backing_});
    if (made.status == 0 && made.out.size() > 1) {
      path_ = made.out.substr(0, made.out.size() - 1);
    }
  }
  ~loop_device() {
    if (!path_.empty()) {
      run_process({LOSETUP_PATH, "-d", path_});
    }
  }
  loop_device(const loop_device&) = delete;
  loop_device& operator=(const loop_device&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string backing_;
  std::string path_;  // empty when none could be set up
};

bool is_block_device(const std::string& path) {
  struct stat status;
  return stat(path.c_str(), &status) == 0 && S_ISBLK(status.st_mode);
}

// A device, and a file named through /dev/stdout, are not the run's to remove: a damaged
// block leaves on them the sound blocks before it.
TEST(unmivex_cleanup, a_failed_run_leaves_a_block_device_and_dev_stdout) {
  const size_t damaged = 20;
  const zlib_image image = test_image({damaged});
  const std::string sound_part = image.data.substr(0, damaged * BLOCKSIZE);
  const std::string problem = ": block 20 at offset " + std::to_string(image.entry(damaged)) +
                              ": it is not a valid zlib stream: incorrect data check\n";
  temp_dir dir;
  write_file(dir.file("image"), image.bytes);

  process_result through_stdout =
      run_process({"/bin/sh", "-c", "exec \"$0\" \"$1\" /dev/stdout >\"$2\"", UNMIVEX,
                   dir.file("image"), dir.file("out")});
  EXPECT_EQ(through_stdout.status, 1);
  EXPECT_EQ(through_stdout.err, "unmivex: " + dir.file("image") + problem);
  EXPECT_TRUE(same_bytes(read_file(dir.file("out")), sound_part));

  if (geteuid() != 0) {
    GTEST_SKIP() << "needs root for a loop device";
  }
  loop_device device(dir, 2 * image.data.size());
  ASSERT_NE(device.path(), "") << "no loop device could be set up";
  process_result onto_device = run_process({UNMIVEX, dir.file("image"), device.path()});
  EXPECT_EQ(onto_device.status, 1);
  EXPECT_EQ(onto_device.err, "unmivex: " + dir.file("image") + problem);
  EXPECT_TRUE(is_block_device(device.path()));
  std::string expected = sound_part + std::string(2 * image.data.size() - sound_part.size(), '\0');
  EXPECT_TRUE(same_bytes(read_file_prefix(device.path(), expected.size()), expected));
}

}  // namespace
