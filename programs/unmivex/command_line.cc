#include "programs/unmivex/command_line.h"

#include <unistd.h>

#include "lib/ordered_pipeline.h"

namespace mivex {

namespace {

const char OPTION_STRING[] = ":tlT:vhV";

command_line_outcome refuse(const std::string& message) {
  std::fprintf(stderr, "unmivex: %s\n", message.c_str());
  print_unmivex_usage(stderr);
  return command_line_outcome::refused;
}

// Only plain decimal digits count: "8x" or "-1" is a mistake, not 8 or a huge number.
bool parse_threads(const char* text, uint32_t* threads) {
  uint64_t value = 0;
  if (*text == '\0') {
    return false;
  }
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') {
      return false;
    }
    value = value * 10 + static_cast<uint64_t>(*p - '0');
    if (value > MAX_THREADS) {
      return false;
    }
  }
  *threads = static_cast<uint32_t>(value);
  return true;
}

command_line_outcome take_names(int count, char** names, unmivex_settings* settings) {
  bool writes_nothing = settings->test || settings->list;
  if (count == 0) {
    return refuse("no image given");
  }
  if (count > 2) {
    return refuse("too many file names");
  }
  if (count == 2 && writes_nothing) {
    return refuse("-t and -l write nothing, so no outfile is taken");
  }
  if (count == 1 && !writes_nothing) {
    return refuse("no outfile given (- for standard output, or -t to test only)");
  }
  settings->image = names[0];
  settings->outfile = count == 2 ? names[1] : "";
  return command_line_outcome::run;
}

}  // namespace

void print_unmivex_usage(FILE* out) {
  std::fputs(
      "Usage: unmivex [options] image [outfile]\n"
      "Checks a compressed block image and extracts the filesystem image it holds.\n"
      "  image    the compressed image, or - for standard input (read once, in order)\n"
      "  outfile  where the extracted image goes, or - for standard output\n"
      "Options:\n"
      "  -t       test: check every block, write nothing\n"
      "  -l       list the header and layout on standard output\n"
      "  -T N     decompression workers, 0 to 1024 (0, the default: one per processor)\n"
      "  -v       report every damaged block, not only the first, then a summary\n"
      "  -h       show this help\n"
      "  -V       show the version\n"
      "Exit status: 0 sound image, 1 damaged image or failed read or write, 2 usage error.\n",
      out);
}

command_line_outcome parse_unmivex_command_line(int argc, char** argv, unmivex_settings* settings) {
  *settings = unmivex_settings{};
  // Zero makes getopt start afresh, so the scan can be repeated within one process.
  optind = 0;
  opterr = 0;
  int option;
  while ((option = getopt(argc, argv, OPTION_STRING)) != -1) {
    switch (option) {
      case 't':
        settings->test = true;
        break;
      case 'l':
        settings->list = true;
        break;
      case 'v':
        settings->verbose = true;
        break;
      case 'h':
        return command_line_outcome::help;
      case 'V':
        return command_line_outcome::version;
      case 'T':
        if (!parse_threads(optarg, &settings->threads)) {
          return refuse("-T takes a worker count from 0 to 1024, not \"" + std::string(optarg) +
                        "\"");
        }
        break;
      case ':':
        return refuse(std::string("option -") + static_cast<char>(optopt) + " needs an argument");
      default:
        return refuse(std::string("unknown option -") + static_cast<char>(optopt));
    }
  }
  return take_names(argc - optind, argv + optind, settings);
}

}  // namespace mivex
