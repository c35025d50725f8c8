// What both programs do first: make sure standard output and error are open.
#pragma once

namespace mivex {

// A closed standard output or error would be the lowest free descriptor when the files
// are opened, and the messages meant for it would then be written into the output.
// Such a descriptor is pointed at /dev/null instead. Returns false when that cannot be
// done.
bool occupy_closed_output_streams();

}  // namespace mivex
