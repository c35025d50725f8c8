// mkmivex: turns a filesystem image into a compressed block image.
#include "cli/command_line.h"
#include "image/builder.h"

int main(int argc, char** argv) {
  mivex::run_settings settings;
  if (!mivex::parse_command_line(argc, argv, &settings)) {
    return 1;
  }
  return mivex::build_image(settings);
}
