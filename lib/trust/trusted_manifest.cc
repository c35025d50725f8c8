/*
 * Loads a manifest, verifying its signature first when a key is given, and words the refusal of a
 * block that differs from it.
 */
#include "lib/trust/trusted_manifest.h"

namespace mivex {

std::string load_manifest(const uint8_t* bytes, size_t length, const std::string* signature_text,
                          const minisign_public_key* key, trusted_manifest* out) {
  *out = trusted_manifest();
  if (key) {
    if (!signature_text) {
      return "the manifest has no signature";
    }
    std::string problem =
        verify_minisign(*key, *signature_text, bytes, length, &out->trusted_comment);
    if (!problem.empty()) {
      return problem;
    }
    out->is_signed = true;
  }
  // Parsing follows verification, so with a key only bytes whose signature matched are parsed. A
  // failure here also clears is_signed and the trusted comment already set.
  std::string problem = out->contents.parse(bytes, length);
  if (!problem.empty()) {
    *out = trusted_manifest();
  }
  return problem;
}

std::string block_not_matching(const trusted_manifest& manifest, uint64_t block) {
  return "block " + std::to_string(block) + " does not match the " +
         (manifest.is_signed ? "signed manifest" : "manifest");
}

}  // namespace mivex
