// The one-pass image builder.
#pragma once

#include "programs/mkmivex/run_settings.h"

namespace mivex {

// Converts settings.infile into the image settings.outfile. Returns 0 when a complete
// image has been written and 1 after any failure, which has then been reported on
// standard error. A failed run leaves the output as far as it was written.
int build_image(const run_settings& settings);

}  // namespace mivex
