// End-to-end tests of unmivex --json: standard output is read back with a JSON parser and
// compared, whole, with the object the image's own figures call for; the status and
// standard error are those of the same run without --json.
#include <gtest/gtest.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/foreign_files.h"
#include "support/process.h"
#include "support/reference_image.h"

using namespace testing_support;
using nlohmann::json;

namespace {

const std::string UNMIVEX = UNMIVEX_PATH;
const std::string STDIN_NAME = "(standard input)";

std::string n(uint64_t value) {
  return std::to_string(value);
}

using test_image = zlib_image;

test_image small_image(const std::string& data, uint64_t room,
                       const std::vector<size_t>& spoilt = {}) {
  return make_zlib_image(data, 4096, 6, room, spoilt);
}

// What the object says of an image whose header and index are sound.
json layout_of(const test_image& image, const std::string& name, bool inflated) {
  uint64_t count = image.blocks.size();
  uint64_t uncompressed = count * image.blocksize;
  uint64_t compressed = image.entry(count);
  return {
      {"format", 1},
      {"image", name},
      {"verdict", "sound"},
      {"problem", nullptr},
      {"blocks_inflated", inflated},
      {"block_size", image.blocksize},
      {"block_count", count},
      {"uncompressed_size", uncompressed},
      {"compressed_size", compressed},
      {"ratio", count == 0
                    ? json()
                    : json(static_cast<double>(compressed) / static_cast<double>(uncompressed))},
      {"index_room_bytes", 4 * image.room},
      {"index_room_entries", image.room},
      {"index_used_bytes", 4 * (count + 1)},
      {"index_slack_bytes", 4 * (image.room - count - 1)},
      {"standard_script", true},
      {"blocks_checked", inflated ? count : 0},
      {"blocks_damaged", 0},
      {"damaged_blocks", json::array()},
      {"warnings", json::array()},
      {"manifest", nullptr},
  };
}

// What the object says of a file whose header could not be read, or was bad.
json unusable(const std::string& name, bool inflated, const std::string& problem) {
  json object = {{"format", 1},
                 {"image", name},
                 {"verdict", "unusable"},
                 {"problem", problem},
                 {"blocks_inflated", inflated},
                 {"blocks_checked", 0},
                 {"blocks_damaged", 0},
                 {"damaged_blocks", json::array()},
                 {"warnings", json::array()},
                 {"manifest", nullptr}};
  for (const char* key : {"block_size", "block_count", "uncompressed_size", "compressed_size",
                          "ratio", "index_room_bytes", "index_room_entries", "index_used_bytes",
                          "index_slack_bytes", "standard_script"}) {
    object[key] = nullptr;
  }
  return object;
}

// The messages of a run, each without "unmivex: NAME: " and its newline: the sentences
// the object must repeat.
std::vector<std::string> sentences(const std::string& err, const std::string& name) {
  std::vector<std::string> lines;
  const std::string front = "unmivex: " + name + ": ";
  size_t at = 0;
  while (at < err.size()) {
    size_t end = err.find('\n', at);
    std::string line = err.substr(at, end - at);
    EXPECT_EQ(line.rfind(front, 0), 0u) << line;
    lines.push_back(line.substr(front.size()));
    at = end + 1;
  }
  return lines;
}

// A block in the object's list, with the sentence its message gave.
json damaged_block(const test_image& image, size_t k, const std::string& sentence) {
  return {{"block", k}, {"offset", image.entry(k)}, {"problem", sentence}};
}

// Runs the same options with and without --json: the status and standard error agree,
// the text run's standard output is left aside, and the JSON run's holds one object.
struct json_run {
  int status = -1;
  std::string err;
  json object;
};

json_run run_json(const std::vector<std::string>& options, const std::string& image_arg,
                  const process_options& how = {}) {
  std::vector<std::string> text_args = {UNMIVEX};
  text_args.insert(text_args.end(), options.begin(), options.end());
  text_args.push_back(image_arg);
  std::vector<std::string> json_args = text_args;
  json_args.insert(json_args.begin() + 1, "--json");
  process_result text = run_process(text_args, how);
  process_result with_json = run_process(json_args, how);
  EXPECT_EQ(with_json.status, text.status);
  EXPECT_EQ(with_json.err, text.err);
  EXPECT_FALSE(with_json.out.empty());
  EXPECT_EQ(with_json.out.back(), '\n');
  json_run run{with_json.status, with_json.err, json::parse(with_json.out, nullptr, false)};
  EXPECT_FALSE(run.object.is_discarded()) << with_json.out;
  return run;
}

// The keys' types, as the manual page gives them, hold whatever the values.
void expect_documented_types(const json& object) {
  EXPECT_TRUE(object["format"].is_number_integer());
  EXPECT_TRUE(object["image"].is_string());
  EXPECT_TRUE(object["verdict"].is_string());
  EXPECT_TRUE(object["problem"].is_string() || object["problem"].is_null());
  EXPECT_TRUE(object["blocks_inflated"].is_boolean());
  for (const char* key :
       {"block_size", "block_count", "uncompressed_size", "compressed_size", "index_room_bytes",
        "index_room_entries", "index_used_bytes", "index_slack_bytes"}) {
    EXPECT_TRUE(object[key].is_number_unsigned() || object[key].is_null()) << key;
  }
  EXPECT_TRUE(object["ratio"].is_number_float() || object["ratio"].is_null());
  EXPECT_TRUE(object["standard_script"].is_boolean() || object["standard_script"].is_null());
  EXPECT_TRUE(object["blocks_checked"].is_number_unsigned());
  EXPECT_TRUE(object["blocks_damaged"].is_number_unsigned());
  EXPECT_TRUE(object["damaged_blocks"].is_array());
  EXPECT_TRUE(object["warnings"].is_array());
}

const test_image& four_blocks() {
  static const test_image image = small_image(varied_data(4 * 4096 - 1000, 1), 7);
  return image;
}

TEST(unmivex_json, sound_images) {
  const test_image& good = four_blocks();
  test_image empty = small_image("", 3);
  temp_dir dir;
  write_file(dir.file("good"), good.bytes);
  write_file(dir.file("empty"), empty.bytes);
  struct sound_case {
    std::string name;
    std::vector<std::string> options;
    std::string file;
    const test_image& image;
    bool inflated;
  };
  const std::vector<sound_case> cases = {
      {"listing", {"-l"}, "good", good, false},
      {"testing", {"-t"}, "good", good, true},
      {"both_verbose", {"-t", "-l", "-v"}, "good", good, true},
      {"no_blocks", {"-l", "-t"}, "empty", empty, true},
  };
  for (const sound_case& c : cases) {
    SCOPED_TRACE(c.name);
    json_run run = run_json(c.options, dir.file(c.file));
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.object, layout_of(c.image, dir.file(c.file), c.inflated));
    expect_documented_types(run.object);
  }
}

