// Tests of the manifest and of minisign's signatures. Manifests are made here by Python's
// hashlib from an image zlib made, never by the tool's own code; keys and signatures by
// the real minisign, and every signature file is judged by minisign -V as well as by the
// verifier, which must agree with it both ways.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "lib/trust/manifest.h"
#include "lib/trust/minisign.h"
#include "lib/trust/trusted_manifest.h"
#include "support/manifest_reference.h"
#include "support/process.h"
#include "support/reference_image.h"

using namespace testing_support;
using namespace mivex;

namespace {

// The absolute path keeps PATH out of the choice of binary. make_key, sign and minisign_accepts
// all run it, so the minisign_agreement tests need it installed there.
const std::string MINISIGN = "/usr/bin/minisign";

// The length is passed explicitly because a digest may hold zero bytes, at which a C-string
// constructor would stop. The pointer must have DIGEST_SIZE readable bytes behind it.
std::string as_text(const uint8_t* digest) {
  return std::string(reinterpret_cast<const char*>(digest), DIGEST_SIZE);
}

// The result points into `text` itself, so it holds only while that string lives and is not
// changed. Callers pass named strings, not temporaries that would be gone before the pointer is
// used.
const uint8_t* bytes_of(const std::string& text) {
  return reinterpret_cast<const uint8_t*>(text.data());
}

// Returns only the problem, "" meaning the bytes were accepted; the parsed manifest is dropped.
// Tests that look at the fields parse into a manifest of their own.
std::string parse(const std::string& bytes) {
  manifest parsed;
  return parsed.parse(bytes_of(bytes), bytes.size());
}

// Sets the root digest of `bytes`, as a maker would, after the fields were changed.
std::string with_root(std::string bytes) {
  // The root is the SHA-256 of everything before it, and it fills the last DIGEST_SIZE bytes.
  // `bytes` must be at least that long, or the unsigned subtraction below wraps to a huge length.
  uint8_t root[DIGEST_SIZE];
  EXPECT_TRUE(sha256(bytes_of(bytes), bytes.size() - DIGEST_SIZE, root));
  bytes.replace(bytes.size() - DIGEST_SIZE, DIGEST_SIZE, reinterpret_cast<char*>(root),
                DIGEST_SIZE);
  return bytes;
}

// Writes the most significant byte first, over four bytes that must already exist: 8192 is 0x2000
// and becomes 00 00 20 00. The string keeps its length, and a root digest inside it is not
// renewed.
void put_be32(std::string* bytes, size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i) {
    (*bytes)[at + i] = static_cast<char>(value >> (24 - 8 * i));
  }
}

struct image_fixture {
  temp_dir dir;
  zlib_image image;
  std::string path;
  std::string manifest_bytes;
};

// Four blocks of 4096 bytes, one of them all zeros, with two spare index entries.
void make_fixture(image_fixture* fixture) {
  std::string data;
  // The pattern repeats every 251 bytes and 4096 is no multiple of 251, so the three blocks start
  // at different points of it, with the values 0, 247 and 243. They must differ, because the tests
  // expect one block's stream not to match the next block's digest.
  for (int i = 0; i < 3 * 4096; ++i) {
    data += static_cast<char>((i * 7919) % 251);
  }
  data += std::string(4096, '\0');
  // Four blocks need five index entries, one more than there are blocks; the 7 makes room for the
  // two spare ones.
  fixture->image = make_zlib_image(data, 4096, 6, 7);
  fixture->path = fixture->dir.file("image");
  // The image has to be on disk before python_manifest runs, since that is given the path and not
  // the bytes.
  write_file(fixture->path, fixture->image.bytes);
  fixture->manifest_bytes = python_manifest(fixture->path);
}

