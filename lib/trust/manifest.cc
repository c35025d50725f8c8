/*
 * Reads, checks and builds the list of SHA-256 digests that describes an image: one over its
 * header and index, one for each block, and a root over all that precedes it. Parsing checks the
 * whole buffer before keeping a copy, so the accessors can index it by arithmetic alone, and the
 * check functions compare an image's parts with it. The maker works the other way: it collects
 * digests in block order and finish lays them out as the parser expects. The streaming digest
 * stands apart, for bytes that arrive in pieces. Problems come back as sentences, "" meaning none.
 */
#include "lib/trust/manifest.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include "lib/format/format.h"

namespace mivex {

namespace {

constexpr char MAGIC[8] = {'M', 'I', 'V', 'E', 'X', 'M', 'A', 'N'};
constexpr uint32_t DIGEST_SHA256 = 1;
// 8 bytes of magic, 4 of version, 4 of algorithm, 8 of image size, 4 of block size and 4 of block
// count make 32; the layout digest's 32 follow.
constexpr size_t FIXED_PART = 64;  // magic to layout digest

uint64_t load_be64(const uint8_t* in) {
  // The high half is widened before the shift, since shifting a 32-bit value by 32 is undefined.
  return uint64_t{load_be32(in)} << 32 | load_be32(in + 4);
}

void store_be64(uint8_t* out, uint64_t value) {
  store_be32(out, static_cast<uint32_t>(value >> 32));
  store_be32(out + 4, static_cast<uint32_t>(value));
}

}  // namespace

std::string hex(const uint8_t* bytes, size_t length) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (size_t i = 0; i < length; ++i) {
    // High four bits first: 0xa7 gives "a", then "7".
    text += digits[bytes[i] >> 4];
    text += digits[bytes[i] & 15];
  }
  return text;
}

struct sha256_stream::state {
  EVP_MD_CTX* context = nullptr;
};

sha256_stream::sha256_stream() = default;

sha256_stream::~sha256_stream() {
  // The state is null in a stream never used or moved from. A state whose context could not be
  // made holds a null one, which EVP_MD_CTX_free accepts.
  if (state_) {
    EVP_MD_CTX_free(state_->context);
    delete state_;
  }
}

// The source is left as if new: its next use makes a state of its own.
sha256_stream::sha256_stream(sha256_stream&& other) noexcept
    : state_(std::exchange(other.state_, nullptr)),
      started_(std::exchange(other.started_, false)),
      failed_(std::exchange(other.failed_, false)) {}

// Swapping hands this stream's old context to `other`, whose destructor frees it, and makes a move
// onto itself harmless.
sha256_stream& sha256_stream::operator=(sha256_stream&& other) noexcept {
  std::swap(state_, other.state_);
  std::swap(started_, other.started_);
  std::swap(failed_, other.failed_);
  return *this;
}

// Makes the context on first use and begins a digest when none is under way. A failure sticks:
// every later add and finish returns false, so a digest with a piece missing is never given out.
bool sha256_stream::ready() {
  if (failed_) {
    return false;
  }
  if (!state_) {
    state_ = new (std::nothrow) state;
    if (!state_ || !(state_->context = EVP_MD_CTX_new())) {
      failed_ = true;
      return false;
    }
  }
  if (!started_) {
    if (EVP_DigestInit_ex(state_->context, EVP_sha256(), nullptr) != 1) {
      failed_ = true;
      return false;
    }
    started_ = true;
  }
  return true;
}

bool sha256_stream::add(const uint8_t* bytes, size_t length) {
  if (!ready()) {
    return false;
  }
  // An empty piece still begins a digest, but its pointer, perhaps null, is not passed on.
  if (length > 0 && EVP_DigestUpdate(state_->context, bytes, length) != 1) {
    failed_ = true;
  }
  return !failed_;
}

bool sha256_stream::finish(uint8_t out[DIGEST_SIZE]) {
  if (!ready()) {
    return false;
  }
  unsigned int size = 0;
  // Cleared so that the next add begins a new digest in the same context. A finish with no add
  // before it gives the digest of no bytes, since ready has begun one.
  started_ = false;
  if (EVP_DigestFinal_ex(state_->context, out, &size) != 1 || size != DIGEST_SIZE) {
    failed_ = true;
  }
  return !failed_;
}

bool sha256(const uint8_t* bytes, size_t length, uint8_t out[DIGEST_SIZE]) {
  unsigned int size = 0;
  return EVP_Digest(bytes, length, out, &size, EVP_sha256(), nullptr) == 1 && size == DIGEST_SIZE;
}

