// Runs of mkmivex that fail or pause part of the way through, checked for what they
// print and for exactly what they leave in the output file.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <string>
#include <thread>
#include <vector>

#include "support/process.h"
#include "support/reference_image.h"

using namespace testing_support;

namespace {

const std::string PROGRAM = MKMIVEX_PATH;

// Callers compare standard error with this text byte for byte, so the spacing and the final
// newline count. With 74688 bytes of a 262656-byte block it reads "Partial read (74688 bytes of
// 262656), padding with zeros."
std::string partial_read(size_t bytes, uint32_t blocksize) {
  return "Partial read (" + std::to_string(bytes) + " bytes of " + std::to_string(blocksize) +
         "), padding with zeros.\n";
}

TEST(mkmivex_failure, output_that_fills_up_keeps_the_blocks_before_the_limit) {
  temp_dir dir;
  std::string input = varied_data(4 << 20, 3);
  write_file(dir.file("in"), input);
  // The -1 goes with a run that is given no -c option; a test that passes -c hands the same level
  // to the reference, or the compressed bytes would not match.
  std::vector<std::string> blocks = reference_blocks(input, 65536, -1);
  // Division plus one leaves room for a final block even when the size is an exact multiple:
  // 4194304 / 65536 + 1 = 65 for 64 blocks of data.
  uint64_t guessed = input.size() / 65536 + 1;
  // The limit falls inside the twentieth block, so the writes stop in its middle.
  std::string full = unfinished_image(blocks, guessed, blocks.size());
  // The compressed blocks start after a 136-byte header and an index of 4-byte entries, one more
  // than the guessed blocks: 136 + 4 * 66 = 400. The limit counts from the start of the file, so
  // it has to include this space.
  size_t reserved = 136 + 4 * (guessed + 1);
  size_t limit = reserved;
  for (size_t k = 0; k < 19; ++k) {
    limit += blocks[k].size();
  }
  limit += blocks[19].size() / 2;
  for (std::string threads : {"1", "4", "15"}) {
    SCOPED_TRACE("threads " + threads);
    process_options options;
    options.file_size_limit = static_cast<off_t>(limit);
    process_result result =
        run_process({PROGRAM, "-T", threads, dir.file("in"), dir.file("out")}, options);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "Could not write to output file\n");
    // The expected image is built with all 64 blocks and then cut at the limit, so the file must
    // hold 19 whole blocks and exactly half of the next, whatever the number of threads.
    EXPECT_TRUE(same_bytes(read_file(dir.file("out")), full.substr(0, limit)));
  }
}

TEST(mkmivex_failure, wrong_guess_stops_after_the_extra_block_with_many_workers) {
  temp_dir dir;
  std::string input = varied_data(3 << 20, 5);
  write_file(dir.file("in"), input);
  std::vector<std::string> blocks = reference_blocks(input, 4096, 6);
  // A forced size of ten blocks leaves room for eleven; the twelfth is written, then the
  // run ends.
  for (std::string threads : {"1", "3", "15"}) {
    SCOPED_TRACE("threads " + threads);
    process_result result = run_process({PROGRAM, "-T", threads, "-b", "4096", "-c", "6", "-I",
                                         "40960", dir.file("in"), dir.file("out")});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "You guessed the number of blocks wrong. I will not continue...\n");
    // The index keeps its room for 11 blocks (40960 / 4096 + 1) although 12 are in the file. The
    // input has 768 blocks, so a run with 15 workers has plenty more to work on, and none of that
    // may reach the output.
    EXPECT_TRUE(same_bytes(read_file(dir.file("out")), unfinished_image(blocks, 11, 12)));
  }
}

TEST(mkmivex_failure, output_to_a_pipe_is_refused) {
  temp_dir dir;
  write_file(dir.file("in"), "some data");
  std::string fifo = dir.file("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::string drained;
  // Opening a FIFO blocks until its other end is open too, so the reader needs its own thread
  // while the run is waited for. It sees the end of the data once the run has closed the FIFO, and
  // `drained` may be looked at only after the join.
  std::thread drain([&] { drained = read_file(fifo); });
  process_result result = run_process({PROGRAM, dir.file("in"), fifo});
  drain.join();
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "Cannot reposition to start of blocks - aborting.\n");
  EXPECT_EQ(drained, "");
}

TEST(mkmivex_failure, pipe_input_ends_the_run_when_the_output_fails) {
  // The input stays open and quiet after the first blocks; the write failure must still
  // end the run instead of waiting for input that never comes.
  temp_dir dir;
  std::string input = varied_data(1 << 20, 9);
  std::string fifo = dir.file("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  int keep_open = -1;
  std::thread writer([&] {
    keep_open = open(fifo.c_str(), O_WRONLY);
    ssize_t ignored = write(keep_open, input.data(), input.size());
    (void)ignored;
  });
  // /dev/full accepts seeks but fails each write with ENOSPC, so the run gets past the positioning
  // that stops it on a pipe and fails at writing.
  process_result result = run_process({PROGRAM, "-T", "4", fifo, "/dev/full"});
  writer.join();
  // The write end is closed only after the run is over. Closed earlier, it would give the run an
  // end of input, and the run could finish without showing that the write failure stopped it.
  close(keep_open);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "Could not write to output file\n");
}

