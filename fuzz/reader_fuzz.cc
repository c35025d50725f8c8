// libFuzzer target over the image reader: any bytes as an image, read as a file and
// as a stream, tested and extracted.
//
// Besides the sanitizers' findings, the target stops on any disagreement that a sound
// reader cannot show: a file and a stream of the same bytes must get the same verdict
// and the same messages, extraction must stop at the first problem that testing
// reports, and what extraction writes must be whole blocks, all of them for a sound
// image; a part of a sound image, extracted alone, must be the same bytes as that part of
// the whole. The stream's index is kept in two entries' worth of memory, so that spilling
// it to disk is fuzzed as well.
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "lib/check/image_checker.h"
#include "lib/format/format.h"
#include "lib/format/io.h"

namespace {

struct run_outcome {
  int status = 0;
  std::string messages;
  uint64_t written = 0;
};

// Keeps what the checker reports, one line for each problem, in order.
class message_log final : public mivex::check_events {
 public:
  void image_problem(const std::string& text) override { text_ += "image: " + text + "\n"; }
  void output_problem(const std::string& text) override { text_ += "out: " + text + "\n"; }
  void blocks_starting(uint64_t) override {}
  void blocks_progress(uint64_t, uint64_t) override {}
  void blocks_finished() override {}
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

struct byte_range {
  uint64_t offset = 0;
  uint64_t length = UINT64_MAX;
};

run_outcome run_checker(int image_fd, bool from_stream, bool verbose, unsigned workers, int out_fd,
                        const byte_range& part = {}) {
  mivex::checker_settings settings;
  settings.workers = workers;
  settings.verbose = verbose;
  settings.index_memory = 8;
  settings.part_offset = part.offset;
  settings.part_length = part.length;
  message_log messages;
  lseek(image_fd, 0, SEEK_SET);
  run_outcome outcome;
  {
    mivex::image_checker checker(settings, messages, image_fd, from_stream);
    // A fresh memory file, like an outfile unmivex opens itself: cut back, with holes.
    mivex::output_target out;
    out.fd = out_fd;
    out.may_cut_back = out_fd >= 0;
    out.sparse = out_fd >= 0;
    if (checker.read_layout()) {
      checker.check_blocks(out);
    }
    outcome.status = checker.exit_status();
    outcome.written = checker.bytes_written();
  }
  outcome.messages = messages.text();
  return outcome;
}

std::string first_line(const std::string& text) {
  return text.substr(0, text.find('\n') + 1);
}

void require(bool holds, const char* what, const run_outcome& a, const run_outcome& b) {
  if (!holds) {
    std::fprintf(stderr, "reader_fuzz: %s\nfirst run, status %d:\n%ssecond run, status %d:\n%s",
                 what, a.status, a.messages.c_str(), b.status, b.messages.c_str());
    std::abort();
  }
}

void require(bool holds, const char* what) {
  require(holds, what, run_outcome{}, run_outcome{});
}

std::vector<uint8_t> file_bytes(int fd, uint64_t offset, uint64_t length) {
  std::vector<uint8_t> bytes(length);
  mivex::read_result got = mivex::pread_fully(fd, bytes.data(), bytes.size(), offset);
  require(got.bytes == length, "cannot read an output back");
  return bytes;
}

// A part chosen by the input's own bytes, extracted from a stream, against the same
// bytes of the whole extraction in `whole_fd`.
void check_part(int image_fd, int whole_fd, uint64_t whole_size, const uint8_t* data, size_t size) {
  uint64_t seed = 0;
  for (size_t i = 0; i < size && i < 64; ++i) {
    seed = seed * 131 + data[size - 1 - i];
  }
  byte_range part;
  part.offset = seed % (whole_size + 1);
  part.length = (seed / 7919) % (whole_size - part.offset + 1);
  int part_fd = memfd_create("part", 0);
  require(part_fd >= 0, "memfd_create failed");
  run_outcome extracted = run_checker(image_fd, true, false, 2, part_fd, part);
  require(extracted.status == 0, "a part of a sound image is not sound");
  require(extracted.written == part.length, "a part is not written whole");
  require(file_bytes(part_fd, 0, part.length) == file_bytes(whole_fd, part.offset, part.length),
          "a part differs from the same bytes of the whole");
  close(part_fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int image_fd = memfd_create("image", 0);
  int out_fd = memfd_create("out", 0);
  require(image_fd >= 0 && out_fd >= 0, "memfd_create failed");
  require(mivex::write_fully(image_fd, data, size) == 0, "cannot write the image");

  run_outcome as_file = run_checker(image_fd, false, false, 1, -1);
  run_outcome as_stream = run_checker(image_fd, true, false, 1, -1);
  require(as_file.status == as_stream.status, "file and stream verdicts differ", as_file,
          as_stream);
  require(as_file.messages == as_stream.messages, "file and stream messages differ", as_file,
          as_stream);

  run_outcome extracted = run_checker(image_fd, true, true, 3, out_fd);
  require(extracted.status == as_file.status, "extraction and test verdicts differ", as_file,
          extracted);
  require(first_line(extracted.messages) == first_line(as_file.messages),
          "extraction reports another first problem", as_file, extracted);

  struct stat status;
  require(fstat(out_fd, &status) == 0, "cannot stat the output");
  uint64_t out_size = static_cast<uint64_t>(status.st_size);
  require(out_size == extracted.written, "output size and bytes written differ");
  if (size >= mivex::HEADER_SIZE && extracted.written > 0) {
    mivex::image_header header = mivex::decode_header(data);
    require(out_size % header.blocksize == 0, "output is not whole blocks");
    if (extracted.status == 0) {
      require(out_size == uint64_t{header.blocksize} * header.block_count,
              "a sound image is not extracted whole");
      check_part(image_fd, out_fd, out_size, data, size);
    }
  }
  close(image_fd);
  close(out_fd);
  return 0;
}
