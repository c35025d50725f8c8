// Runs of mkmivex under faults from outside: a failing disk under the input, a kill in
// the middle of a run, odd standard inputs, an input that changes size while it is read,
// and many runs at once. Each case checks the status, standard error exactly, and every
// byte the output file holds afterwards.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/reference_image.h"
#include "support/spawn.h"

using namespace testing_support;

namespace {

const std::string PROGRAM = MKMIVEX_PATH;
const std::string UNMIVEX = UNMIVEX_PATH;
const std::string SHIM = READ_FAULT_SHIM_PATH;
const std::string READ_ERROR = "Could not read from input file: Input/output error\n";
const std::string WRONG_GUESS = "You guessed the number of blocks wrong. I will not continue...\n";

std::string partial_read(size_t bytes, uint32_t blocksize) {
  return "Partial read (" + std::to_string(bytes) + " bytes of " + std::to_string(blocksize) +
         "), padding with zeros.\n";
}

uint64_t guessed_for(size_t input_size, uint32_t blocksize) {
  return input_size / blocksize + 1;
}

// The environment that loads the read-fault library into the program, watching `path`.
std::vector<std::string> fault_environment(const std::string& path,
                                           std::vector<std::string> settings) {
  settings.push_back("LD_PRELOAD=" + SHIM);
  settings.push_back("MIVEX_FAULT_FILE=" + path);
  // In an AddressSanitizer build the library is loaded ahead of the sanitizer's runtime,
  // which the runtime would otherwise refuse.
  const char* asan = std::getenv("ASAN_OPTIONS");
  settings.push_back(std::string("ASAN_OPTIONS=") + (asan ? asan : "") +
                     ":verify_asan_link_order=0");
  return settings;
}

off_t file_size(const std::string& path) {
  struct stat status;
  return stat(path.c_str(), &status) == 0 ? status.st_size : -1;
}

void wait_a_little() {
  usleep(1000);
}

struct read_error_case {
  std::string name;
  size_t fails_after;  // bytes read successfully before every read fails with EIO
  uint32_t blocksize;
  bool from_stdin;
};

TEST(mkmivex_fault, read_error_after_good_blocks_keeps_only_the_blocks_before) {
  temp_dir dir;
  const std::string input = varied_data(1 << 20, 17);
  const std::string in = dir.file("in");
  const std::string out = dir.file("out");
  write_file(in, input);
  const std::vector<read_error_case> cases = {
      {"on_the_first_read", 0, 65536, false},
      {"at_a_block_boundary", 5 * 65536, 65536, false},
      {"inside_a_block", 5 * 65536 + 1000, 65536, false},
      {"inside_the_last_block", (1 << 20) - 10, 65536, false},
      {"where_the_end_of_file_would_be", 1 << 20, 65536, false},
      {"on_standard_input", 100 * 4096 + 4095, 4096, true},
  };
  for (const read_error_case& c : cases) {
    const std::vector<std::string> blocks = reference_blocks(input, c.blocksize, -1);
    const std::string expected = unfinished_image(blocks, guessed_for(input.size(), c.blocksize),
                                                  c.fails_after / c.blocksize);
    for (std::string threads : {"1", "4", "15"}) {
      SCOPED_TRACE(c.name + ", threads " + threads);
      process_options options;
      options.environment =
          fault_environment(in, {"MIVEX_FAULT_EIO_AFTER=" + std::to_string(c.fails_after)});
      std::vector<std::string> argv = {PROGRAM, "-T", threads, "-b", std::to_string(c.blocksize)};
      if (c.from_stdin) {
        options.stdin_path = in;
        argv.insert(argv.end(), {"-", out});
      } else {
        argv.insert(argv.end(), {in, out});
      }
      process_result result = run_process(argv, options);
      EXPECT_EQ(result.status, 1);
      EXPECT_EQ(result.out, "");
      EXPECT_EQ(result.err, READ_ERROR);
      EXPECT_TRUE(same_bytes(read_file(out), expected));
    }
  }
}

TEST(mkmivex_fault, killed_run_leaves_no_header_and_a_new_run_makes_the_image) {
  temp_dir dir;
  const uint32_t blocksize = 65536;
  const size_t fed_blocks = 20;
  const std::string input = varied_data(40 * blocksize + 1234, 21);
  const std::vector<std::string> blocks = reference_blocks(input, blocksize, -1);
  const std::string out = dir.file("out");
  // From a pipe the size is unknown, so the index is sized for the default 2000000000.
  const uint64_t guessed = guessed_for(2000000000, blocksize);
  const std::string killed_file = unfinished_image(blocks, guessed, fed_blocks);

  signal(SIGPIPE, SIG_IGN);
  int feed[2];
  ASSERT_EQ(pipe2(feed, O_CLOEXEC), 0);
  spawn_options options;
  options.stdin_fd = feed[0];
  child_process run({PROGRAM, "-", out}, options);
  close(feed[0]);
  ASSERT_TRUE(run.started());
  // Half the input goes in, and the pipe stays open: the run converts what it has and
  // waits for more, in the middle of its work, when it is killed.
  size_t fed = 0;
  while (fed < fed_blocks * blocksize) {
    ssize_t n = write(feed[1], input.data() + fed, fed_blocks * blocksize - fed);
    ASSERT_GT(n, 0) << "the run stopped reading: " << std::strerror(errno);
    fed += static_cast<size_t>(n);
  }
  while (file_size(out) < static_cast<off_t>(killed_file.size()) && !run.ended()) {
    wait_a_little();
  }
  ASSERT_FALSE(run.ended()) << "the run ended before it was killed, status " << run.wait();
  run.send_signal(SIGKILL);
  EXPECT_EQ(run.wait(), 128 + SIGKILL);
  close(feed[1]);

  EXPECT_EQ(read_file_prefix(out, 136), std::string(136, '\0'));
  EXPECT_TRUE(same_bytes(read_file(out), killed_file));
  process_result killed_check = run_process({UNMIVEX, "-t", out});
  EXPECT_EQ(killed_check.status, 1);
  EXPECT_EQ(killed_check.out, "");
  EXPECT_EQ(killed_check.err, "unmivex: " + out +
                                  ": not a finished image: its header is all zeros, as an "
                                  "interrupted mkmivex run leaves it\n");

  // A new run over the same path, from the whole input, makes the complete image.
  const std::string in = dir.file("in");
  write_file(in, input);
  process_result again = run_process({PROGRAM, in, out});
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(again.err, partial_read(1234, blocksize));
  EXPECT_TRUE(same_bytes(read_file(out),
                         reference_image(blocks, blocksize, guessed_for(input.size(), blocksize))));
  process_result new_check = run_process({UNMIVEX, "-t", out});
  EXPECT_EQ(new_check.status, 0);
  EXPECT_EQ(new_check.out, "");
  EXPECT_EQ(new_check.err, "");
}

// Whether /proc says that process `pid` ignores signal `number`.
bool ignores_signal(pid_t pid, int number) {
  std::string status = read_file("/proc/" + std::to_string(pid) + "/status");
  size_t at = status.find("\nSigIgn:\t");
  if (at == std::string::npos) {
    return false;
  }
  uint64_t mask = std::strtoull(status.c_str() + at + 9, nullptr, 16);
  return (mask >> (number - 1)) & 1;
}

// A run fed half its input through a pipe left open, once its first blocks are written.
struct waiting_run {
  int feed = -1;
  std::unique_ptr<child_process> run;
};

waiting_run start_waiting_run(const std::vector<std::string>& argv, const std::string& input,
                              size_t half, const std::string& out, off_t written_at_least) {
  signal(SIGPIPE, SIG_IGN);
  waiting_run waiting;
  int feed[2];
  if (pipe2(feed, O_CLOEXEC) != 0) {
    return waiting;
  }
  spawn_options options;
  options.stdin_fd = feed[0];
  options.stderr_path = out + ".err";
  waiting.run = std::make_unique<child_process>(argv, options);
  close(feed[0]);
  waiting.feed = feed[1];
  size_t fed = 0;
  while (fed < half) {
    ssize_t n = write(feed[1], input.data() + fed, half - fed);
    if (n <= 0) {
      break;
    }
    fed += static_cast<size_t>(n);
  }
  while (file_size(out) < written_at_least && !waiting.run->ended()) {
    wait_a_little();
  }
  return waiting;
}

TEST(mkmivex_fault, stop_signals_end_the_run_by_the_same_signal) {
  const uint32_t blocksize = 65536;
  const std::string input = varied_data(40 * blocksize, 23);
  const std::vector<std::string> blocks = reference_blocks(input, blocksize, -1);
  const uint64_t guessed = guessed_for(2000000000, blocksize);
  for (int number : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(number));
    temp_dir dir;
    const std::string out = dir.file("out");
    const std::string unfinished = unfinished_image(blocks, guessed, 20);
    waiting_run waiting = start_waiting_run({PROGRAM, "-T", "4", "-", out}, input, 20 * blocksize,
                                            out, unfinished.size());
    ASSERT_TRUE(waiting.run && waiting.run->started());
    ASSERT_FALSE(waiting.run->ended()) << "the run ended early, status " << waiting.run->wait();
    waiting.run->send_signal(number);
    EXPECT_EQ(waiting.run->wait(), 128 + number);
    close(waiting.feed);
    // Without a terminal there is no line to erase, and nothing is printed.
    EXPECT_EQ(read_file(out + ".err"), "");
    EXPECT_TRUE(same_bytes(read_file(out), unfinished));
  }
}

