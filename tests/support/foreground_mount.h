// A mivexfuse -f that a test runs, unmounted and reaped when the test ends whatever
// happened, and the requests for blocks that lighttpd's access log shows.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/spawn.h"

namespace testing_support {

class foreground_mount {
 public:
  // Runs `mivexfuse` -f with `arguments` and `mountpoint`, its standard error into
  // `err_path`, and waits for the mount (or the program's end).
  foreground_mount(const std::string& mivexfuse, const std::string& fusermount,
                   const std::vector<std::string>& arguments, const std::string& mountpoint,
                   const std::string& err_path);
  ~foreground_mount();
  foreground_mount(const foreground_mount&) = delete;
  foreground_mount& operator=(const foreground_mount&) = delete;

  bool mounted() const { return mounted_; }
  std::string image() const { return mountpoint_ + "/image"; }
  std::string stats() const { return mountpoint_ + "/stats"; }

  // Unmounts and returns the exit status, once the program has written what it keeps.
  int unmount();

 private:
  std::string fusermount_;
  std::string mountpoint_;
  child_process process_;
  bool mounted_ = false;
};

// The requests of an access log logged as "REQUEST-LINE STATUS RANGE" that ask for bytes
// at or past `from`: the blocks' streams, past the header and index.
std::vector<std::string> block_requests(const std::string& log, uint64_t from);

}  // namespace testing_support