TEST(unmivex_json, image_from_standard_input_with_a_warning) {
  const test_image& good = four_blocks();
  process_options pipe;
  pipe.stdin_data = good.bytes + std::string(100, 'x');
  json_run run = run_json({"-t"}, "-", pipe);
  EXPECT_EQ(run.status, 0);
  json expected = layout_of(good, STDIN_NAME, true);
  expected["warnings"] = {"trailing data after the end offset " + n(good.bytes.size()) +
                          ", ignored"};
  EXPECT_EQ(run.object, expected);
  EXPECT_EQ(run.err, "unmivex: (standard input): warning: " +
                         expected["warnings"][0].get<std::string>() + "\n");
}

// Without -v the first damaged block ends the check; with it every one is listed. -l
// alone inflates nothing, so damage inside the blocks is not seen, and the object says
// the blocks were not inflated.
TEST(unmivex_json, damaged_blocks) {
  test_image damaged = small_image(varied_data(4 * 4096 - 1000, 1), 7, {1, 3});
  test_image cut = four_blocks();
  uint64_t cut_at = cut.entry(2) + 10;
  cut.bytes.resize(cut_at);
  temp_dir dir;
  write_file(dir.file("damaged"), damaged.bytes);
  write_file(dir.file("cut"), cut.bytes);
  const std::string spoilt = dir.file("damaged");

  json_run first = run_json({"-t"}, spoilt);
  EXPECT_EQ(first.status, 1);
  std::vector<std::string> said = sentences(first.err, spoilt);
  ASSERT_EQ(said.size(), 1u);
  EXPECT_EQ(said[0], "block 1 at offset " + n(damaged.entry(1)) +
                         ": it is not a valid zlib stream: incorrect data check");
  json expected = layout_of(damaged, spoilt, true);
  expected["verdict"] = "damaged";
  expected["problem"] = said[0];
  expected["blocks_checked"] = 2;
  expected["blocks_damaged"] = 1;
  expected["damaged_blocks"] = {damaged_block(damaged, 1, said[0])};
  EXPECT_EQ(first.object, expected);

  json_run every = run_json({"-t", "-v"}, spoilt);
  EXPECT_EQ(every.status, 1);
  said = sentences(every.err, spoilt);
  ASSERT_EQ(said.size(), 3u);  // two damaged blocks, then the summary
  expected["blocks_checked"] = 4;
  expected["blocks_damaged"] = 2;
  expected["damaged_blocks"] = {damaged_block(damaged, 1, said[0]),
                                damaged_block(damaged, 3, said[1])};
  EXPECT_EQ(every.object, expected);

  json_run listed = run_json({"-l"}, spoilt);
  EXPECT_EQ(listed.status, 0);
  EXPECT_EQ(listed.object, layout_of(damaged, spoilt, false));

  // The file ends inside block 2: that block is damaged, as far as -l checks too.
  for (bool inflated : {true, false}) {
    SCOPED_TRACE(inflated ? "-t" : "-l");
    json_run truncated = run_json({inflated ? "-t" : "-l"}, dir.file("cut"));
    EXPECT_EQ(truncated.status, 1);
    said = sentences(truncated.err, dir.file("cut"));
    ASSERT_EQ(said.size(), 1u);
    EXPECT_EQ(said[0], "truncated: the file ends at offset " + n(cut_at) +
                           ", inside block 2 (offset " + n(cut.entry(2)) + " to " +
                           n(cut.entry(3)) + ")");
    json object = layout_of(cut, dir.file("cut"), inflated);
    object["verdict"] = "damaged";
    object["problem"] = said[0];
    object["blocks_checked"] = inflated ? 3 : 1;
    object["blocks_damaged"] = 1;
    object["damaged_blocks"] = {damaged_block(cut, 2, said[0])};
    EXPECT_EQ(truncated.object, object);
  }
}

