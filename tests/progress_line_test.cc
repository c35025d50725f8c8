// Tests of the progress line on its own: its text, and what it writes to its
// descriptor as blocks come in, with a clock the test moves by hand.
#include "programs/common/progress_line.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>
#include <string>

namespace mivex {
namespace {

constexpr uint64_t MIB = 1024 * 1024;

// The figures are bytes read, bytes written, input size, seconds and wording; the ratio is written
// over read, 14 / 35.
TEST(format_progress, known_size_shows_share_and_time_left) {
  // 35 MiB of 140 MiB in 2 s is 17.5 MiB/s, so 105 MiB take 6 s more.
  progress_figures figures{35 * MIB, 14 * MIB, 140 * MIB, 2.0, {}};
  EXPECT_EQ(format_progress(figures, 200),
            "read 35.0 MiB of 140.0 MiB (25%), wrote 14.0 MiB (ratio 40%), 17.5 MiB/s, 0:06 left");
}

// A size of 0 means unknown, so share and time left are left out. 700 / 3584 is 19.5%, shown cut
// to 19%.
TEST(format_progress, unknown_size_shows_what_was_read) {
  progress_figures figures{3 * 1024 + 512, 700, 0, 0.5, {}};
  EXPECT_EQ(format_progress(figures, 200), "read 3.5 KiB, wrote 700 B (ratio 19%), 7.0 KiB/s");
}

TEST(format_progress, long_runs_count_hours_and_big_sizes_gibibytes) {
  // 1 GiB of 3 GiB in an hour leaves two hours.
  progress_figures figures{1024 * MIB, 512 * MIB, 3072 * MIB, 3600.0, {}};
  EXPECT_EQ(
      format_progress(figures, 200),
      "read 1.0 GiB of 3.0 GiB (33%), wrote 512.0 MiB (ratio 50%), 291.3 KiB/s, 2:00:00 left");
}

// With 2048 bytes read of 1024, the share would pass 100% and the time left would be negative, so
// the text is that of an unknown size.
TEST(format_progress, input_grown_past_its_size_drops_the_total) {
  progress_figures figures{2048, 1024, 1024, 1.0, {}};
  EXPECT_EQ(format_progress(figures, 200), "read 2.0 KiB, wrote 1.0 KiB (ratio 50%), 2.0 KiB/s");
}

// The false in the wording turns the ratio round to read over written, 10 / 40.
TEST(format_progress, inflating_runs_say_so_and_keep_the_ratio_below_one) {
  // unmivex -t: 10 MiB of image read, 40 MiB inflated from it.
  progress_figures figures{10 * MIB, 40 * MIB, 20 * MIB, 1.0, {"inflated", false}};
  EXPECT_EQ(
      format_progress(figures, 200),
      "read 10.0 MiB of 20.0 MiB (50%), inflated 40.0 MiB (ratio 25%), 10.0 MiB/s, 0:01 left");
}

// A width of 21 gives 20 characters, since the last column stays free.
TEST(format_progress, never_reaches_the_last_column) {
  progress_figures figures{35 * MIB, 14 * MIB, 140 * MIB, 2.0, {}};
  EXPECT_EQ(format_progress(figures, 21), "read 35.0 MiB of 140");
}

// The clock the line under test reads.
double fake_now = 0;
double fake_clock() {
  return fake_now;
}

// A line drawn into a pipe, whose bytes the test reads back.
class drawn_line : public testing::Test {
 protected:
  // Non-blocking, so that drawn() can end on an empty pipe. The clock is set anew because fake_now
  // outlives each test.
  void SetUp() override {
    ASSERT_EQ(pipe2(fds_, O_NONBLOCK), 0);
    fake_now = 100.0;
  }
  // Lines are local to the test bodies, so their destructors have run, and could still write to
  // the pipe, before it is closed here.
  void TearDown() override {
    close(fds_[0]);
    close(fds_[1]);
  }
  // Empties the pipe, so each call gives only what was drawn since the one before; some tests call
  // it just to discard a drawing.
  std::string drawn() {
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = read(fds_[0], buffer, sizeof buffer)) > 0) {
      text.append(buffer, static_cast<size_t>(n));
    }
    return text;
  }
  int fds_[2] = {-1, -1};
};