TEST(manifest, parses_what_the_format_describes) {
  image_fixture f;
  make_fixture(&f);
  ASSERT_EQ(f.manifest_bytes.size(), manifest_size(4));
  manifest parsed;
  ASSERT_EQ(parsed.parse(bytes_of(f.manifest_bytes), f.manifest_bytes.size()), "");
  EXPECT_EQ(parsed.image_size(), f.image.bytes.size());
  EXPECT_EQ(parsed.blocksize(), 4096u);
  EXPECT_EQ(parsed.block_count(), 4u);
  uint8_t digest[DIGEST_SIZE];
  // The layout digest covers the 136-byte header and the five 4-byte entries in use, 156 bytes in
  // all. The two spare entries are left out.
  ASSERT_TRUE(sha256(bytes_of(f.image.bytes), 136 + 4 * 5, digest));
  EXPECT_EQ(hex_digits(as_text(parsed.layout_digest())), hex_digits(as_text(digest)));
  // The block digests start at 64 and take 32 bytes each, so with four blocks the root starts at
  // 192 and runs to the end of the 224 bytes.
  EXPECT_EQ(parsed.root_hex(), hex_digits(f.manifest_bytes.substr(64 + 4 * 32)));
  for (size_t k = 0; k < 4; ++k) {
    SCOPED_TRACE(k);
    const std::string& stream = f.image.blocks[k];
    // The digests are of the blocks' streams as the image holds them, so a block can be checked
    // before it is decompressed.
    EXPECT_TRUE(parsed.block_matches(k, bytes_of(stream), stream.size()));
    // The next block's index, wrapping from 3 to 0, shows that a digest is bound to its position:
    // a good stream in the wrong place is refused.
    EXPECT_FALSE(parsed.block_matches((k + 1) % 4, bytes_of(stream), stream.size()));
    EXPECT_FALSE(parsed.block_matches(k, bytes_of(stream), stream.size() - 1));
  }
  // Past the last block nothing matches, not even an empty stream.
  EXPECT_FALSE(parsed.block_matches(4, nullptr, 0));
  // A copy shares what the manifest holds.
  manifest copy = parsed;
  EXPECT_EQ(copy.root_hex(), parsed.root_hex());
}

// Each case is made from the good manifest by one change, mostly without renewing the root digest.
// Getting the specific message and not the root digest's shows that magic, version, algorithm and
// length are checked before the root.
TEST(manifest, refuses_every_malformed_file) {
  image_fixture f;
  make_fixture(&f);
  const std::string& good = f.manifest_bytes;
  std::string other_magic = good;
  // Offset 7 is the last of the eight magic bytes, so a comparison of a shorter prefix would let
  // this one through.
  other_magic[7] = 'X';
  std::string version_2 = good;
  put_be32(&version_2, 8, 2);
  std::string algorithm_2 = good;
  put_be32(&algorithm_2, 12, 2);
  std::string more_blocks = good;
  // The count is at offset 28. Five blocks would take 96 + 5 * 32 = 256 bytes, and the file still
  // has 224.
  put_be32(&more_blocks, 28, 5);
  std::string huge_count = good;
  // The size needed is 96 + 32 * 4294967295 = 137438953536, which does not fit in 32 bits.
  // Computed in 32 bits it would wrap to 64, less than the file's length, and the truncation would
  // be missed.
  put_be32(&huge_count, 28, UINT32_MAX);
  std::string altered = good;
  // Offset 70 lies in the first block's digest, bytes 64 to 95. No check of a field can notice it,
  // so only the root digest does.
  altered[70] ^= 1;
  struct refusal {
    const char* name;
    std::string bytes;
    std::string problem;
  };
  // A short file is called truncated only while what it has agrees with the magic: "MIVEX" is a
  // cut manifest, but the 17 bytes of the shell script are not a manifest at all, though both are
  // under 96 bytes.
  const std::vector<refusal> cases = {
      {"empty", "", "the manifest is empty"},
      {"not_a_manifest", "#!/bin/sh\nexit 0\n",
       "the file is not a manifest: it does not start with MIVEXMAN"},
      {"magic_cut_short", "MIVEX",
       "the manifest is truncated: it is 5 bytes long, and the shortest "
       "manifest has 96"},
      {"other_magic", other_magic, "the file is not a manifest: it does not start with MIVEXMAN"},
      {"fixed_part_cut_short", good.substr(0, 95),
       "the manifest is truncated: it is 95 bytes long, and the shortest manifest has 96"},
      {"version_2", version_2,
       "the manifest is of version 2, which this mivex does not know (it knows version 1)"},
      {"algorithm_2", algorithm_2,
       "the manifest names digest algorithm 2, which version 1 does not have (1 is SHA-256)"},
      {"truncated", good.substr(0, good.size() - 1),
       "the manifest is truncated: it is 223 bytes long, and its 4 blocks take 224"},
      {"claims_a_block_more", more_blocks,
       "the manifest is truncated: it is 224 bytes long, and its 5 blocks take 256"},
      {"claims_four_billion_blocks", huge_count,
       "the manifest is truncated: it is 224 bytes long, and its 4294967295 blocks take "
       "137438953536"},
      {"bytes_past_the_root", good + "x",
       "the manifest is 225 bytes long, and its 4 blocks take 224: it has bytes past its root "
       "digest"},
      {"a_digest_altered", altered,
       "the manifest is not sound: its root digest does not match its contents"},
  };
  for (const refusal& c : cases) {
    SCOPED_TRACE(c.name);
    manifest parsed;
    EXPECT_EQ(parsed.parse(bytes_of(c.bytes), c.bytes.size()), c.problem);
    // A refused parse leaves no blocks behind, even where the count field itself was readable, so
    // a caller cannot go on with half a manifest.
    EXPECT_EQ(parsed.block_count(), 0u);
  }
  // A field changed with its root digest made again is sound as a file, and the image
  // then shows the difference.
  std::string other_size = good;
  // This byte is among those the root digest covers, so without with_root the file would be
  // refused as not sound.
  other_size[23] ^= 1;
  EXPECT_EQ(parse(with_root(other_size)), "");
}

