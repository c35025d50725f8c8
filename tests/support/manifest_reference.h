// What a manifest must hold, worked out by Python's hashlib from the image's bytes, without
// any of the tool's own code.
#pragma once

#include <string>

namespace testing_support {

// The manifest of the image at `path`, as its format describes it.
std::string python_manifest(const std::string& path);

// Bytes as lowercase hex digits.
std::string hex_digits(const std::string& bytes);

}  // namespace testing_support
