// A manifest as a program holds it once read: its contents, and whether a trusted key's
// signature vouches for them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "lib/trust/manifest.h"
#include "lib/trust/minisign.h"

namespace mivex {

// A manifest that a program has read, with what vouches for it.
struct trusted_manifest {
  manifest contents;
  bool is_signed = false;       // its signature was verified with a trusted key
  std::string trusted_comment;  // the signature's, when signed
};

// Verifies `signature_text` over `bytes` with `key` when `key` is not null (a null key: the
// manifest is taken unsigned and signature_text is not looked at), then parses it.
// "" or the sentence that refuses it.
std::string load_manifest(const uint8_t* bytes, size_t length, const std::string* signature_text,
                          const minisign_public_key* key, trusted_manifest* out);

// What every reader says of a block whose stream differs from its digest: "block N does not
// match the signed manifest", or "the manifest" when no key vouched for it.
std::string block_not_matching(const trusted_manifest& manifest, uint64_t block);

}  // namespace mivex