TEST(mkmivex_fault, a_hangup_ignored_when_the_run_starts_stays_ignored) {
  // As under nohup: the run goes on through the hangup and makes the whole image.
  temp_dir dir;
  const uint32_t blocksize = 65536;
  const std::string input = varied_data(40 * blocksize + 1234, 25);
  const std::vector<std::string> blocks = reference_blocks(input, blocksize, -1);
  const std::string out = dir.file("out");
  const uint64_t guessed = guessed_for(2000000000, blocksize);
  waiting_run waiting =
      start_waiting_run({"/bin/sh", "-c", "trap '' HUP; exec \"$0\" -T 4 - \"$1\"", PROGRAM, out},
                        input, 20 * blocksize, out, unfinished_image(blocks, guessed, 20).size());
  ASSERT_TRUE(waiting.run && waiting.run->started());
  ASSERT_FALSE(waiting.run->ended()) << "the run ended early, status " << waiting.run->wait();
  waiting.run->send_signal(SIGHUP);
  EXPECT_TRUE(ignores_signal(waiting.run->pid(), SIGHUP));
  std::string rest = input.substr(20 * blocksize);
  EXPECT_EQ(write(waiting.feed, rest.data(), rest.size()), static_cast<ssize_t>(rest.size()));
  close(waiting.feed);
  EXPECT_EQ(waiting.run->wait(), 0);
  EXPECT_EQ(read_file(out + ".err"), partial_read(1234, blocksize));
  EXPECT_TRUE(same_bytes(read_file(out), reference_image(blocks, blocksize, guessed)));
}

