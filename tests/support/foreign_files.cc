#include "support/foreign_files.h"

#include <zlib.h>

#include "support/reference_image.h"

namespace testing_support {

std::string gzip_of(const std::string& data) {
  z_stream stream{};
  // 16 added to the window bits asks zlib for a gzip wrapper.
  deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  return deflate_to_end(&stream, data);
}

std::string iso9660_start(const std::string& system_area) {
  std::string iso = system_area;
  iso.resize(32768, '\0');
  iso += std::string(
             "\x01"
             "CD001\x01",
             7) +
         std::string(2048 - 7, ' ');
  return iso;
}

namespace {

// An ext2, ext3 or ext4 filesystem image's start: the boot block and the superblock.
std::string ext_start() {
  // A boot block of zeros, then the superblock: the inode and block counts, a block
  // size of 1024 bytes (its log, 0, is left as zeros), and at offset 56 of it the magic
  // number 0xEF53 and the state, clean.
  std::string superblock(1024, '\0');
  superblock.replace(0, 8, std::string("\x00\x02\0\0\x00\x08\0\0", 8));
  superblock.replace(56, 4, std::string("\x53\xef\x01\x00", 4));
  return std::string(1024, '\0') + superblock + std::string(2048, '\0');
}

}  // namespace

std::vector<foreign_file> foreign_files() {
  return {
      {"iso9660", iso9660_start(""), "an ISO 9660 image"},
      // A hybrid ISO starts with a boot record, so its first bytes are not zeros.
      {"hybrid_iso9660", iso9660_start(varied_data(512, 16)), "an ISO 9660 image"},
      {"gzip", gzip_of(varied_data(100000, 17)), "a gzip file"},
      {"short_gzip", gzip_of("hello\n"), "a gzip file"},
      {"xz",
       std::string("\xFD"
                   "7zXZ\0\0\x04",
                   8) +
           varied_data(300, 18),
       "an xz file"},
      {"zstd", std::string("\x28\xB5\x2F\xFD\x04\x58", 6) + varied_data(300, 19), "a zstd file"},
      {"squashfs", "hsqs" + std::string(200, '\0'), "a squashfs image"},
      {"qcow2", std::string("QFI\xFB\0\0\0\x03", 8) + std::string(200, '\0'), "a qcow2 image"},
      {"ext", ext_start(), "an ext2/ext3/ext4 image"},
  };
}

}  // namespace testing_support
