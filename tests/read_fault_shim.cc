// A library for LD_PRELOAD that makes read() misbehave on one file, for the fault tests.
//
//   MIVEX_FAULT_FILE         the file whose reads are watched (any descriptor open on it)
//   MIVEX_FAULT_EIO_AFTER    once this many bytes were read from it, every further read
//                            fails with EIO
//   MIVEX_FAULT_PAUSE_AFTER  once this many bytes were read, the next read first waits,
//   MIVEX_FAULT_PAUSE_FIFO   once, until a byte can be read from this FIFO
//
// A read that would pass either count is cut short at it, so the fault comes exactly there.
//
// The pause lets the test change the file from outside at a known point of the run; the
// test knows the reader has got there when its open() of the FIFO for writing succeeds.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>

namespace {

using read_function = ssize_t (*)(int, void*, size_t);

struct fault_plan {
  bool active = false;
  dev_t device = 0;
  ino_t inode = 0;
  uint64_t eio_after = UINT64_MAX;
  uint64_t pause_after = UINT64_MAX;
  const char* pause_fifo = nullptr;
};

uint64_t number_from_environment(const char* name) {
  const char* text = std::getenv(name);
  return text ? std::strtoull(text, nullptr, 10) : UINT64_MAX;
}

fault_plan load_plan() {
  fault_plan plan;
  const char* path = std::getenv("MIVEX_FAULT_FILE");
  struct stat status;
  if (path == nullptr || stat(path, &status) != 0) {
    return plan;
  }
  plan.active = true;
  plan.device = status.st_dev;
  plan.inode = status.st_ino;
  plan.eio_after = number_from_environment("MIVEX_FAULT_EIO_AFTER");
  plan.pause_after = number_from_environment("MIVEX_FAULT_PAUSE_AFTER");
  plan.pause_fifo = std::getenv("MIVEX_FAULT_PAUSE_FIFO");
  return plan;
}

const fault_plan& plan() {
  static const fault_plan loaded = load_plan();
  return loaded;
}

bool is_watched(int fd) {
  struct stat status;
  return plan().active && fstat(fd, &status) == 0 && status.st_dev == plan().device &&
         status.st_ino == plan().inode;
}

void wait_on_fifo(read_function real_read, const char* fifo) {
  int fd = open(fifo, O_RDONLY);
  if (fd < 0) {
    return;
  }
  char byte;
  while (real_read(fd, &byte, 1) < 0 && errno == EINTR) {
  }
  close(fd);
}

std::atomic<uint64_t> bytes_read{0};
std::atomic<bool> paused{false};

}  // namespace

extern "C" ssize_t read(int fd, void* buffer, size_t length) {
  static const read_function real_read = reinterpret_cast<read_function>(dlsym(RTLD_NEXT, "read"));
  if (!is_watched(fd)) {
    return real_read(fd, buffer, length);
  }
  const fault_plan& faults = plan();
  uint64_t done = bytes_read.load();
  if (done >= faults.pause_after && faults.pause_fifo != nullptr && !paused.exchange(true)) {
    wait_on_fifo(real_read, faults.pause_fifo);
  }
  if (done >= faults.eio_after) {
    errno = EIO;
    return -1;
  }
  uint64_t stop = faults.eio_after;
  if (!paused.load() && faults.pause_after > done) {
    stop = std::min(stop, faults.pause_after);
  }
  if (stop - done < length) {
    length = static_cast<size_t>(stop - done);
  }
  ssize_t n = real_read(fd, buffer, length);
  if (n > 0) {
    bytes_read += static_cast<uint64_t>(n);
  }
  return n;
}
