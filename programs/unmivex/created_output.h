// The output file a run creates, removed again when the run fails or is stopped by a
// signal, as gzip, xz and zstd remove theirs: an unfinished image under its final name
// looks like a finished one. A file that was there before the run, a device or standard
// output is never removed.
#pragma once

#include <string>

namespace mivex {

// Opens `path` for writing, creating it when nothing is there and emptying what is.
// Returns the descriptor, or -1 with errno set. A file created here stays marked for
// removal until keep_created_output, and a stop signal removes it from then on.
int open_output_for_writing(const std::string& path);

// The run has finished its output: the file stays.
void keep_created_output();

// The run failed: the file it created, if any, is removed, as long as the name still
// stands for that file.
void remove_created_output();

}  // namespace mivex
