// Running a built program the way a user or a script would, and capturing all it does.
#pragma once

#include <sys/types.h>
#include <string>
#include <vector>

namespace testing_support {

struct process_options {
  std::string stdin_path;                // standard input comes from this file
  std::string stdin_data;                // or is fed through a pipe; used when stdin_path is empty
  bool close_stdin = false;              // or standard input is closed altogether
  off_t file_size_limit = 0;             // when non-zero, RLIMIT_FSIZE, SIGXFSZ at its default
  std::vector<std::string> environment;  // extra NAME=value entries
};

struct process_result {
  int status = -1;  // exit status, or 128 + signal number
  std::string out;
  std::string err;
};

process_result run_process(const std::vector<std::string>& argv,
                           const process_options& options = {});

std::string read_file(const std::string& path);
std::string read_file_prefix(const std::string& path, size_t length);
void write_file(const std::string& path, const std::string& data);
bool file_exists(const std::string& path);

// A fresh directory under the system's temporary directory, removed with its contents.
class temp_dir {
 public:
  temp_dir();
  ~temp_dir();
  temp_dir(const temp_dir&) = delete;
  temp_dir& operator=(const temp_dir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// The threads of this process, as the system lists them.
size_t thread_count();

}  // namespace testing_support
