// The block traces of a mount: the one --record writes at unmount, and the one whose
// blocks are fetched from the start of the mount (--prefetch, or IMAGE.trace beside the
// image).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "lib/http/http_source.h"
#include "lib/serve/prefetcher.h"
#include "lib/serve/random_reader.h"
#include "lib/serve/trace_recorder.h"
#include "programs/mivexfuse/command_line.h"

namespace mivex {

struct mount_traces {
  // --record: the trace's name as given, its absolute path, and the file beside it that
  // is written at unmount and then renamed to it.
  std::string record_name;
  std::string record_path;
  std::string record_temp;
  int record_fd = -1;
  std::unique_ptr<trace_recorder> recorder;
  // The trace to prefetch, checked against the image, and what fetches it once mounted.
  std::unique_ptr<block_trace> prefetch_trace;
  std::unique_ptr<prefetcher> prefetch;
  uint32_t blocksize = 0;
};

// The trace to prefetch as read from its place, before it is checked.
struct prefetch_source {
  std::string place;  // "" when there is none to look for
  bool beside_image = false;
  std::string text;
  std::string problem;  // of the read, naming the place
  http_fetch_failure failure = http_fetch_failure::none;
};

// Before mounting, while the reader opens (on a thread of its own, so that a request for
// it goes with the image's): reads the trace to prefetch of an image of `block_count`
// blocks, if there is one to look for.
prefetch_source read_prefetch_trace(const mivexfuse_settings& settings, const http_options& http,
                                    uint64_t block_count);

// Then, with the reader open: checks the trace `read` brought, and makes the file the
// recorded trace is written to. Returns "" or the message line that refuses the mount;
// `*note` is set to a line to show (an IMAGE.trace not used), or left empty.
std::string prepare_traces(const mivexfuse_settings& settings, const prefetch_source& read,
                           const random_reader& reader, mount_traces* traces, std::string* note);

// Once mounted, in the process that serves: starts fetching the trace's blocks.
void start_prefetch(random_reader* reader, uint64_t cache_bytes, bool over_http,
                    mount_traces* traces);

// Once mounted, in the process that serves: starts fetching the whole image into the
// cache directory (--prefetch all), asking `go_on` before each request.
void start_prefetch_all(random_reader* reader, bool over_http, std::function<bool()> go_on,
                        mount_traces* traces);

// The kernel asked for `size` bytes at `offset`.
void note_kernel_read(mount_traces* traces, uint64_t offset, uint64_t size);

// At unmount: stops prefetching, and writes the recorded trace. Returns "" or the message
// line that says why it could not be written. Also for a mount that failed, whose
// recorded trace is then left unwritten.
std::string finish_traces(const random_reader* reader, bool mounted, mount_traces* traces);

}  // namespace mivex
