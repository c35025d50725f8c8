// Public keys and signatures in the formats of minisign, which signs manifests: its own
// code does the signing, and this verifies with libsodium what it wrote, accepting
// exactly what `minisign -V` 0.11 accepts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace mivex {

struct minisign_public_key {
  uint8_t key_id[8] = {};
  uint8_t key[32] = {};
};

// The key id as minisign prints it: uppercase hex digits, without leading zeros.
std::string key_id_hex(const uint8_t key_id[8]);

// Parses a public key file's text as minisign writes it: an "untrusted comment:" line, then
// base64 of "Ed", the key id and the Ed25519 key. Returns "" or what is wrong.
std::string parse_minisign_public_key(const std::string& text, minisign_public_key* key);

// Verifies a signature file's text (IMAGE.manifest.minisig) over `message` with `key`,
// accepting exactly what `minisign -V` 0.11 accepts: "ED" (prehashed, BLAKE2b-512) and
// legacy "Ed" signatures, the global signature over the signature and the trusted comment.
// Returns "" and sets `*trusted_comment`, or the problem: "the signature was made with
// another key (key id X, not Y)", "the signature does not match the manifest", "the
// trusted comment of the signature was altered", "the signature file is not a minisign
// signature".
std::string verify_minisign(const minisign_public_key& key, const std::string& signature_text,
                            const uint8_t* message, size_t length, std::string* trusted_comment);

}  // namespace mivex