TEST_F(drawn_line, draws_at_most_every_tenth_of_a_second_and_erases_at_the_end) {
  {
    progress_line line;
    line.start(fds_[1], 0, {}, fake_clock);
    fake_now = 100.05;
    line.add(1024, 100);
    EXPECT_EQ(drawn(), "") << "a run shorter than the interval shows nothing";
    // 0.125 s after the start, so the line is due: 2048 bytes make 16 KiB/s. The bytes added at
    // 100.05 count though nothing was drawn then.
    fake_now = 100.125;
    line.add(1024, 100);
    // Not a terminal, so the width falls back to 80 columns.
    EXPECT_EQ(drawn(), "\rread 2.0 KiB, wrote 200 B (ratio 9%), 16.0 KiB/s\033[K");
    // Only 0.075 s since the last drawing, so this add is counted but not shown until 100.25.
    fake_now = 100.2;
    line.add(1024, 100);
    EXPECT_EQ(drawn(), "");
    fake_now = 100.25;
    line.add(1024, 100);
    EXPECT_EQ(drawn(), "\rread 4.0 KiB, wrote 400 B (ratio 9%), 16.0 KiB/s\033[K");
  }
  // The closing brace destroyed the line, which erased it: \r returns to the first column and
  // \033[K clears what is to the right.
  EXPECT_EQ(drawn(), "\r\033[K");
}

TEST_F(drawn_line, a_message_erases_the_line_first_and_it_comes_back) {
  progress_line line;
  line.start(fds_[1], 0, {}, fake_clock);
  fake_now = 101.0;
  line.add(512, 512);
  drawn();
  testing::internal::CaptureStderr();
  // print_message is not handed the line, yet erases it on the line's own descriptor, so it finds
  // a started line through shared state.
  print_message("Partial read (%d bytes of %d), padding with zeros.\n", 5, 512);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Partial read (5 bytes of 512), padding with zeros.\n");
  EXPECT_EQ(drawn(), "\r\033[K");
  // Erased once is enough: a second message finds nothing to erase.
  testing::internal::CaptureStderr();
  print_message("again\n");
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(drawn(), "");
  // 0.2 s after the last drawing, so the line is due again; 1024 bytes in 1.2 s make 853 B/s.
  fake_now = 101.2;
  line.add(512, 512);
  EXPECT_EQ(drawn(), "\rread 1.0 KiB, wrote 1.0 KiB (ratio 100%), 853 B/s\033[K");
}

TEST_F(drawn_line, totals_kept_by_the_caller_replace_the_counts) {
  progress_line line;
  line.start(fds_[1], 8192, {"wrote", false}, fake_clock);
  fake_now = 100.5;
  // The 6 KiB left at 4 KiB/s take 1.5 s, shown as 0:02.
  line.set(2048, 8192);
  EXPECT_EQ(drawn(),
            "\rread 2.0 KiB of 8.0 KiB (25%), wrote 8.0 KiB (ratio 25%), 4.0 KiB/s, 0:02 left"
            "\033[K");
  fake_now = 101.0;
  line.set(4096, 16384);
  EXPECT_EQ(drawn(),
            "\rread 4.0 KiB of 8.0 KiB (50%), wrote 16.0 KiB (ratio 25%), 4.0 KiB/s, 0:01 left"
            "\033[K");
}

TEST_F(drawn_line, a_finished_line_is_gone_for_good) {
  progress_line line;
  line.start(fds_[1], 0, {}, fake_clock);
  fake_now = 101.0;
  line.add(512, 512);
  drawn();
  line.finish();
  EXPECT_EQ(drawn(), "\r\033[K");
  // A second has passed, so the interval would allow a drawing; it is finish that keeps add silent
  // and leaves print_message nothing to erase.
  fake_now = 102.0;
  line.add(512, 512);
  testing::internal::CaptureStderr();
  print_message("after the run\n");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "after the run\n");
  EXPECT_EQ(drawn(), "");
}

TEST_F(drawn_line, a_line_never_started_writes_nothing) {
  {
    progress_line line;
    fake_now = 105.0;
    line.add(1024, 100);
    line.erase();
  }
  testing::internal::CaptureStderr();
  // Set after the capture starts, as the capture's own calls may change errno.
  errno = ENOENT;
  print_system_error("Opening input");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Opening input: No such file or directory\n");
  EXPECT_EQ(drawn(), "");
}

TEST(progress_wanted, only_on_a_terminal_and_only_without_the_report) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  EXPECT_FALSE(progress_wanted(fds[1], 0));
  close(fds[0]);
  close(fds[1]);
  // A pseudo-terminal serves as the terminal; its other end can be opened only once unlocked, and
  // O_NOCTTY keeps it from becoming the test's controlling terminal.
  int terminal = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(terminal, 0);
  ASSERT_EQ(grantpt(terminal), 0);
  ASSERT_EQ(unlockpt(terminal), 0);
  int other_end = open(ptsname(terminal), O_RDWR | O_NOCTTY);
  ASSERT_GE(other_end, 0);
  EXPECT_TRUE(progress_wanted(other_end, 0));
  EXPECT_FALSE(progress_wanted(other_end, 1));
  close(other_end);
  close(terminal);
}

}  // namespace
}  // namespace mivex
