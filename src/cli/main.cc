// mkmivex: turns a filesystem image into a compressed block image.
#include "cli/command_line.h"
#include "image/builder.h"
#include "version/version.h"

int main(int argc, char** argv) {
  mivex::run_settings settings;
  if (!mivex::parse_command_line(argc, argv, &settings)) {
    return 1;
  }
  if (settings.show_version) {
    return mivex::print_version("mkmivex");
  }
  return mivex::build_image(settings);
}