TEST(mkmivex_fault, closed_standard_input_cannot_be_opened) {
  temp_dir dir;
  process_options options;
  options.close_stdin = true;
  process_result result = run_process({PROGRAM, "-", dir.file("out")}, options);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "Opening input: Bad file descriptor\n");
  // As with any input that cannot be opened, the output is never created.
  EXPECT_FALSE(file_exists(dir.file("out")));
}

TEST(mkmivex_fault, dev_null_as_input_gives_a_complete_empty_image) {
  // Its size reads as 0, so the default size is assumed for the index.
  const std::string empty_image =
      reference_image(std::vector<std::string>{}, 65536, guessed_for(2000000000, 65536));
  for (bool from_stdin : {false, true}) {
    SCOPED_TRACE(from_stdin ? "standard input" : "path");
    temp_dir dir;
    process_options options;
    std::vector<std::string> argv = {PROGRAM, "/dev/null", dir.file("out")};
    if (from_stdin) {
      options.stdin_path = "/dev/null";
      argv[1] = "-";
    }
    process_result result = run_process(argv, options);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, partial_read(0, 65536));
    EXPECT_TRUE(same_bytes(read_file(dir.file("out")), empty_image));
  }
}

// Closed standard streams must not let the output file take their descriptors, or the
// messages would be written into the image.
TEST(mkmivex_fault, closed_standard_streams_leave_the_image_sound) {
  temp_dir dir;
  const std::string input = varied_data(700000, 41);
  const std::string in = dir.file("in");
  write_file(in, input);
  const std::string image = reference_image(input, 65536, -1, guessed_for(input.size(), 65536));
  struct closed_streams {
    std::string name;
    bool stdin_closed, stdout_closed, stderr_closed;
  };
  for (const closed_streams& c :
       std::vector<closed_streams>{{"output_and_error", false, true, true},
                                   {"input_and_error", true, false, true},
                                   {"all_three", true, true, true}}) {
    SCOPED_TRACE(c.name);
    const std::string out = dir.file("out-" + c.name);
    spawn_options options;
    if (c.stdin_closed) {
      options.stdin_path = "";
    }
    options.stdout_path = c.stdout_closed ? "" : dir.file("stdout");
    options.stderr_path = c.stderr_closed ? "" : dir.file("stderr");
    // -v -v reports every block while the image is written.
    child_process run({PROGRAM, "-v", "-v", in, out}, options);
    ASSERT_TRUE(run.started());
    EXPECT_EQ(run.wait(), 0);
    EXPECT_TRUE(same_bytes(read_file(out), image));
  }
}

