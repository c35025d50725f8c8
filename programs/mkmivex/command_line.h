// Scanning of mkmivex's command line into run_settings.
#pragma once

#include "lib/format/ordered_pipeline.h"
#include "programs/mkmivex/run_settings.h"

namespace mivex {

// Fills `settings` from the command line. On a command-line error the message and the
// usage text have been printed and false is returned; the run then ends with status 1.
// A -V stops the scan at once with show_version set and no file names taken.
bool parse_command_line(int argc, char** argv, run_settings* settings);

// Writes the usage text to standard error.
void print_usage(const char* program_name);

// Writes `message` unchanged to standard error, then the usage text.
void usage_error(const char* message, const char* program_name);

}  // namespace mivex
