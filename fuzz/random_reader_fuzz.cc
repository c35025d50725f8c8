// libFuzzer target over the random-access reader: any bytes as an image, opened, then
// read at a few places through a small cache and through no cache at all.
//
// Besides the sanitizers' findings, the target stops on anything a sound reader cannot
// show: a read that returns neither -EIO nor the bytes the image's size allows, two
// reads of the same range that disagree, a block reported damaged twice, or a range
// on which zlib alone (the uncached reader) and the cached reader, whose whole blocks the
// strict inflater takes, disagree in verdict or in bytes. A block size larger than the
// small cache is refused by the cached reader alone; the uncached one is still read then.
//
// An image that opens is opened once more with its own manifest, in which one block (the
// last byte of the input chooses which, or none) has another digest: that block must fail
// every read that touches it, and so must a block whose stream is too long to be held and
// digested; every other range must read as it did without the manifest.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "lib/format/format.h"
#include "lib/serve/random_reader.h"
#include "lib/trust/manifest.h"
#include "lib/trust/trusted_manifest.h"

namespace {

void require(bool holds, const char* what) {
  if (!holds) {
    std::fprintf(stderr, "random_reader_fuzz: %s\n", what);
    std::abort();
  }
}

struct opened {
  std::mutex lock;  // the read-ahead thread reports damage too
  std::vector<std::string> damage;
  std::unique_ptr<mivex::random_reader> reader;
};

void open_over(const uint8_t* data, size_t size, uint64_t cache_bytes, unsigned readahead,
               opened* out, std::string* problem, mivex::open_refusal* refusal,
               std::shared_ptr<const mivex::trusted_manifest> manifest = nullptr) {
  mivex::random_reader_options options;
  options.manifest = std::move(manifest);
  options.cache_bytes = cache_bytes;
  options.readahead_threads = readahead;
  options.on_damage = [out](const std::string& text) {
    std::lock_guard<std::mutex> guard(out->lock);
    out->damage.push_back(text);
  };
  auto read_at = [data, size](uint8_t* buffer, size_t length, uint64_t offset) -> int64_t {
    if (offset >= size) {
      return 0;
    }
    size_t n = static_cast<size_t>(std::min<uint64_t>(length, size - offset));
    std::memcpy(buffer, data + offset, n);
    return static_cast<int64_t>(n);
  };
  out->reader = mivex::random_reader::open(read_at, size, options, problem, refusal);
}

// The manifest of the image in `data`, whose header and index `reader` found sound, with
// block `wrong` given the digest of other bytes (none when it is the block count).
std::shared_ptr<const mivex::trusted_manifest> manifest_of(const uint8_t* data, size_t size,
                                                           const mivex::random_reader& reader,
                                                           uint64_t wrong) {
  uint64_t count = reader.block_count();
  uint8_t digest[mivex::DIGEST_SIZE];
  mivex::manifest_maker maker;
  require(mivex::sha256(data, mivex::HEADER_SIZE + 4 * (count + 1), digest), "no SHA-256");
  maker.set_layout_digest(digest);
  for (uint64_t k = 0; k < count; ++k) {
    uint32_t start = mivex::load_be32(data + mivex::HEADER_SIZE + 4 * k);
    uint32_t end = mivex::load_be32(data + mivex::HEADER_SIZE + 4 * (k + 1));
    require(mivex::sha256(data + start, end - start, digest), "no SHA-256");
    digest[0] ^= k == wrong ? 1 : 0;
    require(maker.add_block_digest(digest).empty(), "the manifest could not be made");
  }
  std::vector<uint8_t> bytes;
  require(maker.finish(size, reader.blocksize(), static_cast<uint32_t>(count), &bytes).empty(),
          "the manifest could not be made");
  auto loaded = std::make_shared<mivex::trusted_manifest>();
  require(mivex::load_manifest(bytes.data(), bytes.size(), nullptr, nullptr, loaded.get()).empty(),
          "a manifest made here is refused");
  return loaded;
}

struct range {
  uint64_t offset;
  size_t length;
};

// Whether a manifest with block `wrong` wrong fails a read of `r`: it touches that block, or
// one whose stream is longer than a manifest lets a reader hold.
bool refused_by_manifest(const uint8_t* data, const mivex::random_reader& reader, const range& r,
                         uint64_t wrong) {
  if (r.offset >= reader.size()) {
    return false;
  }
  uint64_t first = r.offset / reader.blocksize();
  uint64_t last =
      std::min<uint64_t>((r.offset + r.length - 1) / reader.blocksize(), reader.block_count() - 1);
  for (uint64_t k = first; k <= last; ++k) {
    uint32_t start = mivex::load_be32(data + mivex::HEADER_SIZE + 4 * k);
    uint32_t end = mivex::load_be32(data + mivex::HEADER_SIZE + 4 * (k + 1));
    if (k == wrong || end - start > mivex::compressed_room(reader.blocksize())) {
      return true;
    }
  }
  return false;
}

// A few ranges: the start, each of the first blocks' edges, the end and past it.
std::vector<range> ranges_of(const mivex::random_reader& reader) {
  uint64_t size = reader.size();
  uint64_t blocksize = reader.blocksize();
  std::vector<range> ranges = {{0, 3000}, {size > 0 ? size - 1 : 0, 10}, {size, 5}, {size + 1, 1}};
  for (uint64_t k = 0; k < 12 && k < reader.block_count(); ++k) {
    ranges.push_back({k * blocksize, 1});
    ranges.push_back({(k + 1) * blocksize - 1, 2});
  }
  return ranges;
}

struct outcome {
  int64_t result;
  std::string bytes;
};

outcome read_range(mivex::random_reader& reader, const range& r) {
  outcome o;
  o.bytes.assign(r.length, '\0');
  o.result = reader.read(reinterpret_cast<uint8_t*>(o.bytes.data()), r.length, r.offset);
  o.bytes.resize(o.result > 0 ? static_cast<size_t>(o.result) : 0);
  return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string cached_problem;
  std::string uncached_problem;
  opened cached;
  opened uncached;
  mivex::open_refusal cached_refusal = mivex::open_refusal::none;
  mivex::open_refusal uncached_refusal = mivex::open_refusal::none;
  const uint64_t cache_bytes = 1 << 20;
  open_over(data, size, cache_bytes, 1, &cached, &cached_problem, &cached_refusal);
  open_over(data, size, 0, 0, &uncached, &uncached_problem, &uncached_refusal);
  require((cached.reader == nullptr) == !cached_problem.empty(), "open and its problem disagree");
  require((uncached.reader == nullptr) == !uncached_problem.empty(),
          "open and its problem disagree");
  require(uncached_refusal != mivex::open_refusal::cache_too_small, "no cache, yet too small");
  if (uncached.reader == nullptr) {
    require(cached_problem == uncached_problem, "the two readers judge the layout differently");
    return 0;
  }
  mivex::random_reader& strict = *uncached.reader;
  bool fits = strict.blocksize() <= cache_bytes;
  require((cached_refusal == mivex::open_refusal::cache_too_small) == !fits,
          "a block size refused for the wrong cache");
  require(fits == (cached.reader != nullptr), "the two readers judge the layout differently");
  for (const range& r : ranges_of(strict)) {
    uint64_t left = r.offset < strict.size() ? strict.size() - r.offset : 0;
    int64_t allowed = static_cast<int64_t>(std::min<uint64_t>(r.length, left));
    outcome checked = read_range(strict, r);
    require(checked.result == -EIO || checked.result == allowed, "a read returned a wrong count");
    if (!fits) {
      continue;
    }
    mivex::random_reader& fast = *cached.reader;
    require(fast.size() == strict.size(), "the two readers see different sizes");
    outcome first = read_range(fast, r);
    outcome again = read_range(fast, r);
    require(first.result == -EIO || first.result == allowed, "a read returned a wrong count");
    require(first.result == again.result && first.bytes == again.bytes,
            "two reads of one range differ");
    require(first.result == checked.result && first.bytes == checked.bytes,
            "the cached reader and zlib disagree on a range");
  }
  for (uint64_t k = 0; k < 4 && fits; ++k) {
    int zero = cached.reader->is_zero_block(k);
    require(zero == 0 || zero == 1 || zero == -EIO, "is_zero_block gave another value");
  }
  require(!fits || cached.reader->same_image(strict), "one image, two identities");

  uint64_t wrong = data[size - 1] % (uint64_t{strict.block_count()} + 1);
  opened pinned;
  std::string pinned_problem;
  mivex::open_refusal pinned_refusal = mivex::open_refusal::none;
  open_over(data, size, fits ? cache_bytes : 0, 1, &pinned, &pinned_problem, &pinned_refusal,
            manifest_of(data, size, strict, wrong));
  require(pinned.reader != nullptr, "an image is refused with its own manifest");
  require(pinned.reader->identity().has_root && !pinned.reader->same_image(strict),
          "a manifest's root is not the identity");
  for (const range& r : ranges_of(strict)) {
    outcome without = read_range(strict, r);
    outcome with = read_range(*pinned.reader, r);
    require(refused_by_manifest(data, strict, r, wrong)
                ? with.result == -EIO
                : with.result == without.result && with.bytes == without.bytes,
            "the manifest changed what a range reads");
  }
  pinned.reader.reset();
  cached.reader.reset();  // its read-ahead thread has stopped
  for (const opened* o : {&cached, &uncached, &pinned}) {
    std::set<std::string> distinct(o->damage.begin(), o->damage.end());
    require(distinct.size() == o->damage.size(), "a block was reported damaged twice");
  }
  return 0;
}
