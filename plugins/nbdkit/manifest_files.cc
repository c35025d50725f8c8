/*
 * Loads minisign keys and manifests, and passes a manifest to its caller only once it has been
 * checked. Files named on the command line are read with plain system calls, while a manifest
 * beside an image in dir= mode is read through a short-lived context into the plugin. Both ways
 * read the manifest first, then its signature if there is a key, and meet in check_manifest.
 * Problems travel up as strings, empty for success, and each caller adds the name of the file
 * concerned.
 */
#include "plugins/nbdkit/manifest_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <new>
#include <utility>

#include "lib/format/format.h"
#include "plugins/nbdkit/plugin_source.h"

namespace mivex {

namespace {

// The suffixes stack: the image a.img has the manifest a.img.manifest, whose signature is
// a.img.manifest.minisig.
const std::string MANIFEST_SUFFIX = ".manifest";
const std::string SIGNATURE_SUFFIX = ".minisig";

std::string system_problem(const std::string& doing) {
  return doing + ": " + std::strerror(errno);
}

std::string too_long(uint64_t size, uint64_t most) {
  return "it is " + std::to_string(size) + " bytes long, and no more than " + std::to_string(most) +
         " can be what it should be";
}

// Reads a file of the server's machine whole, if it is no longer than `most`: "" or the
// problem.
std::string read_local_file(const std::string& path, uint64_t most, std::string* bytes) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd == -1) {
    return system_problem("cannot open it");
  }
  struct stat status {};
  std::string problem;
  if (fstat(fd, &status) == -1) {
    problem = system_problem("cannot read it");
  } else if (static_cast<uint64_t>(status.st_size) > most) {
    // The length is tested before the buffer is sized, so an oversized file costs no memory.
    problem = too_long(static_cast<uint64_t>(status.st_size), most);
  } else {
    bytes->resize(static_cast<size_t>(status.st_size));
    size_t done = 0;
    while (problem.empty() && done < bytes->size()) {
      // One read may return fewer bytes than asked, so each pass goes on from `done`. Bytes
      // appended to the file after fstat are not read.
      ssize_t got = read(fd, bytes->data() + done, bytes->size() - done);
      if (got == -1 && errno == EINTR) {
        continue;
      }
      if (got <= 0) {
        // A read of 0 before the buffer is full means the file has shrunk since fstat. Setting the
        // problem also ends the loop.
        problem = got == 0 ? "it was cut short while being read" : system_problem("cannot read it");
      }
      done += got > 0 ? static_cast<size_t>(got) : 0;
    }
  }
  // The problem's text has been built from errno by now, so a close that changes errno cannot
  // alter it.
  close(fd);
  return problem;
}

// Reads the export `name` whole through a context of the connection's own, if it is no
// longer than `most`: "" or the problem.
std::string read_export(nbdkit_backend* backend, const std::string& name, uint64_t most,
                        std::string* bytes) {
  nbdkit_next* next = nbdkit_next_context_open(backend, 1, name.c_str(), 0);
  if (next == nullptr) {
    return "the plugin cannot open it";
  }
  std::string problem;
  // The context answers get_size and reads only once prepared. It is finalized only if prepare
  // succeeded, but closed either way.
  if (next->prepare(next) == -1) {
    problem = "the plugin cannot open it";
  } else {
    plugin_context context;
    context.next = next;
    int64_t size = next->get_size(next);
    if (size < 0) {
      problem = "the plugin cannot tell its size";
    } else if (static_cast<uint64_t>(size) > most) {
      problem = too_long(static_cast<uint64_t>(size), most);
    } else {
      context.size = static_cast<uint64_t>(size);
      bytes->resize(context.size);
      int64_t got =
          read_through(context, reinterpret_cast<uint8_t*>(bytes->data()), bytes->size(), 0);
      if (got != static_cast<int64_t>(bytes->size())) {
        // read_through returns a negated errno on failure, so -5 is told as the text of error 5,
        // while a short count has no errno to tell.
        problem = got < 0 ? std::string("cannot read it: ") + std::strerror(static_cast<int>(-got))
                          : "it was cut short while being read";
      }
    }
    next->finalize(next);
  }
  nbdkit_next_context_close(next);
  return problem;
}

// The longest manifest an image of `image_size` bytes can have: one whose every block has
// an index entry of 4 bytes after the header.
uint64_t most_manifest_bytes(uint64_t image_size) {
  // An image of HEADER_SIZE + 12 bytes leaves room for 8, so a manifest of two blocks at most. The
  // comparison keeps the unsigned subtraction from wrapping for an image of HEADER_SIZE + 4 bytes
  // or less, which gets room 0.
  uint64_t room = image_size > HEADER_SIZE + 4 ? image_size - HEADER_SIZE - 4 : 0;
  return manifest_size(room / 4);
}

