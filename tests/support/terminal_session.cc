#include "support/terminal_session.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <thread>

#include "support/process.h"

namespace testing_support {

namespace {

using clock_type = std::chrono::steady_clock;

// How often a wait looks again. Only pacing: what passes or fails is decided by the
// deadline, which is generous.
constexpr auto POLL_INTERVAL = std::chrono::milliseconds(10);

std::string quoted(const std::string& word) {
  std::string text = "'";
  for (char c : word) {
    text += c == '\'' ? std::string("'\\''") : std::string(1, c);
  }
  return text + "'";
}

clock_type::time_point deadline() {
  return clock_type::now() +
         std::chrono::milliseconds(static_cast<long>(TERMINAL_DEADLINE_SECONDS * 1000));
}

// Opens the FIFO's writing end once the program holds its reading end.
int open_fifo_for_writing(const std::string& path) {
  auto until = deadline();
  while (clock_type::now() < until) {
    int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
      fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
      return fd;
    }
    if (errno != ENXIO) {
      return -1;
    }
    std::this_thread::sleep_for(POLL_INTERVAL);
  }
  return -1;
}

}  // namespace

terminal_session::terminal_session(const std::string& dir, const std::vector<std::string>& argv,
                                   int columns)
    : socket_(dir + "/tmux.socket"), status_path_(dir + "/status"), pid_path_(dir + "/pid") {
  // A program that stops reading must not kill the test with SIGPIPE.
  signal(SIGPIPE, SIG_IGN);
  std::string fifo = dir + "/input.fifo";
  mkfifo(fifo.c_str(), 0600);
  // The shell that runs the program survives a Ctrl-C typed for the program: it must go
  // on to record how the program ended.
  // Its own reports, such as "Terminated" for a program killed by a signal, are not the
  // program's output, so they go nowhere; the program gets the terminal through
  // descriptor 3.
  std::string command = "trap : INT; exec 3>&2 2>/dev/null; ";
  // The program is started by a shell that first records its own process id, then
  // becomes the program, so that the test can signal it.
  command += "sh -c 'echo $$ >\"$0.new\" && mv \"$0.new\" \"$0\" && exec \"$@\"' " +
             quoted(pid_path_) + " ";
  for (const std::string& word : argv) {
    command += quoted(word) + " ";
  }
  // The status goes to a file, renamed into place so it is never read half written; the
  // shell then stays, so the screen keeps what the program left on it.
  command += "<" + quoted(fifo) + " 2>&3 3>&-; echo $? >" + quoted(status_path_ + ".new") +
             "; mv " + quoted(status_path_ + ".new") + " " + quoted(status_path_) +
             "; exec sleep 86400";
  tmux({"new-session", "-d", "-x", std::to_string(columns), "-y", "40", command});
  input_fd_ = open_fifo_for_writing(fifo);
}

terminal_session::~terminal_session() {
  if (input_fd_ >= 0) {
    close(input_fd_);
  }
  tmux({"kill-server"});
}

std::string terminal_session::tmux(const std::vector<std::string>& arguments) const {
  // A server of its own, without any user's configuration.
  std::vector<std::string> argv = {TMUX_PATH, "-S", socket_, "-f", "/dev/null"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  process_options options;
  options.close_stdin = true;
  return run_process(argv, options).out;
}

bool terminal_session::feed(const std::string& data) {
  size_t done = 0;
  while (input_fd_ >= 0 && done < data.size()) {
    ssize_t n = write(input_fd_, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return input_fd_ >= 0;
}

void terminal_session::close_input() {
  if (input_fd_ >= 0) {
    close(input_fd_);
    input_fd_ = -1;
  }
}

pid_t terminal_session::program_pid() const {
  auto until = deadline();
  while (clock_type::now() < until) {
    if (file_exists(pid_path_)) {
      return static_cast<pid_t>(std::stol(read_file(pid_path_)));
    }
    std::this_thread::sleep_for(POLL_INTERVAL);
  }
  return -1;
}

void terminal_session::send_keys(const std::string& keys) {
  tmux({"send-keys", keys});
}

std::string terminal_session::screen() const {
  std::string text = tmux({"capture-pane", "-p"});
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
    text.pop_back();
  }
  return text;
}

int terminal_session::wait_for_exit() {
  auto until = deadline();
  while (clock_type::now() < until) {
    if (file_exists(status_path_)) {
      return std::stoi(read_file(status_path_));
    }
    std::this_thread::sleep_for(POLL_INTERVAL);
  }
  return -1;
}

}  // namespace testing_support
