// A library for LD_PRELOAD that makes libdeflate's zlib compressor give up, for the
// tests of a block that does not fit its room.
//
//   MIVEX_FAULT_COMPRESS_AFTER  this many calls compress as usual; every later call
//                               returns 0, as libdeflate does when the stream would not
//                               fit the output room
#include <dlfcn.h>
#include <libdeflate.h>
#include <atomic>
#include <cstdint>
#include <cstdlib>

namespace {

using compress_function = size_t (*)(libdeflate_compressor*, const void*, size_t, void*, size_t);

uint64_t calls_allowed() {
  const char* text = std::getenv("MIVEX_FAULT_COMPRESS_AFTER");
  return text ? std::strtoull(text, nullptr, 10) : UINT64_MAX;
}

std::atomic<uint64_t> calls{0};

}  // namespace

extern "C" size_t libdeflate_zlib_compress(libdeflate_compressor* compressor, const void* in,
                                           size_t in_nbytes, void* out, size_t out_nbytes_avail) {
  static const uint64_t allowed = calls_allowed();
  static const auto real =
      reinterpret_cast<compress_function>(dlsym(RTLD_NEXT, "libdeflate_zlib_compress"));
  if (calls++ >= allowed || real == nullptr) {
    return 0;
  }
  return real(compressor, in, in_nbytes, out, out_nbytes_avail);
}
