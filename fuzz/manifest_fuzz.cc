// The manifest and minisign readers on hostile bytes: nothing crashes, leaks or reads out of
// bounds, and what is accepted holds together. An input is a minisign public key file and
// a signature file, each after its length (2 bytes, little-endian), then a manifest. The
// manifest is parsed and, when sound, matched against an image layout made of its own
// fields and against a layout taken from the input; the key is parsed, the signature
// verified over the manifest, and load_manifest run with and without the key.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/format/format.h"
#include "lib/trust/manifest.h"
#include "lib/trust/minisign.h"
#include "lib/trust/trusted_manifest.h"

namespace {

// Takes `*length` bytes of text after a 2-byte length, as far as the input reaches.
std::string take_text(const uint8_t** data, size_t* size) {
  if (*size < 2) {
    *size = 0;
    return "";
  }
  size_t length = std::min<size_t>((*data)[0] | (*data)[1] << 8, *size - 2);
  std::string text(reinterpret_cast<const char*>(*data + 2), length);
  *data += 2 + length;
  *size -= 2 + length;
  return text;
}

void check_sound_manifest(const mivex::manifest& parsed, const uint8_t* data, size_t size) {
  // The header its fields describe, with an index of the right length: only the digest
  // can then differ, and it must.
  uint64_t index_length = 4 * (uint64_t{parsed.block_count()} + 1);
  if (index_length <= (1 << 16)) {
    std::string layout(mivex::HEADER_SIZE + index_length, '\0');
    mivex::header_bytes header = mivex::encode_header(parsed.blocksize(), parsed.block_count());
    std::memcpy(layout.data(), header.data(), header.size());
    std::string problem = parsed.check_layout(
        parsed.image_size(), reinterpret_cast<const uint8_t*>(layout.data()), layout.size());
    uint8_t digest[mivex::DIGEST_SIZE];
    if (mivex::sha256(reinterpret_cast<const uint8_t*>(layout.data()), layout.size(), digest) &&
        std::memcmp(digest, parsed.layout_digest(), mivex::DIGEST_SIZE) != 0 &&
        problem != "the image's header or index differs from its manifest's") {
      std::abort();
    }
  }
  parsed.check_layout(size, data, size);
  if (parsed.block_count() > 0) {
    parsed.block_matches(parsed.block_count() - 1, data, size);
  }
  if (parsed.root_hex().size() != 2 * mivex::DIGEST_SIZE) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string key_text = take_text(&data, &size);
  std::string signature_text = take_text(&data, &size);

  mivex::manifest parsed;
  bool parsed_sound = parsed.parse(data, size).empty();
  if (parsed_sound) {
    check_sound_manifest(parsed, data, size);
  }

  mivex::minisign_public_key key;
  std::string trusted_comment;
  if (!mivex::parse_minisign_public_key(key_text, &key).empty()) {
    return 0;
  }
  std::string problem = mivex::verify_minisign(key, signature_text, data, size, &trusted_comment);
  if (!problem.empty() && !trusted_comment.empty()) {
    std::abort();
  }
  // Loaded and signed exactly when the signature holds and the manifest parses.
  mivex::trusted_manifest loaded;
  bool accepted = mivex::load_manifest(data, size, &signature_text, &key, &loaded).empty();
  if (accepted != (problem.empty() && parsed_sound)) {
    std::abort();
  }
  if (accepted && (!loaded.is_signed || loaded.trusted_comment != trusted_comment ||
                   loaded.contents.root_hex() != parsed.root_hex())) {
    std::abort();
  }
  return 0;
}
