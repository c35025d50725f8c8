// End-to-end tests of unmivex's manifests: --make-manifest, compared byte for byte with a
// manifest Python's hashlib makes of the same image, and -t/-l with --manifest, --trust
// and --signature, with keys and signatures of the real minisign. The images come from
// zlib directly; a block swapped for another sound stream of the same length is what
// only the manifest can catch.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "support/manifest_reference.h"
#include "support/process.h"
#include "support/reference_image.h"

using namespace testing_support;
using nlohmann::json;

namespace {

const std::string UNMIVEX = UNMIVEX_PATH;
const std::string MINISIGN = "/usr/bin/minisign";

process_options input_from(const std::string& path) {
  process_options options;
  options.stdin_path = path;
  return options;
}

process_options input_of(const std::string& data) {
  process_options options;
  options.stdin_data = data;
  return options;
}

std::string n(uint64_t value) {
  return std::to_string(value);
}

const char UNSIGNED_NOTE[] =
    ": warning: not signature-checked, since no --trust key was given; the image is checked "
    "against its digests all the same\n";

// Bytes zlib cannot shrink, so that every block is stored and all have one length.
std::string noise(size_t length, unsigned seed) {
  std::mt19937 generator(seed);
  std::string data(length, '\0');
  for (char& byte : data) {
    byte = static_cast<char>(generator());
  }
  return data;
}

// An image, its manifest signed by minisign, and the key.
class manifest_run : public ::testing::Test {
 protected:
  void make(uint32_t blocksize, size_t blocks) {
    image_ = make_zlib_image(noise(blocksize * blocks, blocksize), blocksize, 6, blocks + 2);
    path_ = dir_.file("image");
    write_file(path_, image_.bytes);
    manifest_ = dir_.file("image.manifest");
    process_result made = run_process({UNMIVEX, "--make-manifest", manifest_, path_});
    ASSERT_EQ(made.status, 0) << made.err;
    ASSERT_EQ(made.err, "");
    public_key_ = dir_.file("trusted.pub");
    secret_key_ = dir_.file("trusted.key");
    ASSERT_EQ(minisign({"-G", "-f", "-W", "-p", public_key_, "-s", secret_key_}), 0);
    ASSERT_EQ(minisign({"-S", "-s", secret_key_, "-m", manifest_, "-t", "release 1"}), 0);
  }

  int minisign(std::vector<std::string> args) {
    args.insert(args.begin(), MINISIGN);
    process_result run = run_process(args);
    EXPECT_EQ(run.status, 0) << run.err;
    return run.status;
  }

  // A copy of the image with blocks `a` and `b` swapped: each a sound zlib stream of the
  // same length, in the other's place.
  std::string swapped(size_t a, size_t b) {
    EXPECT_EQ(image_.blocks[a].size(), image_.blocks[b].size());
    std::string bytes = image_.bytes;
    bytes.replace(image_.entry(a), image_.blocks[a].size(), image_.blocks[b]);
    bytes.replace(image_.entry(b), image_.blocks[b].size(), image_.blocks[a]);
    std::string path = dir_.file("swapped");
    write_file(path, bytes);
    return path;
  }

  std::string not_matching(const std::string& image, size_t k, const std::string& manifest) {
    return "unmivex: " + image + ": block " + n(k) + " does not match the " + manifest +
           " (its stream of " + n(image_.blocks[k].size()) + " bytes at offset " +
           n(image_.entry(k)) + ")\n";
  }

