// The read-ahead the kernel does for a mounted filesystem, which it keeps per backing
// device (its bdi) and takes from /sys/class/bdi/MAJ:MIN/read_ahead_kb.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace mivex {

// What a mount of the image reads ahead unless told otherwise: a cold sequential reader
// of a loop-mounted image makes a quarter as many FUSE requests as at the kernel's
// 128 KiB, each a round trip on its chain of reads; more gains nothing and costs the
// random readers the bytes read ahead in vain.
constexpr uint64_t DEFAULT_READ_AHEAD_BYTES = 4u << 20;

// The read-ahead file of one device, opened for writing ahead of the time it is set.
struct read_ahead_knob {
  std::string path;  // for messages
  int fd = -1;
};

// Opens the read-ahead file of the device "MAJ:MIN", as the mount table names a mount's
// device. False, with the reason, where it cannot be written (no sysfs, not root).
bool open_read_ahead(const std::string& device, read_ahead_knob* knob, std::string* problem);

// Sets the read-ahead to `bytes`, rounded up to whole pages. False, with the reason, when refused.
bool write_read_ahead(const read_ahead_knob& knob, uint64_t bytes, std::string* problem);

void close_read_ahead(read_ahead_knob* knob);

// A FUSE mount's read-ahead, set once its session has begun: the kernel lowers the
// device's read-ahead to what the server's reply to its first request allows, so a value
// written before that reply would not last.
struct pending_read_ahead {
  read_ahead_knob knob;
  uint64_t bytes = 0;
  std::atomic<bool> done{true};  // nothing pending until the knob is open
};

// Sets it on the first call after it was made pending, from any thread. False, with the
// reason, only for the call that tried and failed.
bool apply_pending_read_ahead(pending_read_ahead* pending, std::string* problem);

}  // namespace mivex
