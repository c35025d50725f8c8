// Reads an image file through random_reader, as mivexfuse and the nbdkit filter do, with or
// without its manifest, and prints the rate, for bench/reader.sh:
//   reader_read make-manifest IMAGE OUT   writes the image's manifest to OUT
//   reader_read first-pass IMAGE MANIFEST reads it all once, in order, 1 MiB at a time from
//                                         one thread (as dd bs=1M), on a fresh reader with
//                                         the default cache and read-ahead: MB/s, and
//                                         the CPU time it took, in µs per MB
//   reader_read random IMAGE MANIFEST THREADS SECONDS [CACHE]
//                                         random 4 KiB reads (4 KiB aligned) from THREADS
//                                         threads for SECONDS on a fresh reader with a
//                                         cache of CACHE bytes (0: none; default: the
//                                         default cache): reads/s, and the CPU time
//                                         they took, in µs per read
// MANIFEST "none" reads without one. The file is read with pread, through the page cache.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "lib/format/format.h"
#include "lib/serve/random_reader.h"
#include "lib/trust/manifest.h"
#include "lib/trust/trusted_manifest.h"

using namespace mivex;

namespace {

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "reader_read: %s\n", what.c_str());
  std::exit(1);
}

std::vector<uint8_t> whole_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    die(std::string("cannot read ") + path);
  }
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void make_manifest(const char* image_path, const char* out_path) {
  std::vector<uint8_t> image = whole_file(image_path);
  if (image.size() < HEADER_SIZE) {
    die("not an image");
  }
  image_header header = decode_header(image.data());
  uint64_t index_end = HEADER_SIZE + 4 * (uint64_t{header.block_count} + 1);
  manifest_maker maker;
  uint8_t digest[DIGEST_SIZE];
  std::string problem = sha256(image.data(), index_end, digest) ? "" : "libcrypto failed";
  maker.set_layout_digest(digest);
  for (uint32_t k = 0; problem.empty() && k < header.block_count; ++k) {
    uint32_t start = load_be32(image.data() + HEADER_SIZE + 4 * k);
    uint32_t end = load_be32(image.data() + HEADER_SIZE + 4 * (k + 1));
    problem = sha256(image.data() + start, end - start, digest) ? maker.add_block_digest(digest)
                                                                : "libcrypto failed";
  }
  std::vector<uint8_t> out;
  if (problem.empty()) {
    problem = maker.finish(image.size(), header.blocksize, header.block_count, &out);
  }
  if (!problem.empty()) {
    die(problem);
  }
  std::ofstream(out_path, std::ios::binary)
      .write(reinterpret_cast<const char*>(out.data()), static_cast<std::streamsize>(out.size()));
}

std::unique_ptr<random_reader> open_reader(const char* image_path, const char* manifest_path,
                                           uint64_t cache_bytes, int* fd) {
  *fd = open(image_path, O_RDONLY);
  if (*fd < 0) {
    die(std::string("cannot open ") + image_path);
  }
  random_reader_options options;
  options.cache_bytes = cache_bytes;
  if (std::strcmp(manifest_path, "none") != 0) {
    std::vector<uint8_t> bytes = whole_file(manifest_path);
    auto loaded = std::make_shared<trusted_manifest>();
    std::string problem = load_manifest(bytes.data(), bytes.size(), nullptr, nullptr, loaded.get());
    if (!problem.empty()) {
      die(problem);
    }
    options.manifest = loaded;
  }
  options.on_damage = [](const std::string& problem) { die(problem); };
  int file = *fd;
  auto read_at = [file](uint8_t* buffer, size_t length, uint64_t offset) -> int64_t {
    ssize_t got = pread(file, buffer, length, static_cast<off_t>(offset));
    return got < 0 ? -errno : got;
  };
  std::string problem;
  auto reader = random_reader::open(read_at, static_cast<uint64_t>(lseek(file, 0, SEEK_END)),
                                    options, &problem);
  if (!reader) {
    die(problem);
  }
  return reader;
}

// The CPU time this process has used, all its threads, user and system.
double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double seconds_since(std::chrono::steady_clock::time_point began) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
}

void first_pass(const char* image_path, const char* manifest_path) {
  int fd = -1;
  auto reader = open_reader(image_path, manifest_path, DEFAULT_CACHE_BYTES, &fd);
  std::vector<uint8_t> buffer(1 << 20);
  auto began = std::chrono::steady_clock::now();
  double cpu_began = cpu_seconds();
  uint64_t done = 0;
  while (done < reader->size()) {
    int64_t got = reader->read(buffer.data(), buffer.size(), done);
    if (got <= 0) {
      die("a read failed at " + std::to_string(done));
    }
    done += static_cast<uint64_t>(got);
  }
  double mb = static_cast<double>(done) / 1e6;
  std::printf("%.1f %.1f\n", mb / seconds_since(began), (cpu_seconds() - cpu_began) * 1e6 / mb);
  reader.reset();
  close(fd);
}

void random_reads(const char* image_path, const char* manifest_path, unsigned threads,
                  double seconds, uint64_t cache_bytes) {
  int fd = -1;
  auto reader = open_reader(image_path, manifest_path, cache_bytes, &fd);
  uint64_t pages = reader->size() / 4096;
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> reads{0};
  std::vector<std::thread> workers;
  auto began = std::chrono::steady_clock::now();
  double cpu_began = cpu_seconds();
  for (unsigned t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      std::mt19937_64 random(t + 1);
      uint8_t buffer[4096];
      uint64_t mine = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        if (reader->read(buffer, sizeof buffer, random() % pages * 4096) != 4096) {
          die("a random read failed");
        }
        ++mine;
      }
      reads.fetch_add(mine);
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (std::thread& worker : workers) {
    worker.join();
  }
  double count = static_cast<double>(reads.load());
  std::printf("%.0f %.2f\n", count / seconds_since(began),
              (cpu_seconds() - cpu_began) * 1e6 / count);
  reader.reset();
  close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "make-manifest" && argc == 4) {
    make_manifest(argv[2], argv[3]);
  } else if (mode == "first-pass" && argc == 4) {
    first_pass(argv[2], argv[3]);
  } else if (mode == "random" && (argc == 6 || argc == 7)) {
    uint64_t cache_bytes = argc == 7 ? std::strtoull(argv[6], nullptr, 10) : DEFAULT_CACHE_BYTES;
    random_reads(argv[2], argv[3], static_cast<unsigned>(std::atoi(argv[4])), std::atof(argv[5]),
                 cache_bytes);
  } else {
    std::fprintf(stderr,
                 "usage: reader_read make-manifest IMAGE OUT | first-pass IMAGE MANIFEST |"
                 " random IMAGE MANIFEST THREADS SECONDS [CACHE]\n");
    return 2;
  }
  return 0;
}