  temp_dir dir_;
  zlib_image image_;
  std::string path_;
  std::string manifest_;
  std::string public_key_;
  std::string secret_key_;
};

TEST_F(manifest_run, made_from_a_file_and_from_standard_input_alike) {
  // Small blocks go to the workers whole; blocks over 1 MiB are read in pieces.
  for (uint32_t blocksize : {4096u, 2u << 20}) {
    SCOPED_TRACE(blocksize);
    make(blocksize, 3);
    std::string expected = python_manifest(path_);
    ASSERT_EQ(expected.size(), 96u + 32 * 3);
    EXPECT_EQ(read_file(manifest_), expected);
    for (const char* workers : {"1", "0"}) {
      SCOPED_TRACE(workers);
      std::string from_stdin = dir_.file("from-stdin.manifest");
      process_result run = run_process({UNMIVEX, "-T", workers, "--make-manifest", from_stdin, "-"},
                                       input_from(path_));
      EXPECT_EQ(run.status, 0);
      EXPECT_EQ(run.out, "");
      EXPECT_EQ(run.err, "");
      EXPECT_EQ(read_file(from_stdin), expected);
      process_result to_stdout = run_process({UNMIVEX, "--make-manifest", "-", path_});
      EXPECT_EQ(to_stdout.status, 0);
      EXPECT_EQ(to_stdout.out, expected);
      EXPECT_EQ(to_stdout.err, "");
    }
  }
}

// Data after the end offset is the image's too: its size counts it, read to the end of a
// stream as a file's size tells it.
TEST_F(manifest_run, made_of_an_image_with_data_after_its_end) {
  make(4096, 2);
  std::string longer = dir_.file("longer");
  write_file(longer, image_.bytes + std::string(100000, 'x'));
  std::string warning =
      ": warning: trailing data after the end offset " + n(image_.bytes.size()) + ", ignored\n";
  std::string from_file = dir_.file("from-file.manifest");
  process_result run = run_process({UNMIVEX, "--make-manifest", from_file, longer});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "unmivex: " + longer + warning);
  std::string from_stdin = dir_.file("from-stdin.manifest");
  run = run_process({UNMIVEX, "--make-manifest", from_stdin, "-"}, input_from(longer));
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "unmivex: (standard input)" + warning);
  std::string expected = python_manifest(longer);
  EXPECT_EQ(read_file(from_file), expected);
  EXPECT_EQ(read_file(from_stdin), expected);
  run = run_process({UNMIVEX, "-t", "--manifest", from_file, "-"}, input_from(longer));
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err,
            "unmivex: " + from_file + UNSIGNED_NOTE + "unmivex: (standard input)" + warning);
}

TEST_F(manifest_run, never_made_of_a_damaged_image) {
  make(4096, 4);
  zlib_image damaged = make_zlib_image(image_.data, 4096, 6, 6, {2});
  std::string path = dir_.file("damaged");
  write_file(path, damaged.bytes);
  std::string damage = "unmivex: " + path + ": block 2 at offset " + n(damaged.entry(2)) +
                       ": it is not a valid zlib stream: incorrect data check\n";
  std::string out = dir_.file("new.manifest");
  process_result run = run_process({UNMIVEX, "--make-manifest", out, path});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, damage);
  EXPECT_FALSE(file_exists(out));
  // From standard input the same, and a file that was there keeps what it held.
  write_file(out, "old");
  run = run_process({UNMIVEX, "--make-manifest", out, "-"}, input_from(path));
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "unmivex: (standard input)" + damage.substr(9 + path.size()));
  EXPECT_EQ(read_file(out), "old");
  // An image cut short inside a block is refused too.
  write_file(path, image_.bytes.substr(0, image_.entry(3) + 10));
  run = run_process({UNMIVEX, "--make-manifest", dir_.file("cut.manifest"), path});
  EXPECT_EQ(run.status, 1);
  EXPECT_FALSE(file_exists(dir_.file("cut.manifest")));
  // And the image itself is never the manifest's name.
  run = run_process({UNMIVEX, "--make-manifest", path_, path_});
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.err, "unmivex: " + path_ +
                         ": is the image itself; writing its manifest there would destroy it\n");
  EXPECT_EQ(read_file(path_), image_.bytes);
}

TEST_F(manifest_run, a_sound_image_passes) {
  make(4096, 4);
  process_result run =
      run_process({UNMIVEX, "-t", "--manifest", manifest_, "--trust", public_key_, path_});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "");
  run = run_process({UNMIVEX, "-t", "--manifest", manifest_, "--trust", public_key_, "-"},
                    input_from(path_));
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  // Without a key the digests are checked all the same, and unmivex says so once.
  run = run_process({UNMIVEX, "-t", "--manifest", manifest_, path_});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "unmivex: " + manifest_ + UNSIGNED_NOTE);
}

