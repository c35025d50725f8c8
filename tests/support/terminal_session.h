// A program run on a real terminal: a detached tmux session of its own, whose screen the
// test reads the way a person would see it. Its standard input is a FIFO the test feeds
// at its own pace, so that a run lasts as long as the test wants.
#pragma once

#include <sys/types.h>
#include <string>
#include <vector>

namespace testing_support {

class terminal_session {
 public:
  // Runs `argv` in a `columns` wide pane, with standard input from a FIFO, standard
  // output and standard error on the terminal. Files go into `dir`.
  terminal_session(const std::string& dir, const std::vector<std::string>& argv, int columns = 160);
  ~terminal_session();
  terminal_session(const terminal_session&) = delete;
  terminal_session& operator=(const terminal_session&) = delete;

  // False when the program has not opened its input within the deadline.
  bool connected() const { return input_fd_ >= 0; }

  // Feeds `data` to the program's standard input; false once it has stopped reading.
  bool feed(const std::string& data);

  // Ends the program's input.
  void close_input();

  // The program's process id, or -1 when it has not started within the deadline.
  pid_t program_pid() const;

  // Types `keys` on the terminal, in tmux's notation: "C-c" is Ctrl-C.
  void send_keys(const std::string& keys);

  // The pane's text: its lines joined with "\n", trailing spaces and empty rows left out.
  std::string screen() const;

  // Waits for the program to end and returns its exit status, or -1 past the deadline.
  int wait_for_exit();

 private:
  std::string tmux(const std::vector<std::string>& arguments) const;

  std::string socket_;
  std::string status_path_;
  std::string pid_path_;
  int input_fd_ = -1;
};

// Polling deadlines: far longer than any healthy run needs, so that only a hang fails.
constexpr double TERMINAL_DEADLINE_SECONDS = 60;

}  // namespace testing_support
