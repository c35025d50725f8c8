// mivexfuse: mounts a compressed block image with FUSE, as one file holding the
// filesystem image, so that the kernel can loop-mount that.
#include "programs/common/standard_streams.h"
#include "programs/common/version.h"
#include "programs/mivexfuse/command_line.h"
#include "programs/mivexfuse/fs_mount.h"
#include "programs/mivexfuse/mivexfuse.h"

int main(int argc, char** argv) {
  if (!mivex::occupy_closed_output_streams()) {
    return mivex::FUSE_STATUS_FAILED;
  }
  mivex::mivexfuse_settings settings;
  switch (mivex::parse_mivexfuse_command_line(argc, argv, &settings)) {
    case mivex::mivexfuse_outcome::help:
      mivex::print_mivexfuse_usage(stdout);
      return mivex::FUSE_STATUS_UNMOUNTED;
    case mivex::mivexfuse_outcome::version:
      return mivex::print_version("mivexfuse");
    case mivex::mivexfuse_outcome::refused:
      return mivex::FUSE_STATUS_USAGE;
    case mivex::mivexfuse_outcome::run:
      break;
  }
  if (!settings.filesystem_dir.empty()) {
    return mivex::run_filesystem_mount(settings);
  }
  return mivex::run_mivexfuse(settings);
}