TEST_F(manifest_run, a_swapped_block_is_caught_before_it_is_inflated) {
  for (uint32_t blocksize : {4096u, 2u << 20}) {
    SCOPED_TRACE(blocksize);
    make(blocksize, 4);
    std::string swapped_image = swapped(0, 2);
    // Each stream is sound by its own checksum: only the manifest tells.
    process_result plain = run_process({UNMIVEX, "-t", swapped_image});
    EXPECT_EQ(plain.status, 0);
    EXPECT_EQ(plain.err, "");

    process_result run = run_process(
        {UNMIVEX, "-t", "--manifest", manifest_, "--trust", public_key_, swapped_image});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, not_matching(swapped_image, 0, "signed manifest"));

    run = run_process({UNMIVEX, "-t", "-v", "--manifest", manifest_, "--trust", public_key_, "-"},
                      input_from(swapped_image));
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, not_matching("(standard input)", 0, "signed manifest") +
                           not_matching("(standard input)", 2, "signed manifest") +
                           "unmivex: (standard input): damaged, 4 of 4 blocks checked, 2 "
                           "damaged\n");

    run = run_process({UNMIVEX, "-t", "--manifest", manifest_, swapped_image});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err,
              "unmivex: " + manifest_ + UNSIGNED_NOTE + not_matching(swapped_image, 0, "manifest"));

    // A stream that zlib would refuse is refused by its digest first, never inflated:
    // the message is the manifest's, not zlib's, for blocks held whole as for large ones.
    std::string spoilt = dir_.file("spoilt");
    std::string spoilt_bytes = image_.bytes;
    spoilt_bytes[image_.entry(1) + 3] ^= 0x40;
    write_file(spoilt, spoilt_bytes);
    run = run_process({UNMIVEX, "-t", "--manifest", manifest_, "--trust", public_key_, spoilt});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, not_matching(spoilt, 1, "signed manifest"));
    process_result by_zlib = run_process({UNMIVEX, "-t", spoilt});
    EXPECT_EQ(by_zlib.status, 1);
    EXPECT_NE(by_zlib.err.find(": block 1 at offset " + n(image_.entry(1)) + ": "),
              std::string::npos)
        << by_zlib.err;
  }
}

// An extraction checks each block against the manifest before it is inflated, as -t does:
// a sound image comes out whole, to a file or standard output; a swapped block stops it
// with -t's message, and the file it made is removed. A part is checked block by block.
TEST_F(manifest_run, an_extraction_checks_every_block_and_stops_at_a_swapped_one) {
  make(4096, 4);
  std::string out = dir_.file("out");
  process_result run =
      run_process({UNMIVEX, "--manifest", manifest_, "--trust", public_key_, path_, out});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(read_file(out), image_.data);
  run = run_process({UNMIVEX, "--manifest", manifest_, "--trust", public_key_, "-", "-"},
                    input_from(path_));
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, image_.data);
  EXPECT_EQ(run.err, "");

  std::string swapped_image = swapped(0, 2);
  std::filesystem::remove(out);
  run = run_process({UNMIVEX, "--manifest", manifest_, "--trust", public_key_, swapped_image, out});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, not_matching(swapped_image, 0, "signed manifest"));
  EXPECT_FALSE(file_exists(out));
  run = run_process({UNMIVEX, "--manifest", manifest_, swapped_image, out});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err,
            "unmivex: " + manifest_ + UNSIGNED_NOTE + not_matching(swapped_image, 0, "manifest"));
  EXPECT_FALSE(file_exists(out));

  // Block 1 is sound, block 2 is not.
  run = run_process({UNMIVEX, "--offset", "4096", "--length", "4096", "--manifest", manifest_,
                     "--trust", public_key_, swapped_image, out});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(read_file(out), image_.data.substr(4096, 4096));
  run = run_process({UNMIVEX, "--offset", "8000", "--length", "1000", "--manifest", manifest_,
                     "--trust", public_key_, swapped_image, out});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, not_matching(swapped_image, 2, "signed manifest"));
}

