// mkmivex on a real terminal, as a person watching it sees it: while a slow conversion
// runs, one progress line; once it has ended, exactly what the same run prints when
// standard error is not a terminal. The input comes through a FIFO the test feeds block
// by block, so the run lasts as long as the test needs, and every wait is a poll with a
// generous deadline.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/process.h"
#include "support/reference_image.h"
#include "support/terminal_session.h"

using namespace testing_support;

namespace {

const std::string PROGRAM = MKMIVEX_PATH;
constexpr size_t BLOCK = 65536;

// The progress line for an input of unknown size, alone on the screen.
const std::regex PROGRESS_SCREEN(
    R"(read [0-9.]+ (B|KiB|MiB), wrote [0-9.]+ (B|KiB|MiB) \(ratio [0-9]+%\), )"
    R"([0-9.]+ (B|KiB|MiB|GiB)/s)");

// Compressible, never all zero, and different in every block.
std::string block_data(size_t number) {
  return varied_data(BLOCK, static_cast<uint32_t>(number));
}

struct watched_run {
  std::string seen_running;          // the first screen that showed the progress line
  std::vector<std::string> screens;  // every screen read while the run went on
  std::string fed;                   // all that went to standard input
  std::string screen_after;
  int status = -1;
  std::string image;
};

// What to feed once the first part is in, given the number of whole blocks fed.
using tail_function = std::function<std::string(size_t blocks_fed)>;

std::string short_tail(size_t) {
  return std::string(1000, 'z');
}

std::vector<std::string> command(const temp_dir& dir, const std::vector<std::string>& options) {
  std::vector<std::string> argv = {PROGRAM};
  argv.insert(argv.end(), options.begin(), options.end());
  argv.insert(argv.end(), {"-", dir.file("out")});
  return argv;
}

// Runs mkmivex `options` - OUT on a terminal. Feeds whole blocks, reading the screen after
// each, until it shows the progress line (or, when `fixed_blocks` is not 0, for exactly
// that many blocks), then feeds the tail and ends the input.
watched_run watch(const temp_dir& dir, const std::vector<std::string>& options,
                  const tail_function& tail, size_t fixed_blocks = 0) {
  watched_run run;
  {
    terminal_session terminal(dir.path(), command(dir, options));
    EXPECT_TRUE(terminal.connected());
    auto until = std::chrono::steady_clock::now() +
                 std::chrono::seconds(static_cast<long>(TERMINAL_DEADLINE_SECONDS));
    size_t block = 0;
    while (terminal.connected() && std::chrono::steady_clock::now() < until &&
           (fixed_blocks == 0 || block < fixed_blocks)) {
      std::string data = block_data(block++);
      terminal.feed(data);
      run.fed += data;
      // Pacing only: the line is drawn at most ten times a second.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      run.screens.push_back(terminal.screen());
      if (fixed_blocks == 0 && std::regex_match(run.screens.back(), PROGRESS_SCREEN)) {
        run.seen_running = run.screens.back();
        break;
      }
    }
    std::string rest = tail(block);
    terminal.feed(rest);
    run.fed += rest;
    terminal.close_input();
    run.status = terminal.wait_for_exit();
    run.screen_after = terminal.screen();
  }
  run.image = read_file(dir.file("out"));
  return run;
}

// The same run with standard error in a file: its status, what it prints as the screen
// would show it, and the image it writes (to the same path, now free again).
struct plain_run {
  int status = -1;
  std::string shown;
  std::string image;
};

plain_run unwatched(const temp_dir& dir, const std::vector<std::string>& options,
                    const std::string& input) {
  process_options feeding;
  feeding.stdin_data = input;
  process_result result = run_process(command(dir, options), feeding);
  plain_run run{result.status, result.out + result.err, read_file(dir.file("out"))};
  while (!run.shown.empty() && run.shown.back() == '\n') {
    run.shown.pop_back();
  }
  return run;
}

std::string last_screen(const watched_run& run) {
  return run.screens.empty() ? "(none)" : run.screens.back();
}

TEST(mkmivex_terminal, progress_while_running_then_exactly_the_plain_output) {
  temp_dir dir;
  watched_run run = watch(dir, {}, short_tail);
  ASSERT_NE(run.seen_running, "") << "no progress line; last screen:\n" << last_screen(run);
  // Redrawn in place: while it ran, the screen never held more than that one row.
  for (const std::string& screen : run.screens) {
    EXPECT_EQ(screen.find('\n'), std::string::npos) << screen;
  }
  plain_run plain = unwatched(dir, {}, run.fed);
  EXPECT_EQ(plain.shown, "Partial read (1000 bytes of 65536), padding with zeros.");
  EXPECT_EQ(run.screen_after, plain.shown);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(plain.status, 0);
  EXPECT_TRUE(same_bytes(run.image, plain.image));
}

TEST(mkmivex_terminal, a_message_in_mid_run_takes_the_line_s_place) {
  temp_dir dir;
  // The index has room for 1024 blocks; the input brings a 1025th, which ends the run
  // with a message while the line is on the screen.
  const std::vector<std::string> options = {"-i", std::to_string(1023 * BLOCK)};
  const size_t overrunning_blocks = 1025;
  watched_run run = watch(dir, options, [&](size_t blocks_fed) {
    std::string rest;
    for (size_t block = blocks_fed; block < overrunning_blocks; ++block) {
      rest += block_data(block);
    }
    return rest;
  });
  ASSERT_NE(run.seen_running, "") << "no progress line; last screen:\n" << last_screen(run);
  ASSERT_EQ(run.fed.size(), overrunning_blocks * BLOCK) << "the line came too late to test";
  plain_run plain = unwatched(dir, options, run.fed);
  EXPECT_EQ(plain.shown, "You guessed the number of blocks wrong. I will not continue...");
  EXPECT_EQ(run.screen_after, plain.shown);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(plain.status, 1);
  EXPECT_TRUE(same_bytes(run.image, plain.image));
}

TEST(mkmivex_terminal, the_verbose_report_replaces_the_line) {
  temp_dir dir;
  // Thirty blocks at the pace above outlast the line's first drawing several times over.
  watched_run run = watch(dir, {"-v"}, short_tail, 30);
  plain_run plain = unwatched(dir, {"-v"}, run.fed);
  // While it runs, the screen holds the settings report and nothing else.
  std::string report = plain.shown.substr(0, plain.shown.find("\nPartial read"));
  ASSERT_EQ(report.rfind("Input image size: 2000000000", 0), 0u) << plain.shown;
  for (const std::string& screen : run.screens) {
    EXPECT_EQ(screen, report);
  }
  EXPECT_EQ(run.screen_after, plain.shown);
  EXPECT_EQ(run.status, 0);
  EXPECT_TRUE(same_bytes(run.image, plain.image));
}

}  // namespace
