#include "lib/format/io.h"

#include <poll.h>
#include <unistd.h>
#include <cerrno>

namespace mivex {

namespace {

// Waits until `fd` can be read or `cancel_fd` fires. Returns 0 or an errno value.
int wait_readable(int fd, int cancel_fd) {
  pollfd fds[2] = {{fd, POLLIN, 0}, {cancel_fd, POLLIN, 0}};
  for (;;) {
    int ready = poll(fds, 2, -1);
    if (ready < 0 && errno == EINTR) {
      continue;
    }
    if (ready < 0) {
      return errno;
    }
    // Hang-ups and errors on the input are left for read() to report.
    return (fds[1].revents != 0) ? ECANCELED : 0;
  }
}

// Counts one read's outcome into `result`. Returns whether to read on: after bytes, or
// after a signal that interrupted the read before it moved any.
bool count_read(ssize_t n, read_result* result) {
  if (n > 0) {
    result->bytes += static_cast<size_t>(n);
    return true;
  }
  if (n < 0 && errno == EINTR) {
    return true;
  }
  result->error = n < 0 ? errno : 0;
  return false;
}

}  // namespace

read_result read_fully(int fd, uint8_t* buffer, size_t length, int cancel_fd) {
  read_result result;
  while (result.bytes < length) {
    if (cancel_fd >= 0) {
      result.error = wait_readable(fd, cancel_fd);
      if (result.error != 0) {
        break;
      }
    }
    if (!count_read(read(fd, buffer + result.bytes, length - result.bytes), &result)) {
      break;
    }
  }
  return result;
}

void cancel_reads(int cancel_fd) {
  if (cancel_fd >= 0) {
    // Should the write fail, the readers it would end are left to end with their input.
    uint64_t one = 1;
    ssize_t ignored = write(cancel_fd, &one, sizeof one);
    (void)ignored;
  }
}

read_result pread_fully(int fd, uint8_t* buffer, size_t length, uint64_t offset) {
  read_result result;
  while (result.bytes < length) {
    ssize_t n = pread(fd, buffer + result.bytes, length - result.bytes,
                      static_cast<off_t>(offset + result.bytes));
    if (!count_read(n, &result)) {
      break;
    }
  }
  return result;
}

int write_fully(int fd, const uint8_t* buffer, size_t length) {
  size_t done = 0;
  while (done < length) {
    ssize_t n = write(fd, buffer + done, length - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n == 0) {
      return EIO;
    } else if (errno != EINTR) {
      return errno;
    }
  }
  return 0;
}

}  // namespace mivex
