// http_read: how fast the http source reads an object, from many threads at once.
//
//   http_read URL sequential|random THREADS SECONDS [FILE]
//
// THREADS threads read the object through one http source (as many connections as
// threads) for SECONDS seconds: 1 MiB reads that together walk the object from its start
// (sequential), or 4 KiB reads at random 4 KiB-aligned offsets (random). With FILE, the
// same object on the local disk, every read is compared with the file's bytes and a
// difference fails the run. Prints one line: the mode, threads, reads/s and MiB/s.
#include <fcntl.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "lib/http/http_source.h"

namespace {

using clock_type = std::chrono::steady_clock;

struct run {
  mivex::http_source* source = nullptr;
  bool sequential = false;
  int check_fd = -1;
  clock_type::time_point end;
  std::atomic<uint64_t> next_piece{0};
  std::atomic<uint64_t> reads{0};
  std::atomic<uint64_t> bytes{0};
  std::atomic<bool> failed{false};
};

bool same_as_file(int fd, const std::vector<uint8_t>& got, size_t length, uint64_t offset) {
  std::vector<uint8_t> expected(length);
  ssize_t n = pread(fd, expected.data(), length, static_cast<off_t>(offset));
  return n == static_cast<ssize_t>(length) && std::memcmp(expected.data(), got.data(), length) == 0;
}

void read_until_the_end(run* r, unsigned seed) {
  size_t length = r->sequential ? (1u << 20) : 4096;
  uint64_t pieces = (r->source->size() + length - 1) / length;
  std::vector<uint8_t> buffer(length);
  std::mt19937_64 random(seed);
  while (clock_type::now() < r->end && !r->failed.load()) {
    uint64_t piece = r->sequential ? r->next_piece++ % pieces : random() % pieces;
    uint64_t offset = piece * length;
    int64_t got = r->source->read_at(buffer.data(), length, offset);
    if (got <= 0 || (r->check_fd >= 0 && !same_as_file(r->check_fd, buffer, got, offset))) {
      std::fprintf(stderr, "http_read: the read at %llu failed or differs from the file\n",
                   static_cast<unsigned long long>(offset));
      r->failed.store(true);
      return;
    }
    ++r->reads;
    r->bytes += static_cast<uint64_t>(got);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5 || argc > 6 ||
      (std::strcmp(argv[2], "sequential") != 0 && std::strcmp(argv[2], "random") != 0)) {
    std::fprintf(stderr, "usage: http_read URL sequential|random THREADS SECONDS [FILE]\n");
    return 2;
  }
  unsigned threads = static_cast<unsigned>(std::max(1, std::atoi(argv[3])));
  double seconds = std::atof(argv[4]);
  mivex::http_options options;
  options.max_connections = threads;
  options.on_problem = [](const std::string& problem) {
    std::fprintf(stderr, "http_read: %s\n", problem.c_str());
  };
  std::string problem;
  std::string warning;
  auto source = mivex::http_source::open(argv[1], options, &problem, &warning);
  if (source == nullptr) {
    std::fprintf(stderr, "http_read: %s\n", problem.c_str());
    return 1;
  }
  run r;
  r.source = source.get();
  r.sequential = std::strcmp(argv[2], "sequential") == 0;
  r.check_fd = argc == 6 ? open(argv[5], O_RDONLY | O_CLOEXEC) : -1;
  if (argc == 6 && r.check_fd < 0) {
    std::fprintf(stderr, "http_read: %s: %s\n", argv[5], std::strerror(errno));
    return 1;
  }
  auto start = clock_type::now();
  r.end = start +
          std::chrono::duration_cast<clock_type::duration>(std::chrono::duration<double>(seconds));
  std::vector<std::thread> readers;
  for (unsigned k = 0; k < threads; ++k) {
    readers.emplace_back(read_until_the_end, &r, k + 1);
  }
  for (std::thread& reader : readers) {
    reader.join();
  }
  double took = std::chrono::duration<double>(clock_type::now() - start).count();
  std::printf("%s %u %.0f %.1f\n", argv[2], threads, r.reads.load() / took,
              r.bytes.load() / took / (1 << 20));
  return r.failed.load() ? 1 : 0;
}
