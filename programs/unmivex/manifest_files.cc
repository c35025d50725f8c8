#include "programs/unmivex/manifest_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "lib/format/io.h"
#include "programs/unmivex/created_output.h"

namespace mivex {

namespace {

// minisign reads no more than the first lines of a key or signature file, a few kilobytes
// at most, so a longer file says nothing more.
constexpr uint64_t TEXT_FILE_LIMIT = 64 << 10;

// The longest manifest there can be: one of UINT32_MAX blocks.
constexpr uint64_t MANIFEST_FILE_LIMIT = manifest_size(UINT32_MAX);

void tell(const std::string& name, const std::string& text) {
  std::fprintf(stderr, "unmivex: %s: %s\n", name.c_str(), text.c_str());
}

// Reads up to `limit` bytes of the file at `path`. A longer file is refused when
// `refuse_longer`, and cut at the limit otherwise. Returns false once the problem is told.
bool read_file(const std::string& path, uint64_t limit, bool refuse_longer, std::string* text) {
  int fd = open(path.c_str(), O_RDONLY);
  struct stat status;
  if (fd < 0 || fstat(fd, &status) != 0) {
    tell(path, std::string("cannot open: ") + std::strerror(errno));
    if (fd >= 0) {
      close(fd);
    }
    return false;
  }
  // A regular file's size is known before it is read; a pipe is read to the limit.
  uint64_t room = limit;
  if (S_ISREG(status.st_mode) && static_cast<uint64_t>(status.st_size) < limit) {
    room = static_cast<uint64_t>(status.st_size);
  }
  if (refuse_longer && S_ISREG(status.st_mode) && static_cast<uint64_t>(status.st_size) > limit) {
    tell(path, "is " + std::to_string(status.st_size) + " bytes long, longer than any manifest");
    close(fd);
    return false;
  }
  try {
    text->resize(static_cast<size_t>(room) + (refuse_longer ? 1 : 0));
  } catch (const std::bad_alloc&) {
    tell(path, "there is no memory for its " + std::to_string(room) + " bytes");
    close(fd);
    return false;
  }
  read_result got = read_fully(fd, reinterpret_cast<uint8_t*>(text->data()), text->size());
  close(fd);
  if (got.error != 0) {
    tell(path, std::string("cannot read: ") + std::strerror(got.error));
    return false;
  }
  if (refuse_longer && got.bytes > limit) {
    tell(path, "is longer than any manifest");
    return false;
  }
  text->resize(got.bytes);
  return true;
}

}  // namespace

std::string signature_path(const unmivex_settings& settings) {
  return settings.signature.empty() ? settings.manifest + ".minisig" : settings.signature;
}

bool load_manifest_files(const unmivex_settings& settings, trusted_manifest* out,
                         std::string* key_id) {
  key_id->clear();
  minisign_public_key key;
  std::string signature;
  if (!settings.trust.empty()) {
    std::string key_text;
    if (!read_file(settings.trust, TEXT_FILE_LIMIT, false, &key_text)) {
      return false;
    }
    std::string problem = parse_minisign_public_key(key_text, &key);
    if (!problem.empty()) {
      tell(settings.trust, problem);
      return false;
    }
    *key_id = key_id_hex(key.key_id);
    if (!read_file(signature_path(settings), TEXT_FILE_LIMIT, false, &signature)) {
      return false;
    }
  }
  std::string bytes;
  if (!read_file(settings.manifest, MANIFEST_FILE_LIMIT, true, &bytes)) {
    return false;
  }
  std::string problem = load_manifest(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(),
                                      &signature, settings.trust.empty() ? nullptr : &key, out);
  if (!problem.empty()) {
    tell(settings.manifest, problem);
    return false;
  }
  if (!out->is_signed) {
    tell(settings.manifest,
         "warning: not signature-checked, since no --trust key was given; the image is checked "
         "against its digests all the same");
  }
  return true;
}

bool write_manifest_file(const std::string& path, const std::vector<uint8_t>& bytes) {
  int fd = path == "-" ? STDOUT_FILENO : open_output_for_writing(path);
  if (fd < 0) {
    tell(path, std::string("cannot open for writing: ") + std::strerror(errno));
    return false;
  }
  int error = write_fully(fd, bytes.data(), bytes.size());
  if (fd != STDOUT_FILENO && close(fd) != 0 && error == 0) {
    error = errno;
  }
  if (error != 0) {
    tell(path == "-" ? "(standard output)" : path,
         std::string("cannot write: ") + std::strerror(error));
    remove_created_output();
    return false;
  }
  keep_created_output();
  return true;
}

}  // namespace mivex
