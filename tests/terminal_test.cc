// The programs on a real terminal, as a person watching sees them: while a slow run goes
// on, one progress line; once it has ended, exactly what the same run prints when
// standard error is not a terminal. The input comes through a FIFO that the test feeds
// chunk by chunk, so a run lasts as long as the test needs, and every wait is a poll
// with a generous deadline.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/process.h"
#include "support/reference_image.h"
#include "support/serving.h"
#include "support/terminal_session.h"

using namespace testing_support;

namespace {

// The line mivexfuse -f ends with, which sums up its counters.
std::string summary_pattern() {
  return R"(mivexfuse: \S+: unmounted; hits \d+, misses \d+; blocks from memory \d+, from disk 0, )"
         R"(from seeds 0, from the file \d+; bytes fetched \d+ in \d+ fetches; streams refused 0)";
}

// A pattern for text read off a pane with its line breaks taken out: where the pane wraps
// a line at a space, the space is not on the screen, so every space is optional.
std::regex wrapped(const std::string& pattern) {
  return std::regex(std::regex_replace(pattern, std::regex(" "), " ?"));
}

// `text` as a regular expression that matches only itself.
std::string escaped(const std::string& text) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(text, special, R"(\$&)");
}

const std::string MKMIVEX = MKMIVEX_PATH;
const std::string UNMIVEX = UNMIVEX_PATH;
constexpr size_t CHUNK = 65536;

// The progress line of mkmivex for an input of unknown size, alone on the screen.
const std::regex MKMIVEX_LINE(
    R"(read [0-9.]+ (B|KiB|MiB), wrote [0-9.]+ (B|KiB|MiB) \(ratio [0-9]+%\), )"
    R"([0-9.]+ (B|KiB|MiB|GiB)/s)");

// Compressible, never all zero, and different in every chunk.
std::string chunk_data(size_t number) {
  return varied_data(CHUNK, static_cast<uint32_t>(number));
}

// How the test feeds a run: chunk after chunk until the line shows (or, when
// `fixed_chunks` is not 0, exactly that many), then the tail, given the chunks fed.
struct feeding {
  std::function<std::string(size_t number)> chunk = chunk_data;
  std::function<std::string(size_t chunks_fed)> tail;
  const std::regex* line = &MKMIVEX_LINE;
  size_t fixed_chunks = 0;
  // When not empty: after the fixed chunks, the screen this run must come to show
  // before the tail is fed (waited for, since a busy machine may start it late).
  std::string settled_screen = {};
};

struct watched_run {
  std::string seen_running;          // the first screen that showed the progress line
  std::vector<std::string> screens;  // every screen read while the run went on
  std::string fed;                   // all that went to standard input
  std::string screen_after;
  int status = -1;
};

bool time_left(std::chrono::steady_clock::time_point until) {
  return std::chrono::steady_clock::now() < until;
}

// Feeds chunks, reading the screen after each, until the line shows.
size_t feed_until_seen(terminal_session& terminal, const feeding& plan, watched_run* run) {
  auto until = std::chrono::steady_clock::now() +
               std::chrono::seconds(static_cast<long>(TERMINAL_DEADLINE_SECONDS));
  size_t number = 0;
  while (terminal.connected() && time_left(until) &&
         (plan.fixed_chunks == 0 || number < plan.fixed_chunks)) {
    std::string data = plan.chunk(number);
    if (data.empty()) {
      break;
    }
    ++number;
    terminal.feed(data);
    run->fed += data;
    // Pacing only: the line is drawn at most ten times a second.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    run->screens.push_back(terminal.screen());
    if (plan.fixed_chunks == 0 && std::regex_match(run->screens.back(), *plan.line)) {
      run->seen_running = run->screens.back();
      break;
    }
  }
  while (!plan.settled_screen.empty() && terminal.connected() && time_left(until) &&
         run->screens.back() != plan.settled_screen) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    run->screens.push_back(terminal.screen());
  }
  return number;
}

// Runs `argv` on a terminal, its standard input fed as `plan` says.
watched_run watch(const temp_dir& dir, const std::vector<std::string>& argv, const feeding& plan) {
  watched_run run;
  terminal_session terminal(dir.path(), argv);
  EXPECT_TRUE(terminal.connected());
  size_t fed = feed_until_seen(terminal, plan, &run);
  std::string rest = plan.tail(fed);
  terminal.feed(rest);
  run.fed += rest;
  terminal.close_input();
  run.status = terminal.wait_for_exit();
  run.screen_after = terminal.screen();
  return run;
}

