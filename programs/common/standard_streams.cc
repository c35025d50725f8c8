#include "programs/common/standard_streams.h"

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <initializer_list>

namespace mivex {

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

}  // namespace mivex
