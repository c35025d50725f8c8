/*
 * Runs one program as a child and keeps track of it until it is reaped. The constructor prepares
 * environment, arguments and descriptor redirections, then makes a single posix_spawn call.
 * Afterwards ended() and wait() can both collect the exit status, whichever sees the end first.
 * They share reaped_ and status_, so a status once collected is remembered and the pid is left
 * alone from then on.
 */
#include "support/spawn.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <cstring>

extern char** environ;

namespace testing_support {

namespace {

// Exit status 3 stays 3; death by SIGKILL (9) becomes 137.
int decode(int wait_status) {
  return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
}

// The = is part of the comparison, so PATH= does not match PATHX=.
bool same_name(const std::string& a, const std::string& b) {
  size_t end = a.find('=');
  return end != std::string::npos && b.compare(0, end + 1, a, 0, end + 1) == 0;
}

}  // namespace

child_process::child_process(const std::vector<std::string>& argv, const spawn_options& options) {
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    environment.emplace_back(*entry);
  }
  for (const std::string& extra : options.environment) {
    std::erase_if(environment, [&](const std::string& e) { return same_name(extra, e); });
    environment.push_back(extra);
  }
  // Pointers are taken only now, because growing or erasing environment may move its strings.
  std::vector<char*> envp;
  for (std::string& entry : environment) {
    envp.push_back(entry.data());
  }
  envp.push_back(nullptr);
  std::vector<char*> args;
  for (const std::string& arg : argv) {
    args.push_back(const_cast<char*>(arg.c_str()));
  }
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  auto redirect = [&](int fd, const std::string& path, int flags) {
    if (path.empty()) {
      posix_spawn_file_actions_addclose(&actions, fd);
    } else {
      posix_spawn_file_actions_addopen(&actions, fd, path.c_str(), flags, 0644);
    }
  };
  if (options.stdin_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, options.stdin_fd, 0);
  } else {
    redirect(0, options.stdin_path, O_RDONLY);
  }
  redirect(1, options.stdout_path, O_WRONLY | O_CREAT | O_TRUNC);
  redirect(2, options.stderr_path, O_WRONLY | O_CREAT | O_TRUNC);
  pid_t pid;
  if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data()) == 0) {
    pid_ = pid;
  }
  posix_spawn_file_actions_destroy(&actions);
}

child_process::~child_process() {
  if (started() && !ended()) {
    send_signal(SIGKILL);
    wait();
  }
}

bool child_process::ended() {
  // A child that never started counts as ended, so polling loops stop.
  if (!started() || reaped_) {
    return true;
  }
  int wait_status;
  if (waitpid(pid_, &wait_status, WNOHANG) == pid_) {
    reaped_ = true;
    status_ = decode(wait_status);
  }
  return reaped_;
}

// Never to pid -1, which would signal every process there is.
void child_process::send_signal(int signal_number) {
  // After reaping, the system may give the pid to another process.
  if (started() && !reaped_) {
    kill(pid_, signal_number);
  }
}

int child_process::wait() {
  if (started() && !reaped_) {
    int wait_status = 0;
    while (waitpid(pid_, &wait_status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
    status_ = decode(wait_status);
  }
  // Still -1 if the child never started.
  return status_;
}

}  // namespace testing_support