struct resize_case {
  std::string name;
  size_t original_size;
  size_t changed_after;  // bytes read when another process changes the file
  size_t new_size;       // shorter: truncated; longer: data appended
  int status;
  std::string err;
  size_t converted;       // bytes of the changed file in a complete image; or, when the run
  size_t blocks_in_file;  // fails, the blocks it leaves
};

// The input is a regular file, sized when the run starts; another process truncates or
// extends it while it is read. The end of the file ends the input as always: the image
// holds what was read, and growth past the index's room is the usual wrong-guess stop.
TEST(mkmivex_fault, input_that_changes_size_while_read) {
  const uint32_t blocksize = 65536;
  const std::vector<resize_case> cases = {
      {"truncated_ahead_of_the_reader", 16 * blocksize, 3 * blocksize, 5 * blocksize + 32768, 0,
       partial_read(32768, blocksize), 5 * blocksize + 32768, 0},
      {"truncated_behind_the_reader", 16 * blocksize, 3 * blocksize, blocksize + 5, 0,
       partial_read(0, blocksize), 3 * blocksize, 0},
      {"emptied_inside_a_block", 16 * blocksize, 3 * blocksize + 4000, 0, 0,
       partial_read(4000, blocksize), 3 * blocksize + 4000, 0},
      {"grows_within_the_index", 4 * blocksize + 100, 2 * blocksize, 4 * blocksize + 50000, 0,
       partial_read(50000, blocksize), 4 * blocksize + 50000, 0},
      {"grows_past_the_index", 4 * blocksize, 2 * blocksize, 10 * blocksize, 1, WRONG_GUESS, 0, 6},
  };
  for (const resize_case& c : cases) {
    for (std::string threads : {"1", "8"}) {
      SCOPED_TRACE(c.name + ", threads " + threads);
      temp_dir dir;
      const std::string in = dir.file("in");
      const std::string out = dir.file("out");
      const std::string fifo = dir.file("pause");
      const std::string changed = varied_data(std::max(c.original_size, c.new_size), 31);
      write_file(in, changed.substr(0, c.original_size));
      ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
      spawn_options options;
      options.stderr_path = dir.file("stderr");
      options.environment =
          fault_environment(in, {"MIVEX_FAULT_PAUSE_AFTER=" + std::to_string(c.changed_after),
                                 "MIVEX_FAULT_PAUSE_FIFO=" + fifo});
      child_process run({PROGRAM, "-T", threads, in, out}, options);
      ASSERT_TRUE(run.started());
      // The FIFO opens for writing once the reader waits on it, at the chosen point.
      int pause = -1;
      while ((pause = open(fifo.c_str(), O_WRONLY | O_NONBLOCK)) < 0 && !run.ended()) {
        wait_a_little();
      }
      ASSERT_GE(pause, 0) << "the run ended before its input changed, status " << run.wait();
      if (c.new_size < c.original_size) {
        ASSERT_EQ(truncate(in.c_str(), static_cast<off_t>(c.new_size)), 0);
      } else {
        int append = open(in.c_str(), O_WRONLY | O_APPEND);
        ASSERT_GE(append, 0);
        ASSERT_EQ(write(append, changed.data() + c.original_size, c.new_size - c.original_size),
                  static_cast<ssize_t>(c.new_size - c.original_size));
        close(append);
      }
      ASSERT_EQ(write(pause, "", 1), 1);
      close(pause);
      EXPECT_EQ(run.wait(), c.status);
      EXPECT_EQ(read_file(dir.file("stderr")), c.err);
      const uint64_t guessed = guessed_for(c.original_size, blocksize);
      const std::string expected =
          c.status == 0 ? reference_image(changed.substr(0, c.converted), blocksize, -1, guessed)
                        : unfinished_image(reference_blocks(changed, blocksize, -1), guessed,
                                           c.blocks_in_file);
      EXPECT_TRUE(same_bytes(read_file(out), expected));
    }
  }
}