TEST(manifest, compares_an_image_layout) {
  image_fixture f;
  make_fixture(&f);
  manifest parsed;
  ASSERT_EQ(parsed.parse(bytes_of(f.manifest_bytes), f.manifest_bytes.size()), "");
  const std::string& image = f.image.bytes;
  // The end of the part of the image that the manifest covers: 136 + 20 = 156.
  size_t index_end = 136 + 4 * 5;
  std::string other_entry = image.substr(0, index_end);
  // The last byte of the fifth entry, at 155, shows that the digest reaches to the very end of the
  // index in use.
  other_entry[index_end - 1] ^= 1;
  std::string other_header = image.substr(0, index_end);
  // The block size is at offset 128 of the image's header. The layout digest would differ too, so
  // the expected words show that the header's numbers are compared before the digest.
  put_be32(&other_header, 128, 8192);
  struct comparison {
    const char* name;
    uint64_t size;
    std::string layout;
    std::string problem;
  };
  // The caller has to pass exactly the header and the used entries: the 8 bytes of spare entries
  // in "slack_given_too" change the digest and are refused. With 100 bytes the block size at 128
  // is not there to be read, hence a message of its own.
  const std::vector<comparison> cases = {
      {"same", image.size(), image.substr(0, index_end), ""},
      {"longer", image.size() + 1, image.substr(0, index_end),
       "the image is " + std::to_string(image.size() + 1) + " bytes long, and its manifest says " +
           std::to_string(image.size())},
      {"another_entry", image.size(), other_entry,
       "the image's header or index differs from its manifest's"},
      {"another_block_size", image.size(), other_header,
       "the image's header says 4 blocks of 8192 bytes, and its manifest says 4 of 4096"},
      // The reserved entries after the last one are not the manifest's concern.
      {"slack_given_too", image.size(), image.substr(0, index_end + 8),
       "the image's header or index differs from its manifest's"},
      {"header_cut_short", image.size(), image.substr(0, 100),
       "the image's header differs from its manifest's: only 100 bytes of it were given"},
  };
  for (const comparison& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parsed.check_layout(c.size, bytes_of(c.layout), c.layout.size()), c.problem);
  }
}

