// The manifests the filter checks its images against, and the key that vouches for them.
//
// mivex-trust=KEYFILE and mivex-manifest=FILE (with FILE.minisig) are files of the server's
// machine, read once before the server starts. In dir= mode each image NAME has its
// manifest beside it, NAME.manifest and NAME.manifest.minisig, read through the plugin like
// the image itself, for every connection: the root of the manifest a connection finds is the
// image its name reaches then.
#pragma once

#include <nbdkit-filter.h>

#include <cstdint>
#include <memory>
#include <string>

#include "lib/trust/trusted_manifest.h"

namespace mivex {

// A signature file is a few lines; a longer one is not read.
constexpr uint64_t MAX_SIGNATURE_BYTES = 64u << 10;

// Reads the key of mivex-trust=: "" or the problem, naming the file.
std::string load_trust_key(const std::string& path, minisign_public_key* key);

// Reads the manifest of mivex-manifest=, and with `key` its signature FILE.minisig, and
// checks it: "" or the problem, naming the file.
std::string load_local_manifest(const std::string& path, const minisign_public_key* key,
                                std::shared_ptr<const trusted_manifest>* out);

// Says of a manifest taken without a key that nothing vouches for it.
std::string unsigned_notice(const std::string& manifest_name);

// What a connection finds beside its image.
enum class manifest_finding {
  no_image,  // no such image either: the plugin says why when it is opened
  absent,    // no NAME.manifest
  found,     // *out is set
  refused,   // *problem says why
};

// Where an image of dir= mode is, and how its manifest beside it is read.
struct manifest_place {
  nbdkit_backend* backend = nullptr;  // the connection's, for contexts of its own
  std::string directory;              // dir=, to tell whether the files are there
  std::string name;                   // the export name: the image's file name
};

// Reads NAME.manifest beside the image through the plugin, and with `key` its signature
// NAME.manifest.minisig, and checks it. Called in the connection's open, before its context
// into the plugin for the image is opened: nbdkit lets a connection have one at a time.
manifest_finding find_manifest_beside(const manifest_place& place, const minisign_public_key* key,
                                      std::shared_ptr<const trusted_manifest>* out,
                                      std::string* problem);

}  // namespace mivex