struct parallel_run {
  std::string input;
  uint32_t blocksize;
  int level;
  bool from_stdin;
};

TEST(mkmivex_fault, sixteen_conversions_at_once_give_sixteen_sound_images) {
  temp_dir dir;
  const uint32_t blocksizes[] = {4096, 16384, 65536, 131072};
  const int levels[] = {-1, 1, 6, 9};
  std::vector<parallel_run> runs;
  for (uint32_t k = 0; k < 16; ++k) {
    runs.push_back({varied_data((1 << 20) + k * 300007, 100 + k), blocksizes[k % 4], levels[k / 4],
                    k % 2 == 1});
  }
  std::vector<std::unique_ptr<child_process>> children;
  for (size_t k = 0; k < runs.size(); ++k) {
    const std::string in = dir.file("in" + std::to_string(k));
    const std::string out = dir.file("out" + std::to_string(k));
    write_file(in, runs[k].input);
    std::vector<std::string> argv = {PROGRAM, "-b", std::to_string(runs[k].blocksize)};
    if (runs[k].level >= 0) {
      argv.insert(argv.end(), {"-c", std::to_string(runs[k].level)});
    }
    spawn_options options;
    options.stderr_path = dir.file("err" + std::to_string(k));
    if (runs[k].from_stdin) {
      options.stdin_path = in;
      argv.insert(argv.end(), {"-", out});
    } else {
      argv.insert(argv.end(), {in, out});
    }
    children.push_back(std::make_unique<child_process>(argv, options));
    ASSERT_TRUE(children.back()->started());
  }
  for (size_t k = 0; k < runs.size(); ++k) {
    SCOPED_TRACE("run " + std::to_string(k));
    const parallel_run& r = runs[k];
    EXPECT_EQ(children[k]->wait(), 0);
    EXPECT_EQ(read_file(dir.file("err" + std::to_string(k))),
              partial_read(r.input.size() % r.blocksize, r.blocksize));
    EXPECT_TRUE(same_bytes(
        read_file(dir.file("out" + std::to_string(k))),
        reference_image(r.input, r.blocksize, r.level, guessed_for(r.input.size(), r.blocksize))));
  }
}

}  // namespace