TEST(manifest, maker_writes_the_format) {
  image_fixture f;
  make_fixture(&f);
  const std::string& image = f.image.bytes;
  manifest_maker maker;
  uint8_t digest[DIGEST_SIZE];
  ASSERT_TRUE(sha256(bytes_of(image), 136 + 4 * 5, digest));
  maker.set_layout_digest(digest);
  std::vector<uint8_t> out;
  // The block count given to finish must equal the number of digests added. None were added here,
  // so it reports 0 of 4 and makes no manifest of them.
  EXPECT_EQ(maker.finish(image.size(), 4096, 4, &out),
            "the manifest's maker was given 0 block digests of 4");
  manifest_maker whole;
  // This has to come before the loop, which reuses `digest` for the blocks. The comparison at the
  // end would also fail if the maker kept the pointer and did not copy the bytes.
  whole.set_layout_digest(digest);
  for (const std::string& block : f.image.blocks) {
    ASSERT_TRUE(sha256(bytes_of(block), block.size(), digest));
    // Digests are added in block order; the manifest stores no block numbers, only positions.
    ASSERT_EQ(whole.add_block_digest(digest), "");
  }
  ASSERT_EQ(whole.finish(image.size(), 4096, 4, &out), "");
  // Comparing every byte with Python's manifest checks the format itself. Parsing the maker's
  // output back would miss a mistake that maker and parser share.
  EXPECT_EQ(std::string(out.begin(), out.end()), f.manifest_bytes);
}

// ---------------------------------------------------------------------------------
// minisign.

struct key_pair {
  std::string public_key;  // the file's path
  // Also a path, given to minisign with -s when signing.
  std::string secret_key;
};

// Makes a new pair at each call, so key ids differ from run to run and expected messages must be
// built from the parsed keys. -W leaves the secret key without a password, as a prompt would stop
// an unattended test.
key_pair make_key(const temp_dir& dir, const std::string& name) {
  key_pair key{dir.file(name + ".pub"), dir.file(name + ".key")};
  process_result made =
      run_process({MINISIGN, "-G", "-W", "-p", key.public_key, "-s", key.secret_key});
  // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and so do not
  // compile in a function that returns one.
  EXPECT_EQ(made.status, 0) << made.err;
  return key;
}

// Signs `file` into `signature`; `legacy` makes the old "Ed" kind, over the file itself.
std::string sign(const key_pair& key, const std::string& file, const std::string& signature,
                 bool legacy = false, const std::string& trusted_comment = "") {
  std::vector<std::string> argv = {MINISIGN, "-S", "-s", key.secret_key,
                                   "-m",     file, "-x", signature};
  if (legacy) {
    argv.push_back("-l");
  }
  // Without -t minisign writes a trusted comment of its own, so a test that compares the comment
  // must pass one.
  if (!trusted_comment.empty()) {
    argv.insert(argv.end(), {"-t", trusted_comment});
  }
  process_result signed_run = run_process(argv);
  EXPECT_EQ(signed_run.status, 0) << signed_run.err;
  return read_file(signature);
}

// minisign -V's verdict on `signature_text` over `file` with the key file's text.
bool minisign_accepts(const temp_dir& dir, const std::string& key_text,
                      const std::string& signature_text, const std::string& file) {
  write_file(dir.file("judged.pub"), key_text);
  write_file(dir.file("judged.minisig"), signature_text);
  process_result run = run_process(
      {MINISIGN, "-V", "-p", dir.file("judged.pub"), "-m", file, "-x", dir.file("judged.minisig")});
  // A status other than these means that minisign did not get as far as a verdict. Without this
  // check such a run would count as a refusal, and the cases that expect one would pass for the
  // wrong reason.
  EXPECT_TRUE(run.status == 0 || run.status == 1 || run.status == 2) << run.err;
  return run.status == 0;
}

