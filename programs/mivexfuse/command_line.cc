#include "programs/mivexfuse/command_line.h"

#include <unistd.h>

#include "programs/common/byte_size.h"

namespace mivex {

namespace {

const char OPTION_STRING[] = ":fo:c:hV";

// A cache larger than this is a typing mistake, not a plan: it is 1 TiB.
constexpr uint64_t MAX_CACHE_BYTES = 1ull << 40;

mivexfuse_outcome refuse(const std::string& message) {
  std::fprintf(stderr, "mivexfuse: %s\n", message.c_str());
  print_mivexfuse_usage(stderr);
  return mivexfuse_outcome::refused;
}

mivexfuse_outcome take_names(int count, char** names, mivexfuse_settings* settings) {
  if (count == 0) {
    return refuse("no image given");
  }
  if (count == 1) {
    return refuse("no mountpoint given");
  }
  if (count > 2) {
    return refuse("too many file names");
  }
  settings->image = names[0];
  settings->mountpoint = names[1];
  return mivexfuse_outcome::run;
}

}  // namespace

void print_mivexfuse_usage(FILE* out) {
  std::fputs(
      "Usage: mivexfuse [options] image mountpoint\n"
      "Mounts a compressed block image: mountpoint/image holds the filesystem image in it.\n"
      "  image       the compressed image, a file or a block device\n"
      "  mountpoint  a directory; fusermount3 -u mountpoint unmounts it\n"
      "Options:\n"
      "  -f          stay in the foreground, with messages on standard error\n"
      "  -o OPTIONS  mount options for FUSE, comma-separated (allow_other, ...)\n"
      "  -c SIZE     cache of inflated blocks, in bytes or with K, M or G (default 64M)\n"
      "  -h          show this help\n"
      "  -V          show the version\n"
      "Exit status: 0 unmounted, 1 unusable image or failed mount, 2 usage error.\n",
      out);
}

mivexfuse_outcome parse_mivexfuse_command_line(int argc, char** argv,
                                               mivexfuse_settings* settings) {
  *settings = mivexfuse_settings{};
  // Zero makes getopt start afresh, so the scan can be repeated within one process.
  optind = 0;
  opterr = 0;
  int option;
  while ((option = getopt(argc, argv, OPTION_STRING)) != -1) {
    switch (option) {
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
      case 'h':
        return mivexfuse_outcome::help;
      case 'V':
        return mivexfuse_outcome::version;
      case ':':
        return refuse(std::string("option -") + static_cast<char>(optopt) + " needs an argument");
      default:
        return refuse(std::string("unknown option -") + static_cast<char>(optopt));
    }
  }
  return take_names(argc - optind, argv + optind, settings);
}

}  // namespace mivex
