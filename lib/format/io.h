// Descriptor reads and writes that finish what they are asked to do. They retry after
// signals and short transfers, and report failure as an errno value, never by printing.
#pragma once

#include <sys/types.h>
#include <cstddef>
#include <cstdint>

// Every file offset and size passes through off_t, and inputs pass 2 GiB. A 64-bit build
// has a 64-bit off_t anyway; the definition is what keeps it so on a 32-bit one.
#if _FILE_OFFSET_BITS != 64
#error "build with _FILE_OFFSET_BITS=64, as the project's CMakeLists.txt does"
#endif
static_assert(sizeof(off_t) == 8, "off_t must be 64 bits");

namespace mivex {

struct read_result {
  size_t bytes = 0;  // bytes placed in the buffer, even when an error follows them
  int error = 0;     // errno of a failed read, 0 at end of file or when the buffer is full
};

// Reads until `length` bytes have arrived, the input ends, or a read fails. When
// `cancel_fd` is a descriptor, each read first waits until either the input or that
// descriptor is readable, and a readable `cancel_fd` ends the read with ECANCELED: that
// is how a reader blocked on a quiet pipe is told that the run is over.
read_result read_fully(int fd, uint8_t* buffer, size_t length, int cancel_fd = -1);

// Makes `cancel_fd`, an eventfd (or -1, for which nothing is done), readable: every read
// that waits with it ends, and every later one too.
void cancel_reads(int cancel_fd);

// Reads from `offset` on until `length` bytes have arrived, the file ends, or a read
// fails, without moving the descriptor's position: for files that many threads read.
read_result pread_fully(int fd, uint8_t* buffer, size_t length, uint64_t offset);

// Writes all `length` bytes. Returns 0, or the errno of the write that failed
// (EIO when the system reported no progress and no error).
int write_fully(int fd, const uint8_t* buffer, size_t length);

}  // namespace mivex
