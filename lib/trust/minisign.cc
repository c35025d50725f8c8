// minisign's files are read here as minisign 0.11 reads them, since what it accepts is the
// rule: each line with fgets into a buffer of its own size, cut at the first NUL as a C
// string is, and trimmed at the first carriage return or newline. A line too long for its
// buffer runs on into the next read, as it does in minisign, except where minisign asks
// that the line's newline was seen (the untrusted comment, the signature, the trusted
// comment). Base64 is decoded by libsodium, with the same call minisign makes.
#include "lib/trust/minisign.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

namespace mivex {

namespace {

const char UNTRUSTED_PREFIX[] = "untrusted comment: ";
const char TRUSTED_PREFIX[] = "trusted comment: ";

// minisign's buffers: COMMENTMAXBYTES, TRUSTEDCOMMENTMAXBYTES, and each base64 line's,
// B64_MAX_LEN_FROM_BIN_LEN(n) + 2 for n bytes.
constexpr size_t COMMENT_BUFFER = 1024;
constexpr size_t TRUSTED_COMMENT_BUFFER = 8192;
constexpr size_t base64_line_buffer(size_t bytes) {
  return (bytes + 2) / 3 * 4 + 1 + 2;
}

constexpr size_t KEY_ID_SIZE = 8;
constexpr size_t PUBLIC_KEY_BYTES = 2 + KEY_ID_SIZE + crypto_sign_PUBLICKEYBYTES;
constexpr size_t SIGNATURE_BYTES = 2 + KEY_ID_SIZE + crypto_sign_BYTES;

// A legacy signature is over the file itself, which minisign reads whole only up to 1 GiB.
constexpr size_t LEGACY_MESSAGE_LIMIT = size_t{1} << 30;

const char NOT_A_SIGNATURE[] = "the signature file is not a minisign signature: ";
const char NOT_A_KEY[] = "the key file is not a minisign public key: ";

// The text of a file, taken line by line as fgets takes it.
class line_reader {
 public:
  explicit line_reader(const std::string& text) : text_(text) {}

  // The next line as fgets(buffer, buffer_size) leaves it, seen as a C string: at most
  // buffer_size - 1 bytes, through the first newline, up to the first NUL. False at the
  // end of the text, where fgets returns null.
  bool next(size_t buffer_size, std::string* line) {
    if (at_ >= text_.size()) {
      return false;
    }
    size_t limit = std::min(buffer_size - 1, text_.size() - at_);
    size_t newline = text_.find('\n', at_);
    size_t taken =
        newline != std::string::npos && newline - at_ < limit ? newline - at_ + 1 : limit;
    std::string raw = text_.substr(at_, taken);
    at_ += taken;
    *line = raw.substr(0, raw.find('\0'));
    return true;
  }

