/*
 * Starts a mount program in the foreground as a child process, then waits until the mount appears
 * or the program ends. unmount() is the orderly way out and gives the exit status; the destructor
 * only deals with a mount that is still there. The requests are picked out of a log text by the
 * byte ranges on its lines.
 */
#include "support/foreground_mount.h"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include "support/process.h"
#include "support/serving.h"

namespace testing_support {

namespace {

std::vector<std::string> command(const std::string& mivexfuse,
                                 const std::vector<std::string>& arguments,
                                 const std::string& mountpoint) {
  std::vector<std::string> argv{mivexfuse, "-f"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  argv.push_back(mountpoint);
  return argv;
}

spawn_options errors_to(const std::string& err_path) {
  spawn_options spawn;
  spawn.stderr_path = err_path;
  return spawn;
}

}  // namespace

foreground_mount::foreground_mount(const std::string& mivexfuse, const std::string& fusermount,
                                   const std::vector<std::string>& arguments,
                                   const std::string& mountpoint, const std::string& err_path)
    : fusermount_(fusermount),
      mountpoint_(mountpoint),
      process_(command(mivexfuse, arguments, mountpoint), errors_to(err_path)) {
  // Asked again after the wait, which also ends when the program does or the time runs out.
  mounted_ = wait_until([&] { return is_mounted(mountpoint_) || process_.ended(); }, 30) &&
             is_mounted(mountpoint_);
}

foreground_mount::~foreground_mount() {
  if (is_mounted(mountpoint_)) {
    // -z detaches the mount even while a file in it is still open.
    run_process({fusermount_, "-u", "-z", mountpoint_});
  }
}

int foreground_mount::unmount() {
  process_result done;
  wait_until(
      [&] {
        done = run_process({fusermount_, "-u", mountpoint_});
        // Only a busy mount is worth another try; any other error ends the wait at once.
        return done.status == 0 || done.err.find("busy") == std::string::npos;
      },
      120);
  EXPECT_EQ(done.status, 0) << done.err;
  return process_.wait();
}

std::vector<std::string> block_requests(const std::string& log, uint64_t from) {
  std::vector<std::string> found;
  std::regex range("bytes=([0-9]+)-([0-9]+)");
  std::istringstream lines(log);
  std::string line;
  while (std::getline(lines, line)) {
    std::smatch match;
    // The last byte of the range decides: with `from` 4096, bytes=4000-4095 is left out and
    // bytes=4000-4096 is kept.
    if (std::regex_search(line, match, range) && std::stoull(match[2].str()) >= from) {
      found.push_back(line);
    }
  }
  return found;
}

}  // namespace testing_support