namespace {

std::string truncated(size_t length, const std::string& what_it_needs) {
  return "the manifest is truncated: it is " + std::to_string(length) + " bytes long, " +
         what_it_needs;
}

const char NOT_A_MANIFEST[] = "the file is not a manifest: it does not start with MIVEXMAN";

// Checks the bytes of a manifest before anything is taken from them.
std::string check_manifest_bytes(const uint8_t* bytes, size_t length) {
  // Compares only the bytes there are: a file of just "MIVE" passes here and is called truncated
  // below, while "MIVX" is no manifest.
  if (std::memcmp(bytes, MAGIC, std::min(length, sizeof MAGIC)) != 0) {
    return NOT_A_MANIFEST;
  }
  // From here on the fixed fields can be read without passing the end of the buffer.
  if (length < manifest_size(0)) {
    return truncated(length, "and the shortest manifest has 96");
  }
  uint32_t version = load_be32(bytes + 8);
  if (version != MANIFEST_VERSION) {
    return "the manifest is of version " + std::to_string(version) +
           ", which this mivex does not know (it knows version 1)";
  }
  uint32_t algorithm = load_be32(bytes + 12);
  if (algorithm != DIGEST_SHA256) {
    return "the manifest names digest algorithm " + std::to_string(algorithm) +
           ", which version 1 does not have (1 is SHA-256)";
  }
  uint32_t block_count = load_be32(bytes + 28);
  // 3 blocks take 64 + 3 * 32 + 32 = 192 bytes. The length must match exactly, which is what lets
  // block_digest index by block number without looking at the size again.
  uint64_t expected = manifest_size(block_count);
  std::string blocks_take =
      std::to_string(block_count) + " blocks take " + std::to_string(expected);
  if (length < expected) {
    return truncated(length, "and its " + blocks_take);
  }
  if (length > expected) {
    return "the manifest is " + std::to_string(length) + " bytes long, and its " + blocks_take +
           ": it has bytes past its root digest";
  }
  uint8_t root[DIGEST_SIZE];
  if (!sha256(bytes, length - DIGEST_SIZE, root)) {
    return "the manifest cannot be digested: libcrypto failed";
  }
  if (std::memcmp(root, bytes + length - DIGEST_SIZE, DIGEST_SIZE) != 0) {
    return "the manifest is not sound: its root digest does not match its contents";
  }
  return "";
}

}  // namespace

// Starts from an empty manifest and sets the fields only after the copy is made, so a parse that
// fails leaves nothing of the old or the new one.
std::string manifest::parse(const uint8_t* bytes, size_t length) {
  *this = manifest();
  if (length == 0 || !bytes) {
    return "the manifest is empty";
  }
  std::string problem = check_manifest_bytes(bytes, length);
  if (!problem.empty()) {
    return problem;
  }
  try {
    // Copies of this manifest share the one immutable buffer, and the caller's bytes are not
    // needed after the return.
    bytes_ = std::make_shared<const std::vector<uint8_t>>(bytes, bytes + length);
  } catch (const std::bad_alloc&) {
    return "there is no memory for the manifest's " + std::to_string(length) + " bytes";
  }
  image_size_ = load_be64(bytes + 16);
  blocksize_ = load_be32(bytes + 24);
  block_count_ = load_be32(bytes + 28);
  return "";
}

uint64_t manifest::image_size() const {
  return image_size_;
}
uint32_t manifest::blocksize() const {
  return blocksize_;
}
uint32_t manifest::block_count() const {
  return block_count_;
}

// A manifest never parsed has no bytes: its digests are all zeros, which no stream has.
const uint8_t* manifest::layout_digest() const {
  static const uint8_t none[DIGEST_SIZE] = {};
  return bytes_ ? bytes_->data() + 32 : none;
}

const uint8_t* manifest::block_digest(uint64_t block) const {
  static const uint8_t none[DIGEST_SIZE] = {};
  if (!bytes_ || block >= block_count_) {
    return none;
  }
  // Block 2's digest starts at 64 + 32 * 2 = 128.
  return bytes_->data() + FIXED_PART + DIGEST_SIZE * block;
}

const uint8_t* manifest::root() const {
  static const uint8_t none[DIGEST_SIZE] = {};
  return bytes_ ? bytes_->data() + bytes_->size() - DIGEST_SIZE : none;
}

std::string manifest::root_hex() const {
  return hex(root(), DIGEST_SIZE);
}

std::string manifest::check_size(uint64_t file_size) const {
  if (file_size != image_size_) {
    return "the image is " + std::to_string(file_size) + " bytes long, and its manifest says " +
           std::to_string(image_size_);
  }
  return "";
}