 private:
  const std::string& text_;
  size_t at_ = 0;
};

// minisign's trim: cuts the line at its first carriage return or newline, and says whether
// there was a newline, that is whether the line fitted its buffer.
bool trim(std::string* line) {
  bool had_newline = line->find('\n') != std::string::npos;
  size_t end = line->find_first_of("\r\n");
  if (end != std::string::npos) {
    line->erase(end);
  }
  return had_newline;
}

bool starts_with(const std::string& line, const char* prefix) {
  return line.compare(0, std::strlen(prefix), prefix) == 0;
}

// Decodes base64 of exactly `size` bytes, as minisign does: padded, nothing ignored.
bool decode_exactly(const std::string& text, uint8_t* out, size_t size) {
  size_t length = 0;
  return sodium_base642bin(out, size, text.data(), text.size(), nullptr, &length, nullptr,
                           sodium_base64_VARIANT_ORIGINAL) == 0 &&
         length == size;
}

bool sodium_ready() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// A signature file's parts, once its four lines were read.
struct signature_parts {
  uint8_t algorithm[2] = {};
  uint8_t key_id[KEY_ID_SIZE] = {};
  uint8_t signature[crypto_sign_BYTES] = {};
  std::string trusted_comment;
  uint8_t global_signature[crypto_sign_BYTES] = {};
};

std::string read_signature_lines(const std::string& text, std::string* signature_line,
                                 std::string* trusted_comment, std::string* global_line) {
  line_reader lines(text);
  std::string comment;
  if (!lines.next(COMMENT_BUFFER, &comment)) {
    return std::string(NOT_A_SIGNATURE) + "it is empty";
  }
  if (!trim(&comment)) {
    return std::string(NOT_A_SIGNATURE) + "its untrusted comment line is too long";
  }
  if (!starts_with(comment, UNTRUSTED_PREFIX)) {
    return std::string(NOT_A_SIGNATURE) + "its first line does not start with \"" +
           UNTRUSTED_PREFIX + "\"";
  }
  if (!lines.next(base64_line_buffer(SIGNATURE_BYTES), signature_line)) {
    return std::string(NOT_A_SIGNATURE) + "it ends after its untrusted comment";
  }
  if (!trim(signature_line)) {
    return std::string(NOT_A_SIGNATURE) + "its signature line is too long";
  }
  if (!lines.next(TRUSTED_COMMENT_BUFFER, trusted_comment)) {
    return std::string(NOT_A_SIGNATURE) + "it has no trusted comment";
  }
  if (!starts_with(*trusted_comment, TRUSTED_PREFIX)) {
    return std::string(NOT_A_SIGNATURE) + "its third line does not start with \"" + TRUSTED_PREFIX +
           "\"";
  }
  trusted_comment->erase(0, std::strlen(TRUSTED_PREFIX));
  if (!trim(trusted_comment)) {
    return std::string(NOT_A_SIGNATURE) + "its trusted comment is too long";
  }
  if (!lines.next(base64_line_buffer(crypto_sign_BYTES), global_line)) {
    return std::string(NOT_A_SIGNATURE) + "it ends after its trusted comment";
  }
  trim(global_line);
  return "";
}

std::string parse_signature(const std::string& text, signature_parts* parts) {
  std::string signature_line;
  std::string global_line;
  std::string problem =
      read_signature_lines(text, &signature_line, &parts->trusted_comment, &global_line);
  if (!problem.empty()) {
    return problem;
  }
  uint8_t bytes[SIGNATURE_BYTES];
  if (!decode_exactly(signature_line, bytes, sizeof bytes)) {
    return std::string(NOT_A_SIGNATURE) + "its second line is not base64 of a signature";
  }
  std::memcpy(parts->algorithm, bytes, 2);
  std::memcpy(parts->key_id, bytes + 2, KEY_ID_SIZE);
  std::memcpy(parts->signature, bytes + 2 + KEY_ID_SIZE, crypto_sign_BYTES);
  if (std::memcmp(parts->algorithm, "Ed", 2) != 0 && std::memcmp(parts->algorithm, "ED", 2) != 0) {
    return std::string(NOT_A_SIGNATURE) + "its algorithm is neither Ed nor ED";
  }
  if (!decode_exactly(global_line, parts->global_signature, crypto_sign_BYTES)) {
    return std::string(NOT_A_SIGNATURE) + "its fourth line is not base64 of a signature";
  }
  return "";
}

// Checks the signature proper: over BLAKE2b-512 of the message for "ED", over the message
// itself for the legacy "Ed".
std::string verify_message(const signature_parts& parts, const minisign_public_key& key,
                           const uint8_t* message, size_t length) {
  static const char MISMATCH[] = "the signature does not match the manifest";
  if (parts.algorithm[1] == 'D') {
    uint8_t hash[crypto_generichash_BYTES_MAX];
    if (crypto_generichash(hash, sizeof hash, message, length, nullptr, 0) != 0) {
      return "the manifest cannot be hashed: libsodium failed";
    }
    return crypto_sign_verify_detached(parts.signature, hash, sizeof hash, key.key) == 0 ? ""
                                                                                         : MISMATCH;
  }
  if (length > LEGACY_MESSAGE_LIMIT) {
    return "the signature is of the legacy kind, which minisign checks only for files up to "
           "1 GiB; sign the manifest again with minisign -S";
  }
  return crypto_sign_verify_detached(parts.signature, message, length, key.key) == 0 ? ""
                                                                                     : MISMATCH;
}

// The global signature covers the signature bytes followed by the trusted comment.
std::string verify_trusted_comment(const signature_parts& parts, const minisign_public_key& key) {
  std::vector<uint8_t> signed_part;
  try {
    signed_part.assign(parts.signature, parts.signature + crypto_sign_BYTES);
    signed_part.insert(signed_part.end(), parts.trusted_comment.begin(),
                       parts.trusted_comment.end());
  } catch (const std::bad_alloc&) {
    return "there is no memory to check the signature's trusted comment";
  }
  if (crypto_sign_verify_detached(parts.global_signature, signed_part.data(), signed_part.size(),
                                  key.key) != 0) {
    return "the trusted comment of the signature was altered";
  }
  return "";
}

}  // namespace

// minisign prints the key id as a little-endian 64-bit number.
std::string key_id_hex(const uint8_t key_id[8]) {
  // minisign prints the id as a little-endian number with printf's %PRIX64, which drops
  // leading zeros: "public key 0A1B..." never appears, "public key A1B..." does.
  static const char digits[] = "0123456789ABCDEF";
  std::string text;
  for (size_t i = KEY_ID_SIZE; i-- > 0;) {
    for (int shift : {4, 0}) {
      char digit = digits[(key_id[i] >> shift) & 15];
      if (!text.empty() || digit != '0') {
        text += digit;
      }
    }
  }
  return text.empty() ? "0" : text;
}

std::string parse_minisign_public_key(const std::string& text, minisign_public_key* key) {
  *key = minisign_public_key();
  line_reader lines(text);
  std::string comment;
  std::string key_line;
  // minisign looks only at the second line; the first may say anything.
  if (!lines.next(COMMENT_BUFFER, &comment) ||
      !lines.next(base64_line_buffer(PUBLIC_KEY_BYTES), &key_line)) {
    return std::string(NOT_A_KEY) + "it has no second line, where the key is";
  }
  trim(&key_line);
  uint8_t bytes[PUBLIC_KEY_BYTES];
  if (!decode_exactly(key_line, bytes, sizeof bytes)) {
    return std::string(NOT_A_KEY) + "its second line is not base64 of a key";
  }
  if (std::memcmp(bytes, "Ed", 2) != 0) {
    return std::string(NOT_A_KEY) + "its algorithm is not Ed";
  }
  std::memcpy(key->key_id, bytes + 2, KEY_ID_SIZE);
  std::memcpy(key->key, bytes + 2 + KEY_ID_SIZE, crypto_sign_PUBLICKEYBYTES);
  return "";
}

std::string verify_minisign(const minisign_public_key& key, const std::string& signature_text,
                            const uint8_t* message, size_t length, std::string* trusted_comment) {
  trusted_comment->clear();
  if (!sodium_ready()) {
    return "libsodium cannot be started";
  }
  signature_parts parts;
  std::string problem = parse_signature(signature_text, &parts);
  if (!problem.empty()) {
    return problem;
  }
  if (std::memcmp(parts.key_id, key.key_id, KEY_ID_SIZE) != 0) {
    return "the signature was made with another key (key id " + key_id_hex(parts.key_id) +
           ", not " + key_id_hex(key.key_id) + ")";
  }
  problem = verify_message(parts, key, message, length);
  if (problem.empty()) {
    problem = verify_trusted_comment(parts, key);
  }
  if (problem.empty()) {
    *trusted_comment = parts.trusted_comment;
  }
  return problem;
}

}  // namespace mivex
