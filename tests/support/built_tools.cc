/*
 * Keeps the tool paths compiled in as macros in one shared table, from which unmivex is run.
 */
#include "support/built_tools.h"

#include "support/process.h"

namespace testing_support {

const serving_tools& tools() {
  // Filled by position, so the order must match serving_tools.
  static const serving_tools found{MKMIVEX_PATH, UNMIVEX_PATH, MKFS_EXT4_PATH,
                                   MOUNT_PATH,   UMOUNT_PATH,  FUSERMOUNT_PATH};
  return found;
}

std::string make_manifest(const std::string& image, const std::string& manifest) {
  process_result made = run_process({tools().unmivex, "--make-manifest", manifest, image});
  // Exit status alone decides; err is dropped on 0.
  return made.status == 0 ? "" : "unmivex --make-manifest failed: " + made.err;
}

}  // namespace testing_support
