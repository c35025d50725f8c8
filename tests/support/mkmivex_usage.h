// The usage text mkmivex prints, spelled out here as users see it, for the tests to
// compare against.
#pragma once

#include <string>

namespace testing_support {

inline std::string mkmivex_usage_text(const std::string& program) {
  return "Usage: " + program +
         " [options] infile outfile\n"
         "Options:\n"
         "\t-b blocksize\t\tset block size (multiple of 512 bytes)\n"
         "\t-c compression\t\tset compression (0-9, 0 is fastest, 9 is best)\n"
         "\t-i imagesize\t\tset input image size (in bytes) if it cannot be determined\n"
         "\t-I forced-imagesize\tforce input image size (in bytes), even if determined\n"
         "\t-v                 \tbe more verbose (accumulates)\n";
}

}  // namespace testing_support
