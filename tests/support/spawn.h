// Starting a built program and keeping hold of it while it runs: for tests that act on a
// run from outside (feed it slowly, change its input, kill it) or run many at once.
#pragma once

#include <sys/types.h>
#include <string>
#include <vector>

namespace testing_support {

// An empty path leaves that descriptor closed in the child.
struct spawn_options {
  int stdin_fd = -1;                     // standard input from this descriptor,
  std::string stdin_path = "/dev/null";  // or else from this file
  std::string stdout_path = "/dev/null";
  std::string stderr_path = "/dev/null";
  std::vector<std::string> environment;  // NAME=value entries added to (or replacing) ours
};

class child_process {
 public:
  // Starts argv[0] with the arguments; started() says whether that worked.
  child_process(const std::vector<std::string>& argv, const spawn_options& options);
  ~child_process();  // kills and reaps a child that is still running
  child_process(const child_process&) = delete;
  child_process& operator=(const child_process&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // Whether the child has ended (reaping it if so); never waits.
  bool ended();
  void send_signal(int signal_number);
  // Waits for the end: the exit status, or 128 + the signal that ended the child.
  int wait();

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = -1;
};

}  // namespace testing_support