TEST_F(manifest_run, the_report_object_tells_the_manifest) {
  make(4096, 4);
  std::string key_line = read_file(public_key_);
  size_t id_start = key_line.find("public key ") + 11;
  std::string key_id = key_line.substr(id_start, key_line.find('\n') - id_start);
  process_result run = run_process(
      {UNMIVEX, "-t", "-j", "-v", "--manifest", manifest_, "--trust", public_key_, swapped(1, 3)});
  EXPECT_EQ(run.status, 1);
  json object = json::parse(run.out);
  EXPECT_EQ(object["verdict"], "damaged");
  EXPECT_EQ(object["blocks_damaged"], 2);
  ASSERT_EQ(object["damaged_blocks"].size(), 2u);
  EXPECT_EQ(object["damaged_blocks"][1]["block"], 3);
  std::string manifest_bytes = read_file(manifest_);
  std::string root_hex = hex_digits(manifest_bytes.substr(manifest_bytes.size() - 32));
  std::string signature = read_file(manifest_ + ".minisig");
  EXPECT_NE(signature.find("trusted comment: release 1\n"), std::string::npos);
  json expected = {{"file", manifest_},
                   {"root", root_hex},
                   {"signed", true},
                   {"key_id", key_id},
                   {"trusted_comment", "release 1"},
                   {"matches_layout", true},
                   {"blocks_not_matching", 2}};
  EXPECT_EQ(object["manifest"], expected);

  // An image that is not the manifest's is unusable, its blocks unread.
  std::string longer = dir_.file("longer");
  write_file(longer, image_.bytes + "x");
  run = run_process({UNMIVEX, "-t", "-j", "--manifest", manifest_, "--trust", public_key_, longer});
  EXPECT_EQ(run.status, 1);
  json refused = json::parse(run.out);
  EXPECT_EQ(refused["verdict"], "unusable");
  EXPECT_EQ(refused["blocks_checked"], 0);
  expected["matches_layout"] = false;
  expected["blocks_not_matching"] = 0;
  EXPECT_EQ(refused["manifest"], expected);

  run = run_process({UNMIVEX, "-l", "--manifest", manifest_, "--trust", public_key_, path_});
  EXPECT_EQ(run.status, 0);
  EXPECT_NE(run.out.find("\nManifest root: " + root_hex + " (signed, key id " + key_id + ")\n"),
            std::string::npos)
      << run.out;
}

