/*
 * Gives tests an independent manifest to compare with, by running a short Python script on the
 * image and taking its standard output.
 */
#include "support/manifest_reference.h"

#include <gtest/gtest.h>

#include "support/process.h"

namespace testing_support {

namespace {

// The n + 1 big-endian offsets start at byte 136, so the first digest covers 136 + 4 * (n + 1)
// bytes: 148 for two blocks. Block k lies between offsets k and k + 1, and the last digest covers
// all that precedes it.
const char PYTHON_MANIFEST[] = R"(import hashlib, struct, sys
d = open(sys.argv[1], 'rb').read()
bs, n = struct.unpack('>II', d[128:136])
e = [struct.unpack('>I', d[136 + 4 * i:140 + 4 * i])[0] for i in range(n + 1)]
m = b'MIVEXMAN' + struct.pack('>IIQII', 1, 1, len(d), bs, n)
m += hashlib.sha256(d[:136 + 4 * (n + 1)]).digest()
for k in range(n):
    m += hashlib.sha256(d[e[k]:e[k + 1]]).digest()
m += hashlib.sha256(m).digest()
sys.stdout.buffer.write(m)
)";

}  // namespace

std::string python_manifest(const std::string& path) {
  process_result run = run_process({"/usr/bin/python3", "-c", PYTHON_MANIFEST, path});
  EXPECT_EQ(run.status, 0) << run.err;
  return run.out;
}

std::string hex_digits(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (char byte : bytes) {
    // The cast keeps bytes from 0x80 up from becoming negative indexes where char is signed: 0xEF
    // gives 14 and 15, "ef".
    text += digits[static_cast<uint8_t>(byte) >> 4];
    text += digits[static_cast<uint8_t>(byte) & 15];
  }
  return text;
}

}  // namespace testing_support
