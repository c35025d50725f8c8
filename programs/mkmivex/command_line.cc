#include "programs/mkmivex/command_line.h"

#include <unistd.h>
#include <cstdio>
#include <cstdlib>

#include "programs/mkmivex/run_report.h"

namespace mivex {

namespace {

const char OPTION_STRING[] = "b:i:I:c:C:FvT:V";

// Returns false when the option is refused; the refusal has been reported.
bool apply_option(int option, const char* argument, run_settings* settings) {
  const char* program = settings->program_name.c_str();
  switch (option) {
    case 'b': {
      // A negative size would wrap into a huge block, so it is refused like zero.
      int32_t value = std::atoi(argument);
      if (value <= 0 || (value & 511) != 0) {
        usage_error("Illegal block size. Specify a multiple of 512.\n\n", program);
        return false;
      }
      settings->blocksize = static_cast<uint32_t>(value);
      return true;
    }
    case 'c': {
      uint32_t level = static_cast<uint32_t>(std::atoi(argument));
      if (level > 9) {
        usage_error("Illegal compression rate. Legal values are 0-9.\n\n", program);
        return false;
      }
      settings->compressor = compressor_kind::zlib;
      settings->compression = static_cast<int32_t>(level);
      return true;
    }
    case 'C': {
      int32_t level = std::atoi(argument);
      if (level < LIBDEFLATE_MIN_LEVEL || level > LIBDEFLATE_MAX_LEVEL) {
        usage_error("Illegal compression rate for -C. Legal values are 1-12.\n\n", program);
        return false;
      }
      settings->compressor = compressor_kind::libdeflate;
      settings->compression = level;
      return true;
    }
    case 'i':
      settings->imagesize = static_cast<uint32_t>(std::atoi(argument));
      return true;
    case 'I':
      settings->imagesize = static_cast<uint32_t>(std::atoi(argument));
      settings->imagesize_forced = true;
      return true;
    case 'T': {
      int32_t count = std::atoi(argument);
      if (count < 0 || static_cast<uint32_t>(count) > MAX_THREADS) {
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
