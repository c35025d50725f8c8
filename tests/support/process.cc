/*
 * Runs a program by fork and exec with its output going to files in a temporary directory, which
 * are read back once it has ended. Its input is a file, nothing at all, or a pipe that a thread
 * fills while the caller waits for the child. The file helpers and the directory that removes
 * itself serve these runs and the tests alike.
 */
#include "support/process.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace testing_support {

namespace {

// Leaves by _exit, so that the exit handlers and unflushed buffers copied from the test by fork do
// not run a second time. A failed exec thus shows as status 127, with its reason in the captured
// standard error.
[[noreturn]] void fail_in_child(const char* what) {
  std::string text = std::string("test harness: ") + what + ": " + std::strerror(errno) + "\n";
  ssize_t ignored = write(2, text.data(), text.size());
  (void)ignored;
  _exit(127);
}

void exec_child(const std::vector<std::string>& argv, const process_options& options,
                int stdin_pipe_read, const std::string& out_path, const std::string& err_path) {
  if (options.close_stdin) {
    // Closed last, once the descriptors opened below cannot land on 0.
  } else if (!options.stdin_path.empty()) {
    int fd = open(options.stdin_path.c_str(), O_RDONLY);
    if (fd < 0 || dup2(fd, 0) < 0) {
      fail_in_child("stdin");
    }
    close(fd);
  } else {
    // The copy made by dup2 lacks the close-on-exec flag, so descriptor 0 survives the exec while
    // both original pipe ends close.
    dup2(stdin_pipe_read, 0);
  }
  int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) {
    fail_in_child("stdout/stderr");
  }
  for (int fd : {out, err}) {
    // If the test itself runs with a standard descriptor closed, open may return 0, 1 or 2, and
    // closing that would take away a stream the program needs.
    if (fd > 2) {
      close(fd);
    }
  }
  if (options.close_stdin) {
    close(0);
  }
  if (options.file_size_limit > 0) {
    // As a shell leaves it: a program that does not ignore SIGXFSZ itself dies by it.
    signal(SIGXFSZ, SIG_DFL);
    rlimit limit{static_cast<rlim_t>(options.file_size_limit),
                 static_cast<rlim_t>(options.file_size_limit)};
    setrlimit(RLIMIT_FSIZE, &limit);
  }
  for (const std::string& entry : options.environment) {
    // putenv keeps the pointer and makes no copy, so the entries must live until execve, as those
    // in `options` do.
    putenv(const_cast<char*>(entry.c_str()));
  }
  std::vector<char*> args;
  for (const std::string& arg : argv) {
    args.push_back(const_cast<char*>(arg.c_str()));
  }
  args.push_back(nullptr);
  execve(args[0], args.data(), environ);
  fail_in_child("exec");
}

}  // namespace

process_result run_process(const std::vector<std::string>& argv, const process_options& options) {
  temp_dir capture;
  std::string out_path = capture.file("stdout");
  std::string err_path = capture.file("stderr");
  int stdin_pipe[2];
  // Without O_CLOEXEC the program would inherit the write end of its own input and never see it
  // end.
  if (pipe2(stdin_pipe, O_CLOEXEC) != 0) {
    return {};
  }
  pid_t child = fork();
  if (child == 0) {
    exec_child(argv, options, stdin_pipe[0], out_path, err_path);
  }
  // With the child's copy the only read end left, a write fails once the child is gone instead of
  // blocking on a full pipe.
  close(stdin_pipe[0]);
  // The child may stop reading early, so a full pipe must not kill or block the test.
  signal(SIGPIPE, SIG_IGN);
  // Fed from a thread, so that the caller can already wait for the child while the data is still
  // going in.
  std::thread feeder([&] {
    const std::string& data = options.stdin_data;
    size_t done = 0;
    while (done < data.size()) {
      ssize_t n = write(stdin_pipe[1], data.data() + done, data.size() - done);
      if (n <= 0) {
        break;
      }
      done += static_cast<size_t>(n);
    }
    // This is the end of input for the child; with empty stdin_data it comes at once.
    close(stdin_pipe[1]);
  });
  int wait_status = 0;
  while (waitpid(child, &wait_status, 0) < 0 && errno == EINTR) {
  }
  feeder.join();
  process_result result;
  // As a shell reports it: exit 2 gives 2, and death by SIGKILL, signal 9, gives 137.
  result.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
  result.out = read_file(out_path);
  result.err = read_file(err_path);
  return result;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

std::string read_file_prefix(const std::string& path, size_t length) {
  std::ifstream in(path, std::ios::binary);
  std::string content(length, '\0');
  in.read(content.data(), static_cast<std::streamsize>(length));
  // A file shorter than `length` gives just what it holds, without the zeros the buffer began
  // with.
  content.resize(static_cast<size_t>(in.gcount()));
  return content;
}

void write_file(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

bool file_exists(const std::string& path) {
  return access(path.c_str(), F_OK) == 0;
}

temp_dir::temp_dir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "mivex-test-XXXXXX").string();
  // mkdtemp replaces the X's in `pattern` itself, which then holds the directory's real name.
  if (mkdtemp(pattern.data()) == nullptr) {
    std::abort();
  }
  path_ = pattern;
}

temp_dir::~temp_dir() {
  // The overload that takes an error code reports failure through it, as an exception leaving a
  // destructor would end the test program.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

// The threads of this process, as the system lists them.
size_t thread_count() {
  size_t count = 0;
  for (const std::filesystem::directory_entry& task :
       std::filesystem::directory_iterator("/proc/self/task")) {
    count += task.is_directory() ? 1 : 0;
  }
  return count;
}

}  // namespace testing_support
