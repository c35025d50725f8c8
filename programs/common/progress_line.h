// The live progress line shown on a terminal while a run goes on.
//
// While standard error is a terminal and no -v report was asked for, one line on it is
// redrawn in place, at most ten times a second. It is erased before any other message
// is printed and when the run ends, so what stays on the terminal is exactly what a run
// without it prints. Everything here runs on one thread, the one that prints the run's
// messages (the writer side of the pipeline), except erase_before_exit(), which any
// thread may call.
#pragma once

#include <cstdint>
#include <string>

namespace mivex {

// Which way the run turns bytes, as far as the line's words and ratio go.
struct progress_style {
  const char* output_verb = "wrote";  // what is done with the bytes made from the input
  bool output_compressed = true;      // mkmivex compresses; unmivex inflates
};

// What the line shows.
struct progress_figures {
  uint64_t bytes_read = 0;     // taken from the input so far
  uint64_t bytes_written = 0;  // the bytes made from them: compressed, or inflated
  uint64_t total = 0;          // the input's size, 0 when it is not known
  double seconds = 0;          // since the line was started
  progress_style style;
};

// The line's text, cut to fewer than `width` columns so that the terminal never wraps it
// (a wrapped line could not be erased from its last row).
std::string format_progress(const progress_figures& figures, unsigned width);

// Whether a run with this verbosity should show the line on `fd`.
bool progress_wanted(int fd, uint32_t verbosity);

class progress_line {
 public:
  using clock_function = double (*)();  // seconds on a clock that never goes back

  progress_line() = default;
  ~progress_line();
  progress_line(const progress_line&) = delete;
  progress_line& operator=(const progress_line&) = delete;

  // Starts showing the line on `fd`; `total` is the input's size, or 0 when unknown.
  // Until then, and for a line never started, the other calls do nothing.
  void start(int fd, uint64_t total, const progress_style& style = {},
             clock_function now = steady_seconds);

  // Counts one finished block and redraws when the last drawing is 0.1 s old.
  void add(uint64_t bytes_read, uint64_t bytes_written);

  // The same with the totals so far, for a caller that keeps them itself.
  void set(uint64_t bytes_read, uint64_t bytes_written);

  // Takes the line off the terminal; the next add() draws it again.
  void erase();

  // Takes the line off the terminal for good: the run's work is done. The destructor
  // does the same.
  void finish();

  static double steady_seconds();

  // Takes the line being shown, if any, off the terminal for good, from any thread: the
  // process is about to end by a signal. No line is drawn after it.
  static void erase_before_exit();

 private:
  void draw(double now);
  void erase_while_locked();

  int fd_ = -1;
  clock_function now_ = nullptr;
  progress_figures figures_;
  double started_ = 0;
  double last_drawn_ = 0;
  bool on_screen_ = false;
};

// The point every message of a run goes through: it erases a line being shown, then
// prints like fprintf(stderr, ...).
void print_message(const char* format, ...) __attribute__((format(printf, 1, 2)));

// perror(label), after erasing a line being shown.
void print_system_error(const char* label);

}  // namespace mivex
