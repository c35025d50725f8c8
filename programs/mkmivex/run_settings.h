// Everything one run of mkmivex is told on its command line.
#pragma once

#include <cstdint>
#include <string>

#include "lib/build/block_compressor.h"
#include "lib/format/format.h"

namespace mivex {

struct run_settings {
  uint32_t blocksize = DEFAULT_BLOCKSIZE;
  uint64_t imagesize = DEFAULT_IMAGESIZE;  // sizes the index when the input's own size is not used
  bool imagesize_forced = false;           // use imagesize even when the input's size is known
  compressor_kind compressor = compressor_kind::zlib;  // -c chooses zlib, -C libdeflate
  int32_t compression = -1;  // the chosen library's level; -1 is zlib's default level
  uint32_t verbosity = 0;
  uint32_t threads = 0;       // compression workers; 0 means one per processor we may run on
  bool show_version = false;  // -V: print the version instead of converting
  std::string infile;         // "-" reads standard input
  std::string outfile;
  std::string program_name;
};

}  // namespace mivex
