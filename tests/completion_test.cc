// The bash completion of the three programs, in a real bash: bash-completion's main
// script is loaded, then the completion file; each case sets the words as bash hands
// them to a completion function, calls the function that `complete -p` names for the
// program, and compares everything it offers.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <string>
#include <vector>

#include "support/process.h"

using namespace testing_support;

namespace {

const std::string BASH = BASH_PATH;
const std::string MAIN_SCRIPT = BASH_COMPLETION_SCRIPT;
const std::string COMPLETION = COMPLETION_PATH;

// $1: bash-completion's main script, $2: the completion file, $3: the directory to
// complete file names in, the rest: the words, the last one being completed. bash cuts
// "--cacert=x" into the words "--cacert", "=" and "x", and the line holds them without
// spaces between. What is offered is printed one to a line, sorted, as bash shows it.
const char SESSION[] = R"(
source "$1" || exit 2
source "$2" || exit 2
cd "$3" || exit 2
shift 3
COMP_WORDS=("$@")
COMP_CWORD=$(($# - 1))
COMP_LINE=$1
for ((i = 1; i < $#; i++)); do
  word=${COMP_WORDS[i]}
  if [[ $word == = || ${COMP_WORDS[i - 1]} == = ]]; then
    COMP_LINE+=$word
  else
    COMP_LINE+=" $word"
  fi
done
COMP_POINT=${#COMP_LINE}
[[ $(complete -p "$1") =~ -F\ ([^ ]+) ]] || exit 3
"${BASH_REMATCH[1]}" "$1" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
if ((${#COMPREPLY[@]} > 0)); then
  printf '%s\n' "${COMPREPLY[@]}" | LC_ALL=C sort
fi
)";

struct completion_case {
  std::vector<std::string> words;
  std::string offered;
};

// In the directory: two files and a directory, all starting with "l" or "m".
const std::string ALL_FILES = "live.iso\nlive.mivex\nmnt\n";

// clang-format off
const completion_case CASES[] = {
    // Options, from a prefix; mkmivex has short options only.
    {{"mkmivex", "-"}, "-C\n-F\n-I\n-T\n-V\n-b\n-c\n-i\n-v\n"},
    {{"mkmivex", "--"}, ""},
    {{"unmivex", "-"},
     "--help\n--json\n--length\n--make-manifest\n--manifest\n--offset\n--show-trace\n"
     "--signature\n--trust\n--version\n-T\n-V\n-h\n-j\n-l\n-t\n-v\n"},
    {{"unmivex", "--ma"}, "--make-manifest\n--manifest\n"},
    {{"unmivex", "--js"}, "--json\n"},
    {{"unmivex", "-v", "--o"}, "--offset\n"},
    {{"mivexfuse", "-"},
     "--cacert\n--cache-dir\n--cache-dir-size\n--header-file\n--help\n--manifest\n--mount-fs\n"
     "--prefetch\n--read-ahead\n--record\n--seed\n--signature\n--trust\n--version\n-V\n-c\n"
     "-f\n-h\n-o\n"},
    {{"mivexfuse", "--s"}, "--seed\n--signature\n"},
    {{"mivexfuse", "--he"}, "--header-file\n--help\n"},
    // Unknown options complete to nothing.
    {{"mkmivex", "-x"}, ""},
    {{"unmivex", "--jsx"}, ""},
    {{"mivexfuse", "--cache"}, "--cache-dir\n--cache-dir-size\n"},
    {{"mivexfuse", "--cachx"}, ""},
    // Option arguments: levels are offered, sizes, counts and mount options are not.
    {{"mkmivex", "-c", ""}, "0\n1\n2\n3\n4\n5\n6\n7\n8\n9\n"},
    {{"mkmivex", "-C", "1"}, "1\n10\n11\n12\n"},
    {{"mkmivex", "-b", ""}, ""},
    {{"unmivex", "-T", ""}, ""},
    {{"unmivex", "--offset", "="}, ""},
    {{"unmivex", "--length", ""}, ""},
    {{"unmivex", "--make-manifest", "l"}, "live.iso\nlive.mivex\n"},
    {{"unmivex", "-t", "--manifest", "=", "m"}, "mnt\n"},
    {{"unmivex", "-t", "--manifest", "m", "--trust", ""}, ALL_FILES},
    {{"unmivex", "--trust", "k", "--signature", "m", "live.mivex", ""}, ALL_FILES},
    {{"mivexfuse", "-o", ""}, ""},
    {{"mivexfuse", "-c", "l"}, ""},
    {{"mivexfuse", "--read-ahead", ""}, ""},
    {{"mivexfuse", "--mount-fs", ""}, "mnt\n"},
    {{"mivexfuse", "--cache-dir", ""}, "mnt\n"},
    {{"mivexfuse", "--cache-dir-size", ""}, ""},
    // An option that takes no argument given one.
    {{"unmivex", "--json", "="}, ""},
    // File names.
    {{"mkmivex", ""}, ALL_FILES},
    {{"mkmivex", "-c", "9", "live.iso", "l"}, "live.iso\nlive.mivex\n"},
    {{"unmivex", "-t", ""}, ALL_FILES},
    {{"unmivex", "--offset", "10", "live.mivex", "m"}, "mnt\n"},
    {{"mivexfuse", "--cacert", "=", "l"}, "live.iso\nlive.mivex\n"},
    {{"mivexfuse", "--header-file", ""}, ALL_FILES},
    {{"mivexfuse", "--trust", ""}, ALL_FILES},
    {{"mivexfuse", "--manifest", "=", "l"}, "live.iso\nlive.mivex\n"},
    {{"mivexfuse", "--signature", "m"}, "mnt\n"},
    {{"mivexfuse", "--record", "l"}, "live.iso\nlive.mivex\n"},
    {{"mivexfuse", "--seed", ""}, ALL_FILES},
    {{"mivexfuse", "--seed", "m", "--seed", "=", "l"}, "live.iso\nlive.mivex\n"},
    {{"mivexfuse", "--prefetch", "n"}, "none\n"},
    {{"mivexfuse", "--prefetch", "a"}, "all\n"},
    {{"mivexfuse", "--prefetch", ""}, "all\nlive.iso\nlive.mivex\nmnt\nnone\n"},
    {{"mivexfuse", "--prefetch", "=", "m"}, "mnt\n"},
    {{"mivexfuse", "--prefetch", "live.trace", "live.mivex", ""}, "mnt\n"},
    {{"unmivex", "--show-trace", "l"}, "live.iso\nlive.mivex\n"},
    // mivexfuse's second name is a directory, wherever the options are.
    {{"mivexfuse", ""}, ALL_FILES},
    {{"mivexfuse", "live.mivex", ""}, "mnt\n"},
    {{"mivexfuse", "-f", "-c", "64M", "live.mivex", "-o", "ro", ""}, "mnt\n"},
    {{"mivexfuse", "-", ""}, "mnt\n"},
    {{"mivexfuse", "--trust", "live.pub", "--manifest", "m", "live.mivex", ""}, "mnt\n"},
    // With --mount-fs the directory is its argument, and the one name is the image.
    {{"mivexfuse", "--mount-fs", "mnt", ""}, ALL_FILES},
    {{"mivexfuse", "--mount-fs", "mnt", "live.mivex", ""}, ALL_FILES},
};
// clang-format on

TEST(completion, offers_the_options_and_file_names_of_each_program) {
  struct stat status;
  if (stat(MAIN_SCRIPT.c_str(), &status) != 0) {
    GTEST_SKIP() << "bash-completion's main script " << MAIN_SCRIPT
                 << " is missing (install bash-completion)";
  }
  temp_dir dir;
  write_file(dir.file("live.iso"), "iso");
  write_file(dir.file("live.mivex"), "image");
  ASSERT_EQ(mkdir(dir.file("mnt").c_str(), 0755), 0);
  for (const completion_case& c : CASES) {
    std::string line;
    for (const std::string& word : c.words) {
      line += "[" + word + "]";
    }
    SCOPED_TRACE(line);
    std::vector<std::string> argv = {BASH,   "--norc",    "--noprofile", "-c",      SESSION,
                                     "bash", MAIN_SCRIPT, COMPLETION,    dir.path()};
    argv.insert(argv.end(), c.words.begin(), c.words.end());
    process_result result = run_process(argv);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, c.offered);
    EXPECT_EQ(result.err, "");
  }
}

}  // namespace
