// mkmivex: turns a filesystem image into a compressed block image.
#include <fcntl.h>
#include <unistd.h>
#include <cerrno>

#include "programs/common/version.h"
#include "programs/mkmivex/command_line.h"
#include "programs/mkmivex/mkmivex.h"

namespace {

// A closed standard output or error would be the lowest free descriptor when the files
// are opened, and the messages meant for it would then be written into the image. Such a
// descriptor is pointed at /dev/null instead. Returns false when that cannot be done.
bool occupy_closed_output_streams() {
  for (int fd : {STDOUT_FILENO, STDERR_FILENO}) {
    if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) {
      continue;
    }
    int null = open("/dev/null", O_WRONLY);
    if (null < 0) {
      return false;
    }
    if (null != fd) {
      // Standard input is closed too and got /dev/null; it stays closed.
      bool moved = dup2(null, fd) == fd;
      close(null);
      if (!moved) {
        return false;
      }
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (!occupy_closed_output_streams()) {
    return 1;
  }
  mivex::run_settings settings;
  if (!mivex::parse_command_line(argc, argv, &settings)) {
    return 1;
  }
  if (settings.show_version) {
    return mivex::print_version("mkmivex");
  }
  return mivex::run_mkmivex(settings);
}