// The same run with standard error in a file: its status and what it prints, as the
// screen would show it.
struct plain_run {
  int status = -1;
  std::string shown;
};

plain_run unwatched(const std::vector<std::string>& argv, const std::string& input) {
  process_options options;
  options.stdin_data = input;
  process_result result = run_process(argv, options);
  plain_run run{result.status, result.out + result.err};
  while (!run.shown.empty() && run.shown.back() == '\n') {
    run.shown.pop_back();
  }
  return run;
}

std::string last_screen(const watched_run& run) {
  return run.screens.empty() ? "(none)" : run.screens.back();
}

std::string short_tail(size_t) {
  return std::string(1000, 'z');
}

std::vector<std::string> mkmivex(const std::vector<std::string>& options, const std::string& out) {
  std::vector<std::string> argv = {MKMIVEX};
  argv.insert(argv.end(), options.begin(), options.end());
  argv.insert(argv.end(), {"-", out});
  return argv;
}

TEST(mkmivex_terminal, progress_while_running_then_exactly_the_plain_output) {
  temp_dir dir;
  watched_run run = watch(dir, mkmivex({}, dir.file("watched")), {.tail = short_tail});
  ASSERT_NE(run.seen_running, "") << "no progress line; last screen:\n" << last_screen(run);
  // Redrawn in place: while it ran, the screen never held more than that one row.
  for (const std::string& screen : run.screens) {
    EXPECT_EQ(screen.find('\n'), std::string::npos) << screen;
  }
  plain_run plain = unwatched(mkmivex({}, dir.file("plain")), run.fed);
  EXPECT_EQ(plain.shown, "Partial read (1000 bytes of 65536), padding with zeros.");
  EXPECT_EQ(run.screen_after, plain.shown);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(plain.status, 0);
  EXPECT_TRUE(same_bytes(read_file(dir.file("watched")), read_file(dir.file("plain"))));
}

TEST(mkmivex_terminal, a_message_in_mid_run_takes_the_line_s_place) {
  temp_dir dir;
  // The index has room for 1024 blocks; the input brings a 1025th, which ends the run
  // with a message while the line is on the screen.
  const std::vector<std::string> options = {"-i", std::to_string(1023 * CHUNK)};
  const size_t overrunning_blocks = 1025;
  feeding plan;
  plan.tail = [&](size_t fed) {
    std::string rest;
    for (size_t number = fed; number < overrunning_blocks; ++number) {
      rest += chunk_data(number);
    }
    return rest;
  };
  watched_run run = watch(dir, mkmivex(options, dir.file("watched")), plan);
  ASSERT_NE(run.seen_running, "") << "no progress line; last screen:\n" << last_screen(run);
  ASSERT_EQ(run.fed.size(), overrunning_blocks * CHUNK) << "the line came too late to test";
  plain_run plain = unwatched(mkmivex(options, dir.file("plain")), run.fed);
  EXPECT_EQ(plain.shown, "You guessed the number of blocks wrong. I will not continue...");
  EXPECT_EQ(run.screen_after, plain.shown);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(plain.status, 1);
  EXPECT_TRUE(same_bytes(read_file(dir.file("watched")), read_file(dir.file("plain"))));
}

TEST(mkmivex_terminal, the_verbose_report_replaces_the_line) {
  temp_dir dir;
  // The same output path for both runs, since the report names it.
  std::vector<std::string> argv = mkmivex({"-v"}, dir.file("out"));
  // Thirty chunks at the pace above outlast the line's first drawing several times over.
  const size_t chunks = 30;
  std::string input;
  for (size_t number = 0; number < chunks; ++number) {
    input += chunk_data(number);
  }
  input += short_tail(chunks);
  plain_run plain = unwatched(argv, input);
  std::string plain_image = read_file(dir.file("out"));
  std::string report = plain.shown.substr(0, plain.shown.find("\nPartial read"));
  ASSERT_EQ(report.rfind("Input image size: 2000000000", 0), 0u) << plain.shown;
  watched_run run =
      watch(dir, argv, {.tail = short_tail, .fixed_chunks = chunks, .settled_screen = report});
  ASSERT_EQ(run.fed, input);
  // While it runs, the screen holds the settings report, as far as it is written yet,
  // and never the progress line.
  for (const std::string& screen : run.screens) {
    EXPECT_EQ(report.rfind(screen, 0), 0u) << screen;
  }
  EXPECT_EQ(last_screen(run), report);
  EXPECT_EQ(run.screen_after, plain.shown);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(plain.status, 0);
  EXPECT_TRUE(same_bytes(read_file(dir.file("out")), plain_image));
}

