// mivexfuse -f ends with a line that sums up its counters, which the tests of the counters
// compare whole; the others leave it out.
#pragma once

#include <regex>
#include <sstream>
#include <string>

namespace testing_support {

inline std::string without_summary(const std::string& err) {
  static const std::regex summary(
      R"(mivexfuse: .*: unmounted; hits \d+, misses \d+; blocks from memory \d+, from disk \d+, )"
      R"(from seeds \d+, from the (file|network) \d+; bytes fetched \d+ in \d+ fetches; )"
      R"(streams refused \d+)");
  std::string kept;
  std::istringstream lines(err);
  std::string line;
  while (std::getline(lines, line)) {
    if (!std::regex_match(line, summary)) {
      kept += line + (lines.eof() ? "" : "\n");
    }
  }
  return kept;
}

}  // namespace testing_support