std::string manifest::check_digested_layout(uint64_t file_size, uint32_t blocksize,
                                            uint32_t block_count, const uint8_t* digest) const {
  if (!bytes_) {
    return "no manifest was read";
  }
  // The size and the block counts come before the digest, so that the sentence names the plainest
  // difference.
  std::string problem = check_size(file_size);
  if (!problem.empty()) {
    return problem;
  }
  if (blocksize != blocksize_ || block_count != block_count_) {
    return "the image's header says " + std::to_string(block_count) + " blocks of " +
           std::to_string(blocksize) + " bytes, and its manifest says " +
           std::to_string(block_count_) + " of " + std::to_string(blocksize_);
  }
  if (std::memcmp(digest, layout_digest(), DIGEST_SIZE) != 0) {
    return "the image's header or index differs from its manifest's";
  }
  return "";
}

std::string manifest::check_layout(uint64_t file_size, const uint8_t* header_and_index,
                                   size_t length) const {
  if (!bytes_) {
    return "no manifest was read";
  }
  // Too short to decode a header from; a wrong file size is still reported first.
  if (length < HEADER_SIZE) {
    std::string problem = check_size(file_size);
    return problem.empty() ? "the image's header differs from its manifest's: only " +
                                 std::to_string(length) + " bytes of it were given"
                           : problem;
  }
  image_header header = decode_header(header_and_index);
  // The index has one 4-byte entry more than there are blocks: 16 bytes for 3. The count is
  // widened before the addition so that the largest one cannot wrap to 0.
  uint64_t index_end = HEADER_SIZE + 4 * (uint64_t{block_count_} + 1);
  uint8_t digest[DIGEST_SIZE] = {};
  // Bytes of another length than the manifest's layout cannot have its digest.
  if (length == index_end && !sha256(header_and_index, length, digest)) {
    return "the image's header and index cannot be digested: libcrypto failed";
  }
  return check_digested_layout(file_size, header.blocksize, header.block_count, digest);
}

// A digest that cannot be computed counts as a mismatch.
bool manifest::block_matches(uint64_t block, const uint8_t* stream, size_t length) const {
  uint8_t digest[DIGEST_SIZE];
  return sha256(stream, length, digest) && digest_matches(block, digest);
}

bool manifest::digest_matches(uint64_t block, const uint8_t* digest) const {
  // The range is tested first, so a block past the end fails here and is never compared with the
  // zeros block_digest returns for it.
  return bytes_ && block < block_count_ &&
         std::memcmp(digest, block_digest(block), DIGEST_SIZE) == 0;
}

// Keeps the first problem, and later calls repeat it whatever they met themselves.
std::string manifest_maker::fail(std::string problem) {
  if (failure_.empty()) {
    failure_ = std::move(problem);
  }
  return failure_;
}

void manifest_maker::set_layout_digest(const uint8_t digest[DIGEST_SIZE]) {
  std::memcpy(layout_digest_, digest, DIGEST_SIZE);
  have_layout_ = true;
}

// A digest's position is its block's number, so they must be added in order. After a failure no
// more are taken, since a gap would shift those that follow.
std::string manifest_maker::add_block_digest(const uint8_t digest[DIGEST_SIZE]) {
  if (!failure_.empty()) {
    return failure_;
  }
  try {
    block_digests_.insert(block_digests_.end(), digest, digest + DIGEST_SIZE);
  } catch (const std::bad_alloc&) {
    return fail("there is no memory for the manifest's digests");
  }
  return "";
}

std::string manifest_maker::finish(uint64_t image_size, uint32_t blocksize, uint32_t block_count,
                                   std::vector<uint8_t>* out) {
  if (!failure_.empty()) {
    return failure_;
  }
  // The counts must agree, because the parser derives the manifest's length from the one written
  // here.
  if (!have_layout_ || blocks_added() != block_count) {
    return fail("the manifest's maker was given " + std::to_string(blocks_added()) +
                " block digests of " + std::to_string(block_count));
  }
  uint8_t fixed[FIXED_PART];
  std::memcpy(fixed, MAGIC, sizeof MAGIC);
  store_be32(fixed + 8, MANIFEST_VERSION);
  store_be32(fixed + 12, DIGEST_SHA256);
  store_be64(fixed + 16, image_size);
  store_be32(fixed + 24, blocksize);
  store_be32(fixed + 28, block_count);
  std::memcpy(fixed + 32, layout_digest_, DIGEST_SIZE);
  try {
    out->assign(fixed, fixed + FIXED_PART);
    out->insert(out->end(), block_digests_.begin(), block_digests_.end());
    // Room for the root is made before digesting, so the buffer does not move while the root is
    // written into it.
    out->resize(out->size() + DIGEST_SIZE);
  } catch (const std::bad_alloc&) {
    return fail("there is no memory for the manifest");
  }
  // With 3 blocks, bytes 0 to 159 are digested and the root goes to 160. `*out` is a whole
  // manifest only when "" is returned.
  size_t before_root = out->size() - DIGEST_SIZE;
  if (!sha256(out->data(), before_root, out->data() + before_root)) {
    return fail("the manifest cannot be digested: libcrypto failed");
  }
  return "";
}

}  // namespace mivex
