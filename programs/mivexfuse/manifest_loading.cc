#include "programs/mivexfuse/manifest_loading.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <string>

#include "lib/format/io.h"
#include "programs/mivexfuse/side_work.h"

namespace mivex {

namespace {

// A public key file is two short lines; a signature file four, its comments bounded by
// minisign to a few KiB. Anything longer is not one.
constexpr size_t MAX_KEY_FILE_BYTES = 64 << 10;
constexpr size_t MAX_SIGNATURE_FILE_BYTES = 64 << 10;

const char MANIFEST_SUFFIX[] = ".manifest";
const char SIGNATURE_SUFFIX[] = ".minisig";

// A name as messages show it: a URL without its secrets.
std::string shown_name(const std::string& name) {
  return image_is_url(name) ? url_without_secrets(name) : name;
}

// The file beside `name`: its name with `suffix`; "" when a URL's query is in the way.
std::string beside(const std::string& name, const char* suffix) {
  if (image_is_url(name) && url_has_query(name)) {
    return "";
  }
  return name + suffix;
}

// A local file's bytes, at most `max_bytes` of them. "" or what went wrong, after the name.
std::string read_local_file(const std::string& path, size_t max_bytes, std::string* bytes,
                            http_fetch_failure* failure) {
  *failure = http_fetch_failure::other;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  struct stat status {};
  if (fd < 0 || fstat(fd, &status) != 0) {
    int error = errno;
    if (error == ENOENT) {
      *failure = http_fetch_failure::missing;
    }
    if (fd >= 0) {
      close(fd);
    }
    return std::string("cannot open: ") + std::strerror(error);
  }
  std::string problem;
  if (!S_ISREG(status.st_mode)) {
    problem = "not a regular file";
  } else if (static_cast<uint64_t>(status.st_size) > max_bytes) {
    *failure = http_fetch_failure::too_large;
    problem = "the file is larger than " + std::to_string(max_bytes) + " bytes";
  } else {
    bytes->resize(static_cast<size_t>(status.st_size));
    read_result got = pread_fully(fd, reinterpret_cast<uint8_t*>(bytes->data()), bytes->size(), 0);
    if (got.error != 0) {
      problem = std::string("cannot read: ") + std::strerror(got.error);
    }
    bytes->resize(got.bytes);
  }
  close(fd);
  if (problem.empty()) {
    *failure = http_fetch_failure::none;
  }
  return problem;
}

// What to do about a manifest or a signature looked for beside the image and not there.
std::string missing_advice() {
  return ": a mount with --trust needs the image's manifest and its signature beside it "
         "(IMAGE.manifest, made by unmivex --make-manifest, and IMAGE.manifest.minisig, by "
         "minisign -Sm), or their names with --manifest and --signature";
}

std::string read_key(const std::string& path, minisign_public_key* key) {
  std::string text;
  http_fetch_failure failure = http_fetch_failure::none;
  std::string problem = read_local_file(path, MAX_KEY_FILE_BYTES, &text, &failure);
  if (problem.empty()) {
    problem = parse_minisign_public_key(text, key);
  }
  return problem.empty() ? "" : path + ": " + problem;
}

}  // namespace

std::string read_place(const std::string& name, const std::string& header_origin,
                       const http_options& http, size_t max_bytes, std::string* bytes,
                       http_fetch_failure* failure) {
  if (image_is_url(name)) {
    return fetch_small_file(name, header_origin, http, max_bytes, bytes, failure);
  }
  std::string problem = read_local_file(name, max_bytes, bytes, failure);
  return problem.empty() ? "" : name + ": " + problem;
}

bool manifest_wanted(const mivexfuse_settings& settings) {
  return !settings.manifest.empty() || !settings.trust_file.empty();
}

manifest_places find_manifest_places(const mivexfuse_settings& settings) {
  manifest_places places;
  places.manifest = settings.manifest;
  if (places.manifest.empty()) {
    places.beside_image = true;
    places.manifest = beside(settings.image, MANIFEST_SUFFIX);
    if (places.manifest.empty()) {
      places.problem = shown_name(settings.image) +
                       ": the URL has a query, so its manifest cannot be found by appending " +
                       MANIFEST_SUFFIX + " to it: give the manifest's own URL with --manifest" +
                       (settings.signature.empty() ? " and its signature's with --signature" : "");
      return places;
    }
  }
  if (settings.trust_file.empty()) {
    return places;
  }
  places.signature = settings.signature;
  if (places.signature.empty()) {
    places.signature = beside(places.manifest, SIGNATURE_SUFFIX);
    if (places.signature.empty()) {
      places.problem = shown_name(places.manifest) +
                       ": the URL has a query, so its signature cannot be found by appending " +
                       SIGNATURE_SUFFIX + " to it: give the signature's own URL with --signature";
    }
  }
  return places;
}

std::string load_mount_manifest(const mivexfuse_settings& settings, const manifest_places& places,
                                const http_options& http, uint64_t max_manifest_bytes,
                                std::shared_ptr<const trusted_manifest>* out, std::string* note) {
  note->clear();
  bool is_signed = !settings.trust_file.empty();
  minisign_public_key key;
  if (is_signed) {
    std::string problem = read_key(settings.trust_file, &key);
    if (!problem.empty()) {
      return problem;
    }
  }
  std::string header_origin = image_is_url(settings.image) ? settings.image : places.manifest;
  // The signature is asked for beside the manifest, not after it.
  std::string signature;
  std::string signature_problem;
  http_fetch_failure signature_failure = http_fetch_failure::none;
  side_work signature_read([&] {
    if (is_signed) {
      signature_problem = read_place(places.signature, header_origin, http,
                                     MAX_SIGNATURE_FILE_BYTES, &signature, &signature_failure);
    }
  });
  std::string bytes;
  http_fetch_failure failure = http_fetch_failure::none;
  std::string problem =
      read_place(places.manifest, header_origin, http, max_manifest_bytes, &bytes, &failure);
  signature_read.finish();
  if (failure == http_fetch_failure::too_large) {
    return problem + ", the size of a manifest of this image's " +
           std::to_string((max_manifest_bytes - manifest_size(0)) / DIGEST_SIZE) +
           " blocks: it is not this image's";
  }
  if (!problem.empty()) {
    bool advise = failure == http_fetch_failure::missing && places.beside_image && is_signed;
    return problem + (advise ? missing_advice() : "");
  }
  if (!signature_problem.empty()) {
    bool advise = signature_failure == http_fetch_failure::missing && settings.signature.empty();
    return signature_problem + (advise ? missing_advice() : "");
  }
  auto loaded = std::make_shared<trusted_manifest>();
  problem =
      load_manifest(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(),
                    is_signed ? &signature : nullptr, is_signed ? &key : nullptr, loaded.get());
  if (!problem.empty()) {
    return shown_name(places.manifest) + ": " + problem;
  }
  if (!is_signed) {
    *note = shown_name(places.manifest) +
            ": warning: the manifest is unsigned (no --trust KEYFILE given): every block is "
            "checked against it, but only the way it came vouches for it";
  }
  *out = std::move(loaded);
  return "";
}

}  // namespace mivex
