#include "programs/mivexfuse/seeds.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <new>
#include <thread>

#include "lib/format/io.h"
#include "lib/serve/seed_index.h"

namespace mivex {

struct mount_seeds {
  seed_index index;
  std::vector<std::string> names;  // of the seeds used, as named, by their numbers
  // Whether a seed's stream was refused yet: told once a seed.
  std::unique_ptr<std::atomic<bool>[]> told;
  seed_report report;
};

namespace {

// Digesting a seed reads it from its disk: more threads than this rarely read faster.
constexpr unsigned MAX_DIGEST_THREADS = 8;

unsigned digest_threads() {
  unsigned processors = std::thread::hardware_concurrency();
  return std::clamp(processors, 1u, MAX_DIGEST_THREADS);
}

std::string errno_text() {
  return std::strerror(errno);
}

// A seed's own manifest, SEED.manifest, parsed into `*hint`: false when there is none, or
// it cannot be read or parsed, which is told; the seed is digested then. Its size is
// bounded by the seed's: an index holds 4 bytes a block, a manifest 32.
bool read_hint(const std::string& seed, uint64_t seed_size, manifest* hint,
               const seed_report& report) {
  std::string path = seed + ".manifest";
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno != ENOENT) {
      report(path + ": not used: cannot open: " + errno_text() + "; " + seed +
             " is digested instead");
    }
    return false;
  }
  struct stat status {};
  std::string problem;
  std::vector<uint8_t> bytes;
  if (fstat(fd, &status) != 0) {
    problem = "cannot read: " + errno_text();
  } else if (static_cast<uint64_t>(status.st_size) > manifest_size(seed_size / 4)) {
    problem = "it is larger than a manifest of " + seed + " can be";
  } else {
    bytes.resize(static_cast<size_t>(status.st_size));
    read_result got = pread_fully(fd, bytes.data(), bytes.size(), 0);
    problem = got.error != 0 ? std::string("cannot read: ") + std::strerror(got.error)
                             : hint->parse(bytes.data(), got.bytes);
  }
  close(fd);
  if (!problem.empty()) {
    report(path + ": not used: " + problem + "; " + seed + " is digested instead");
    return false;
  }
  return true;
}

// The size of what `fd` reads, a regular file or a block device; false for anything else.
bool seed_size_of(int fd, uint64_t* size) {
  struct stat status {};
  if (fstat(fd, &status) != 0) {
    return false;
  }
  if (S_ISREG(status.st_mode)) {
    *size = static_cast<uint64_t>(status.st_size);
    return true;
  }
  off_t end = S_ISBLK(status.st_mode) ? lseek(fd, 0, SEEK_END) : -1;
  *size = static_cast<uint64_t>(end);
  return end >= 0;
}

// Adds one file as a seed. A file named on the command line is told whatever keeps it
// out; a directory's files that are no images, or images of other blocks, are skipped
// quietly, since a directory of images holds their manifests and signatures beside them.
// Returns whether it is used.
bool add_seed(const std::string& name, bool named, mount_seeds* seeds) {
  int fd = open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  uint64_t size = 0;
  if (fd < 0 || !seed_size_of(fd, &size)) {
    if (fd >= 0) {
      close(fd);
      if (!named) {
        return false;
      }
      seeds->report(name + ": not used as a seed: not a regular file nor a block device");
    } else {
      seeds->report(name + ": not used as a seed: cannot open: " + errno_text());
    }
    return false;
  }
  manifest hint;
  bool hinted = read_hint(name, size, &hint, seeds->report);
  seed_added added = seeds->index.add(fd, size, hinted ? &hint : nullptr, digest_threads());
  if (!added.hint_problem.empty()) {
    seeds->report(name + ".manifest: not used: " + added.hint_problem + "; " + name +
                  " is digested instead");
  }
  bool quiet = !named && (added.outcome == seed_outcome::not_an_image ||
                          added.outcome == seed_outcome::other_block_size);
  if (added.outcome != seed_outcome::used && !quiet) {
    seeds->report(name + ": not used as a seed: " + added.problem);
  }
  if (added.outcome == seed_outcome::used) {
    seeds->names.push_back(name);
  }
  return added.outcome == seed_outcome::used;
}

// The files of a directory, in the order of their names; its subdirectories are not
// looked into.
bool add_directory(const std::string& name, mount_seeds* seeds) {
  std::vector<std::string> files;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(name, error)) {
    std::error_code kind_error;
    if (entry.is_regular_file(kind_error) || entry.is_block_file(kind_error)) {
      files.push_back(entry.path().string());
    }
  }
  if (error) {
    seeds->report(name + ": cannot read: " + error.message());
    return false;
  }
  std::sort(files.begin(), files.end());
  bool any = false;
  for (const std::string& file : files) {
    any = add_seed(file, false, seeds) || any;
  }
  if (!any) {
    seeds->report(name + ": not used as a seed: it holds no image with blocks of this one's size");
  }
  return true;
}

// A name that is not there at all is a mistake the mount is refused for.
bool add_named(const std::string& name, mount_seeds* seeds) {
  struct stat status {};
  if (stat(name.c_str(), &status) != 0) {
    seeds->report(name + ": cannot open: " + errno_text());
    return false;
  }
  if (S_ISDIR(status.st_mode)) {
    return add_directory(name, seeds);
  }
  add_seed(name, true, seeds);
  return true;
}

void tell_refusal(mount_seeds* seeds, uint64_t block) {
  size_t seed = 0;
  uint64_t offset = 0;
  if (!seeds->index.refuse(block, &seed, &offset) || seeds->told[seed].exchange(true)) {
    return;
  }
  try {
    seeds->report(seeds->names[seed] + ": the stream at offset " + std::to_string(offset) +
                  " does not match block " + std::to_string(block) +
                  "'s digest: the seed has changed since the mount began, or its manifest is "
                  "wrong; every block it gives is still checked, and those that differ are "
                  "fetched instead");
  } catch (const std::bad_alloc&) {
  }
}

void set_functions(const std::shared_ptr<mount_seeds>& seeds, random_reader_options* options) {
  options->look_up_seed_stream = [seeds](uint64_t block, std::vector<uint8_t>* stream) {
    return seeds->index.look_up(block, stream);
  };
  options->refuse_seed_stream = [seeds](uint64_t block) { tell_refusal(seeds.get(), block); };
  options->seed_holds_stream = [seeds](uint64_t block) { return seeds->index.holds(block); };
}

}  // namespace

std::shared_ptr<mount_seeds> plan_seeds(const std::vector<std::string>& names,
                                        std::shared_ptr<const trusted_manifest> manifest,
                                        random_reader_options* options, const seed_report& report) {
  auto seeds = std::make_shared<mount_seeds>();
  seeds->report = report;
  if (!seeds->index.prepare(std::move(manifest))) {
    report(
        "not enough memory to look for the image's blocks in its seeds; the mount goes on "
        "without them");
    return seeds;
  }
  for (const std::string& name : names) {
    if (!add_named(name, seeds.get())) {
      return nullptr;
    }
  }
  seeds->index.finish_adding();
  if (seeds->index.seed_count() > 0) {
    seeds->told.reset(new std::atomic<bool>[seeds->index.seed_count()]());
    set_functions(seeds, options);
  }
  return seeds;
}

}  // namespace mivex
