// The manifest a mount is checked against: found beside the image or where the command
// line names it, on disk or on a web server, its signature verified with the trusted key,
// before the image is opened with it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "lib/http/http_source.h"
#include "lib/trust/trusted_manifest.h"
#include "programs/mivexfuse/command_line.h"

namespace mivex {

// Reads a path or a URL whole, at most `max_bytes` of it; a URL's header lines go only to
// the origin of `header_origin`. "" or the message line, naming it; `*failure` says why.
std::string read_place(const std::string& name, const std::string& header_origin,
                       const http_options& http, size_t max_bytes, std::string* bytes,
                       http_fetch_failure* failure);

// Whether the command line asks for a manifest at all.
bool manifest_wanted(const mivexfuse_settings& settings);

// Where the manifest and its signature are; `problem` is the message line (after
// "mivexfuse: ") when they cannot be found beside a URL with a query.
struct manifest_places {
  std::string manifest;
  std::string signature;      // empty without --trust
  bool beside_image = false;  // found by the image's name, not named on the command line
  std::string problem;
};

manifest_places find_manifest_places(const mivexfuse_settings& settings);

// Reads the key, the manifest (at most `max_manifest_bytes`, what a manifest of the
// image's block count is) and its signature, and verifies them. URLs are read with
// `http`, whose header lines go only to the origin of the image's URL (of the manifest's
// when the image is a file). Returns "" and sets `*out`, or the message line that refuses
// the mount; `*note` is set to a line to show before mounting, or left empty.
std::string load_mount_manifest(const mivexfuse_settings& settings, const manifest_places& places,
                                const http_options& http, uint64_t max_manifest_bytes,
                                std::shared_ptr<const trusted_manifest>* out, std::string* note);

}  // namespace mivex
