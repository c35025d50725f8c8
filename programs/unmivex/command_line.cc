#include "programs/unmivex/command_line.h"

#include <getopt.h>

#include "lib/format/ordered_pipeline.h"
#include "programs/common/byte_size.h"

namespace mivex {

namespace {

const char OPTION_STRING[] = ":tlT:vjhV";

// The values getopt_long returns for the long options that have no short form.
constexpr int OFFSET_OPTION = 256;
constexpr int LENGTH_OPTION = 257;
constexpr int MAKE_MANIFEST_OPTION = 258;
constexpr int MANIFEST_OPTION = 259;
constexpr int TRUST_OPTION = 260;
constexpr int SIGNATURE_OPTION = 261;
constexpr int SHOW_TRACE_OPTION = 262;

const option LONG_OPTIONS[] = {
    {"json", no_argument, nullptr, 'j'},
    {"offset", required_argument, nullptr, OFFSET_OPTION},
    {"length", required_argument, nullptr, LENGTH_OPTION},
    {"make-manifest", required_argument, nullptr, MAKE_MANIFEST_OPTION},
    {"manifest", required_argument, nullptr, MANIFEST_OPTION},
    {"trust", required_argument, nullptr, TRUST_OPTION},
    {"signature", required_argument, nullptr, SIGNATURE_OPTION},
    {"show-trace", required_argument, nullptr, SHOW_TRACE_OPTION},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
    {nullptr, 0, nullptr, 0},
};

// The reason, and where to read more, as GNU tools put it: the whole help would bury
// the one line that matters.
command_line_outcome refuse(const std::string& message) {
  std::fprintf(stderr, "unmivex: %s\nTry 'unmivex --help' for more information.\n",
               message.c_str());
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

// The option that getopt_long's `value` stands for, as the user could have typed it.
std::string option_name(int value) {
  if (value < OFFSET_OPTION) {
    return std::string("-") + static_cast<char>(value);
  }
  for (const option& long_option : LONG_OPTIONS) {
    if (long_option.name != nullptr && long_option.val == value) {
      return std::string("--") + long_option.name;
    }
  }
  return "";
}

// Whether `typed`, as in --json=yes, gave an argument to the long option that takes none
// and stands for `value`; it may be cut short, as getopt_long allows.
bool argument_to_a_flag(const std::string& typed, int value) {
  if (typed.rfind("--", 0) != 0 || typed.find('=') == std::string::npos) {
    return false;
  }
  std::string name = typed.substr(2, typed.find('=') - 2);
  for (const option& long_option : LONG_OPTIONS) {
    if (long_option.name != nullptr && long_option.val == value &&
        long_option.has_arg == no_argument && std::string(long_option.name).rfind(name, 0) == 0) {
      return true;
    }
  }
  return false;
}

// getopt_long leaves an unknown long option's optopt 0, and that of one given an argument
// it takes none of the option's value; the argument it stopped at is then the last taken.
command_line_outcome refuse_option(char** argv) {
  std::string typed = argv[optind - 1];
  if (optopt == 0) {
    return refuse("unknown option " + typed.substr(0, typed.find('=')));
  }
  if (argument_to_a_flag(typed, optopt)) {
    return refuse("option " + typed.substr(0, typed.find('=')) + " takes no argument");
  }
  return refuse("unknown option " + option_name(optopt));
}

// The sizes of --offset and --length reach as far as an image's can.
command_line_outcome take_size(int value, const char* text, unmivex_settings* settings) {
  uint64_t* size = value == OFFSET_OPTION ? &settings->offset : &settings->length;
  if (!parse_byte_size(text, UINT64_MAX, size)) {
    return refuse(option_name(value) + " takes a size in bytes, optionally with K, M or G, not \"" +
                  std::string(text) + "\"");
  }
  settings->length_given = settings->length_given || value == LENGTH_OPTION;
  return command_line_outcome::run;
}

// The file an option names; an empty name is a mistake, not a default.
bool take_file_name(int value, const char* text, unmivex_settings* settings) {
  if (*text == '\0') {
    refuse(option_name(value) + " takes a file name, not an empty one");
    return false;
  }
  std::string* name = value == MAKE_MANIFEST_OPTION ? &settings->make_manifest
                      : value == MANIFEST_OPTION    ? &settings->manifest
                      : value == TRUST_OPTION       ? &settings->trust
                      : value == SHOW_TRACE_OPTION  ? &settings->show_trace
                                                    : &settings->signature;
  *name = text;
  return true;
}

// What one run may combine: the JSON stands for the text of -t and -l, and a part of
// the image is something to extract.
command_line_outcome check_combination(const unmivex_settings& settings, bool range_given) {
  if (!settings.make_manifest.empty()) {
    if (settings.list || settings.json || range_given || !settings.manifest.empty()) {
      return refuse("--make-manifest checks every block as -t does; it goes with -T and -v only");
    }
    return command_line_outcome::run;
  }
  bool writes_nothing = settings.test || settings.list;
  if (!settings.trust.empty() && settings.manifest.empty()) {
    return refuse("--trust verifies the signature of a manifest, so it needs --manifest");
  }
  if (!settings.signature.empty() && settings.trust.empty()) {
    return refuse("--signature names a manifest's signature, which only --trust checks");
  }
  if (settings.json && !writes_nothing) {
    return refuse("-j (--json) goes with -t or -l");
  }
  if (range_given && writes_nothing) {
    return refuse("--offset and --length choose what to extract, so they do not go with -t or -l");
  }
  return command_line_outcome::run;
}

// A trace is shown by itself: it belongs to no image given here.
command_line_outcome take_trace_alone(int names, const unmivex_settings& settings,
                                      bool range_given) {
  if (names != 0 || range_given || settings.threads != 0 || settings.test || settings.list ||
      settings.verbose || settings.json || !settings.make_manifest.empty() ||
      !settings.manifest.empty() || !settings.trust.empty() || !settings.signature.empty()) {
    return refuse("--show-trace shows a trace by itself: it takes no image and no other option");
  }
  return command_line_outcome::run;
}

command_line_outcome take_names(int count, char** names, unmivex_settings* settings) {
  bool writes_nothing = settings->test || settings->list || !settings->make_manifest.empty();
  if (count == 0) {
    return refuse("no image given");
  }
  if (count > 2) {
    return refuse("too many file names");
  }
  if (count == 2 && !settings->make_manifest.empty()) {
    return refuse("--make-manifest writes only the manifest, so no outfile is taken");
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
      "  -t             test: check every block, write nothing\n"
      "  -l             list the header and layout on standard output\n"
      "  -j, --json     with -t or -l: one JSON object on standard output instead of text\n"
      "  --offset N     extract from byte N of the uncompressed image on (K, M or G)\n"
      "  --length N     extract N bytes, not all to the end (K, M or G)\n"
      "  --make-manifest OUT\n"
      "                 check every block as -t does, and write the image's manifest to OUT\n"
      "  --manifest FILE\n"
      "                 the image must be the one this manifest describes; with -t and\n"
      "                 as it is extracted, every block is checked against it\n"
      "  --trust KEY    verify the manifest's signature with this minisign public key\n"
      "  --signature SIG\n"
      "                 the manifest's signature, when it is not FILE.minisig\n"
      "  --show-trace TRACE\n"
      "                 print the blocks of a trace that mivexfuse --record wrote, one\n"
      "                 \"BLOCK SECONDS\" line each, in the order they were first read\n"
      "  -T N           decompression workers, 0 to 1024 (0, the default: one per processor)\n"
      "  -v             report every damaged block, not only the first, then a summary\n"
      "  -h, --help     show this help\n"
      "  -V, --version  show the version\n"
      "Exit status: 0 sound image, 1 damaged image or failed read or write, 2 usage error.\n",
      out);
}

command_line_outcome parse_unmivex_command_line(int argc, char** argv, unmivex_settings* settings) {
  *settings = unmivex_settings{};
  // Zero makes getopt start afresh, so the scan can be repeated within one process.
  optind = 0;
  opterr = 0;
  bool range_given = false;
  int value;
  while ((value = getopt_long(argc, argv, OPTION_STRING, LONG_OPTIONS, nullptr)) != -1) {
    switch (value) {
      case 't':
        settings->test = true;
        break;
      case 'l':
        settings->list = true;
        break;
      case 'v':
        settings->verbose = true;
        break;
      case 'j':
        settings->json = true;
        break;
      case MAKE_MANIFEST_OPTION:
      case MANIFEST_OPTION:
      case TRUST_OPTION:
      case SIGNATURE_OPTION:
      case SHOW_TRACE_OPTION:
        if (!take_file_name(value, optarg, settings)) {
          return command_line_outcome::refused;
        }
        break;
      case OFFSET_OPTION:
      case LENGTH_OPTION:
        range_given = true;
        if (take_size(value, optarg, settings) != command_line_outcome::run) {
          return command_line_outcome::refused;
        }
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
        return refuse("option " + option_name(optopt) + " needs an argument");
      default:
        return refuse_option(argv);
    }
  }
  if (!settings->show_trace.empty()) {
    return take_trace_alone(argc - optind, *settings, range_given);
  }
  if (check_combination(*settings, range_given) != command_line_outcome::run) {
    return command_line_outcome::refused;
  }
  return take_names(argc - optind, argv + optind, settings);
}

}  // namespace mivex
