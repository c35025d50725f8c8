#include "programs/unmivex/json_report.h"

#include <nlohmann/json.hpp>

namespace mivex {

namespace {

// Keys in the order written, so that the object reads from the format and verdict down.
using json = nlohmann::ordered_json;

// An image that could not be read as far as its blocks is unusable, whether its header
// or index is bad or reading it failed, and so is one that is not its manifest's image;
// damage is what the blocks showed.
const char* verdict(const image_checker& checker, const manifest_facts& manifest) {
  if (!checker.index_sound() || checker.failed() ||
      (manifest.manifest && !checker.matches_manifest())) {
    return "unusable";
  }
  return checker.damaged() ? "damaged" : "sound";
}

// The facts of -l, each null while the part of the image that holds it was not read.
void add_layout(json& object, const image_checker& checker) {
  const image_layout_info& layout = checker.layout();
  bool header = checker.header_sound();
  bool index = checker.index_sound();
  layout_figures figures = figures_of(checker);
  object["block_size"] = header ? json(layout.blocksize) : json();
  object["block_count"] = header ? json(layout.block_count) : json();
  object["uncompressed_size"] = header ? json(figures.uncompressed) : json();
  object["compressed_size"] = index ? json(figures.compressed) : json();
  object["ratio"] = index && figures.uncompressed > 0
                        ? json(static_cast<double>(figures.compressed) /
                               static_cast<double>(figures.uncompressed))
                        : json();
  object["index_room_bytes"] = header ? json(figures.index_room) : json();
  object["index_room_entries"] = header ? json(figures.index_room / 4) : json();
  object["index_used_bytes"] = header ? json(figures.index_used) : json();
  object["index_slack_bytes"] = header ? json(figures.index_slack) : json();
  object["standard_script"] = header ? json(layout.standard_script) : json();
}

json damaged_blocks(const check_findings& findings) {
  json blocks = json::array();
  for (const damaged_block& damaged : findings.damaged_blocks) {
    blocks.push_back(
        {{"block", damaged.block}, {"offset", damaged.offset}, {"problem", damaged.text}});
  }
  return blocks;
}

// Null without --manifest.
json manifest_object(const manifest_facts& facts, const image_checker& checker) {
  if (!facts.manifest) {
    return json();
  }
  bool is_signed = facts.manifest->is_signed;
  json object;
  object["file"] = facts.file;
  object["root"] = facts.manifest->contents.root_hex();
  object["signed"] = is_signed;
  object["key_id"] = is_signed ? json(facts.key_id) : json();
  object["trusted_comment"] = is_signed ? json(facts.manifest->trusted_comment) : json();
  object["matches_layout"] = checker.matches_manifest();
  object["blocks_not_matching"] = checker.blocks_not_matching();
  return object;
}

}  // namespace

void print_json(FILE* out, const std::string& image_name, const image_checker& checker,
                const check_findings& findings, bool inflated, const manifest_facts& manifest) {
  json object;
  object["format"] = JSON_FORMAT;
  object["image"] = image_name;
  object["verdict"] = verdict(checker, manifest);
  object["problem"] = findings.first_problem.empty() ? json() : json(findings.first_problem);
  object["blocks_inflated"] = inflated;
  add_layout(object, checker);
  object["blocks_checked"] = checker.blocks_checked();
  object["blocks_damaged"] = checker.blocks_damaged();
  object["damaged_blocks"] = damaged_blocks(findings);
  object["warnings"] = findings.warnings;
  object["manifest"] = manifest_object(manifest, checker);
  // A file name need not be UTF-8; its stray bytes become U+FFFD rather than an error.
  std::string text = object.dump(2, ' ', false, json::error_handler_t::replace);
  std::fprintf(out, "%s\n", text.c_str());
}

}  // namespace mivex