// The verifier's verdict on the same: "" or its problem.
std::string verify(const std::string& key_text, const std::string& signature_text,
                   const std::string& message, std::string* trusted_comment) {
  minisign_public_key key;
  // When the key is refused the signature is not looked at and `trusted_comment` stays as the
  // caller left it.
  std::string problem = parse_minisign_public_key(key_text, &key);
  if (!problem.empty()) {
    return problem;
  }
  return verify_minisign(key, signature_text, bytes_of(message), message.size(), trusted_comment);
}

// Splits at newlines only and leaves carriage returns in the lines. The text after the last
// newline is kept even when empty: "a\nb\n" gives "a", "b" and "", so joined can restore the final
// newline.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  size_t from = 0;
  for (size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', from)) {
    lines.push_back(text.substr(from, at - from));
    from = at + 1;
  }
  lines.push_back(text.substr(from));
  return lines;
}

// Puts `end` between the lines and not after the last. With the empty last line from lines_of,
// joined(lines_of(text)) gives `text` back, and another `end` changes every line end including the
// final one.
std::string joined(const std::vector<std::string>& lines, const std::string& end = "\n") {
  std::string text;
  for (size_t i = 0; i < lines.size(); ++i) {
    text += lines[i] + (i + 1 < lines.size() ? end : "");
  }
  return text;
}

// Flips one base64 digit of `line` at `at` for another.
std::string other_digit(std::string line, size_t at) {
  // An 'A' becomes 'B' and anything else 'A', so the digit always changes and the line stays
  // base64 of the same length. Refusals then come from the decoded bytes and not from the
  // decoding.
  line[at] = line[at] == 'A' ? 'B' : 'A';
  return line;
}

struct signature_case {
  std::string name;
  std::string key;        // the public key file's text
  std::string signature;  // the signature file's text
  bool accepted;          // what minisign -V 0.11 says
  std::string problem;    // the verifier's words, when it matters which refusal it is
};

// SetUp runs before each TEST_F, so each test has its own directory, image, keys and signatures,
// and may overwrite files freely.
class minisign_agreement : public ::testing::Test {
 protected:
  void SetUp() override {
    make_fixture(&f_);
    manifest_ = dir_.file("image.manifest");
    // Written before the signatures are made, because minisign signs the file at this path.
    write_file(manifest_, f_.manifest_bytes);
    key_ = make_key(dir_, "trusted");
    other_ = make_key(dir_, "other");
    key_text_ = read_file(key_.public_key);
    // The fixed trusted comment "image 1" is what judge expects back from every accepted case.
    signature_ = sign(key_, manifest_, dir_.file("prehashed.minisig"), false, "image 1");
    legacy_ = sign(key_, manifest_, dir_.file("legacy.minisig"), true, "image 1");
  }

  // Judges each case by minisign and by the verifier, over the manifest.
  void judge(const std::vector<signature_case>& cases) {
    for (const signature_case& c : cases) {
      SCOPED_TRACE(c.name);
      bool by_minisign = minisign_accepts(dir_, c.key, c.signature, manifest_);
      std::string trusted_comment;
      std::string problem = verify(c.key, c.signature, f_.manifest_bytes, &trusted_comment);
      // Both verdicts are held to the same expectation, so the test fails if the verifier is
      // stricter or laxer than minisign, and also if minisign itself does not behave as the table
      // says.
      EXPECT_EQ(by_minisign, c.accepted);
      EXPECT_EQ(problem.empty(), c.accepted) << problem;
      // An empty problem in a refused case means that its wording is not pinned; that it is
      // refused was checked above.
      if (!c.problem.empty()) {
        EXPECT_EQ(problem, c.problem);
      }
      if (c.accepted) {
        EXPECT_EQ(trusted_comment, "image 1");
      } else {
        // A refused signature gives out no comment, not even where the manifest's own signature
        // holds and only the comment was altered. Callers never see text that was not verified.
        EXPECT_EQ(trusted_comment, "");
      }
    }
  }

  temp_dir dir_;
  image_fixture f_;
  std::string manifest_;
  key_pair key_;
  key_pair other_;
  std::string key_text_;
  std::string signature_;
  std::string legacy_;
};