// Checks a manifest's bytes with its signature's text (null without a key) into *out.
std::string check_manifest(const std::string& bytes, const std::string* signature,
                           const minisign_public_key* key,
                           std::shared_ptr<const trusted_manifest>* out) {
  auto loaded = std::make_shared<trusted_manifest>();
  std::string problem = load_manifest(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(),
                                      signature, key, loaded.get());
  // On a problem *out keeps its old value, so a manifest that failed its check never reaches the
  // caller.
  if (problem.empty()) {
    *out = std::move(loaded);
  }
  return problem;
}

}  // namespace

std::string load_trust_key(const std::string& path, minisign_public_key* key) {
  std::string text;
  // The bound for signature files serves for the key file too.
  std::string problem = read_local_file(path, MAX_SIGNATURE_BYTES, &text);
  if (problem.empty()) {
    problem = parse_minisign_public_key(text, key);
  }
  return problem.empty() ? "" : "mivex-trust=" + path + ": " + problem;
}

std::string load_local_manifest(const std::string& path, const minisign_public_key* key,
                                std::shared_ptr<const trusted_manifest>* out) {
  std::string bytes;
  // With this bound the length test can never fail: no image size is at hand here to derive a
  // tighter one.
  std::string problem = read_local_file(path, UINT64_MAX, &bytes);
  if (!problem.empty()) {
    return "mivex-manifest=" + path + ": " + problem;
  }
  std::string signature;
  // Without a key the signature file is not even looked for, and check_manifest is given null
  // rather than an empty text.
  if (key != nullptr) {
    std::string signature_path = path + SIGNATURE_SUFFIX;
    problem = read_local_file(signature_path, MAX_SIGNATURE_BYTES, &signature);
    if (!problem.empty()) {
      return signature_path + ": " + problem;
    }
  }
  problem = check_manifest(bytes, key != nullptr ? &signature : nullptr, key, out);
  return problem.empty() ? "" : "mivex-manifest=" + path + ": " + problem;
}

std::string unsigned_notice(const std::string& manifest_name) {
  return manifest_name +
         " is not signed, and no mivex-trust= is given: blocks are checked against it, but "
         "nothing vouches for the manifest itself";
}

// *problem is written only once a manifest is to be read, so it stays as the caller passed it for
// no_image and absent. Whether absent is acceptable is the caller's decision: manifest_of turns it
// into a refusal when there is a key.
manifest_finding find_manifest_beside(const manifest_place& place, const minisign_public_key* key,
                                      std::shared_ptr<const trusted_manifest>* out,
                                      std::string* problem) {
  // The file plugin says why it cannot open a file, as an error; whether the files are
  // there is asked first, so that an image without a manifest logs nothing when none is
  // required. The image's size bounds what is read of its manifest.
  if (place.name.empty() || place.name.find('/') != std::string::npos) {
    // A slash could lead out of the directory, so such a name is never joined to it.
    return manifest_finding::no_image;
  }
  std::error_code failed;
  uint64_t image_size = std::filesystem::file_size(place.directory + "/" + place.name, failed);
  if (failed) {
    return manifest_finding::no_image;
  }
  std::string manifest_name = place.name + MANIFEST_SUFFIX;
  // exists returns false both for a missing file and for a failed lookup, and sets `failed` only
  // for the latter. A failed lookup therefore goes on to the read, so that a manifest that may be
  // there is not taken for absent and its image served unchecked.
  if (!std::filesystem::exists(place.directory + "/" + manifest_name, failed) && !failed) {
    return manifest_finding::absent;
  }
  std::string bytes;
  *problem = read_export(place.backend, manifest_name, most_manifest_bytes(image_size), &bytes);
  if (!problem->empty()) {
    *problem = manifest_name + ": " + *problem;
    // A manifest that vanishes after the lookup ends here too, as refused and not as absent.
    return manifest_finding::refused;
  }
  std::string signature;
  if (key != nullptr) {
    std::string signature_name = manifest_name + SIGNATURE_SUFFIX;
    // As with the manifest, only a certain absence is told as a missing signature; after a failed
    // lookup the read decides.
    if (!std::filesystem::exists(place.directory + "/" + signature_name, failed) && !failed) {
      *problem = "no signature " + signature_name + " beside " + manifest_name +
                 ", which mivex-trust= requires";
      return manifest_finding::refused;
    }
    *problem = read_export(place.backend, signature_name, MAX_SIGNATURE_BYTES, &signature);
    if (!problem->empty()) {
      *problem = signature_name + ": " + *problem;
      return manifest_finding::refused;
    }
  }
  *problem = check_manifest(bytes, key != nullptr ? &signature : nullptr, key, out);
  if (!problem->empty()) {
    *problem = manifest_name + ": " + *problem;
    return manifest_finding::refused;
  }
  return manifest_finding::found;
}

}  // namespace mivex
