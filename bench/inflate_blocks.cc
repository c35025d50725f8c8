// Inflates every block of an image, whole and in memory, the ways a reader may:
//   libdeflate     libdeflate alone (what the readers did before the strict inflater)
//   zlib           block_inflater, zlib's verdict
//   strict-first   strict_inflater with no record of the blocks: a first pass
//   strict-again   strict_inflater with the records the first pass left
// each with 1 thread and with THREADS threads taking blocks in turn (as read-ahead does),
// and prints the output rate of each (MB/s of inflated bytes): the best of RUNS passes,
// the ways taking turns, so that load from elsewhere on the machine weighs least. It
// first checks that strict_inflater's bytes and verdicts are zlib's on every block.
//   inflate_blocks IMAGE [THREADS [RUNS]]
#include <libdeflate.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <thread>
#include <vector>

#include "lib/format/block_inflater.h"
#include "lib/format/format.h"
#include "lib/serve/strict_inflater.h"

using namespace mivex;

namespace {

struct image {
  std::vector<uint8_t> bytes;
  uint32_t blocksize = 0;
  uint32_t blocks = 0;
  const uint8_t* stream(uint32_t b) const { return bytes.data() + start(b); }
  uint32_t start(uint32_t b) const { return load_be32(bytes.data() + HEADER_SIZE + 4 * b); }
  size_t length(uint32_t b) const { return start(b + 1) - start(b); }
};

bool load(const char* path, image& img) {
  std::ifstream in(path, std::ios::binary);
  img.bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (img.bytes.size() < HEADER_SIZE) {
    return false;
  }
  image_header header = decode_header(img.bytes.data());
  img.blocksize = header.blocksize;
  img.blocks = header.block_count;
  uint64_t index_end = HEADER_SIZE + 4 * (uint64_t{img.blocks} + 1);
  if (index_end > img.bytes.size()) {
    return false;
  }
  for (uint32_t b = 0; b <= img.blocks; b++) {
    if (img.start(b) > img.bytes.size() || (b > 0 && img.start(b) < img.start(b - 1))) {
      return false;
    }
  }
  return true;
}

// One thread's inflaters and room.
struct worker {
  explicit worker(uint32_t blocksize) : out(new uint8_t[blocksize]) {
    decompressor = libdeflate_alloc_decompressor();
  }
  ~worker() { libdeflate_free_decompressor(decompressor); }
  std::unique_ptr<uint8_t[]> out;
  libdeflate_decompressor* decompressor;
  block_inflater zlib;
  strict_inflater strict;
};

using inflate_one = std::function<bool(worker&, uint32_t block)>;

double run_pass(const image& img, unsigned threads, const inflate_one& inflate) {
  std::atomic<uint32_t> next{0};
  std::atomic<uint32_t> refused{0};
  auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; t++) {
    pool.emplace_back([&] {
      worker w(img.blocksize);
      for (uint32_t b; (b = next.fetch_add(1)) < img.blocks;) {
        if (!inflate(w, b)) {
          refused.fetch_add(1);
        }
      }
    });
  }
  for (auto& t : pool) {
    t.join();
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (refused.load() != 0) {
    std::fprintf(stderr, "inflate_blocks: %u blocks refused\n", refused.load());
  }
  return static_cast<double>(img.blocks) * img.blocksize / seconds / 1e6;
}

bool check_against_zlib(const image& img) {
  worker w(img.blocksize);
  std::unique_ptr<uint8_t[]> expected(new uint8_t[img.blocksize]);
  for (uint32_t b = 0; b < img.blocks; b++) {
    bool zlib_sound = w.zlib.inflate_whole(img.stream(b), img.length(b), expected.get(),
                                           img.blocksize, img.start(b)) == inflate_step::done;
    bool strict_sound = w.strict.inflate(img.stream(b), img.length(b), w.out.get(), img.blocksize,
                                         img.start(b), nullptr);
    if (zlib_sound != strict_sound ||
        (zlib_sound && std::memcmp(expected.get(), w.out.get(), img.blocksize) != 0)) {
      std::fprintf(stderr, "inflate_blocks: block %u differs from zlib's\n", b);
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "Usage: %s IMAGE [THREADS [RUNS]]\n", argv[0]);
    return 2;
  }
  image img;
  if (!load(argv[1], img) || img.blocks == 0) {
    std::fprintf(stderr, "inflate_blocks: %s is not an image with blocks\n", argv[1]);
    return 1;
  }
  unsigned threads = argc > 2 ? static_cast<unsigned>(std::atoi(argv[2])) : 4;
  unsigned runs = argc > 3 ? static_cast<unsigned>(std::atoi(argv[3])) : 5;
  if (!check_against_zlib(img)) {
    return 1;
  }
  std::unique_ptr<stream_record[]> records(new stream_record[img.blocks]);
  auto forget = [&] {
    for (uint32_t b = 0; b < img.blocks; b++) {
      records[b].digest[0].store(0);
      records[b].digest[1].store(0);
    }
  };
  auto nothing = [] {};
  const inflate_one libdeflate = [&](worker& w, uint32_t b) {
    size_t used = 0;
    size_t made = 0;
    return libdeflate_zlib_decompress_ex(w.decompressor, img.stream(b), img.length(b), w.out.get(),
                                         img.blocksize, &used, &made) == LIBDEFLATE_SUCCESS &&
           used == img.length(b) && made == img.blocksize;
  };
  const inflate_one zlib = [&](worker& w, uint32_t b) {
    return w.zlib.inflate_whole(img.stream(b), img.length(b), w.out.get(), img.blocksize,
                                img.start(b)) == inflate_step::done;
  };
  const inflate_one strict = [&](worker& w, uint32_t b) {
    return w.strict.inflate(img.stream(b), img.length(b), w.out.get(), img.blocksize, img.start(b),
                            &records[b]);
  };
  std::printf("%u blocks of %u bytes, %.1f MB inflated per pass\n", img.blocks, img.blocksize,
              static_cast<double>(img.blocks) * img.blocksize / 1e6);
  std::printf("%-14s %12s %12s\n", "inflating", "1 thread", "threads");
  struct row {
    const char* name;
    const inflate_one* inflate;
    std::function<void()> before;
  } rows[] = {{"libdeflate", &libdeflate, nothing},
              {"zlib", &zlib, nothing},
              {"strict-first", &strict, forget},
              {"strict-again", &strict, nothing}};
  // Pass by pass, each way in turn: a burst of load elsewhere hits them alike.
  const size_t ways = sizeof rows / sizeof rows[0];
  std::vector<double> best(2 * ways, 0);
  for (unsigned run = 0; run < runs; run++) {
    for (size_t w = 0; w < ways; w++) {
      for (unsigned column = 0; column < 2; column++) {
        rows[w].before();
        double rate = run_pass(img, column == 0 ? 1 : threads, *rows[w].inflate);
        best[2 * w + column] = std::max(best[2 * w + column], rate);
      }
    }
  }
  for (size_t w = 0; w < ways; w++) {
    std::printf("%-14s %9.0f MB/s %7.0f MB/s (%u)\n", rows[w].name, best[2 * w], best[2 * w + 1],
                threads);
  }
  return 0;
}
