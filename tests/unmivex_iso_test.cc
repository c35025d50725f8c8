// The round trip a user makes: an ISO 9660 image of a directory tree, made with
// xorriso, compressed with mkmivex and extracted again with unmivex. The extracted
// image must be the ISO byte for byte, and an ISO reader that is none of ours
// (bsdtar, from libarchive) must find the tree in it, every file with its contents.
#include <gtest/gtest.h>

#include <unistd.h>
#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/reference_image.h"

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

const std::string MKMIVEX = MKMIVEX_PATH;
const std::string UNMIVEX = UNMIVEX_PATH;

std::string find_program(const std::string& name) {
  std::istringstream path(getenv("PATH") != nullptr ? getenv("PATH") : "/usr/bin:/bin");
  std::string directory;
  while (std::getline(path, directory, ':')) {
    std::string candidate = directory + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return "";
}

// A small tree with the things an ISO must keep apart: nesting, an empty file and an
// empty directory, a name with spaces, a file of many blocks, and long runs of zeros.
void make_tree(const std::string& root) {
  fs::create_directories(root + "/etc/conf.d");
  fs::create_directories(root + "/usr/share/doc/a package");
  fs::create_directories(root + "/empty dir");
  write_file(root + "/etc/hostname", "live\n");
  write_file(root + "/etc/conf.d/empty", "");
  write_file(root + "/usr/share/doc/a package/README", varied_data(5000, 21));
  write_file(root + "/usr/big.bin", varied_data(700000, 22));
  write_file(root + "/usr/zeros", std::string(300000, '\0'));
}

std::vector<std::string> tree_listing(const std::string& root) {
  std::vector<std::string> names = {"."};
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root)) {
    names.push_back(fs::relative(entry.path(), root).string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> result;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    result.push_back(line);
  }
  std::sort(result.begin(), result.end());
  return result;
}

class iso_round_trip : public testing::Test {
 protected:
  void SetUp() override {
    xorriso_ = find_program("xorriso");
    bsdtar_ = find_program("bsdtar");
    ASSERT_NE(xorriso_, "") << "xorriso is needed (scripts/install-deps.sh installs it)";
    ASSERT_NE(bsdtar_, "") << "bsdtar is needed (libarchive-tools; scripts/install-deps.sh)";
    make_tree(dir_.file("tree"));
    process_result made = run_process(
        {xorriso_, "-as", "mkisofs", "-quiet", "-R", "-J", "-o", iso_path(), dir_.file("tree")});
    ASSERT_EQ(made.status, 0) << made.err;
    iso_ = read_file(iso_path());
    ASSERT_GT(iso_.size(), 1000000u);
  }

  std::string iso_path() const { return dir_.file("tree.iso"); }

  // What an independent reader finds in `image`: the listing, and each file's bytes.
  void expect_the_tree_in(const std::string& image) {
    process_result listed = run_process({bsdtar_, "-tf", image});
    ASSERT_EQ(listed.status, 0) << listed.err;
    EXPECT_EQ(lines(listed.out), tree_listing(dir_.file("tree")));
    std::string unpacked = dir_.file("unpacked");
    fs::remove_all(unpacked);
    fs::create_directories(unpacked);
    process_result extracted = run_process({bsdtar_, "-xf", image, "-C", unpacked});
    ASSERT_EQ(extracted.status, 0) << extracted.err;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(dir_.file("tree"))) {
      if (entry.is_regular_file()) {
        std::string name = fs::relative(entry.path(), dir_.file("tree")).string();
        SCOPED_TRACE(name);
        EXPECT_TRUE(same_bytes(read_file(unpacked + "/" + name), read_file(entry.path())));
      }
    }
  }

  temp_dir dir_;
  std::string xorriso_;
  std::string bsdtar_;
  std::string iso_;
};

// With a block size that divides the ISO's, the extracted image is the ISO exactly; at
// the default size the last block is padded with zeros, which the ISO reader ignores.
TEST_F(iso_round_trip, extracted_image_is_the_iso) {
  for (std::string blocksize : {"2048", "65536"}) {
    SCOPED_TRACE("block size " + blocksize);
    std::string image = dir_.file("tree.mivex");
    process_result compressed = run_process({MKMIVEX, "-b", blocksize, iso_path(), image});
    ASSERT_EQ(compressed.status, 0) << compressed.err;
    uint64_t block = std::stoul(blocksize);
    std::string expected = iso_;
    expected.resize((iso_.size() + block - 1) / block * block, '\0');
    for (std::string workers : {"1", "3", "0"}) {
      SCOPED_TRACE("-T " + workers);
      std::string out = dir_.file("out.iso");
      process_result from_file = run_process({UNMIVEX, "-T", workers, image, out});
      EXPECT_EQ(from_file.status, 0);
      EXPECT_EQ(from_file.err, "");
      EXPECT_TRUE(same_bytes(read_file(out), expected));
      process_options pipe;
      pipe.stdin_path = image;
      process_result from_pipe = run_process({UNMIVEX, "-T", workers, "-", "-"}, pipe);
      EXPECT_EQ(from_pipe.status, 0);
      EXPECT_EQ(from_pipe.err, "");
      EXPECT_TRUE(same_bytes(from_pipe.out, expected));
      process_result tested = run_process({UNMIVEX, "-T", workers, "-t", image});
      EXPECT_EQ(tested.status, 0);
      EXPECT_EQ(tested.err, "");
    }
    expect_the_tree_in(dir_.file("out.iso"));
  }
}

// The ISO itself, handed to unmivex by mistake, is named for what it is.
TEST_F(iso_round_trip, the_iso_itself_is_named) {
  process_result tested = run_process({UNMIVEX, "-t", iso_path()});
  EXPECT_EQ(tested.status, 1);
  EXPECT_EQ(tested.out, "");
  EXPECT_EQ(tested.err,
            "unmivex: " + iso_path() +
                ": an ISO 9660 image, not a compressed image (make one with mkmivex)\n");
}

}  // namespace