// minisign prints a key id as a little-endian number with %PRIX64: no leading zeros.
TEST(minisign_key_id, is_written_as_minisign_prints_it) {
  struct id_case {
    uint8_t bytes[8];
    const char* text;
  };
  // The last byte is the most significant. With 0x08 there the text has 15 digits and not 16, and
  // an id of all zeros still prints one "0".
  const id_case CASES[] = {
      {{0x48, 0xD3, 0xB6, 0xE9, 0xFB, 0x8C, 0x23, 0x78}, "78238CFBE9B6D348"},
      {{0x48, 0xD3, 0xB6, 0xE9, 0xFB, 0x8C, 0x23, 0x08}, "8238CFBE9B6D348"},
      {{0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, "1"},
      {{0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, "0"},
  };
  for (const id_case& c : CASES) {
    EXPECT_EQ(mivex::key_id_hex(c.bytes), c.text);
  }
}

TEST_F(minisign_agreement, signature_files) {
  std::vector<std::string> lines = lines_of(signature_);
  ASSERT_EQ(lines.size(), 5u);  // the last one empty, after the final newline
  minisign_public_key parsed;
  ASSERT_EQ(parse_minisign_public_key(key_text_, &parsed), "");
  minisign_public_key other_parsed;
  ASSERT_EQ(parse_minisign_public_key(read_file(other_.public_key), &other_parsed), "");
  // minisign names the key in its public key file's comment, as the verifier does.
  EXPECT_NE(key_text_.find("minisign public key " + key_id_hex(parsed.key_id) + "\n"),
            std::string::npos);

  auto replaced = [&](size_t line, const std::string& text) {
    std::vector<std::string> changed = lines;
    changed[line] = text;
    return joined(changed);
  };
  // A sound signature over the right manifest, so that the key is the only thing wrong with it.
  std::string signed_by_other =
      sign(other_, manifest_, dir_.file("other.minisig"), false, "image 1");
  write_file(dir_.file("another"), "another file\n");
  // The reverse: the right key, but over other contents.
  std::string of_another_file =
      sign(key_, dir_.file("another"), dir_.file("another.minisig"), false, "image 1");
  // The prefix has 19 characters, so this line has 19 + 1003 = 1022, the longest accepted; one
  // more "c" makes 1023.
  const std::string long_comment = "untrusted comment: " + std::string(1003, 'c');
  // The digits are chosen by what they decode to: digit 1 falls in the two algorithm bytes, digit
  // 4 in the key id that follows them, digit 40 in the signature. The trusted comment ends at the
  // first carriage return, while a trailing blank belongs to it and breaks the global signature.
  // In the messages about another key, the signature's key id comes first and the given key's
  // second.
  const std::vector<signature_case> cases = {
      {"prehashed", key_text_, signature_, true, ""},
      {"legacy", key_text_, legacy_, true, ""},
      {"crlf_line_ends", key_text_, joined(lines, "\r\n"), true, ""},
      {"no_final_newline", key_text_, signature_.substr(0, signature_.size() - 1), true, ""},
      {"a_line_after", key_text_, signature_ + "more\n", true, ""},
      {"untrusted_comment_of_1022", key_text_, replaced(0, long_comment), true, ""},
      {"untrusted_comment_of_1023", key_text_, replaced(0, long_comment + "c"), false,
       "the signature file is not a minisign signature: its untrusted comment line is too long"},
      {"untrusted_prefix_without_its_space", key_text_, replaced(0, "untrusted comment:x"), false,
       "the signature file is not a minisign signature: its first line does not start with "
       "\"untrusted comment: \""},
      {"carriage_returns_only", key_text_, joined(lines, "\r"), false, ""},
      {"signature_line_with_a_blank", key_text_, replaced(1, lines[1] + " "), false, ""},
      {"signature_line_with_a_carriage_return", key_text_, replaced(1, lines[1] + "\r"), true, ""},
      {"signature_line_with_two", key_text_, replaced(1, lines[1] + "\r\r"), false,
       "the signature file is not a minisign signature: its signature line is too long"},
      {"signature_line_unpadded", key_text_, replaced(1, lines[1].substr(0, lines[1].size() - 1)),
       false, ""},
      {"algorithm_changed", key_text_, replaced(1, other_digit(lines[1], 1)), false,
       "the signature file is not a minisign signature: its algorithm is neither Ed nor ED"},
      {"key_id_changed", key_text_, replaced(1, other_digit(lines[1], 4)), false, ""},
      {"signature_changed", key_text_, replaced(1, other_digit(lines[1], 40)), false,
       "the signature does not match the manifest"},
      {"trusted_comment_altered", key_text_, replaced(2, "trusted comment: image 2"), false,
       "the trusted comment of the signature was altered"},
      {"trusted_comment_with_a_blank", key_text_, replaced(2, lines[2] + " "), false,
       "the trusted comment of the signature was altered"},
      {"trusted_comment_cut_at_a_carriage_return", key_text_, replaced(2, lines[2] + "\rmore"),
       true, ""},
      {"trusted_comment_cut_at_a_nul", key_text_, replaced(2, lines[2] + std::string(1, '\0')),
       false, "the signature file is not a minisign signature: its trusted comment is too long"},
      {"trusted_prefix_missing", key_text_, replaced(2, "image 1"), false,
       "the signature file is not a minisign signature: its third line does not start with "
       "\"trusted comment: \""},
      {"global_signature_changed", key_text_, replaced(3, other_digit(lines[3], 10)), false,
       "the trusted comment of the signature was altered"},
      {"global_signature_with_junk_after_a_carriage_return", key_text_,
       replaced(3, lines[3] + "\rjunk"), true, ""},
      {"global_signature_missing", key_text_, joined({lines[0], lines[1], lines[2], ""}), false,
       "the signature file is not a minisign signature: it ends after its trusted comment"},
      {"empty", key_text_, "", false,
       "the signature file is not a minisign signature: it is empty"},
      {"another_key", read_file(other_.public_key), signature_, false,
       "the signature was made with another key (key id " + key_id_hex(parsed.key_id) + ", not " +
           key_id_hex(other_parsed.key_id) + ")"},
      {"signed_by_another_key", key_text_, signed_by_other, false,
       "the signature was made with another key (key id " + key_id_hex(other_parsed.key_id) +
           ", not " + key_id_hex(parsed.key_id) + ")"},
      {"signature_of_another_file", key_text_, of_another_file, false,
       "the signature does not match the manifest"},
  };
  judge(cases);
}

TEST_F(minisign_agreement, public_key_files) {
  std::vector<std::string> lines = lines_of(key_text_);
  ASSERT_EQ(lines.size(), 3u);
  // The signature is the good one throughout, so only the key file decides. The first line may say
  // anything but is limited to 1022 characters, as in signature files. The key line is cut at its
  // first carriage return, whatever follows, but a blank before the newline is refused.
  const std::vector<signature_case> cases = {
      {"as_written", key_text_, signature_, true, ""},
      {"any_first_line", "hello\n" + lines[1] + "\n", signature_, true, ""},
      {"crlf_line_ends", joined(lines, "\r\n"), signature_, true, ""},
      {"no_final_newline", lines[0] + "\n" + lines[1], signature_, true, ""},
      {"carriage_returns_then_junk", lines[0] + "\n" + lines[1] + "\r\r\rjunk\n", signature_, true,
       ""},
      {"key_line_with_a_blank", lines[0] + "\n" + lines[1] + " \n", signature_, false,
       "the key file is not a minisign public key: its second line is not base64 of a key"},
      {"key_line_alone", lines[1] + "\n", signature_, false,
       "the key file is not a minisign public key: it has no second line, where the key is"},
      {"comment_of_1023", "untrusted comment: " + std::string(1004, 'c') + "\n" + lines[1] + "\n",
       signature_, false, ""},
      {"comment_of_1022", "untrusted comment: " + std::string(1003, 'c') + "\n" + lines[1] + "\n",
       signature_, true, ""},
      {"algorithm_changed", lines[0] + "\n" + other_digit(lines[1], 1) + "\n", signature_, false,
       "the key file is not a minisign public key: its algorithm is not Ed"},
  };
  judge(cases);
}

// What minisign refuses of the message: an altered or truncated manifest, another one.
TEST_F(minisign_agreement, messages) {
  std::string altered = f_.manifest_bytes;
  // Offset 100 is in the second block's digest, bytes 96 to 127.
  altered[100] ^= 1;
  struct message_case {
    const char* name;
    std::string message;
    std::string signature;
  };
  // Both kinds of signature are tried, as the legacy one is over the message itself and the other
  // over its hash. "truncated" loses just the 32 bytes of the root digest; since verify never
  // parses, the refusal comes from the signature alone.
  const std::vector<message_case> cases = {
      {"altered", altered, signature_},
      {"altered_legacy", altered, legacy_},
      {"truncated", f_.manifest_bytes.substr(0, f_.manifest_bytes.size() - 32), signature_},
      {"longer", f_.manifest_bytes + "x", legacy_},
  };
  for (const message_case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(dir_.file("message"), c.message);
    EXPECT_FALSE(minisign_accepts(dir_, key_text_, c.signature, dir_.file("message")));
    std::string trusted_comment;
    EXPECT_EQ(verify(key_text_, c.signature, c.message, &trusted_comment),
              "the signature does not match the manifest");
  }
}

TEST_F(minisign_agreement, load_manifest_verifies_then_parses) {
  minisign_public_key key;
  ASSERT_EQ(parse_minisign_public_key(key_text_, &key), "");
  const std::string& bytes = f_.manifest_bytes;
  trusted_manifest loaded;
  // Signature and key are passed as pointers because either may be absent; the cases below show
  // what a null one means.
  ASSERT_EQ(load_manifest(bytes_of(bytes), bytes.size(), &signature_, &key, &loaded), "");
  EXPECT_TRUE(loaded.is_signed);
  EXPECT_EQ(loaded.trusted_comment, "image 1");
  EXPECT_EQ(loaded.contents.block_count(), 4u);
  // The wording depends on is_signed, so that a user can tell which kind of manifest the block
  // failed against.
  EXPECT_EQ(block_not_matching(loaded, 3), "block 3 does not match the signed manifest");

  // Without a key the signature is not looked at: the manifest stands alone.
  std::string garbage = "not a signature";
  trusted_manifest unsigned_one;
  ASSERT_EQ(load_manifest(bytes_of(bytes), bytes.size(), &garbage, nullptr, &unsigned_one), "");
  EXPECT_FALSE(unsigned_one.is_signed);
  EXPECT_EQ(block_not_matching(unsigned_one, 0), "block 0 does not match the manifest");

  // A signed file that is no manifest is refused for what it is, after its signature holds.
  write_file(dir_.file("short"), bytes.substr(0, 90));
  std::string of_short = sign(key_, dir_.file("short"), dir_.file("short.minisig"));
  std::string short_bytes = bytes.substr(0, 90);
  trusted_manifest refused;
  // The complaint about the length shows that the signature was checked first and held; had the
  // parser run first, an unverified file would have reached it.
  EXPECT_EQ(load_manifest(bytes_of(short_bytes), short_bytes.size(), &of_short, &key, &refused),
            "the manifest is truncated: it is 90 bytes long, and the shortest manifest has 96");
  // A signature that holds is not enough: a load that fails in parsing must not leave the result
  // marked as signed.
  EXPECT_FALSE(refused.is_signed);
  EXPECT_EQ(load_manifest(bytes_of(bytes), bytes.size(), &of_short, &key, &refused),
            "the signature does not match the manifest");
  // With a key given, a missing signature is a refusal. Falling back to an unsigned load would let
  // anyone drop the signature and pass.
  EXPECT_EQ(load_manifest(bytes_of(bytes), bytes.size(), nullptr, &key, &refused),
            "the manifest has no signature");
}

}  // namespace
