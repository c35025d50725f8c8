// A mivexfuse -f run that the tests of the mount drive: started with its options, image and
// mount point, waited for until the kernel shows the mount, and always undone.
#pragma once

#include <string>
#include <vector>

#include "support/spawn.h"

namespace testing_support {

// A running `mivexfuse -f OPTIONS... IMAGE MOUNTPOINT`, its standard error in a file. When it
// ends, a mount still there is unmounted lazily and the program killed and reaped, whatever
// the test did.
class fuse_mount {
 public:
  // Waits up to 30 s for the mount, or for the program to end first.
  fuse_mount(const std::string& image, const std::string& mountpoint, const std::string& err_path,
             const std::vector<std::string>& options = {});
  ~fuse_mount();
  fuse_mount(const fuse_mount&) = delete;
  fuse_mount& operator=(const fuse_mount&) = delete;

  bool mounted() const { return mounted_; }
  pid_t pid() const { return process_.pid(); }
  std::string image() const { return mountpoint_ + "/image"; }
  std::string stats() const { return mountpoint_ + "/stats"; }

  // Unmounts as a user would and returns the program's exit status, once it has ended
  // (having written what it keeps). A private mount namespace that another test makes
  // meanwhile holds copies of this test's mounts, a loop mount of the image among them,
  // until its processes end: the mount is busy until then.
  int unmount();

  // Ends the program with a signal and returns its exit status.
  int end_with(int signal_number);

 private:
  std::string mountpoint_;
  child_process process_;
  bool mounted_ = false;
};

// Runs `mivexfuse -f ARGUMENTS... MOUNTPOINT` and expects the command line refused with
// `message`: status 2, one line and the hint at --help on standard error, and no mount.
void expect_refused(const std::vector<std::string>& arguments, const std::string& mountpoint,
                    const std::string& message);

// The warning a mount gives, first, of an unsigned manifest `manifest`, with its newline.
std::string unsigned_warning(const std::string& manifest);

}  // namespace testing_support
