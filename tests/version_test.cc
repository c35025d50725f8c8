// End-to-end tests of -V in both programs: the version line on standard output, and
// nothing else done.
#include <gtest/gtest.h>

#include <string>

#include "support/mkmivex_usage.h"
#include "support/process.h"

using namespace testing_support;

namespace {

const std::string PROGRAM = MKMIVEX_PATH;
const std::string UNMIVEX = UNMIVEX_PATH;
// The version CMake's project() line sets, handed to this test by the build.
const std::string VERSION_LINE = std::string("mkmivex ") + PROJECT_VERSION_TEXT + "\n";

// -V is not listed: the usage text stays the seven lines it always was.
std::string usage_text() {
  return mkmivex_usage_text(PROGRAM);
}

TEST(mkmivex_version, prints_the_project_version_and_succeeds) {
  process_result result = run_process({PROGRAM, "-V"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, VERSION_LINE);
  EXPECT_EQ(result.err, "");
}

TEST(mkmivex_version, converts_nothing_and_touches_no_file) {
  temp_dir dir;
  write_file(dir.file("in"), std::string(4096, 'x'));
  process_result result = run_process({PROGRAM, "-V", dir.file("in"), dir.file("out")});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, VERSION_LINE);
  EXPECT_EQ(result.err, "");
  EXPECT_FALSE(file_exists(dir.file("out")));
}

TEST(mkmivex_version, options_before_it_are_echoed_and_checked) {
  process_result echoed = run_process({PROGRAM, "-v", "-v", "-V"});
  EXPECT_EQ(echoed.status, 0);
  EXPECT_EQ(echoed.out, VERSION_LINE);
  EXPECT_EQ(echoed.err,
            "Option v with possible sub-option (none)\n"
            "Option V with possible sub-option (none)\n");

  process_result refused = run_process({PROGRAM, "-c", "10", "-V"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err, "Illegal compression rate. Legal values are 0-9.\n\n" + usage_text());
}

TEST(mkmivex_version, a_failed_write_of_the_line_is_a_failure) {
  process_result result = run_process({"/bin/sh", "-c", "exec \"$0\" -V >/dev/full", PROGRAM});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "");
}

TEST(unmivex_version, prints_the_project_version_and_reads_nothing) {
  temp_dir dir;
  // The long form, whole or cut short as getopt_long allows, says the same.
  for (const char* option : {"-V", "--version", "--vers"}) {
    SCOPED_TRACE(option);
    process_result result = run_process({UNMIVEX, "-t", option, dir.file("missing")});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, std::string("unmivex ") + PROJECT_VERSION_TEXT + "\n");
    EXPECT_EQ(result.err, "");
  }
}

TEST(unmivex_version, a_refusal_before_it_wins) {
  // Exactly what the unknown option alone draws: its message and a pointer to --help.
  process_result alone = run_process({UNMIVEX, "-q"});
  process_result result = run_process({UNMIVEX, "-q", "-V"});
  EXPECT_EQ(result.status, 2);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, alone.err);
  EXPECT_EQ(result.err, "unmivex: unknown option -q\nTry 'unmivex --help' for more information.\n");
}

TEST(unmivex_version, a_failed_write_of_the_line_is_a_failure) {
  process_result result = run_process({"/bin/sh", "-c", "exec \"$0\" -V >/dev/full", UNMIVEX});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "");
}

}  // namespace
