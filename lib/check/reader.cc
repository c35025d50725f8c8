/*
 * Feeds an image to its caller once, front to back, and hands out index entries by number
 * afterwards. image_input advances the descriptor's own offset and mirrors it in position_, while
 * index_cursor names an explicit offset for each read. Where the image cannot be read twice,
 * entry_store takes the entries through append, and the cursor gets them back through fetch.
 * Failures come back as errno values or sentences.
 */
#include "lib/check/reader.h"

#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "lib/format/helpers.h"

namespace mivex {

namespace {

// Standard input that is skipped through is read into this much room at a time.
constexpr size_t SKIP_CHUNK = 65536;

// Reads exactly `length` bytes at `offset`. Returns 0 or an errno, EIO when the file
// ends first.
int pread_exactly(int fd, uint8_t* out, size_t length, uint64_t offset) {
  read_result got = pread_fully(fd, out, length, offset);
  return got.error != 0 ? got.error : (got.bytes == length ? 0 : EIO);
}

}  // namespace

image_input::image_input(int fd, bool skip_by_seeking, uint64_t file_size)
    : fd_(fd), skip_by_seeking_(skip_by_seeking), file_size_(file_size) {}

read_result image_input::read(uint8_t* buffer, size_t length) {
  read_result got = read_fully(fd_, buffer, length, cancel_fd_);
  position_ += got.bytes;
  return got;
}

read_result image_input::skip(uint64_t length) {
  read_result result;
  if (skip_by_seeking_) {
    // lseek would move past the end of a file without complaint, so the step is limited to what is
    // left. At position 900 of 1000, skip(300) moves 100 and returns 100 bytes, which tells the
    // caller that the file ended.
    uint64_t left = file_size_ > position_ ? file_size_ - position_ : 0;
    uint64_t bytes = std::min(length, left);
    if (lseek(fd_, static_cast<off_t>(bytes), SEEK_CUR) < 0) {
      result.error = errno;
      return result;
    }
    position_ += bytes;
    result.bytes = static_cast<size_t>(bytes);
    return result;
  }
  uint8_t scratch[SKIP_CHUNK];
  uint64_t done = 0;
  while (done < length) {
    read_result got =
        read(scratch, static_cast<size_t>(std::min<uint64_t>(SKIP_CHUNK, length - done)));
    done += got.bytes;
    // No bytes and no error means the end of the input; the loop must stop there or it would never
    // finish.
    if (got.error != 0 || got.bytes == 0) {
      result.error = got.error;
      break;
    }
  }
  result.bytes = static_cast<size_t>(done);
  return result;
}

entry_store::~entry_store() {
  if (file_fd_ >= 0) {
    close(file_fd_);
  }
}

std::string entry_store::spill() {
  std::error_code failed;
  std::filesystem::path directory = std::filesystem::temp_directory_path(failed);
  if (failed) {
    directory = "/tmp";
  }
  std::string path = (directory / "unmivex-index-XXXXXX").string();
  file_fd_ = mkstemp(path.data());
  if (file_fd_ < 0) {
    return "cannot keep the index in a temporary file in " + directory.string() + ": " +
           std::strerror(errno);
  }
  // Unnamed from the start, the file goes away with the process however it ends.
  unlink(path.c_str());
  int error = write_fully(file_fd_, memory_.data(), memory_.size());
  if (error != 0) {
    return "cannot keep the index in a temporary file in " + directory.string() + ": " +
           std::strerror(error);
  }
  file_size_ = memory_.size();
  // Swapping with an empty vector gives the memory back, which clear() would not.
  std::vector<uint8_t>().swap(memory_);
  return "";
}

std::string entry_store::append(const uint8_t* bytes, size_t length) {
  // Once the file is open every append goes to it, so the bytes stay in order. With a limit of 100
  // and 90 held, appending 20 spills the 90 first, then writes the 20 after them.
  if (file_fd_ < 0 && memory_.size() + length <= memory_limit_) {
    memory_.insert(memory_.end(), bytes, bytes + length);
    return "";
  }
  if (file_fd_ < 0) {
    std::string problem = spill();
    if (!problem.empty()) {
      return problem;
    }
  }
  int error = write_fully(file_fd_, bytes, length);
  if (error != 0) {
    return std::string("cannot keep the index in a temporary file: ") + std::strerror(error);
  }
  file_size_ += length;
  return "";
}

int entry_store::fetch(uint64_t offset, uint8_t* out, size_t length) const {
  uint64_t stored = file_fd_ >= 0 ? file_size_ : memory_.size();
  // Comparing by subtraction keeps a huge offset plus length from wrapping round and passing.
  if (offset > stored || length > stored - offset) {
    return EINVAL;
  }
  if (file_fd_ < 0) {
    std::memcpy(out, memory_.data() + offset, length);
    return 0;
  }
  return pread_exactly(file_fd_, out, length, offset);
}

index_cursor::index_cursor(int image_fd, const entry_store* store, const image_layout_info& layout)
    : image_fd_(image_fd), store_(store), layout_(layout) {}

int index_cursor::entry(uint64_t k, uint32_t* value) {
  if (k == 0) {
    *value = layout_.first_block;
    return 0;
  }
  if (k > layout_.block_count) {
    return EINVAL;
  }
  // A chunk begins at the entry asked for, so rising k costs one read per 4096 entries, while
  // stepping back before the chunk reads again. With 5000 blocks, k = 4097 fetches the last 904.
  if (k < chunk_first_ || k >= chunk_first_ + chunk_entries_) {
    size_t wanted = static_cast<size_t>(
        std::min<uint64_t>(CHUNK_ENTRIES, uint64_t{layout_.block_count} + 1 - k));
    int error;
    // The store begins with entry 1, hence k - 1; the image's table begins with entry 0, right
    // after the header.
    if (store_ != nullptr) {
      error = store_->fetch(4 * (k - 1), chunk_, wanted * 4);
    } else {
      error = pread_exactly(image_fd_, chunk_, wanted * 4, HEADER_SIZE + 4 * k);
    }
    if (error != 0) {
      // A failed read may have overwritten part of the chunk, so it is emptied and the next call
      // reads afresh.
      chunk_entries_ = 0;
      return error;
    }
    chunk_first_ = k;
    chunk_entries_ = wanted;
  }
  *value = load_be32(chunk_ + 4 * (k - chunk_first_));
  return 0;
}

}  // namespace mivex
