/*
 * Runs the program under test with its error output in a file and follows its mount from start to
 * end. The constructor returns once the mount shows or the program has ended, and a test then
 * finishes with unmount() or end_with(), both of which reap the child and return its status. The
 * remaining functions check a command line that must be refused and spell out a warning to compare
 * with.
 */
#include "support/fuse_mount.h"

#include <gtest/gtest.h>

#include "support/process.h"
#include "support/serving.h"

namespace testing_support {

namespace {

std::vector<std::string> command(const std::string& image, const std::string& mountpoint,
                                 const std::vector<std::string>& options) {
  std::vector<std::string> argv{MIVEXFUSE_PATH, "-f"};
  argv.insert(argv.end(), options.begin(), options.end());
  argv.push_back(image);
  argv.push_back(mountpoint);
  return argv;
}

spawn_options errors_to(const std::string& err_path) {
  spawn_options spawn;
  spawn.stderr_path = err_path;
  return spawn;
}

}  // namespace

fuse_mount::fuse_mount(const std::string& image, const std::string& mountpoint,
                       const std::string& err_path, const std::vector<std::string>& options)
    : mountpoint_(mountpoint), process_(command(image, mountpoint, options), errors_to(err_path)) {
  // The wait also ends when the program does, so the mount itself is checked once more.
  mounted_ = wait_until([&] { return is_mounted(mountpoint_) || process_.ended(); }, 30) &&
             is_mounted(mountpoint_);
}

fuse_mount::~fuse_mount() {
  if (is_mounted(mountpoint_)) {
    // Lazy, since a test that failed may still hold files open in the mount.
    run_process({FUSERMOUNT_PATH, "-u", "-z", mountpoint_});
  }
}

int fuse_mount::unmount() {
  process_result done;
  wait_until(
      [&] {
        done = run_process({FUSERMOUNT_PATH, "-u", mountpoint_});
        // Tries again while the mount is busy, and gives up at once on any other error.
        return done.status == 0 || done.err.find("busy") == std::string::npos;
      },
      120);
  EXPECT_EQ(done.status, 0) << done.err;
  if (done.status != 0) {
    // The program serves for as long as its mount stands, so without this the wait below might not
    // end.
    run_process({FUSERMOUNT_PATH, "-u", "-z", mountpoint_});
  }
  return process_.wait();
}

int fuse_mount::end_with(int signal_number) {
  process_.send_signal(signal_number);
  return process_.wait();
}

void expect_refused(const std::vector<std::string>& arguments, const std::string& mountpoint,
                    const std::string& message) {
  std::vector<std::string> argv{MIVEXFUSE_PATH, "-f"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  argv.push_back(mountpoint);
  process_result got = run_process(argv);
  EXPECT_EQ(got.status, 2) << message;
  EXPECT_EQ(got.out, "");
  // The whole text is compared, so a further warning before or after the message fails too.
  EXPECT_EQ(got.err, "mivexfuse: " + message + "\nTry 'mivexfuse --help' for more information.\n");
  EXPECT_FALSE(is_mounted(mountpoint));
}

std::string unsigned_warning(const std::string& manifest) {
  return "mivexfuse: " + manifest +
         ": warning: the manifest is unsigned (no --trust KEYFILE given): every block is "
         "checked against it, but only the way it came vouches for it\n";
}

}  // namespace testing_support