// A file that is no image, or whose header or index is bad, still gets its object: the
// verdict says it is unusable and why, and what could be read of it is there.
TEST(unmivex_json, unusable_files) {
  const test_image& good = four_blocks();
  std::string falling = good.bytes;
  falling.replace(136 + 8, 4, be32(static_cast<uint32_t>(good.entry(1)) - 1));
  temp_dir dir;
  write_file(dir.file("short"), "hello\n");
  write_file(dir.file("gzip"), gzip_of(varied_data(5000, 2)));
  write_file(dir.file("falling"), falling);
  for (const char* file : {"short", "gzip"}) {
    for (const char* option : {"-t", "-l"}) {
      SCOPED_TRACE(std::string(file) + " " + option);
      json_run run = run_json({option}, dir.file(file));
      EXPECT_EQ(run.status, 1);
      std::vector<std::string> said = sentences(run.err, dir.file(file));
      ASSERT_EQ(said.size(), 1u);
      EXPECT_EQ(run.object, unusable(dir.file(file), option == std::string("-t"), said[0]));
      expect_documented_types(run.object);
    }
  }
  EXPECT_EQ(run_json({"-t"}, dir.file("short")).object["problem"],
            "too short to be an image: 6 bytes, but the header and entry 0 take 140");

  // The header is sound, so its figures are given; the index is not, so the end offset
  // and the ratio are not known.
  json_run run = run_json({"-l", "-t", "-v"}, dir.file("falling"));
  EXPECT_EQ(run.status, 1);
  std::vector<std::string> said = sentences(run.err, dir.file("falling"));
  ASSERT_EQ(said.size(), 2u);  // the problem, then the summary
  json expected = layout_of(good, dir.file("falling"), true);
  expected["verdict"] = "unusable";
  expected["problem"] = said[0];
  expected["compressed_size"] = nullptr;
  expected["ratio"] = nullptr;
  expected["blocks_checked"] = 0;
  EXPECT_EQ(run.object, expected);
  expect_documented_types(run.object);
}

// A file name that is not UTF-8 still makes valid JSON, its stray byte shown as U+FFFD.
TEST(unmivex_json, file_name_that_is_not_utf8) {
  temp_dir dir;
  write_file(dir.file("image\xff"), four_blocks().bytes);
  json_run run = run_json({"-l"}, dir.file("image\xff"));
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.object["image"], dir.file("image\xEF\xBF\xBD"));
}

TEST(unmivex_json, standard_output_that_cannot_take_the_object) {
  temp_dir dir;
  write_file(dir.file("image"), four_blocks().bytes);
  process_result result = run_process(
      {"/bin/sh", "-c", "exec \"$0\" --json -t \"$1\" >/dev/full", UNMIVEX, dir.file("image")});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "unmivex: (standard output): cannot write: No space left on device\n");
}

}  // namespace