// An image of `blocks` blocks of varied data, made with mkmivex from a file.
std::string make_image(const temp_dir& dir, size_t blocks) {
  std::string input;
  for (size_t number = 0; number < blocks; ++number) {
    input += chunk_data(number);
  }
  write_file(dir.file("input"), input);
  process_result made = run_process({MKMIVEX, dir.file("input"), dir.file("image")});
  EXPECT_EQ(made.status, 0) << made.err;
  return read_file(dir.file("image"));
}

// The line of unmivex -t reading an image of unknown size.
const std::regex UNMIVEX_TEST_LINE(
    R"(read [0-9.]+ (B|KiB|MiB), checked [0-9.]+ (B|KiB|MiB) \(ratio [0-9]+%\), )"
    R"([0-9.]+ (B|KiB|MiB|GiB)/s)");

// unmivex reading the image from its standard input, `image` fed a chunk at a time,
// until `line` shows.
feeding image_feeding(const std::string& image, const std::regex& line = UNMIVEX_TEST_LINE) {
  feeding plan;
  plan.chunk = [&image](size_t number) {
    return number * CHUNK < image.size() ? image.substr(number * CHUNK, CHUNK) : "";
  };
  plan.tail = [&image](size_t fed) {
    return fed * CHUNK < image.size() ? image.substr(fed * CHUNK) : "";
  };
  plan.line = &line;
  return plan;
}

TEST(unmivex_terminal, progress_while_testing_then_exactly_the_plain_output) {
  temp_dir dir;
  std::string image = make_image(dir, 2000);
  const std::vector<std::string> argv = {UNMIVEX, "-t", "-"};
  watched_run run = watch(dir, argv, image_feeding(image));
  ASSERT_NE(run.seen_running, "") << "no progress line; last screen:\n" << last_screen(run);
  for (const std::string& screen : run.screens) {
    EXPECT_EQ(screen.find('\n'), std::string::npos) << screen;
  }
  plain_run plain = unwatched(argv, image);
  // A sound image tested: nothing at all, on the screen as in the file.
  EXPECT_EQ(plain.shown, "");
  EXPECT_EQ(run.screen_after, plain.shown);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(plain.status, 0);
}

// For a part of the image, the line counts from the part's first block, up to the end
// of its last: the share of it read so far shows even from a pipe.
TEST(unmivex_terminal, progress_through_a_part_then_exactly_the_plain_output) {
  static const std::regex line(
      R"(read [0-9.]+ (B|KiB|MiB) of [0-9.]+ (B|KiB|MiB) \([0-9]+%\), wrote [0-9.]+ )"
      R"((B|KiB|MiB) \(ratio [0-9]+%\), .*)");
  temp_dir dir;
  std::string image = make_image(dir, 2000);
  const std::vector<std::string> argv = {UNMIVEX, "--offset", std::to_string(20 * CHUNK + 7), "-",
                                         dir.file("out")};
  watched_run run = watch(dir, argv, image_feeding(image, line));
  ASSERT_NE(run.seen_running, "") << "no progress line; last screen:\n" << last_screen(run);
  EXPECT_TRUE(
      same_bytes(read_file(dir.file("out")), read_file(dir.file("input")).substr(20 * CHUNK + 7)));
  plain_run plain = unwatched(argv, image);
  EXPECT_EQ(plain.shown, "");
  EXPECT_EQ(run.screen_after, plain.shown);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(plain.status, 0);
}

