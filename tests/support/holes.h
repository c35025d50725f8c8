// Holes in files: how much disk a file takes, and whether a directory's file system
// keeps holes at all, so that tests of sparse output can skip where it does not.
#pragma once

#include <cstdint>
#include <string>

#include "support/process.h"

namespace testing_support {

// The disk space a file takes, as its allocated blocks count it.
uint64_t allocated_bytes(const std::string& path);

bool directory_keeps_holes(const temp_dir& dir);

}  // namespace testing_support
