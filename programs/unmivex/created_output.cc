#include "programs/unmivex/created_output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <mutex>

#include "programs/common/signals.h"

namespace mivex {

namespace {

// The file this run created and has not yet kept, as it was when created. The signal
// watcher reads it from its own thread, so it is held under the lock, which is never
// kept across anything that could block for long.
struct created_file {
  std::string path;  // empty while no file is marked
  dev_t device = 0;
  ino_t inode = 0;
};

std::mutex created_lock;
created_file created;

// With the lock held. The name may have been replaced since, and then what it stands
// for now is someone else's.
void remove_marked_file() {
  struct stat status;
  if (!created.path.empty() && lstat(created.path.c_str(), &status) == 0 &&
      status.st_dev == created.device && status.st_ino == created.inode) {
    unlink(created.path.c_str());
  }
  created.path.clear();
}

// Creating the file and marking it are one step for the watcher: a signal between them
// would leave it behind.
int create_and_mark(const std::string& path) {
  std::lock_guard<std::mutex> hold(created_lock);
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
  struct stat status;
  if (fd < 0 || fstat(fd, &status) != 0) {
    return fd;
  }
  created.path = path;
  created.device = status.st_dev;
  created.inode = status.st_ino;
  return fd;
}

}  // namespace

int open_output_for_writing(const std::string& path) {
  set_stop_action(remove_created_output);
  int fd = create_and_mark(path);
  if (fd >= 0 || errno != EEXIST) {
    return fd;
  }
  // Something is there already, or a link to where nothing is: it is written as it
  // stands, outside the lock, since opening a FIFO waits for its reader.
  return open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
}

void keep_created_output() {
  std::lock_guard<std::mutex> hold(created_lock);
  created.path.clear();
}

void remove_created_output() {
  std::lock_guard<std::mutex> hold(created_lock);
  remove_marked_file();
}

}  // namespace mivex