TEST(mkmivex_failure, output_naming_the_input_leaves_it_untouched) {
  temp_dir dir;
  std::string input = varied_data(200000, 13);
  write_file(dir.file("in"), input);
  // The link gives the same file a second name, and standard input gives it none, so comparing the
  // two arguments as text would not catch these cases.
  ASSERT_EQ(symlink(dir.file("in").c_str(), dir.file("link").c_str()), 0);
  process_options from_stdin;
  from_stdin.stdin_path = dir.file("in");
  struct naming {
    std::vector<std::string> names;
    process_options options;
  };
  const naming cases[] = {
      {{dir.file("in"), dir.file("in")}, {}},
      {{dir.file("in"), dir.file("link")}, {}},
      {{"-", dir.file("in")}, from_stdin},
  };
  for (const naming& c : cases) {
    SCOPED_TRACE(c.names[0] + " " + c.names[1]);
    std::vector<std::string> argv = {PROGRAM};
    argv.insert(argv.end(), c.names.begin(), c.names.end());
    process_result result = run_process(argv, c.options);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "Input and output are the same file; it is left as it is.\n");
    EXPECT_TRUE(same_bytes(read_file(dir.file("in")), input));
  }
}

// The modification time of `path`, to the nanosecond.
timespec modification_time(const std::string& path) {
  // Zeroed so that a failed stat yields time 0, which does not match the time the caller has set,
  // instead of an indeterminate value.
  struct stat status {};
  stat(path.c_str(), &status);
  return status.st_mtim;
}

TEST(mkmivex_failure, input_that_cannot_be_opened_or_read_leaves_the_output_alone) {
  temp_dir dir;
  // A regular file used as a directory in a path makes the open fail with ENOTDIR, a different
  // error from the missing name.
  write_file(dir.file("plain"), "not a directory");
  ASSERT_EQ(mkdir(dir.file("tree").c_str(), 0755), 0);
  process_options closed_stdin;
  closed_stdin.close_stdin = true;
  // A directory opens, by name or as standard input, but cannot be read.
  process_options directory_stdin;
  directory_stdin.stdin_path = dir.file("tree");
  struct unopenable {
    std::string input;
    process_options options;
    std::string err;
  };
  const unopenable cases[] = {
      {dir.file("tyop.iso"), {}, "Opening input: No such file or directory\n"},
      {dir.file("plain") + "/x.iso", {}, "Opening input: Not a directory\n"},
      {"-", closed_stdin, "Opening input: Bad file descriptor\n"},
      {dir.file("tree"), {}, "Could not read from input file: Is a directory\n"},
      {"-", directory_stdin, "Could not read from input file: Is a directory\n"},
  };
  const std::string previous = varied_data(5000, 17);
  // A time long past, so that any write to the file would show in it.
  const timespec long_ago[2] = {{946684800, 123456789}, {946684800, 123456789}};
  for (const unopenable& c : cases) {
    SCOPED_TRACE(c.input + ": " + c.err);
    std::string existing = dir.file("live.mivex");
    write_file(existing, previous);
    // This has to follow the write above, which sets the modification time to now. The array holds
    // the access time first and the modification time second, hence the index 1 in the checks
    // below.
    ASSERT_EQ(utimensat(AT_FDCWD, existing.c_str(), long_ago, 0), 0);
    process_result result = run_process({PROGRAM, c.input, existing}, c.options);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, c.err);
    EXPECT_TRUE(same_bytes(read_file(existing), previous));
    timespec after = modification_time(existing);
    EXPECT_EQ(after.tv_sec, long_ago[1].tv_sec);
    EXPECT_EQ(after.tv_nsec, long_ago[1].tv_nsec);

    // The same path serves each case because no run may create it. The existing file shows that
    // the output is not truncated or rewritten, this one that it is not created.
    std::string absent = dir.file("new.mivex");
    result = run_process({PROGRAM, c.input, absent}, c.options);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, c.err);
    EXPECT_FALSE(file_exists(absent));
  }
}

TEST(mkmivex_failure, large_block_size_warns_and_pauses_then_converts) {
  temp_dir dir;
  std::string input = varied_data(600000, 11);
  write_file(dir.file("in"), input);
  // 262656 is 262144 + 512, just over the limit named in the warning. The input makes two full
  // blocks and a partial one of 600000 - 525312 = 74688 bytes, and the guess is 600000 / 262656 +
  // 1 = 3, the last argument of the reference image.
  process_result result = run_process({PROGRAM, "-b", "262656", dir.file("in"), dir.file("out")});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "WARNING: Blocksize 262656 may be too big for a kmalloc() (262144 max).\n" +
                            partial_read(600000 - 2 * 262656, 262656));
  EXPECT_TRUE(same_bytes(read_file(dir.file("out")), reference_image(input, 262656, -1, 3)));
}

}  // namespace