TEST(unmivex_terminal, a_damaged_block_s_message_takes_the_line_s_place) {
  temp_dir dir;
  std::string image = make_image(dir, 2000);
  // Bytes near the end, inside the last blocks, no longer inflate.
  for (size_t at = image.size() - 300; at < image.size() - 200; ++at) {
    image[at] = static_cast<char>(image[at] ^ 0x5a);
  }
  const std::vector<std::string> argv = {UNMIVEX, "-t", "-"};
  watched_run run = watch(dir, argv, image_feeding(image));
  ASSERT_NE(run.seen_running, "") << "no progress line; last screen:\n" << last_screen(run);
  plain_run plain = unwatched(argv, image);
  EXPECT_EQ(plain.shown.rfind("unmivex: (standard input): block ", 0), 0u) << plain.shown;
  EXPECT_EQ(run.screen_after, plain.shown);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(plain.status, 1);
}

// How a run is stopped from outside: a key typed on its terminal, or a signal sent to it.
struct stop {
  std::string name;
  int signal_number;
  bool typed = false;  // Ctrl-C on the terminal rather than kill()
};

const std::vector<stop> STOPS = {
    {"ctrl_c", SIGINT, true},
    {"sigint", SIGINT},
    {"sigterm", SIGTERM},
    {"sighup", SIGHUP},
};

// Starts `argv`, feeds it until its line shows, then stops it while its input is still
// open, so that only the stop can end it.
watched_run stopped(const temp_dir& dir, const std::vector<std::string>& argv, const feeding& plan,
                    const stop& how) {
  watched_run run;
  terminal_session terminal(dir.path(), argv);
  EXPECT_TRUE(terminal.connected());
  feed_until_seen(terminal, plan, &run);
  if (how.typed) {
    terminal.send_keys("C-c");
  } else {
    pid_t pid = terminal.program_pid();
    EXPECT_GT(pid, 0);
    if (pid > 0) {
      kill(pid, how.signal_number);
    }
  }
  run.status = terminal.wait_for_exit();
  run.screen_after = terminal.screen();
  return run;
}

TEST(mkmivex_terminal, a_stop_signal_erases_the_line_and_ends_the_run_by_that_signal) {
  for (const stop& how : STOPS) {
    SCOPED_TRACE(how.name);
    temp_dir dir;
    watched_run run = stopped(dir, mkmivex({}, dir.file("out")), {.tail = short_tail}, how);
    ASSERT_NE(run.seen_running, "") << "no progress line; last screen:\n" << last_screen(run);
    // Nothing stays on the screen, not even the echo of a typed ^C.
    EXPECT_EQ(run.screen_after, "");
    EXPECT_EQ(run.status, 128 + how.signal_number);
  }
}

TEST(unmivex_terminal, a_stop_signal_erases_the_line_and_ends_the_run_by_that_signal) {
  temp_dir images;
  std::string image = make_image(images, 2000);
  for (const stop& how : STOPS) {
    SCOPED_TRACE(how.name);
    temp_dir dir;
    watched_run run = stopped(dir, {UNMIVEX, "-t", "-"}, image_feeding(image), how);
    ASSERT_NE(run.seen_running, "") << "no progress line; last screen:\n" << last_screen(run);
    EXPECT_EQ(run.screen_after, "");
    EXPECT_EQ(run.status, 128 + how.signal_number);
  }
}

// mivexfuse -f on a terminal, in a private mount namespace of its own so that nothing it
// unmounts can be a filesystem of this machine. The shell that starts it becomes it, so
// the process id recorded is the program's, and its mount is seen through its /proc entry.
class fuse_on_terminal {
 public:
  fuse_on_terminal(const temp_dir& dir, const std::string& image)
      : terminal_(dir.path(), {UNSHARE_PATH, "--mount", "--propagation", "private", MIVEXFUSE_PATH,
                               "-f", image, dir.file("mnt")}),
        mountpoint_(dir.file("mnt")) {
    pid_ = terminal_.program_pid();
  }

  terminal_session& terminal() { return terminal_; }
  std::string image_seen_from_outside() const {
    return "/proc/" + std::to_string(pid_) + "/root" + mountpoint_ + "/image";
  }

  bool mounted() const {
    std::ifstream table("/proc/" + std::to_string(pid_) + "/mountinfo");
    std::string line;
    while (std::getline(table, line)) {
      if (line.find(" " + mountpoint_ + " ") != std::string::npos &&
          line.find(" - fuse.mivexfuse ") != std::string::npos) {
        return true;
      }
    }
    return false;
  }

