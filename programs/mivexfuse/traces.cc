/*
 * Takes a mount's block traces from start to end: one to prefetch from, and one recorded from the
 * reads. read_prefetch_trace fetches the text and keeps any failure for later; prepare_traces then
 * judges it against the open image and creates the temporary record file. One of the start
 * functions sets prefetching going, note_kernel_read feeds both recorder and prefetcher during the
 * mount, and finish_traces stops prefetching and puts the record in place. A `record_fd` of 0 or
 * more means that a temporary file exists and still has to be renamed or removed.
 */
#include "programs/mivexfuse/traces.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "lib/format/io.h"
#include "programs/mivexfuse/manifest_loading.h"

namespace mivex {

namespace {

const char TRACE_SUFFIX[] = ".trace";

// Jobs in flight at once: at 50 ms, 8 reached four fifths of a sequential read's rate and
// 16 all of it; half the source's 32 connections, so that the mount's own reads and
// read-ahead's 8 threads never wait for one.
constexpr unsigned PREFETCH_REQUESTS = 16;
constexpr unsigned PREFETCH_REQUESTS_FROM_FILE = 2;

// Where the trace to prefetch is, "" for none: the one named, else the one beside the
// image, unless a URL's query is in the way.
std::string prefetch_place(const mivexfuse_settings& settings, bool* beside_image) {
  *beside_image = settings.prefetch_trace.empty();
  // With no cache, even a trace that was named is not looked for.
  if (settings.prefetch_trace == PREFETCH_NONE || settings.prefetch_trace == PREFETCH_ALL ||
      settings.cache_bytes == 0) {
    return "";
  }
  if (!settings.prefetch_trace.empty()) {
    return settings.prefetch_trace;
  }
  // The suffix would land in the query instead of the path: "a.img?x=1" would become
  // "a.img?x=1.trace".
  if (image_is_url(settings.image) && url_has_query(settings.image)) {
    return "";
  }
  return settings.image + TRACE_SUFFIX;
}

std::string shown(const std::string& name) {
  return image_is_url(name) ? url_without_secrets(name) : name;
}

}  // namespace

prefetch_source read_prefetch_trace(const mivexfuse_settings& settings, const http_options& http,
                                    uint64_t block_count) {
  prefetch_source read;
  read.place = prefetch_place(settings, &read.beside_image);
  if (read.place.empty()) {
    return read;
  }
  std::string header_origin = image_is_url(settings.image) ? settings.image : read.place;
  // The size limit follows from the image's block count. A failure is only stored here, because
  // whether it matters depends on `beside_image`, which load_prefetch weighs.
  read.problem = read_place(read.place, header_origin, http, max_trace_bytes(block_count),
                            &read.text, &read.failure);
  return read;
}

namespace {

std::string load_prefetch(const random_reader& reader, const prefetch_source& read,
                          mount_traces* traces, std::string* note) {
  const std::string& place = read.place;
  bool beside_image = read.beside_image;
  if (place.empty()) {
    return "";
  }
  std::string problem = read.problem;
  // Nobody asked for a trace beside the image, so its absence is passed over without even a note.
  if (beside_image && read.failure == http_fetch_failure::missing) {
    return "";
  }
  if (!problem.empty() && read.failure == http_fetch_failure::too_large) {
    problem += ", more than a trace of this image's " + std::to_string(reader.block_count()) +
               " blocks takes";
  }
  auto trace = std::make_unique<block_trace>();
  if (problem.empty()) {
    problem = parse_trace(read.text, trace.get());
    if (problem.empty()) {
      block_trace image;
      // `image` receives the identity of the mounted image, which the parsed trace must match
      // before it is used.
      problem = identify_trace(reader, &image) ? check_trace_image(*trace, image)
                                               : "the image's header cannot be digested";
    }
    if (!problem.empty()) {
      // Only problems found in this block get the place put before them; one from read_place is
      // passed on as it came.
      problem = shown(place) + ": cannot prefetch from it: " + problem;
    }
  }
  if (problem.empty()) {
    traces->prefetch_trace = std::move(trace);
    return "";
  }
  // A trace found beside the image is only a help: a stale one leaves the mount as it is.
  if (beside_image) {
    *note = problem + " (mounted without prefetching)";
    return "";
  }
  return problem;
}

std::string make_record_file(const mivexfuse_settings& settings, mount_traces* traces) {
  if (settings.record_trace.empty()) {
    return "";
  }
  traces->record_name = settings.record_trace;
  std::error_code error;
  std::filesystem::path absolute = std::filesystem::absolute(settings.record_trace, error);
  // Made absolute now, so that a later change of working directory does not move the result. The
  // temporary name lies in the same directory, which lets rename put the file in place in one
  // step.
  traces->record_path = error ? settings.record_trace : absolute.string();
  traces->record_temp = traces->record_path + ".XXXXXX";
  traces->record_fd = mkostemp(traces->record_temp.data(), O_CLOEXEC);
  if (traces->record_fd < 0) {
    traces->record_temp.clear();
    return settings.record_trace + ": cannot record a trace there: " + std::strerror(errno);
  }
  // umask can only be read by setting it, so it is put back at once. mkostemp creates the file for
  // its owner alone; with a mask of 022 the mode becomes 0644, as for an ordinarily created file.
  mode_t mask = umask(0);
  umask(mask);
  fchmod(traces->record_fd, 0666 & ~mask);
  return "";
}

void drop_record_file(mount_traces* traces) {
  // The descriptor doubles as the mark that there is something to remove, so a second call does
  // nothing.
  if (traces->record_fd >= 0) {
    close(traces->record_fd);
    unlink(traces->record_temp.c_str());
    traces->record_fd = -1;
  }
}

std::string write_record(const random_reader& reader, mount_traces* traces) {
  block_trace trace;
  std::string problem;
  if (!identify_trace(reader, &trace)) {
    problem = "the image's header cannot be digested";
  } else {
    trace.entries = traces->recorder->entries();
    std::string text = format_trace(trace);
    int error =
        write_fully(traces->record_fd, reinterpret_cast<const uint8_t*>(text.data()), text.size());
    // The data must reach the disk before the rename, or a crash could leave the final name on an
    // incomplete trace. A failure at any step up to the rename leaves an earlier trace of that
    // name untouched.
    if (error == 0 && fsync(traces->record_fd) != 0) {
      error = errno;
    }
    if (error != 0) {
      problem = std::strerror(error);
    } else if (rename(traces->record_temp.c_str(), traces->record_path.c_str()) != 0) {
      problem = std::strerror(errno);
    }
  }
  if (problem.empty()) {
    // After the rename the temporary name is gone, so the descriptor is closed here without the
    // unlink in drop_record_file.
    close(traces->record_fd);
    traces->record_fd = -1;
    return "";
  }
  drop_record_file(traces);
  return traces->record_name + ": cannot write the trace: " + problem;
}

}  // namespace

std::string prepare_traces(const mivexfuse_settings& settings, const prefetch_source& read,
                           const random_reader& reader, mount_traces* traces, std::string* note) {
  note->clear();
  // note_kernel_read divides by this, so it must be set before reads are noted.
  traces->blocksize = reader.blocksize();
  // The trace to prefetch is judged first, so a refusal there creates no temporary file.
  std::string problem = load_prefetch(reader, read, traces, note);
  if (problem.empty()) {
    problem = make_record_file(settings, traces);
  }
  if (problem.empty() && traces->record_fd >= 0) {
    traces->recorder = std::make_unique<trace_recorder>();
    if (!traces->recorder->start(reader.block_count())) {
      problem = settings.record_trace + ": cannot record a trace: " + std::strerror(ENOMEM);
    }
  }
  if (!problem.empty()) {
    drop_record_file(traces);
  }
  return problem;
}

void start_prefetch(random_reader* reader, uint64_t cache_bytes, bool over_http,
                    mount_traces* traces) {
  if (!traces->prefetch_trace) {
    return;
  }
  // Half the cache ahead of the reads at most; read-ahead and the reads have the rest.
  uint64_t lead = std::max<uint64_t>(cache_bytes / 2 / reader->blocksize(), 1);
  traces->prefetch = std::make_unique<prefetcher>(
      reader, *traces->prefetch_trace, over_http ? PREFETCH_REQUESTS : PREFETCH_REQUESTS_FROM_FILE,
      lead);
  traces->prefetch_trace.reset();
  traces->prefetch->start();
}

void start_prefetch_all(random_reader* reader, bool over_http, std::function<bool()> go_on,
                        mount_traces* traces) {
  // Needs no trace: for PREFETCH_ALL prefetch_place returns no place, so `prefetch_trace` stays
  // null and start_prefetch would return at once.
  traces->prefetch = std::make_unique<prefetcher>(
      reader, over_http ? PREFETCH_REQUESTS : PREFETCH_REQUESTS_FROM_FILE, std::move(go_on));
  traces->prefetch->start();
}

void note_kernel_read(mount_traces* traces, uint64_t offset, uint64_t size) {
  if (!traces->recorder && !traces->prefetch) {
    return;
  }
  // Turns bytes into the half-open block range [first, end), counting blocks touched only in part.
  // With 4096-byte blocks, 4000 bytes at offset 5000 give first 1 and end 3, which is blocks 1 and
  // 2.
  uint64_t first = offset / traces->blocksize;
  uint64_t end = (offset + size + traces->blocksize - 1) / traces->blocksize;
  if (traces->recorder) {
    traces->recorder->note(first, end);
  }
  if (traces->prefetch) {
    traces->prefetch->note_read(first, end);
  }
}

std::string finish_traces(const random_reader* reader, bool mounted, mount_traces* traces) {
  // The prefetcher works through the reader, so call this while the reader still exists.
  if (traces->prefetch) {
    traces->prefetch->stop();
  }
  if (traces->record_fd < 0) {
    return "";
  }
  // A run that never mounted has no reads worth keeping; dropping the temporary file leaves an
  // earlier trace of that name as it was.
  if (!mounted || reader == nullptr) {
    drop_record_file(traces);
    return "";
  }
  return write_record(*reader, traces);
}

}  // namespace mivex
