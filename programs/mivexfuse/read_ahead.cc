/*
 * Opens a device's read-ahead file early and writes the value later, once, from whichever thread
 * first asks for it. The descriptor stays open between the two steps, and closing it is left to
 * the caller.
 */
#include "programs/mivexfuse/read_ahead.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace mivex {

bool open_read_ahead(const std::string& device, read_ahead_knob* knob, std::string* problem) {
  knob->path = "/sys/class/bdi/" + device + "/read_ahead_kb";
  knob->fd = open(knob->path.c_str(), O_WRONLY | O_CLOEXEC);
  if (knob->fd < 0) {
    *problem = knob->path + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

bool write_read_ahead(const read_ahead_knob& knob, uint64_t bytes, std::string* problem) {
  // The kernel keeps whole pages, and would take less than one for none at all.
  uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  // Rounds up to pages, then converts to KiB: with 4096-byte pages, 5000 bytes are 2 pages and are
  // written as "8".
  std::string text = std::to_string((bytes + page - 1) / page * (page / 1024)) + "\n";
  // Writing at offset 0 lets the same descriptor be used for more than one write.
  if (pwrite(knob.fd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) {
    *problem = knob.path + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

void close_read_ahead(read_ahead_knob* knob) {
  if (knob->fd >= 0) {
    close(knob->fd);
    knob->fd = -1;
  }
}

bool apply_pending_read_ahead(pending_read_ahead* pending, std::string* problem) {
  // The plain load keeps later calls cheap; the exchange lets just one of several racing threads
  // go on. The flag is set before the write, so a failed write is not tried again.
  if (pending->done.load(std::memory_order_relaxed) || pending->done.exchange(true)) {
    return true;
  }
  return write_read_ahead(pending->knob, pending->bytes, problem);
}

}  // namespace mivex