  const std::string& mountpoint() const { return mountpoint_; }

 private:
  terminal_session terminal_;
  std::string mountpoint_;
  pid_t pid_ = -1;
};

// Ctrl-C typed at a mount nothing uses unmounts it, and the run ends with status 0; typed
// while a loop device holds the image, the mount stays and the screen says why and what
// stops it, and a second Ctrl-C stops it with status 1.
TEST(mivexfuse_terminal, ctrl_c_unmounts_and_keeps_a_mount_in_use_until_typed_again) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "making a private mount namespace needs root";
  }
  std::string why = why_no_fuse();
  if (!why.empty()) {
    GTEST_SKIP() << why;
  }
  temp_dir images;
  make_image(images, 50);
  std::string input = read_file(images.file("input"));
  for (bool in_use : {false, true}) {
    SCOPED_TRACE(in_use ? "in use" : "unused");
    temp_dir dir;
    std::filesystem::create_directory(dir.file("mnt"));
    fuse_on_terminal run(dir, images.file("image"));
    ASSERT_TRUE(run.terminal().connected());
    ASSERT_TRUE(wait_until([&] { return run.mounted(); }, 30));
    EXPECT_TRUE(same_bytes(read_file(run.image_seen_from_outside()), input));
    std::string loop;
    if (in_use) {
      process_result made =
          run_process({LOSETUP_PATH, "-f", "--show", "-r", run.image_seen_from_outside()});
      ASSERT_EQ(made.status, 0) << made.err;
      loop = made.out.substr(0, made.out.find('\n'));
    }
    run.terminal().send_keys("C-c");
    if (in_use) {
      const std::string told = "mivexfuse: " + run.mountpoint() + ": the image is in use (by " +
                               loop +
                               "), so it stays mounted: a second signal within 10 seconds stops "
                               "it all the same, or fusermount3 -u " +
                               run.mountpoint() + " once it is free";
      // The pane wraps the line at its width.
      auto shown = [&] {
        std::string screen = run.terminal().screen();
        screen.erase(std::remove(screen.begin(), screen.end(), '\n'), screen.end());
        return screen;
      };
      EXPECT_TRUE(wait_until([&] { return shown() == "^C" + told; }, 30)) << shown();
      EXPECT_TRUE(run.mounted());
      run.terminal().send_keys("C-c");
      EXPECT_EQ(run.terminal().wait_for_exit(), 1);
      EXPECT_TRUE(std::regex_match(
          shown(), wrapped(escaped("^C" + told + "^Cmivexfuse: " + run.mountpoint() +
                                   ": stopped while in use: reads of its "
                                   "image fail from now on") +
                           summary_pattern())))
          << shown();
      run_process({LOSETUP_PATH, "-d", loop});
    } else {
      EXPECT_EQ(run.terminal().wait_for_exit(), 0);
      std::string screen = run.terminal().screen();
      screen.erase(std::remove(screen.begin(), screen.end(), '\n'), screen.end());
      EXPECT_TRUE(std::regex_match(screen, wrapped(R"(\^C)" + summary_pattern()))) << screen;
    }
  }
}

// Stopped while extracting, unmivex removes the output file it was writing, which would
// otherwise pass for the whole image under its final name.
TEST(unmivex_terminal, a_stop_signal_while_extracting_removes_the_unfinished_output) {
  static const std::regex line(
      R"(read [0-9.]+ (B|KiB|MiB), wrote [0-9.]+ (B|KiB|MiB) \(ratio [0-9]+%\), .*)");
  temp_dir images;
  std::string image = make_image(images, 2000);
  for (const stop& how : STOPS) {
    SCOPED_TRACE(how.name);
    temp_dir dir;
    watched_run run =
        stopped(dir, {UNMIVEX, "-", dir.file("out.iso")}, image_feeding(image, line), how);
    ASSERT_NE(run.seen_running, "") << "no progress line; last screen:\n" << last_screen(run);
    EXPECT_EQ(run.screen_after, "");
    EXPECT_EQ(run.status, 128 + how.signal_number);
    EXPECT_FALSE(file_exists(dir.file("out.iso")));
  }
}

}  // namespace
