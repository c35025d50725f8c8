// Scanning of mivexfuse's command line.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "lib/serve/random_reader.h"
#include "programs/mivexfuse/read_ahead.h"

namespace mivex {

// mivexfuse's exit statuses, as unmivex's.
constexpr int FUSE_STATUS_UNMOUNTED = 0;
constexpr int FUSE_STATUS_FAILED = 1;  // an unusable image, or a mount that failed
constexpr int FUSE_STATUS_USAGE = 2;

// What --cache-dir may take on disk unless told: a fixed size, so that a directory
// several mounts share is bounded alike whoever opens it first, whatever the disk has free
// at that moment; it holds an image of 1 GiB whole, and a full disk stops its writes.
constexpr uint64_t DEFAULT_CACHE_DIR_BYTES = 1ull << 30;

struct mivexfuse_settings {
  bool foreground = false;                 // -f: stay attached to the terminal
  std::vector<std::string> mount_options;  // each -o, as given
  uint64_t cache_bytes = DEFAULT_CACHE_BYTES;
  // --read-ahead: what the kernel reads ahead on the mount, 0 to leave it the kernel's.
  uint64_t read_ahead_bytes = DEFAULT_READ_AHEAD_BYTES;
  bool read_ahead_given = false;
  std::string image;
  std::string mountpoint;
  // --mount-fs: the directory where the filesystem inside the image is mounted, instead
  // of a mount point for the image's file.
  std::string filesystem_dir;
  // With an image given as an http:// or https:// URL: certificates to trust instead of
  // the system's (--cacert), and a file of request header lines (--header-file).
  std::string ca_file;
  std::string header_file;
  // The image's manifest and its signature, each a path or a URL (--manifest,
  // --signature), and the public key that must have signed it (--trust). With --trust and
  // no --manifest, the manifest is IMAGE.manifest beside the image; without --signature,
  // its signature is the manifest's name and ".minisig".
  std::string manifest;
  std::string signature;
  std::string trust_file;
  // --record: where the trace of the blocks this mount reads is written at unmount.
  std::string record_trace;
  // --prefetch: a trace whose blocks are fetched from the start of the mount, a path or a
  // URL; PREFETCH_NONE for none; PREFETCH_ALL for the whole image, into the cache
  // directory; empty: IMAGE.trace beside the image, when there is one.
  std::string prefetch_trace;
  // --cache-dir: a directory that keeps the compressed blocks fetched from a URL, across
  // mounts, within --cache-dir-size bytes on disk.
  std::string cache_dir;
  uint64_t cache_dir_bytes = DEFAULT_CACHE_DIR_BYTES;
  // --seed, each as given: images on this machine, or directories of them, whose blocks
  // are read instead of fetched where the image's manifest names the same digest.
  std::vector<std::string> seeds;
};

const char PREFETCH_NONE[] = "none";
const char PREFETCH_ALL[] = "all";

// Whether the image is named by an http:// or https:// URL rather than a path, its scheme
// in any case.
bool image_is_url(const std::string& image);

// Whether a name that is no file looks like a URL of some other scheme, or a mistyped one.
bool image_looks_like_url(const std::string& image);

enum class mivexfuse_outcome { run, help, version, refused };

// Fills `settings` from the command line. A refusal has been reported, with a pointer to
// --help, when `refused` is returned.
mivexfuse_outcome parse_mivexfuse_command_line(int argc, char** argv, mivexfuse_settings* settings);

void print_mivexfuse_usage(FILE* out);

}  // namespace mivex
