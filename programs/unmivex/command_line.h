// Scanning of unmivex's command line.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace mivex {

// unmivex's exit statuses.
constexpr int STATUS_SOUND = 0;
constexpr int STATUS_DAMAGED = 1;  // a damaged image, or a read or write that failed
constexpr int STATUS_USAGE = 2;

struct unmivex_settings {
  bool test = false;     // -t: check every block, write nothing
  bool list = false;     // -l: print the header and layout
  bool verbose = false;  // -v: every problem, then a summary
  bool json = false;     // -j, --json: the facts of -t and -l as one JSON object
  uint32_t threads = 0;  // -T: workers; 0 means one per processor available
  // --offset and --length: the part of the uncompressed image to extract.
  uint64_t offset = 0;
  uint64_t length = 0;
  bool length_given = false;  // without --length, the part runs to the end
  std::string image;          // "-" reads standard input
  std::string outfile;        // empty with -t or -l; "-" writes standard output
  // --make-manifest OUT: check every block as -t does, and write the image's manifest.
  std::string make_manifest;
  // --manifest FILE: the image must be the one it describes, each block checked against it
  // as it is tested or extracted (with -l, its layout alone). --trust KEY
  // verifies its signature, FILE.minisig unless --signature names another.
  std::string manifest;
  std::string trust;
  std::string signature;
  // --show-trace TRACE: print a block trace that mivexfuse --record wrote, and nothing else.
  std::string show_trace;
};

enum class command_line_outcome { run, help, version, refused };

// Fills `settings` from the command line. A refusal has been reported, with a pointer
// to --help, when `refused` is returned.
command_line_outcome parse_unmivex_command_line(int argc, char** argv, unmivex_settings* settings);

void print_unmivex_usage(FILE* out);

}  // namespace mivex
