// unmivex: checks a compressed block image, lists its layout, or extracts it.
#include "programs/common/signals.h"
#include "programs/common/standard_streams.h"
#include "programs/common/version.h"
#include "programs/unmivex/command_line.h"
#include "programs/unmivex/unmivex.h"

// Turns the command line into an exit status: help, version and refusals end here, and only an
// accepted line reaches run_unmivex with its filled settings.
int main(int argc, char** argv) {
  mivex::set_up_signals();
  // Comes before anything is opened: a new descriptor takes the lowest free number, so a file
  // could otherwise become standard output or error.
  if (!mivex::occupy_closed_output_streams()) {
    return mivex::STATUS_DAMAGED;
  }
  mivex::unmivex_settings settings;
  switch (mivex::parse_unmivex_command_line(argc, argv, &settings)) {
    case mivex::command_line_outcome::help:
      mivex::print_unmivex_usage(stdout);
      return mivex::finish_standard_output();
    case mivex::command_line_outcome::version:
      return mivex::print_version("unmivex");
    case mivex::command_line_outcome::refused:
      return mivex::STATUS_USAGE;
    case mivex::command_line_outcome::run:
      break;
  }
  return mivex::run_unmivex(settings);
}
