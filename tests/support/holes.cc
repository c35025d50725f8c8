/*
 * Measures how much disk a file takes, and uses that on a sparse probe file to learn whether holes
 * stay holes.
 */
#include "support/holes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace testing_support {

uint64_t allocated_bytes(const std::string& path) {
  struct stat status;
  // st_blocks counts units of 512 bytes, whatever the file system's own block size. A failed stat
  // gives the largest value, which no limit lets pass as sparse.
  return stat(path.c_str(), &status) == 0 ? uint64_t{512} * status.st_blocks : UINT64_MAX;
}

bool directory_keeps_holes(const temp_dir& dir) {
  std::string path = dir.file("probe");
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  bool made = fd >= 0 && ftruncate(fd, 64 << 20) == 0 && pwrite(fd, "x", 1, 32 << 20) == 1;
  if (fd >= 0) {
    close(fd);
  }
  // One byte in the middle of 64 MiB takes a few blocks where holes are kept, far below 1 MiB.
  bool keeps = made && allocated_bytes(path) < (1 << 20);
  unlink(path.c_str());
  return keeps;
}

}  // namespace testing_support
