// The programs the tests of serving run, as the build found them, and the manifests they
// make of images with unmivex.
#pragma once

#include <string>

#include "support/serving.h"

namespace testing_support {

// mkmivex, unmivex and the system's mkfs.ext4, mount, umount and fusermount3.
const serving_tools& tools();

// Writes the manifest unmivex --make-manifest makes of `image` to `manifest`. Returns what
// went wrong, or "".
std::string make_manifest(const std::string& image, const std::string& manifest);

}  // namespace testing_support
