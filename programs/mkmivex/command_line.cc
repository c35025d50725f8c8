#include "programs/mkmivex/command_line.h"

#include <unistd.h>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "programs/mkmivex/run_report.h"

namespace mivex {

namespace {

const char OPTION_STRING[] = "b:i:I:c:C:FvT:V";

// Numbers are read as atoi reads them: leading white space, an optional sign, the digits
// up to the first other character, and 0 when there are none. Unlike atoi, the value is
// not cut to 32 bits, so that a number too large for an option is refused instead of
// being taken for whatever its low bits say; past the 64-bit range it stops at the limit.
int64_t read_number(const char* text) {
  return std::strtoll(text, nullptr, 10);
}

// A size keeps all 64 bits. A negative size means what it always has: its 32-bit two's
// complement, so -1 is 4294967295.
uint64_t read_size(const char* text) {
  const char* p = text;
  while (std::isspace(static_cast<unsigned char>(*p))) {
    ++p;
  }
  if (*p == '-') {
    return static_cast<uint32_t>(std::strtoll(p, nullptr, 10));
  }
  return std::strtoull(p, nullptr, 10);
}

// A worker count is a number and nothing else: "abc", "" or "4x" is a mistake, not 0 or 4.
bool read_whole_number(const char* text, int64_t* value) {
  char* end = nullptr;
  *value = std::strtoll(text, &end, 10);
  // The end moves only past digits; a value beyond the 64-bit range stops at the limit,
  // which no count allows.
  return end != text && *end == '\0';
}

// Returns false when the option is refused; the refusal has been reported.
bool apply_option(int option, const char* argument, run_settings* settings) {
  const char* program = settings->program_name.c_str();
  switch (option) {
    case 'b': {
      // A negative size would wrap into a huge block, so it is refused like zero; so is
      // one past the signed 32-bit range, as it has always been.
      int64_t value = read_number(argument);
      if (value <= 0 || value > INT32_MAX || (value & 511) != 0) {
        usage_error("Illegal block size. Specify a multiple of 512.\n\n", program);
        return false;
      }
      settings->blocksize = static_cast<uint32_t>(value);
      return true;
    }
    case 'c': {
      int64_t level = read_number(argument);
      if (level < 0 || level > 9) {
        usage_error("Illegal compression rate. Legal values are 0-9.\n\n", program);
        return false;
      }
      settings->compressor = compressor_kind::zlib;
      settings->compression = static_cast<int32_t>(level);
      return true;
    }
    case 'C': {
      int64_t level = read_number(argument);
      if (level < LIBDEFLATE_MIN_LEVEL || level > LIBDEFLATE_MAX_LEVEL) {
        usage_error("Illegal compression rate for -C. Legal values are 1-12.\n\n", program);
        return false;
      }
      settings->compressor = compressor_kind::libdeflate;
      settings->compression = static_cast<int32_t>(level);
      return true;
    }
    case 'i':
      settings->imagesize = read_size(argument);
      return true;
    case 'I':
      settings->imagesize = read_size(argument);
      settings->imagesize_forced = true;
      return true;
    case 'T': {
      int64_t count = 0;
      if (!read_whole_number(argument, &count) || count < 0 || count > MAX_THREADS) {
        usage_error("Illegal thread count. Legal values are 0-1024.\n\n", program);
        return false;
      }
      settings->threads = static_cast<uint32_t>(count);
      return true;
    }
    case 'F':
      std::fputs("Sorry, this will break with segmentation fault\n", stderr);
      return true;
    case 'v':
      settings->verbosity++;
      return true;
    case 'V':
      settings->show_version = true;
      return true;
    default:
      std::printf("Unknown option: %c\n", option);
      print_usage(program);
      return false;
  }
}

bool take_file_names(int count, char** names, run_settings* settings) {
  const char* program = settings->program_name.c_str();
  if (count == 0) {
    usage_error("ERROR: no infile/outfile present\n\n", program);
    return false;
  }
  if (count == 1) {
    usage_error("ERROR: no outfile present\n\n", program);
    return false;
  }
  if (count > 2) {
    usage_error("ERROR: too many filenames\n\n", program);
    return false;
  }
  settings->infile = names[0];
  settings->outfile = names[1];
  return true;
}

}  // namespace

void print_usage(const char* program_name) {
  std::fprintf(stderr, "Usage: %s [options] infile outfile\n", program_name);
  std::fputs(
      "Options:\n"
      "\t-b blocksize\t\tset block size (multiple of 512 bytes)\n"
      "\t-c compression\t\tset compression (0-9, 0 is fastest, 9 is best)\n"
      "\t-i imagesize\t\tset input image size (in bytes) if it cannot be determined\n"
      "\t-I forced-imagesize\tforce input image size (in bytes), even if determined\n"
      "\t-v                 \tbe more verbose (accumulates)\n",
      stderr);
}

void usage_error(const char* message, const char* program_name) {
  std::fputs(message, stderr);
  print_usage(program_name);
}

bool parse_command_line(int argc, char** argv, run_settings* settings) {
  *settings = run_settings{};
  settings->program_name = argc > 0 && argv[0] ? argv[0] : "mkmivex";
  // Zero makes getopt start afresh, so the scan can be repeated within one process.
  optind = 0;
  opterr = 1;
  int option;
  while ((option = getopt(argc, argv, OPTION_STRING)) != -1) {
    if (!apply_option(option, optarg, settings)) {
      return false;
    }
    report_option(*settings, option, optarg);
    if (settings->show_version) {
      // Like --version elsewhere: the rest of the command line is not looked at.
      return true;
    }
  }
  return take_file_names(argc - optind, argv + optind, settings);
}

}  // namespace mivex
