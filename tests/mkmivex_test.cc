// End-to-end tests of the mkmivex program: each case runs the built binary and compares
// its exit status, standard output, standard error and output file with what they must
// be, the file byte for byte against blocks compressed here with zlib itself. Every
// case runs at several worker counts, and must give the same result at each.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "support/mkmivex_usage.h"
#include "support/process.h"
#include "support/reference_image.h"

using namespace testing_support;

namespace {

// Two tables of cases feed one runner. Each case holds command-line options, input bytes and the
// expected outcome; run_case lays out the input in a fresh temporary directory, starts the program
// and compares status, both streams and the output file. Expected text keeps placeholders for
// paths until run_case knows them. PROGRAM is both the command that is run and part of the
// expected usage and option errors, so both must come from the same string.
const std::string PROGRAM = MKMIVEX_PATH;

std::string usage_text() {
  return mkmivex_usage_text(PROGRAM);
}

enum class input_kind { regular_file, pipe, missing, directory };

// What the output file must look like after the run.
enum class output_kind {
  complete,    // the finished image of the whole input
  // With one block guessed the room is 136 + 4 * 2 = 144 bytes. It stays zero because the run ends
  // before the header and index are filled in.
  unfinished,  // the reserved room, zero, then the first `blocks_in_file` blocks
  empty,       // created, nothing written
  // Only {OUT} is looked at, so this also fits runs that write somewhere else, such as /dev/full.
  absent,      // never created
};

// The tables fill this struct by position, so adding or moving a field shifts the meaning of the
// rows. New fields belong at the end with a default, or every row needs checking.
struct conversion_case {
  // Shown through SCOPED_TRACE when a check fails, since one test runs a whole table.
  std::string name;
  // A last option of "-" also makes run_case leave out the input name. In any other position it
  // would not, and both default names would be passed.
  std::vector<std::string> options;
  std::string input;
  input_kind input_from = input_kind::regular_file;
  int status = 0;
  // Must match in full, so the order of the messages is tested too.
  std::string err;  // {IN} and {OUT} stand for the two paths
  // Compared as it stands: placeholders are not expanded here, unlike in err.
  std::string out;
  output_kind output = output_kind::complete;
  uint32_t blocksize = 65536;
  // -1 is zlib's default level, used when the options name none. It must agree with the options,
  // because the reference blocks are compressed at this level.
  int level = -1;
  // The size the program goes by, divided by the block size, plus one. This is not the real block
  // count: it sets the room for the index and so where the first block lies. 300000 bytes in
  // blocks of 65536 give 4 + 1 = 5.
  uint64_t guessed_blocks = 0;
  // Read only for unfinished output. It may exceed guessed_blocks, since a block beyond the guess
  // is still written before the run gives up.
  size_t blocks_in_file = 0;
  // The file names given after the options; {IN}, {OUT} and {DIR} stand for the input,
  // the output and the test's directory. Unset means {IN} {OUT}, or {OUT} after "-".
  std::optional<std::vector<std::string>> names;
};

// Sets the last field without spelling out all those before it in the row. An empty list is not
// the same as an unset one: it passes no file names at all, as no_arguments needs.
conversion_case with_names(conversion_case c, std::vector<std::string> names) {
  c.names = std::move(names);
  return c;
}

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  // The search resumes after the inserted text, so a replacement that contains the placeholder is
  // not expanded again. `from` must not be empty: an empty string matches everywhere and the loop
  // would not end.
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// The line appears even when the input ends on a block boundary, because the read after the last
// full block returns 0 bytes. An input of 65536 bytes therefore expects "0 bytes of 65536".
std::string partial_read(size_t bytes, uint32_t blocksize) {
  return "Partial read (" + std::to_string(bytes) + " bytes of " + std::to_string(blocksize) +
         "), padding with zeros.\n";
}

// `size_line` carries the size together with the words on where it came from. {OUT} is left for
// run_case to fill in, as is {IN} when passed as `infile`.
std::string settings_report(const std::string& size_line, uint32_t blocksize, uint64_t guessed,
                            int level, const std::string& infile) {
  // The index has one entry of 4 bytes more than the guessed blocks, because a block's end is read
  // from the next entry: 5 guessed blocks give 24 bytes.
  return "Input image size: " + size_line + "\nBlock size: " + std::to_string(blocksize) +
         "\nPreliminary number of blocks: " + std::to_string(guessed) +
         "\nIndex size set to: " + std::to_string(4 * guessed + 4) +
         " bytes\nCompression: " + std::to_string(level) +
         " (0 is no compression (silly), 1 is fastest, 9 is highest)\nInput file: " + infile +
         "\nOutput file: {OUT}\n";
}

// The per-block lines of -v -v for `blocks`, worked out from their zlib lengths.
std::string block_lines(const std::vector<std::string>& blocks, const std::string& input,
                        uint32_t blocksize) {
  std::string lines;
  uint64_t total = 0;
  for (size_t k = 0; k < blocks.size(); ++k) {
    // The last block may be short. `blocks` must not reach past the input: a block starting just
    // at its end would give 0 here and a division by zero below.
    uint64_t read = std::min<uint64_t>(blocksize, input.size() - k * blocksize);
    total += blocks[k].size();
    // The division truncates before the subtraction, so 20 bytes from 512 give 2000 / 512 = 3 and
    // a saving of 97%. The signed type matters for blocks that grow: 95 bytes from 88 give 107, so
    // -7%.
    long long saving = 100 - static_cast<long long>(blocks[k].size() * 100 / read);
    // Unlike the line above, this counts a short last block as a full one, and it truncates twice.
    // Blocks of 20 and 15 bytes at block size 512 give 35 / 2 = 17, then 1700 / 512 = 3, so 97%.
    // Reordering the operations would change the rounding and the expected text.
    long long total_saving = 100 - static_cast<long long>(total / (k + 1) * 100 / blocksize);
    char line[200];
    std::snprintf(line, sizeof line,
                  "Block# %5zu size %6llu -> %6zu (%lld%%), total compression %lld%%\n", k + 1,
                  static_cast<unsigned long long>(read), blocks[k].size(), saving, total_saving);
    lines += line;
  }
  return lines;
}

// The message brings its own blank line, so it must end in two newlines.
std::string refusal(const std::string& message) {
  return message + usage_text();
}

// The tables keep one case to a few lines, which the formatter would spread out.
// clang-format off
std::vector<conversion_case> command_line_cases() {
  // A usable input, so that the command line alone can cause the refusal.
  const std::string small(3000, 'a');
  return {
      with_names({"no_arguments", {}, small, input_kind::regular_file, 1,
                  refusal("ERROR: no infile/outfile present\n\n"), "", output_kind::absent},
                 {}),
      with_names({"one_file_name", {}, small, input_kind::regular_file, 1,
                  refusal("ERROR: no outfile present\n\n"), "", output_kind::absent},
                 {"{IN}"}),
      with_names({"three_file_names", {}, small, input_kind::regular_file, 1,
                  refusal("ERROR: too many filenames\n\n"), "", output_kind::absent},
                 {"{IN}", "{OUT}", "{OUT}"}),
      with_names({"option_argument_missing", {}, small, input_kind::regular_file, 1,
                  PROGRAM + ": option requires an argument -- 'b'\n" + usage_text(),
                  "Unknown option: ?\n", output_kind::absent},
                 {"{IN}", "{OUT}", "-b"}),
      {"block_size_zero", {"-b", "0"}, small, input_kind::regular_file, 1,
       refusal("Illegal block size. Specify a multiple of 512.\n\n"), "", output_kind::absent},
      {"block_size_not_multiple", {"-b", "1000"}, small, input_kind::regular_file, 1,
       refusal("Illegal block size. Specify a multiple of 512.\n\n"), "", output_kind::absent},
      {"block_size_negative", {"-b", "-512"}, small, input_kind::regular_file, 1,
       refusal("Illegal block size. Specify a multiple of 512.\n\n"), "", output_kind::absent},
      {"block_size_with_suffix", {"-b", "64k"}, small, input_kind::regular_file, 1,
       refusal("Illegal block size. Specify a multiple of 512.\n\n"), "", output_kind::absent},
      {"level_too_high", {"-c", "10"}, small, input_kind::regular_file, 1,
       refusal("Illegal compression rate. Legal values are 0-9.\n\n"), "", output_kind::absent},
      {"level_minus_one", {"-c", "-1"}, small, input_kind::regular_file, 1,
       refusal("Illegal compression rate. Legal values are 0-9.\n\n"), "", output_kind::absent},
      {"threads_negative", {"-T", "-1"}, small, input_kind::regular_file, 1,
       refusal("Illegal thread count. Legal values are 0-1024.\n\n"), "", output_kind::absent},
      {"threads_too_many", {"-T", "1025"}, small, input_kind::regular_file, 1,
       refusal("Illegal thread count. Legal values are 0-1024.\n\n"), "", output_kind::absent},
      {"unknown_option", {"-x"}, small, input_kind::regular_file, 1,
       PROGRAM + ": invalid option -- 'x'\n" + usage_text(), "Unknown option: ?\n",
       output_kind::absent},
      with_names({"refusal_before_file_names", {"-b", "1000"}, small, input_kind::regular_file, 1,
                  refusal("Illegal block size. Specify a multiple of 512.\n\n"), "",
                  output_kind::absent},
                 {"{IN}", "{OUT}", "{OUT}"}),
  };
}

// The last numbers in a row are block size, level, guessed blocks and, for unfinished output,
// blocks in the file. A guess of 30518 is the default size at work: 2000000000 / 65536 = 30517,
// plus one. It applies to pipes without a size and also to an empty file.
std::vector<conversion_case> conversion_cases() {
  const std::string text = varied_data(300000, 1);
  const std::string random700 = varied_data(700, 7);
  // One block wholly of zeros and one of 100 bytes at block size 512, so the per-block report
  // covers a full and a short block.
  std::string zeros_then_text(512, '\0');
  zeros_then_text += std::string(100, 'z');
  // The -v -v lines print compressed lengths, so the blocks are compressed here instead of fixing
  // numbers that depend on zlib.
  std::vector<std::string> verbose_blocks = reference_blocks(zeros_then_text, 512, -1);
  std::vector<std::string> text_blocks = reference_blocks(text, 65536, -1);
  // 600 bytes make two blocks of 512, one more than the single block guessed for a size of 0.
  std::vector<std::string> small_blocks = reference_blocks(std::string(600, 'q'), 512, -1);
  // -I overrides the file's size while -i does not. Once -I is given, a later -i replaces the
  // number but keeps it forced: "-I 100000 -i 0" guesses 0 / 512 + 1 = 1 block and fails on the
  // second. In the -v -v cases the first block's line comes before the partial-read message and
  // the second's after it. The second line holds a running total over both blocks, so the text is
  // built for both and the first line is cut off with substr.
  std::vector<conversion_case> cases = {
      {"empty_file", {}, "", input_kind::regular_file, 0, partial_read(0, 65536), "",
       output_kind::complete, 65536, -1, 30518},
      {"exactly_one_block", {}, std::string(65536, 'x'), input_kind::regular_file, 0,
       partial_read(0, 65536), "", output_kind::complete, 65536, -1, 2},
      {"short_last_block", {"-b", "512"}, random700, input_kind::regular_file, 0,
       partial_read(188, 512), "", output_kind::complete, 512, -1, 2},
      {"several_blocks", {}, text, input_kind::regular_file, 0, partial_read(300000 % 65536, 65536),
       "", output_kind::complete, 65536, -1, 5},
      {"from_pipe", {"-"}, text, input_kind::pipe, 0, partial_read(300000 % 65536, 65536), "",
       output_kind::complete, 65536, -1, 30518},
      {"size_option_loses_to_file_size", {"-b", "512", "-i", "0"}, std::string(600, 'q'),
       input_kind::regular_file, 0, partial_read(88, 512), "", output_kind::complete, 512, -1, 2},
      {"forced_size_too_small", {"-b", "512", "-I", "0"}, std::string(600, 'q'),
       input_kind::regular_file, 1,
       partial_read(88, 512) + "You guessed the number of blocks wrong. I will not continue...\n",
       "", output_kind::unfinished, 512, -1, 1, 2},
      {"forced_size_overrides_earlier_i", {"-b", "512", "-i", "100000", "-I", "700"},
       std::string(600, 'q'), input_kind::regular_file, 0, partial_read(88, 512), "",
       output_kind::complete, 512, -1, 2},
      {"later_i_keeps_size_forced", {"-b", "512", "-I", "100000", "-i", "0"},
       std::string(600, 'q'), input_kind::regular_file, 1,
       partial_read(88, 512) + "You guessed the number of blocks wrong. I will not continue...\n",
       "", output_kind::unfinished, 512, -1, 1, 2},
      {"level_from_text_is_zero", {"-c", "abc"}, text, input_kind::regular_file, 0,
       partial_read(300000 % 65536, 65536), "", output_kind::complete, 65536, 0, 5},
      {"sentence_of_F", {"-F"}, random700, input_kind::regular_file, 0,
       "Sorry, this will break with segmentation fault\n" + partial_read(700, 65536), "",
       output_kind::complete, 65536, -1, 1},
      {"missing_input", {}, "", input_kind::missing, 1,
       "Opening input: No such file or directory\n", "", output_kind::absent},
      {"directory_as_input", {}, "", input_kind::directory, 1,
       "Could not read from input file: Is a directory\n", "", output_kind::absent},
      {"verbose_file", {"-b", "512", "-v"}, random700, input_kind::regular_file, 0,
       "Input file size determined: 700\n" +
           settings_report("700 (determined from input file)", 512, 2, -1, "{IN}") +
           partial_read(188, 512) + "Counted number of blocks: 2 (guessed 2)\n",
       "", output_kind::complete, 512, -1, 2},
      {"verbose_pipe", {"-v", "-"}, text, input_kind::pipe, 0,
       settings_report("2000000000 (could not determine - set to default)", 65536, 30518, -1,
                       "<STDIN>") +
           partial_read(300000 % 65536, 65536) + "Counted number of blocks: 5 (guessed 30518)\n",
       "", output_kind::complete, 65536, -1, 30518},
      {"verbose_pipe_with_size", {"-v", "-i", "700", "-"}, random700, input_kind::pipe, 0,
       settings_report("700 could not determine - set to user specification", 65536, 1, -1,
                       "<STDIN>") +
           partial_read(700, 65536) + "Counted number of blocks: 1 (guessed 1)\n",
       "", output_kind::complete, 65536, -1, 1},
      {"verbose_default_size_given", {"-v", "-i", "2000000000", "-"}, random700, input_kind::pipe,
       0,
       settings_report("2000000000 (could not determine - set to default)", 65536, 30518, -1,
                       "<STDIN>") +
           partial_read(700, 65536) + "Counted number of blocks: 1 (guessed 30518)\n",
       "", output_kind::complete, 65536, -1, 30518},
      {"verbose_forced_size_past_32_bits", {"-v", "-I", "5000000000"}, random700,
       input_kind::regular_file, 0,
       settings_report("5000000000 (forced)", 65536, 76294, -1, "{IN}") +
           partial_read(700, 65536) + "Counted number of blocks: 1 (guessed 76294)\n",
       "", output_kind::complete, 65536, -1, 76294},
      {"pipe_size_past_32_bits", {"-i", "5000000000", "-"}, text, input_kind::pipe, 0,
       partial_read(300000 % 65536, 65536), "", output_kind::complete, 65536, -1, 76294},
      // The smallest size whose index, 1073741790 entries for blocks of 512 bytes, would
      // put the first block at 4 GiB, an offset that 32 bits cannot hold.
      {"index_past_4_GiB", {"-b", "512", "-i", "549755795456", "-"}, text, input_kind::pipe, 1,
       "Image too large: offsets past 4 GiB cannot be stored.\n", "", output_kind::empty},
      {"verbose_forced", {"-v", "-I", "700"}, random700, input_kind::regular_file, 0,
       settings_report("700 (forced)", 65536, 1, -1, "{IN}") + partial_read(700, 65536) +
           "Counted number of blocks: 1 (guessed 1)\n",
       "", output_kind::complete, 65536, -1, 1},
      {"very_verbose_blocks", {"-v", "-v", "-b", "512"}, zeros_then_text, input_kind::regular_file,
       0,
       "Option v with possible sub-option (none)\nOption b with possible sub-option 512\n"
       "Input file size determined: 612\n" +
           settings_report("612 (determined from input file)", 512, 2, -1, "{IN}") +
           block_lines({verbose_blocks[0]}, zeros_then_text, 512) + partial_read(100, 512) +
           block_lines(verbose_blocks, zeros_then_text, 512).substr(
               block_lines({verbose_blocks[0]}, zeros_then_text, 512).size()) +
           "Counted number of blocks: 2 (guessed 2)\n",
       "", output_kind::complete, 512, -1, 2},
      {"very_verbose_wrong_guess", {"-v", "-v", "-b", "512", "-I", "0"}, std::string(600, 'q'),
       input_kind::regular_file, 1,
       "Option v with possible sub-option (none)\nOption b with possible sub-option 512\n"
       "Option I with possible sub-option 0\n" +
           settings_report("0 (forced)", 512, 1, -1, "{IN}") +
           block_lines({small_blocks[0]}, std::string(600, 'q'), 512) + partial_read(88, 512) +
           block_lines(small_blocks, std::string(600, 'q'), 512)
               .substr(block_lines({small_blocks[0]}, std::string(600, 'q'), 512).size()) +
           "You guessed the number of blocks wrong. I will not continue...\n",
       "", output_kind::unfinished, 512, -1, 1, 2},
  };
  // {DIR} exists already, so opening it for writing fails before any input is reported as read.
  cases.push_back(with_names({"output_is_directory", {}, random700, input_kind::regular_file, 1,
                              "Opening output: Is a directory\n", "", output_kind::absent},
                             {"{IN}", "{DIR}"}));
  // Writes to /dev/full fail with "No space left on device". Here there are blocks to write, so
  // the failure is met on block data.
  cases.push_back(with_names({"output_device_full", {}, text, input_kind::regular_file, 1,
                              "Could not write to output file\n", "", output_kind::absent},
                             {"{IN}", "/dev/full"}));
  // An empty input has no blocks, so the first write to fail is the header's, after the partial
  // read is reported.
  cases.push_back(with_names({"output_device_full_header", {}, "", input_kind::regular_file, 1,
                              partial_read(0, 65536) +
                                  "Cannot write header, image will not work: reason No space "
                                  "left on device\n",
                              "", output_kind::absent},
                             {"{IN}", "/dev/full"}));
  // 300000 bytes make one full block and one of 37856 bytes, which also fills the guess of 2
  // exactly.
  cases.push_back({"largest_quiet_block_size", {"-b", "262144"}, text, input_kind::regular_file, 0,
                   partial_read(300000 % 262144, 262144), "", output_kind::complete, 262144, -1,
                   2});
  // Many small blocks: 585 full ones and one of 480 bytes, 586 in all.
  cases.push_back({"smallest_block_size", {"-b", "512", "-c", "9"}, text, input_kind::regular_file,
                   0, partial_read(300000 % 512, 512), "", output_kind::complete, 512, 9,
                   300000 / 512 + 1});
  // Each level gets its own reference image, so an option that is accepted but not passed on to
  // zlib shows up as a difference in bytes. 300000 / 4096 + 1 = 74 blocks.
  for (int level = 0; level <= 9; ++level) {
    cases.push_back({"level_" + std::to_string(level), {"-b", "4096", "-c", std::to_string(level)},
                     text, input_kind::regular_file, 0, partial_read(300000 % 4096, 4096), "",
                     output_kind::complete, 4096, level, 300000 / 4096 + 1});
  }
  return cases;
}

// clang-format on

// Lays out the input, runs the case with the given worker count and checks everything.
void run_case(const conversion_case& c, const std::string& threads) {
  temp_dir dir;
  // The names must differ from the missing input's name below, and the output path must not exist
  // before the run, or the absent check would fail.
  std::string in_path = dir.file("input.iso");
  std::string out_path = dir.file("output.mivex");
  process_options options;
  switch (c.input_from) {
    case input_kind::regular_file:
      write_file(in_path, c.input);
      break;
    case input_kind::pipe:
      // No file is created at in_path; such cases end their options with "-", so the path is not
      // passed either.
      options.stdin_data = c.input;
      break;
    case input_kind::missing:
      in_path = dir.file("no-such-file");
      break;
    case input_kind::directory:
      // The temporary directory itself serves as the input: it can be opened, but reading it
      // fails.
      in_path = dir.path();
      break;
  }
  // Captures the paths by reference and is defined after the switch, so {IN} becomes the path the
  // switch settled on.
  auto expand = [&](const std::string& text) {
    return replace_all(replace_all(replace_all(text, "{IN}", in_path), "{OUT}", out_path), "{DIR}",
                       dir.path());
  };
  // -T comes before the case's options on purpose. With -v -v the program reports each option it
  // meets from the second -v on, so a -T placed later would add a line that the tables do not
  // expect. A case's own -T still gets checked, as the thread refusals show.
  std::vector<std::string> argv = {PROGRAM, "-T", threads};
  argv.insert(argv.end(), c.options.begin(), c.options.end());
  bool reads_stdin = !c.options.empty() && c.options.back() == "-";
  std::vector<std::string> names =
      reads_stdin ? std::vector<std::string>{"{OUT}"} : std::vector<std::string>{"{IN}", "{OUT}"};
  // value_or keeps an empty list that was set, so no_arguments really runs without names.
  for (const std::string& name : c.names.value_or(names)) {
    argv.push_back(expand(name));
  }
  process_result result = run_process(argv, options);
  std::string expected_err = expand(c.err);
  // These checks do not stop the run on failure, so one bad case still shows status, both streams
  // and the file, and the cases after it run too.
  EXPECT_EQ(result.status, c.status);
  EXPECT_EQ(result.out, c.out);
  EXPECT_EQ(result.err, expected_err);
  switch (c.output) {
    case output_kind::complete:
      // Builds the whole expected image from the input, so header, index and padding of the last
      // block are compared along with the compressed data.
      EXPECT_TRUE(same_bytes(read_file(out_path),
                             reference_image(c.input, c.blocksize, c.level, c.guessed_blocks)));
      break;
    case output_kind::unfinished:
      EXPECT_TRUE(same_bytes(read_file(out_path),
                             unfinished_image(reference_blocks(c.input, c.blocksize, c.level),
                                              c.guessed_blocks, c.blocks_in_file)));
      break;
    case output_kind::empty:
      // Checked on its own, so that the file's existence does not rest on how read_file treats a
      // missing one.
      EXPECT_TRUE(file_exists(out_path));
      EXPECT_TRUE(same_bytes(read_file(out_path), ""));
      break;
    case output_kind::absent:
      EXPECT_FALSE(file_exists(out_path));
      break;
  }
}

// The parameter is a string because it goes straight into the argument list and into the test's
// name.
class worker_counts : public testing::TestWithParam<std::string> {};

TEST_P(worker_counts, command_line_refusals) {
  for (const conversion_case& c : command_line_cases()) {
    SCOPED_TRACE(c.name);
    run_case(c, GetParam());
  }
}

TEST_P(worker_counts, conversions) {
  for (const conversion_case& c : conversion_cases()) {
    SCOPED_TRACE(c.name);
    run_case(c, GetParam());
  }
}

// "0" is a legal count as well and must give the same bytes as the others. The generator names the
// tests by count, for example mkmivex/worker_counts.conversions/T8; the names must stay unique.
INSTANTIATE_TEST_SUITE_P(mkmivex, worker_counts, testing::Values("1", "2", "8", "0"),
                         [](const auto& info) { return "T" + info.param; });

}  // namespace
