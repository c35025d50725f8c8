// mkmivex: turns a filesystem image into a compressed block image.
#include "programs/common/signals.h"
#include "programs/common/standard_streams.h"
#include "programs/common/version.h"
#include "programs/mkmivex/command_line.h"
#include "programs/mkmivex/mkmivex.h"

int main(int argc, char** argv) {
  mivex::set_up_signals();
  if (!mivex::occupy_closed_output_streams()) {
    return 1;
  }
  mivex::run_settings settings;
  if (!mivex::parse_command_line(argc, argv, &settings)) {
    return 1;
  }
  // A -V ends the scan before file names are taken, so this test must precede the run, which would
  // otherwise start with infile and outfile both empty.
  if (settings.show_version) {
    return mivex::print_version("mkmivex");
  }
  return mivex::run_mkmivex(settings);
}
