/*
 * Turns the argument vector into a filled mivexfuse_settings, or into a request for help or the
 * version, or into a refusal already reported on standard error. parse_mivexfuse_command_line
 * scans the options with getopt_long and checks each value by itself; take_names then stores the
 * operands, and only after that do the checks that weigh options against each other and against
 * the image run. Every refusal goes through refuse, and the first one ends the parse. The scan
 * rests on getopt's globals optind, optarg and optopt, so two threads must not parse at once.
 */
#include "programs/mivexfuse/command_line.h"

#include <getopt.h>

#include <strings.h>

#include <cctype>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "lib/store/block_store.h"
#include "programs/common/byte_size.h"

namespace mivex {

namespace {

// The leading colon makes getopt_long return ':' for a missing argument and '?' for an unknown
// option, so the two get different messages. A new letter goes here as well as in the switch;
// refuse_unknown also searches this string to tell known letters from unknown ones.
const char OPTION_STRING[] = ":fo:c:hV";

// The long names users of other tools type first. A long option that has no letter takes
// a value above any character's, which is how the messages below tell the two apart.
constexpr int CACERT_OPTION = UCHAR_MAX + 1;
// Each value must stay distinct: getopt_long returns it, and the switch and option_name go by it
// alone.
constexpr int HEADER_FILE_OPTION = UCHAR_MAX + 2;
constexpr int MANIFEST_OPTION = UCHAR_MAX + 3;
constexpr int SIGNATURE_OPTION = UCHAR_MAX + 4;
constexpr int TRUST_OPTION = UCHAR_MAX + 5;
constexpr int READ_AHEAD_OPTION = UCHAR_MAX + 6;
constexpr int MOUNT_FS_OPTION = UCHAR_MAX + 7;
constexpr int RECORD_OPTION = UCHAR_MAX + 8;
constexpr int PREFETCH_OPTION = UCHAR_MAX + 9;
constexpr int CACHE_DIR_OPTION = UCHAR_MAX + 10;
constexpr int CACHE_DIR_SIZE_OPTION = UCHAR_MAX + 11;
constexpr int SEED_OPTION = UCHAR_MAX + 12;
// The row of nulls must stay last: getopt_long and the loops over known->name below stop there.
// --help and --version return their letters, so they share the cases of -h and -V.
const option LONG_OPTIONS[] = {
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
    {"cacert", required_argument, nullptr, CACERT_OPTION},
    {"header-file", required_argument, nullptr, HEADER_FILE_OPTION},
    {"manifest", required_argument, nullptr, MANIFEST_OPTION},
    {"signature", required_argument, nullptr, SIGNATURE_OPTION},
    {"trust", required_argument, nullptr, TRUST_OPTION},
    {"read-ahead", required_argument, nullptr, READ_AHEAD_OPTION},
    {"mount-fs", required_argument, nullptr, MOUNT_FS_OPTION},
    {"record", required_argument, nullptr, RECORD_OPTION},
    {"prefetch", required_argument, nullptr, PREFETCH_OPTION},
    {"cache-dir", required_argument, nullptr, CACHE_DIR_OPTION},
    {"cache-dir-size", required_argument, nullptr, CACHE_DIR_SIZE_OPTION},
    {"seed", required_argument, nullptr, SEED_OPTION},
    {nullptr, 0, nullptr, 0},
};

// A cache larger than this is a typing mistake, not a plan: it is 1 TiB.
constexpr uint64_t MAX_CACHE_BYTES = 1ull << 40;
// A disk cache larger than this is a typing mistake too: it is 16 TiB.
constexpr uint64_t MAX_CACHE_DIR_BYTES = 1ull << 44;
// Read-ahead beyond this would read a whole image ahead of one reader: it is 1 GiB.
constexpr uint64_t MAX_READ_AHEAD_BYTES = 1ull << 30;

// Returns `refused` so that a caller can report and leave in one statement. The message goes in
// without a final newline or the program's name, which are added here.
mivexfuse_outcome refuse(const std::string& message) {
  std::fprintf(stderr, "mivexfuse: %s\nTry 'mivexfuse --help' for more information.\n",
               message.c_str());
  return mivexfuse_outcome::refused;
}

// A long option as typed, without the value after "=".
std::string long_option_typed(const char* argument) {
  // strcspn gives the whole length when there is no "=", so "--cacert=ca.pem" and "--cacert" both
  // give "--cacert".
  return std::string(argument, std::strcspn(argument, "="));
}

// The name of an option getopt_long knows, for the messages: its letter when it has one.
std::string option_name(int value) {
  for (const option* known = LONG_OPTIONS; known->name != nullptr; ++known) {
    // The second test passes over the rows for 'h' and 'V', so these are shown by letter: 'c'
    // gives "-c", while CACERT_OPTION, 256, gives "--cacert".
    if (known->val == value && value > UCHAR_MAX) {
      return std::string("--") + known->name;
    }
  }
  return std::string("-") + static_cast<char>(value);
}

// The long options that `start` begins, "--a or --b", when more than one does: getopt_long
// takes an abbreviation only when it names one option.
std::string long_options_starting(const std::string& start) {
  std::vector<std::string> names;
  for (const option* known = LONG_OPTIONS; known->name != nullptr; ++known) {
    // Compares only as many characters as were typed: "cac" matches cacert, cache-dir and
    // cache-dir-size, which are listed as "--cacert, --cache-dir or --cache-dir-size".
    if (std::strncmp(known->name, start.c_str(), start.size()) == 0) {
      names.push_back(std::string("--") + known->name);
    }
  }
  // One match or none is no ambiguity; the empty result makes refuse_unknown call the option
  // unknown.
  if (names.size() < 2) {
    return "";
  }
  std::string listed = names[0];
  for (size_t k = 1; k < names.size(); ++k) {
    listed += (k + 1 == names.size() ? " or " : ", ") + names[k];
  }
  return listed;
}

// getopt_long leaves 0 in optopt for a long option it does not know, and the letter of a
// known one that was given a value it does not take; either way optind has passed it.
mivexfuse_outcome refuse_unknown(char** argv) {
  if (optopt == 0) {
    std::string typed = long_option_typed(argv[optind - 1]);
    // A long option begins with "--", which the names in the table lack, so it is cut off before
    // the comparison.
    std::string meant = long_options_starting(typed.substr(2));
    if (!meant.empty()) {
      return refuse("option " + typed + " is ambiguous: " + meant);
    }
    return refuse("unknown option " + typed);
  }
  // The colon is in OPTION_STRING as syntax, not as an option, so "-:" must be kept from matching
  // it. What does match here is a long option with a letter, such as "--help=x", which leaves 'h'
  // in optopt.
  if (optopt != ':' && std::strchr(OPTION_STRING, optopt) != nullptr) {
    return refuse("option " + long_option_typed(argv[optind - 1]) + " takes no argument");
  }
  // The letter comes from optopt, not from argv: in a cluster such as "-xf" optind has not yet
  // passed the argument when 'x' is refused.
  return refuse(std::string("unknown option -") + static_cast<char>(optopt));
}

// "all" fetches the whole image into the cache directory; a trace file of that name is
// given as ./all.
mivexfuse_outcome check_prefetch(const mivexfuse_settings& settings) {
  // This path needs no test for -c 0, because check_url_options has already refused a cache
  // directory with it before calling here.
  if (settings.prefetch_trace == PREFETCH_ALL) {
    if (settings.cache_dir.empty()) {
      return refuse("--prefetch all fills the cache directory: give one with --cache-dir DIR");
    }
    return mivexfuse_outcome::run;
  }
  // Only a trace asked for by name conflicts with -c 0. With "none", or with nothing given, the
  // mount goes on, so plain "-c 0" stays usable.
  bool named = !settings.prefetch_trace.empty() && settings.prefetch_trace != PREFETCH_NONE;
  if (named && settings.cache_bytes == 0) {
    return refuse("--prefetch fills the cache of inflated blocks, so it needs -c larger than 0");
  }
  return mivexfuse_outcome::run;
}

// A seed's blocks are taken only where the image's manifest vouches for them.
mivexfuse_outcome check_seeds(const mivexfuse_settings& settings) {
  if (!image_is_url(settings.image)) {
    return refuse(
        "--seed spares fetching from a URL: an image file is read from its own disk already");
  }
  // Either option will do, since --trust alone implies a manifest beside the image.
  if (settings.manifest.empty() && settings.trust_file.empty()) {
    return refuse(
        "--seed needs the image's manifest, which tells the blocks of a seed that are the "
        "image's: give it with --trust KEYFILE or --manifest");
  }
  if (settings.cache_bytes == 0) {
    return refuse("--seed serves blocks through the cache of inflated blocks: not with -c 0");
  }
  return mivexfuse_outcome::run;
}

// Needs the image's name in `settings`, so take_names calls it last. `run` from this and the other
// checks means no objection.
mivexfuse_outcome check_url_options(const mivexfuse_settings* settings) {
  bool any_url = image_is_url(settings->image) || image_is_url(settings->manifest) ||
                 image_is_url(settings->signature) || image_is_url(settings->prefetch_trace);
  if (!any_url && (!settings->ca_file.empty() || !settings->header_file.empty())) {
    return refuse(
        "--cacert and --header-file are for an image given as an http:// or "
        "https:// URL");
  }
  if (!settings->cache_dir.empty() && !image_is_url(settings->image)) {
    return refuse(
        "--cache-dir keeps what is fetched from a URL: an image file is read from its "
        "own disk already");
  }
  if (!settings->cache_dir.empty() && settings->cache_bytes == 0) {
    return refuse("--cache-dir serves blocks through the cache of inflated blocks: not with -c 0");
  }
  if (!settings->seeds.empty()) {
    mivexfuse_outcome seeds = check_seeds(*settings);
    if (seeds != mivexfuse_outcome::run) {
      return seeds;
    }
  }
  if (!settings->signature.empty() && settings->trust_file.empty()) {
    return refuse("--signature is checked with a public key: give it with --trust KEYFILE");
  }
  return check_prefetch(*settings);
}

// `names` are the operands left after the options. Their number depends on --mount-fs: the image
// alone with it, the image and then the mountpoint without it.
mivexfuse_outcome take_names(int count, char** names, mivexfuse_settings* settings) {
  if (count == 0) {
    return refuse("no image given");
  }
  // A directory that is not empty is the sign that --mount-fs was given; `mountpoint` then stays
  // empty.
  if (!settings->filesystem_dir.empty()) {
    if (count > 1) {
      return refuse("too many file names: with --mount-fs, name the image alone");
    }
    settings->image = names[0];
    return check_url_options(settings);
  }
  if (count == 1) {
    return refuse("no mountpoint given");
  }
  if (count > 2) {
    return refuse("too many file names");
  }
  settings->image = names[0];
  settings->mountpoint = names[1];
  return check_url_options(settings);
}

}  // namespace

bool image_is_url(const std::string& image) {
  return strncasecmp(image.c_str(), "http://", 7) == 0 ||
         strncasecmp(image.c_str(), "https://", 8) == 0;
}

// A scheme, as URLs begin ("ftp:", "htp:", "http:" before a single slash), then a slash.
bool image_looks_like_url(const std::string& image) {
  size_t colon = image.find(':');
  if (colon == 0 || colon == std::string::npos || colon + 1 >= image.size() ||
      image[colon + 1] != '/' || std::isalpha(static_cast<unsigned char>(image[0])) == 0) {
    return false;
  }
  // The first character was tested above as a letter, so this starts at the second. A slash before
  // the colon fails here, which keeps a path such as "dir/a:/b" from looking like a URL.
  for (size_t k = 1; k < colon; ++k) {
    unsigned char c = static_cast<unsigned char>(image[k]);
    if (std::isalnum(c) == 0 && c != '+' && c != '-' && c != '.') {
      return false;
    }
  }
  return true;
}

// The sizes and defaults are plain text, not built from the constants: a change to
// DEFAULT_CACHE_DIR_BYTES, for one, has to be made here too.
void print_mivexfuse_usage(FILE* out) {
  std::fputs(
      "Usage: mivexfuse [options] image mountpoint\n"
      "       mivexfuse [options] --mount-fs dir image\n"
      "Mounts a compressed block image: mountpoint/image holds the filesystem image in it;\n"
      "with --mount-fs, the filesystem in it is mounted at dir (as root).\n"
      "  image       the compressed image, a file or a block device\n"
      "              or an http:// or https:// URL\n"
      "  mountpoint  a directory; fusermount3 -u mountpoint unmounts it\n"
      "Options:\n"
      "  -f          stay in the foreground, with messages on standard error\n"
      "  -o OPTIONS  mount options for FUSE, comma-separated (allow_other, ...)\n"
      "  -c SIZE     cache of inflated blocks, in bytes or with K, M or G (default 64M)\n"
      "  --mount-fs DIR\n"
      "              mount the filesystem in the image at DIR, read-only, through a\n"
      "              loop device; umount DIR undoes it all\n"
      "  --cache-dir DIR\n"
      "              keep the compressed blocks fetched from a URL in DIR, for later\n"
      "              mounts too (DIR may be shared by several mounts)\n"
      "  --cache-dir-size SIZE\n"
      "              what DIR may take on disk (default 1G, at least 16M)\n"
      "  --seed OLD-IMAGE\n"
      "              read the blocks that OLD-IMAGE (or the images in a directory) shares\n"
      "              with the image from it, not from the URL; needs the image's manifest\n"
      "              (repeatable)\n"
      "  --read-ahead SIZE\n"
      "              what the kernel reads ahead on the mount (default 4M; 0 leaves it)\n"
      "  --cacert FILE\n"
      "              trust the certificates in FILE instead of the system's (a URL)\n"
      "  --header-file FILE\n"
      "              send each line of FILE as a request header (a URL)\n"
      "  --trust KEYFILE\n"
      "              mount only what the minisign public key in KEYFILE signed: the\n"
      "              image's manifest (IMAGE.manifest) and its signature\n"
      "              (IMAGE.manifest.minisig), beside the image unless given\n"
      "  --manifest PATH-or-URL\n"
      "              the image's manifest; every block is checked against it\n"
      "  --signature PATH-or-URL\n"
      "              the manifest's signature (default: the manifest's name + .minisig)\n"
      "  --record TRACE\n"
      "              write the blocks read, in the order first read, to TRACE at unmount\n"
      "  --prefetch TRACE-or-URL\n"
      "              fetch the blocks of a recorded trace from the start of the mount\n"
      "              (default: IMAGE.trace beside the image, if there is one; none: no\n"
      "              prefetching; all: the whole image into the --cache-dir)\n"
      "  -h, --help  show this help\n"
      "  -V, --version\n"
      "              show the version\n"
      "Exit status: 0 unmounted, 1 unusable image or failed mount, 2 usage error.\n",
      out);
}

// After a refusal `settings` holds whatever was scanned before it, so it is of use only when `run`
// is returned.
mivexfuse_outcome parse_mivexfuse_command_line(int argc, char** argv,
                                               mivexfuse_settings* settings) {
  *settings = mivexfuse_settings{};
  // Zero makes getopt start afresh, so the scan can be repeated within one process.
  optind = 0;
  // Silences getopt's own messages; refuse writes them instead, in one form and with the pointer
  // to --help.
  opterr = 0;
  int letter;
  // getopt_long moves operands behind the options as it goes, so "image -f dir" is normally read
  // like "-f image dir".
  while ((letter = getopt_long(argc, argv, OPTION_STRING, LONG_OPTIONS, nullptr)) != -1) {
    // A repeated option replaces its earlier value, except -o and --seed, which collect. Order
    // also decides between help and errors: "-h -c x" shows the help, while "-c x -h" is refused
    // at the x.
    switch (letter) {
      case 'f':
        settings->foreground = true;
        break;
      case 'o':
        settings->mount_options.push_back(optarg);
        break;
      case 'c':
        if (!parse_byte_size(optarg, MAX_CACHE_BYTES, &settings->cache_bytes)) {
          return refuse("-c takes a size in bytes, optionally with K, M or G, not \"" +
                        std::string(optarg) + "\"");
        }
        break;
      case READ_AHEAD_OPTION:
        // Records that the option was typed, which the size alone could not tell when it equals
        // the default.
        settings->read_ahead_given = true;
        if (!parse_byte_size(optarg, MAX_READ_AHEAD_BYTES, &settings->read_ahead_bytes)) {
          return refuse(
              "--read-ahead takes a size in bytes, optionally with K, M or G, up to 1G, "
              "not \"" +
              std::string(optarg) + "\"");
        }
        break;
      case MOUNT_FS_OPTION:
        // An empty directory stands for "not given" in take_names, so `--mount-fs ""`, as from an
        // unset shell variable, would otherwise quietly become the other kind of mount.
        if (*optarg == '\0') {
          return refuse("--mount-fs takes a directory, not an empty name");
        }
        settings->filesystem_dir = optarg;
        break;
      case CACHE_DIR_OPTION:
        // An empty name would likewise read as no cache directory at all in the checks that
        // follow.
        if (*optarg == '\0') {
          return refuse("--cache-dir takes a directory, not an empty name");
        }
        settings->cache_dir = optarg;
        break;
      case CACHE_DIR_SIZE_OPTION:
        // The lower bound is tested only once the parse has succeeded and stored the size. The
        // "16M" in the message is literal text and must follow BLOCK_STORE_MIN_SIZE.
        if (!parse_byte_size(optarg, MAX_CACHE_DIR_BYTES, &settings->cache_dir_bytes) ||
            settings->cache_dir_bytes < BLOCK_STORE_MIN_SIZE) {
          return refuse(
              "--cache-dir-size takes a size in bytes, optionally with K, M or G, of at "
              "least 16M, not \"" +
              std::string(optarg) + "\"");
        }
        break;
      case SEED_OPTION:
        // check_url_options looks only at whether the list has entries, so an empty name would
        // count as a seed.
        if (*optarg == '\0') {
          return refuse("--seed takes an image or a directory of images, not an empty name");
        }
        settings->seeds.push_back(optarg);
        break;
      case CACERT_OPTION:
        settings->ca_file = optarg;
        break;
      case HEADER_FILE_OPTION:
        settings->header_file = optarg;
        break;
      case MANIFEST_OPTION:
        settings->manifest = optarg;
        break;
      case SIGNATURE_OPTION:
        settings->signature = optarg;
        break;
      case TRUST_OPTION:
        settings->trust_file = optarg;
        break;
      case RECORD_OPTION:
        settings->record_trace = optarg;
        break;
      case PREFETCH_OPTION:
        // Taken as typed; check_prefetch later tells the words "none" and "all" from a path or
        // URL.
        settings->prefetch_trace = optarg;
        break;
      case 'h':
        return mivexfuse_outcome::help;
      case 'V':
        return mivexfuse_outcome::version;
      case ':':
        // optopt holds the value of the option at fault, a long one's being above UCHAR_MAX, so an
        // abbreviation such as "--cacer" is reported under its full name.
        return refuse("option " + option_name(optopt) + " needs an argument");
      default:
        return refuse_unknown(argv);
    }
  }
  // The scan has ended, so optind is the index of the first operand. With none left the count is 0
  // and take_names refuses before it reads a name.
  return take_names(argc - optind, argv + optind, settings);
}

}  // namespace mivex
