// mivexfuse --mount-fs: the filesystem inside an image mounted in one step. The image is
// mounted with FUSE by a second mivexfuse at a private mount point, a read-only loop
// device is attached to its file, and the filesystem on that is mounted at the directory
// given; this process stays to undo it all once the directory is unmounted.
#pragma once

#include "programs/mivexfuse/command_line.h"

namespace mivex {

// Returns the exit status, every problem reported: on standard error until the program
// goes into the background, through syslog after that.
int run_filesystem_mount(const mivexfuse_settings& settings);

}  // namespace mivex
