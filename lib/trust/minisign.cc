#include "lib/trust/minisign.h"

namespace mivex {

std::string key_id_hex(const uint8_t key_id[8]) {
  (void)key_id;
  return "";
}

std::string parse_minisign_public_key(const std::string& text, minisign_public_key* key) {
  (void)text;
  (void)key;
  return "minisign keys are not read yet";
}

std::string verify_minisign(const minisign_public_key& key, const std::string& signature_text,
                            const uint8_t* message, size_t length, std::string* trusted_comment) {
  (void)key;
  (void)signature_text;
  (void)message;
  (void)length;
  (void)trusted_comment;
  return "minisign signatures are not verified yet";
}

}  // namespace mivex
