#include "programs/common/progress_line.h"

#include <sys/ioctl.h>
#include <unistd.h>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace mivex {

namespace {

constexpr double REDRAW_INTERVAL = 0.1;
constexpr unsigned FALLBACK_WIDTH = 80;
const char ERASE[] = "\r\033[K";

// Guards what a thread ending the process reads and writes: which line is shown, whether
// it is on the screen, and the terminal while a line is drawn or erased.
std::mutex screen_mutex;

// The line being shown, which a message must erase first. One at a time.
progress_line* shown_line = nullptr;

// Set once the process is ending by a signal: from then on no line is drawn.
bool screen_given_up = false;

std::string byte_count(uint64_t bytes) {
  static const char* const units[] = {"KiB", "MiB", "GiB", "TiB"};
  if (bytes < 1024) {
    return std::to_string(bytes) + " B";
  }
  double value = static_cast<double>(bytes) / 1024;
  size_t unit = 0;
  while (value >= 1024 && unit + 1 < std::size(units)) {
    value /= 1024;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, "%.1f %s", value, units[unit]);
  return text;
}

std::string clock_text(double seconds) {
  uint64_t whole = static_cast<uint64_t>(seconds + 0.5);
  char text[32];
  if (whole >= 3600) {
    std::snprintf(text, sizeof text, "%" PRIu64 ":%02" PRIu64 ":%02" PRIu64, whole / 3600,
                  whole / 60 % 60, whole % 60);
  } else {
    std::snprintf(text, sizeof text, "%" PRIu64 ":%02" PRIu64, whole / 60, whole % 60);
  }
  return text;
}

std::string percent(uint64_t part, uint64_t whole) {
  return std::to_string(whole == 0 ? 0 : part * 100 / whole) + "%";
}

void write_all(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return;  // a terminal that takes no more is no reason to fail the run
    }
    done += static_cast<size_t>(n);
  }
}

unsigned terminal_width(int fd) {
  winsize size{};
  if (ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) {
    return size.ws_col;
  }
  return FALLBACK_WIDTH;
}

}  // namespace

namespace {

// An input that grew past its size while it was read is shown without a total.
bool total_known(const progress_figures& figures) {
  return figures.total != 0 && figures.bytes_read <= figures.total;
}

std::string output_part(const progress_figures& figures) {
  // The ratio is always the compressed size over the uncompressed one.
  const progress_style& style = figures.style;
  uint64_t compressed = style.output_compressed ? figures.bytes_written : figures.bytes_read;
  uint64_t uncompressed = style.output_compressed ? figures.bytes_read : figures.bytes_written;
  return std::string(", ") + style.output_verb + " " + byte_count(figures.bytes_written) +
         " (ratio " + percent(compressed, uncompressed) + ")";
}

std::string speed_part(const progress_figures& figures) {
  if (figures.seconds <= 0) {
    return "";
  }
  double rate = static_cast<double>(figures.bytes_read) / figures.seconds;
  std::string text = ", " + byte_count(static_cast<uint64_t>(rate)) + "/s";
  if (total_known(figures) && rate > 0) {
    double left = static_cast<double>(figures.total - figures.bytes_read) / rate;
    text += ", " + clock_text(left) + " left";
  }
  return text;
}

}  // namespace

std::string format_progress(const progress_figures& figures, unsigned width) {
  std::string text = "read " + byte_count(figures.bytes_read);
  if (total_known(figures)) {
    text += " of " + byte_count(figures.total) + " (" + percent(figures.bytes_read, figures.total) +
            ")";
  }
  text += output_part(figures) + speed_part(figures);
  if (width > 0 && text.size() >= width) {
    text.resize(width - 1);
  }
  return text;
}

bool progress_wanted(int fd, uint32_t verbosity) {
  return verbosity == 0 && isatty(fd) == 1;
}

double progress_line::steady_seconds() {
  using namespace std::chrono;
  return duration_cast<duration<double>>(steady_clock::now().time_since_epoch()).count();
}

progress_line::~progress_line() {
  finish();
}

void progress_line::finish() {
  std::lock_guard<std::mutex> lock(screen_mutex);
  erase_while_locked();
  fd_ = -1;
  if (shown_line == this) {
    shown_line = nullptr;
  }
}

void progress_line::start(int fd, uint64_t total, const progress_style& style, clock_function now) {
  std::lock_guard<std::mutex> lock(screen_mutex);
  fd_ = fd;
  now_ = now;
  figures_ = progress_figures{};
  figures_.total = total;
  figures_.style = style;
  started_ = now_();
  // The first drawing waits like any other, so a run shorter than that shows nothing.
  last_drawn_ = started_;
  shown_line = this;
}

void progress_line::add(uint64_t bytes_read, uint64_t bytes_written) {
  set(figures_.bytes_read + bytes_read, figures_.bytes_written + bytes_written);
}

void progress_line::set(uint64_t bytes_read, uint64_t bytes_written) {
  if (fd_ < 0) {
    return;
  }
  figures_.bytes_read = bytes_read;
  figures_.bytes_written = bytes_written;
  double now = now_();
  if (now - last_drawn_ >= REDRAW_INTERVAL) {
    draw(now);
  }
}

void progress_line::draw(double now) {
  std::lock_guard<std::mutex> lock(screen_mutex);
  if (screen_given_up) {
    return;
  }
  figures_.seconds = now - started_;
  // Drawn over the old line, then cleared to the end in case the new one is shorter.
  std::string text = "\r";
  text += format_progress(figures_, terminal_width(fd_));
  text += "\033[K";
  write_all(fd_, text);
  last_drawn_ = now;
  on_screen_ = true;
}

void progress_line::erase() {
  std::lock_guard<std::mutex> lock(screen_mutex);
  erase_while_locked();
}

void progress_line::erase_while_locked() {
  if (!on_screen_) {
    return;
  }
  write_all(fd_, ERASE);
  on_screen_ = false;
}

void progress_line::erase_before_exit() {
  std::lock_guard<std::mutex> lock(screen_mutex);
  if (shown_line != nullptr) {
    shown_line->erase_while_locked();
  }
  screen_given_up = true;
}

void print_message(const char* format, ...) {
  if (shown_line != nullptr) {
    shown_line->erase();
  }
  va_list arguments;
  va_start(arguments, format);
  std::vfprintf(stderr, format, arguments);
  va_end(arguments);
}

void print_system_error(const char* label) {
  // Taken first: erasing writes to the terminal and may change errno.
  int error = errno;
  if (shown_line != nullptr) {
    shown_line->erase();
  }
  errno = error;
  std::perror(label);
}

}  // namespace mivex
