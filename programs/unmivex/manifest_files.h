// The manifest files of a run: the manifest, its signature and the trusted key that
// --manifest, --signature and --trust name, read and verified before the image is, and the
// manifest that --make-manifest writes once the image was found sound.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "lib/trust/trusted_manifest.h"
#include "programs/unmivex/command_line.h"

namespace mivex {

// The manifest of --manifest, verified with the key of --trust when one is given. Returns
// false once the problem has been reported, in one message; says once, when no key was
// given, that the manifest is not signature-checked.
bool load_manifest_files(const unmivex_settings& settings, trusted_manifest* out,
                         std::string* key_id);

// Writes the bytes of a manifest to `path` ("-" for standard output), removing what it
// created when the write fails. Returns false once the problem has been reported.
bool write_manifest_file(const std::string& path, const std::vector<uint8_t>& bytes);

// The signature file of a manifest: the one --signature names, or FILE.minisig beside it.
std::string signature_path(const unmivex_settings& settings);

}  // namespace mivex
