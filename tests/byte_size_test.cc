// The size parser that mivexfuse's -c and unmivex's --offset and --length share.
#include "programs/common/byte_size.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace mivex {
namespace {

struct size_case {
  std::string text;
  uint64_t limit;
  bool accepted;
  uint64_t bytes;  // what is read, when accepted
};

TEST(byte_size, digits_and_suffixes_up_to_the_limit) {
  const uint64_t any = UINT64_MAX;
  const std::vector<size_case> cases = {
      {"0", any, true, 0},
      {"4096", any, true, 4096},
      {"007", any, true, 7},
      {"1k", any, true, 1024},
      {"3K", any, true, 3 * 1024},
      {"2m", any, true, 2ull << 20},
      {"64M", any, true, 64ull << 20},
      {"5g", any, true, 5ull << 30},
      {"7G", any, true, 7ull << 30},
      {"18446744073709551615", any, true, UINT64_MAX},
      // One more would wrap round to 0; it is refused, not read as a small number.
      {"18446744073709551616", any, false, 0},
      {"99999999999999999999999", any, false, 0},
      {"17179869183G", any, true, 17179869183ull << 30},
      {"17179869184G", any, false, 0},
      {"1024", 1024, true, 1024},
      {"1025", 1024, false, 0},
      {"1k", 1024, true, 1024},
      {"2k", 1024, false, 0},
      {"", any, false, 0},
      {"k", any, false, 0},
      {"-1", any, false, 0},
      {"+1", any, false, 0},
      {" 1", any, false, 0},
      {"1 ", any, false, 0},
      {"1T", any, false, 0},
      {"1kb", any, false, 0},
      {"1.5M", any, false, 0},
      {"0x10", any, false, 0},
  };
  for (const size_case& c : cases) {
    SCOPED_TRACE(c.text + " up to " + std::to_string(c.limit));
    uint64_t bytes = 12345;
    EXPECT_EQ(parse_byte_size(c.text, c.limit, &bytes), c.accepted);
    EXPECT_EQ(bytes, c.accepted ? c.bytes : 12345u);
  }
}

}  // namespace
}  // namespace mivex