TEST_F(manifest_run, refused_before_the_image_is_read) {
  make(4096, 4);
  std::string manifest_bytes = read_file(manifest_);
  std::string signature = read_file(manifest_ + ".minisig");
  std::string other_public = dir_.file("other.pub");
  ASSERT_EQ(minisign({"-G", "-W", "-p", other_public, "-s", dir_.file("other.key")}), 0);
  std::string altered = dir_.file("altered.manifest");
  std::string altered_bytes = manifest_bytes;
  altered_bytes[100] ^= 1;
  write_file(altered, altered_bytes);
  write_file(altered + ".minisig", signature);
  std::string truncated = dir_.file("truncated.manifest");
  write_file(truncated, manifest_bytes.substr(0, manifest_bytes.size() - 1));
  write_file(truncated + ".minisig", signature);
  // A manifest of another image, and its own sound signature.
  zlib_image other = make_zlib_image(noise(4096 * 5, 7), 4096, 6, 7);
  std::string other_image = dir_.file("other-image");
  write_file(other_image, other.bytes);
  std::string of_other = dir_.file("other-image.manifest");
  ASSERT_EQ(run_process({UNMIVEX, "--make-manifest", of_other, other_image}).status, 0);
  ASSERT_EQ(minisign({"-S", "-s", secret_key_, "-m", of_other}), 0);
  // One entry moved on by a byte: the same size and header, another index.
  std::string moved_entry = dir_.file("moved-entry");
  std::string moved = image_.bytes;
  moved[136 + 4 + 3] = static_cast<char>(moved[136 + 4 + 3] + 1);
  write_file(moved_entry, moved);
  std::string longer_image = dir_.file("longer");
  write_file(longer_image, image_.bytes + "x");
  write_file(dir_.file("unrelated"), "unrelated\n");
  ASSERT_EQ(minisign({"-S", "-s", secret_key_, "-m", dir_.file("unrelated")}), 0);

  struct refusal {
    const char* name;
    std::vector<std::string> args;
    std::string err;
  };
  const std::vector<refusal> cases = {
      {"another_key",
       {"--manifest", manifest_, "--trust", other_public, path_},
       "unmivex: " + manifest_ + ": the signature was made with another key"},
      {"altered_manifest",
       {"--manifest", altered, "--trust", public_key_, path_},
       "unmivex: " + altered + ": the signature does not match the manifest\n"},
      {"altered_manifest_unsigned",
       {"--manifest", altered, path_},
       "unmivex: " + altered +
           ": the manifest is not sound: its root digest does not match its contents\n"},
      {"truncated_manifest",
       {"--manifest", truncated, "--trust", public_key_, path_},
       "unmivex: " + truncated + ": the signature does not match the manifest\n"},
      {"signature_of_another_file",
       {"--manifest", manifest_, "--trust", public_key_, "--signature",
        dir_.file("unrelated.minisig"), path_},
       "unmivex: " + manifest_ + ": the signature does not match the manifest\n"},
      {"no_signature",
       {"--manifest", manifest_, "--trust", public_key_, "--signature", dir_.file("none"), path_},
       "unmivex: " + dir_.file("none") + ": cannot open: No such file or directory\n"},
      {"key_file_that_is_no_key",
       {"--manifest", manifest_, "--trust", manifest_ + ".minisig", path_},
       "unmivex: " + manifest_ +
           ".minisig: the key file is not a minisign public key: its second line is not base64 "
           "of a key\n"},
      {"manifest_of_another_image",
       {"--manifest", of_other, "--trust", public_key_, path_},
       "unmivex: " + path_ + ": the image is " + n(image_.bytes.size()) +
           " bytes long, and its manifest says " + n(other.bytes.size()) + "\n"},
      {"index_of_another_image",
       {"--manifest", manifest_, "--trust", public_key_, moved_entry},
       "unmivex: " + moved_entry + ": the image's header or index differs from its manifest's\n"},
      {"image_longer_than_its_manifest_says",
       {"--manifest", manifest_, "--trust", public_key_, longer_image},
       "unmivex: " + longer_image + ": the image is " + n(image_.bytes.size() + 1) +
           " bytes long, and its manifest says " + n(image_.bytes.size()) + "\n"},
  };
  for (const refusal& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* mode : {"-t", "-l"}) {
      SCOPED_TRACE(mode);
      std::vector<std::string> args = {UNMIVEX, mode};
      args.insert(args.end(), c.args.begin(), c.args.end());
      process_result run = run_process(args);
      EXPECT_EQ(run.status, 1);
      EXPECT_EQ(run.out, "");
      // One line: the refusal, whole, or for the key ids, its start.
      EXPECT_EQ(run.err.rfind(c.err, 0), 0u) << run.err;
      EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    }
  }
  // A stream longer than the manifest says is known only at its end.
  process_result run =
      run_process({UNMIVEX, "-t", "--manifest", manifest_, "--trust", public_key_, "-"},
                  input_of(image_.bytes + "x"));
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "unmivex: (standard input): warning: trailing data after the end offset " +
                         n(image_.bytes.size()) +
                         ", ignored\nunmivex: (standard input): the image is " +
                         n(image_.bytes.size() + 1) + " bytes long, and its manifest says " +
                         n(image_.bytes.size()) + "\n");
}

}  // namespace
