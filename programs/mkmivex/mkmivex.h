// One run of mkmivex once its command line is read: the build, and everything the user
// sees of it on standard error.
#pragma once

#include "lib/build/builder.h"
#include "programs/mkmivex/run_settings.h"

namespace mivex {

// What of the command line the builder needs.
build_settings settings_for_build(const run_settings& settings);

// Builds the image. Returns 0 for a complete image and 1 after a failure, which has
// been reported on standard error.
int run_mkmivex(const run_settings& settings);

}  // namespace mivex
