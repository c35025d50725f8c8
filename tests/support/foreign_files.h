// Files that are no compressed image at all, of the kinds people hand over by mistake,
// made here from their published layouts, so that the readers' recognition of them is
// checked against bytes that none of the tool's own code made.
#pragma once

#include <string>
#include <vector>

namespace testing_support {

struct foreign_file {
  std::string name;
  std::string bytes;
  std::string what;  // what unmivex calls it, with its article
};

// One or more files of each kind that unmivex names.
std::vector<foreign_file> foreign_files();

// An ISO 9660 image's start: the system area (zeros after `system_area`) and then the
// primary volume descriptor.
std::string iso9660_start(const std::string& system_area);

// `data` compressed by zlib with a gzip wrapper.
std::string gzip_of(const std::string& data);

}  // namespace testing_support
