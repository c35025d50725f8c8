#include "programs/mivexfuse/mivexfuse.h"

#define FUSE_USE_VERSION FUSE_MAKE_VERSION(3, 12)
#include <fuse_lowlevel.h>

#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstddef>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "lib/format/io.h"
#include "lib/format/layout_checks.h"
#include "lib/http/http_source.h"
#include "programs/mivexfuse/disk_cache.h"
#include "programs/mivexfuse/manifest_loading.h"
#include "programs/mivexfuse/mount_table.h"
#include "programs/mivexfuse/read_ahead.h"
#include "programs/mivexfuse/seeds.h"
#include "programs/mivexfuse/side_work.h"
#include "programs/mivexfuse/stats_file.h"
#include "programs/mivexfuse/stop_signals.h"
#include "programs/mivexfuse/traces.h"

namespace mivex {

namespace {

// The mount holds three inodes: its root directory, the image in it, and the counters.
constexpr fuse_ino_t ROOT_INODE = FUSE_ROOT_ID;
constexpr fuse_ino_t IMAGE_INODE = 2;
constexpr fuse_ino_t STATS_INODE = 3;
const char IMAGE_FILE_NAME[] = "image";
const char FUSE_DEVICE[] = "/dev/fuse";

// Nothing under the mount ever changes, so the kernel may keep what it learns for long.
constexpr double ATTRIBUTE_SECONDS = 86400.0;

// Reads as large as the kernel will send: fewer requests for the same bytes.
constexpr unsigned MAX_REQUEST_BYTES = 1u << 20;

// Requests served at once: libfuse's 10 threads, and the kernel's 12 requests in the
// background, would hold 16 readers and the read-ahead of a distant image to fewer
// requests in flight than they want; an image over HTTP is read as fast as requests fly.
constexpr unsigned MAX_SERVING_THREADS = 64;
constexpr unsigned MAX_BACKGROUND_REQUESTS = 64;
// Of those threads, how many may wait at once to put bytes in the kernel's page cache.
constexpr unsigned MAX_STORING_THREADS = MAX_SERVING_THREADS / 8;
// The request that finds an image at a URL asks for this much of its start, a generous
// guess at its header and index (4 bytes a block: all of an image of 64 Ki blocks), so
// that the mount need not ask for them apart. A longer index is fetched whole in one
// more request, up to MAX_HEAD_FETCH; past that, as the reader reads it.
constexpr size_t OPENING_BYTES = 256 << 10;
constexpr uint64_t MAX_HEAD_FETCH = 64 << 20;

// Bytes of read replies being made at once, whatever the number of serving threads: each
// reply is read into a buffer of its own, taken from this and given back once sent. A
// request waits while the others hold it all, and one alone always gets its buffer. 64
// requests of 64 KiB fit, as do four of the largest the kernel sends.
constexpr size_t REPLY_BUDGET_BYTES = 4u << 20;
// Of those, the bytes kept between replies: all of them, little beside the cache. The
// kernel's read-ahead of a sequential reader has four requests of 1 MiB in flight, and
// with two kept the others mapped theirs afresh, their pages faulted in and zeroed again:
// 105,000 page faults in a whole read of a 1 GB image, against 22,000 with all four kept.
constexpr size_t REPLY_KEPT_BYTES = REPLY_BUDGET_BYTES;

// With seeds, most of a sequential read's blocks come from this machine at once while each
// of the others waits a round trip: more read-ahead threads keep more of those in flight.
// A whole read of an image with 5% of its blocks new, at a 50 ms round trip, took 8 s with
// the 8 threads of a mount without seeds, 7 s with 16, and 6 s with 32, against 5.6 s for
// fetching it all. The bytes they read at once stay within the read-ahead window.
constexpr unsigned SEEDED_READAHEAD_THREADS = 32;

// How this program's mounts are listed: FUSE's type, with the subtype given at mount.
const char OWN_MOUNT_TYPE[] = "fuse.mivexfuse";

// A second stop signal within this many seconds of one that found the mount in use
// stops it all the same.
constexpr int SECOND_SIGNAL_SECONDS = 10;

const char SYSLOG_SOCKET[] = "/dev/log";

// The allocator's arenas the serving threads share.
constexpr int MALLOC_ARENAS = 4;

// The reply buffers: all that exist, lent or kept for the next reply, add up to at most
// REPLY_BUDGET_BYTES.
struct reply_buffer {
  uint8_t* bytes = nullptr;
  size_t capacity = 0;
};

struct reply_pool {
  std::mutex lock;
  std::condition_variable given_back;
  std::vector<reply_buffer> kept;
  size_t held = 0;  // bytes of every buffer, lent or kept
  size_t kept_bytes = 0;
};

struct mount_state {
  // The mount point, absolute with symbolic links resolved, as the mount table names it;
  // and the mount's number there once made, -1 for a mount that the caller made (a
  // /dev/fd/N given for the mount point) or none yet.
  std::string mountpoint;
  int mount_id = -1;
  reply_pool replies;
  std::string image_name;    // as given, for messages
  std::string image_source;  // its absolute path, the mount's source in the mount table
  int image_fd = -1;
  std::unique_ptr<http_source> http;  // instead of image_fd, for an image at a URL
  // The image's start, from the request that found it at the URL, until the reader is open.
  std::shared_ptr<const fetched_head> head;
  // The cache directory's store, opened while the image was looked for, until planned.
  std::shared_ptr<disk_cache> early_cache;
  struct stat image_status {};
  std::unique_ptr<random_reader> reader;
  // The cache directory behind the reader, when one is used; opened once in the background.
  std::shared_ptr<disk_cache> cache_dir;
  // The images on this machine whose blocks the reader takes instead of fetching them.
  std::shared_ptr<mount_seeds> seeds;
  stats_subject stats_about;
  // The max_read= of the mount options, 0 when none: libfuse refuses to go on unless the
  // init callback asks for the same.
  unsigned max_read = 0;
  // Once in the background standard error leads nowhere, so messages go to syslog.
  std::atomic<bool> in_background{false};
  // Reads that fail while the reader opens the image are its problem to report; only
  // those of a mounted image are reported as they happen.
  std::atomic<bool> serving{false};
  // A source that fails keeps failing while it is cut short or its disk is bad, and every
  // read of the mount would say so again: it is reported once, and again only after a
  // read of it has succeeded since.
  std::atomic<bool> source_failing{false};
  mount_traces traces;
  // The kernel's read-ahead on the mount, set as the first request is served.
  pending_read_ahead read_ahead;
  bool read_ahead_asked = false;  // given with --read-ahead, rather than the default
  fuse_session* session = nullptr;
  // Whether blocks stay inflated in the cache, so that the rest of a block just read can be
  // put in the page cache without inflating it again.
  bool cached = false;
  uint64_t page_size = 4096;
  std::atomic<unsigned> storing{0};  // threads putting bytes in the page cache now
};

// A message that names what it is about itself.
void report_line(const mount_state& state, const std::string& message) {
  if (state.in_background.load()) {
    syslog(LOG_ERR, "%s", message.c_str());
  } else {
    std::fprintf(stderr, "mivexfuse: %s\n", message.c_str());
  }
}

void report(const mount_state& state, const std::string& problem) {
  report_line(state, state.image_name + ": " + problem);
}

// Where the image ends now, which is where it was cut.
std::string end_of_file(const mount_state& state) {
  off_t end = lseek(state.image_fd, 0, SEEK_END);
  return end < 0 ? "end of file" : "the file ends at offset " + std::to_string(end);
}

// The reader reads whole block ranges, which lie inside the file as it was at open: a
// shorter read means the file has been cut since.
void report_failed_read(mount_state* state, const read_result& got, uint64_t offset) {
  if (!state->serving.load() || state->source_failing.exchange(true)) {
    return;
  }
  std::string reason = got.error != 0 ? std::strerror(got.error) : end_of_file(*state);
  report(*state, "cannot read at offset " + std::to_string(offset + got.bytes) + ": " + reason);
}

int64_t read_image_at(mount_state* state, uint8_t* buffer, size_t length, uint64_t offset) {
  read_result got = pread_fully(state->image_fd, buffer, length, offset);
  if (got.error == 0 && got.bytes == length) {
    // Looked at first, so that the reads of a sound source, from every serving thread,
    // share the flag's cache line instead of each writing it.
    if (state->source_failing.load(std::memory_order_relaxed)) {
      state->source_failing.store(false);
    }
  } else {
    report_failed_read(state, got, offset);
  }
  return got.error != 0 ? -got.error : static_cast<int64_t>(got.bytes);
}

// A block device's size is not in its status; its end is where seeking to the end lands.
// Anything else that can be read at an offset has its size in its status (a directory
// too: reading it then fails, with the reason the system gives).
bool image_file_size(const mount_state& state, uint64_t* size) {
  mode_t mode = state.image_status.st_mode;
  if (S_ISFIFO(mode) || S_ISSOCK(mode)) {
    return false;
  }
  if (!S_ISBLK(mode)) {
    *size = static_cast<uint64_t>(state.image_status.st_size);
    return true;
  }
  off_t end = lseek(state.image_fd, 0, SEEK_END);
  *size = static_cast<uint64_t>(end);
  return end >= 0;
}

// `read_at`, answering from the image's start fetched at open what that holds: for the
// reads of the header and index made before the reader's, which reads them from it too.
read_at_function with_head(const mount_state& state, const read_at_function& read_at) {
  std::shared_ptr<const fetched_head> head = state.head;
  if (!head) {
    return read_at;
  }
  return [head, read_at](uint8_t* buffer, size_t length, uint64_t offset) {
    return head->copy(buffer, length, offset) ? static_cast<int64_t>(length)
                                              : read_at(buffer, length, offset);
  };
}

// Opens the reader over the image, which checks its header and index. The reader starts
// its read-ahead threads with the first read, so they come to be after any fork into
// the background: threads do not survive a fork.
bool open_reader(const mivexfuse_settings& settings, const read_at_function& read_at,
                 uint64_t file_size, std::shared_ptr<const trusted_manifest> manifest,
                 mount_state* state) {
  random_reader_options options;
  options.cache_bytes = settings.cache_bytes;
  state->cached = settings.cache_bytes > 0;
  state->page_size = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  options.manifest = std::move(manifest);
  options.on_damage = [state](const std::string& problem) { report(*state, problem); };
  if (!settings.seeds.empty() && options.manifest) {
    state->seeds = plan_seeds(settings.seeds, options.manifest, &options,
                              [state](const std::string& line) { report_line(*state, line); });
    if (!state->seeds) {
      return false;
    }
    options.readahead_threads = SEEDED_READAHEAD_THREADS;
  }
  if (state->early_cache && state->http) {
    state->cache_dir =
        plan_disk_cache(state->early_cache, with_head(*state, read_at), *state->http, &options,
                        [state](const std::string& line) { report_line(*state, line); });
    state->early_cache.reset();
  }
  options.head = state->head;
  std::string problem;
  open_refusal refusal = open_refusal::none;
  state->reader = random_reader::open(read_at, file_size, options, &problem, &refusal);
  options.head.reset();
  state->head.reset();
  if (!state->reader) {
    if (refusal == open_refusal::cache_too_small) {
      problem += ": raise it with -c to at least the block size, or read uncached with -c 0";
    }
    // A read of the header or index that failed at the server is told in the source's
    // own words, which name the URL and say what the server did.
    std::string source_problem = state->http ? state->http->last_problem() : "";
    if (refusal == open_refusal::unusable_image && !source_problem.empty()) {
      report_line(*state, source_problem);
    } else {
      report(*state, problem);
    }
    return false;
  }
  state->serving.store(true);
  state->stats_about = {state->image_source, state->http != nullptr, settings.cache_bytes};
  return true;
}

// The image's layout, from its header: false when the header is not sound, which the
// reader then says.
bool layout_of(const read_at_function& read_at, image_layout_info* layout) {
  uint8_t header[MIN_IMAGE_SIZE];
  return read_at(header, sizeof header, 0) == static_cast<int64_t>(sizeof header) &&
         check_header(header, sizeof header, layout).empty();
}

// The size a manifest of this image has, from its header: 0 when the header is not sound.
uint64_t manifest_size_of(const read_at_function& read_at) {
  image_layout_info layout;
  return layout_of(read_at, &layout) ? manifest_size(layout.block_count) : 0;
}

// Opens the reader with the manifest the command line asks for, if any: the image is
// mounted only once the manifest is read, its signature verified and the image found to
// be the one it describes. `http` reads the manifest and the signature when they are URLs.
bool open_checked_reader(const mivexfuse_settings& settings, const read_at_function& read_at,
                         uint64_t file_size, const http_options& http, mount_state* state) {
  if (!manifest_wanted(settings)) {
    return open_reader(settings, read_at, file_size, nullptr, state);
  }
  manifest_places places = find_manifest_places(settings);
  if (!places.problem.empty()) {
    report_line(*state, places.problem);
    return false;
  }
  uint64_t manifest_bytes = manifest_size_of(with_head(*state, read_at));
  if (manifest_bytes == 0) {
    // Never mounted without its manifest: the reader only says what is wrong.
    if (open_reader(settings, read_at, file_size, nullptr, state)) {
      state->reader.reset();
      state->serving.store(false);
      report(*state, "its header cannot be read, so its manifest cannot be checked");
    }
    return false;
  }
  std::shared_ptr<const trusted_manifest> manifest;
  std::string note;
  std::string problem =
      load_mount_manifest(settings, places, http, manifest_bytes, &manifest, &note);
  if (!problem.empty()) {
    report_line(*state, problem);
    return false;
  }
  if (!note.empty()) {
    report_line(*state, note);
  }
  return open_reader(settings, read_at, file_size, std::move(manifest), state);
}

// The reader, and the traces the mount prefetches and records.
bool open_with_traces(const mivexfuse_settings& settings, const read_at_function& read_at,
                      uint64_t file_size, const http_options& http, mount_state* state) {
  // The trace is asked for while the reader opens, beside the manifest's requests.
  image_layout_info layout;
  bool sound = layout_of(with_head(*state, read_at), &layout);
  prefetch_source trace;
  side_work trace_read([&] {
    if (sound) {
      trace = read_prefetch_trace(settings, http, layout.block_count);
    }
  });
  bool opened = open_checked_reader(settings, read_at, file_size, http, state);
  trace_read.finish();
  if (!opened) {
    return false;
  }
  std::string note;
  std::string problem = prepare_traces(settings, trace, *state->reader, &state->traces, &note);
  if (!note.empty()) {
    report_line(*state, note);
  }
  if (!problem.empty()) {
    report_line(*state, problem);
    return false;
  }
  return true;
}

// Symbolic links resolved, as mount(8) names its sources; the name as given made
// absolute should the path no longer resolve.
std::string absolute_path(const std::string& name) {
  std::error_code error;
  std::filesystem::path resolved = std::filesystem::canonical(name, error);
  if (error) {
    resolved = std::filesystem::absolute(name, error);
  }
  return error ? name : resolved.string();
}

// The request header lines of --header-file, blank lines left out; the lines themselves
// are never shown, since they may hold a token.
bool read_header_file(const mount_state& state, const std::string& path,
                      std::vector<std::string>* lines) {
  std::ifstream file(path);
  if (!file) {
    report_line(state, path + ": cannot open: " + std::strerror(errno));
    return false;
  }
  std::string line;
  while (std::getline(file, line)) {
    if (!line.empty() && line.back() == '\r') {
      line.pop_back();
    }
    if (!line.empty()) {
      lines->push_back(line);
    }
  }
  if (file.bad()) {
    report_line(state, path + ": cannot read: " + std::strerror(errno));
    return false;
  }
  return true;
}

// How URLs are read: with the certificates and header lines the command line gives.
bool make_http_options(const mivexfuse_settings& settings, const mount_state& state,
                       http_options* options) {
  options->ca_file = settings.ca_file;
  return settings.header_file.empty() ||
         read_header_file(state, settings.header_file, &options->headers);
}

bool open_image(const mivexfuse_settings& settings, mount_state* state) {
  state->image_name = settings.image;
  if (settings.image == "-") {
    report(*state,
           "standard input cannot be mounted: name a regular file or a block device that "
           "holds an image");
    return false;
  }
  // Without O_NONBLOCK, opening a pipe would wait for a writer before it could be refused.
  state->image_fd = open(settings.image.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (state->image_fd < 0 || fstat(state->image_fd, &state->image_status) != 0 ||
      fcntl(state->image_fd, F_SETFL, 0) != 0) {
    if (errno == ENOENT && image_looks_like_url(settings.image)) {
      report(*state,
             "no such file, and not an http:// or https:// URL, the only ones mivexfuse reads");
    } else {
      report(*state, std::string("cannot open: ") + std::strerror(errno));
    }
    return false;
  }
  // Started with standard input or output closed, the image took its descriptor, and
  // going into the background would point that descriptor at /dev/null.
  if (state->image_fd <= STDERR_FILENO) {
    int moved = fcntl(state->image_fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    if (moved < 0) {
      report(*state, std::string("cannot open: ") + std::strerror(errno));
      return false;
    }
    close(state->image_fd);
    state->image_fd = moved;
  }
  state->image_source = absolute_path(settings.image);
  uint64_t file_size = 0;
  if (!image_file_size(*state, &file_size)) {
    report(*state, "cannot be read at any offset: a pipe or a socket cannot be mounted");
    return false;
  }
  auto read_at = [state](uint8_t* buffer, size_t length, uint64_t offset) {
    return read_image_at(state, buffer, length, offset);
  };
  // A manifest or signature at a URL is read with the certificates and header lines given.
  http_options http;
  if (!make_http_options(settings, *state, &http)) {
    return false;
  }
  return open_with_traces(settings, read_at, file_size, http, state);
}

// The image's header and index: what the request that found it brought, and the rest of
// the index in one more request when it is longer. Whatever is not sound or cannot be read
// is left out, for the reader to read and say.
std::shared_ptr<const fetched_head> fetch_head(http_source* source) {
  auto head = std::make_shared<fetched_head>();
  head->bytes = source->take_opening_bytes();
  head->fetches.push_back({head->bytes.size(), source->opening_ns()});
  image_layout_info layout;
  if (head->bytes.size() < MIN_IMAGE_SIZE ||
      !check_header(head->bytes.data(), MIN_IMAGE_SIZE, &layout).empty()) {
    return head;
  }
  uint64_t have = head->bytes.size();
  uint64_t end = std::min(layout.index_end(), source->size());
  if (end <= have || end - have > MAX_HEAD_FETCH) {
    return head;
  }
  head->bytes.resize(end);
  auto began = std::chrono::steady_clock::now();
  int64_t got = source->read_at(head->bytes.data() + have, end - have, have);
  auto took = std::chrono::steady_clock::now() - began;
  head->bytes.resize(have + static_cast<uint64_t>(std::max<int64_t>(got, 0)));
  head->fetches.push_back(
      {end - have,
       static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(took).count())});
  return head;
}

// An image on a web server: pinned and checked here, then read over the source's own
// connections, which are closed before the fork into the background so that the
// serving process makes its own.
bool open_url(const mivexfuse_settings& settings, mount_state* state) {
  state->image_name = url_without_secrets(settings.image);
  state->image_source = state->image_name;
  http_options options;
  if (!make_http_options(settings, *state, &options)) {
    return false;
  }
  options.opening_bytes = OPENING_BYTES;
  // The reader reports what fails while it opens the image; after that, the source.
  options.on_problem = [state](const std::string& problem) {
    if (state->serving.load()) {
      report_line(*state, problem);
    }
  };
  std::string problem;
  std::string warning;
  http_refusal refusal = http_refusal::other;
  // A new store takes a few writes to disk, made while the server answers.
  side_work store_open([&] {
    if (!settings.cache_dir.empty()) {
      state->early_cache = open_disk_cache_early(settings.cache_dir, settings.cache_dir_bytes);
    }
  });
  state->http = http_source::open(settings.image, options, &problem, &warning, &refusal);
  store_open.finish();
  if (state->http == nullptr) {
    if (refusal == http_refusal::access_denied) {
      problem +=
          ": give the token it wants with --header-file, or a user name and password in the URL "
          "(https://USER:PASSWORD@HOST/...)";
    }
    report_line(*state, problem);
    return false;
  }
  if (!warning.empty()) {
    report_line(*state, warning);
  }
  // Nothing on the server owns the file here: the user who mounts it does, from now.
  state->image_status.st_uid = getuid();
  state->image_status.st_gid = getgid();
  clock_gettime(CLOCK_REALTIME, &state->image_status.st_mtim);
  state->image_status.st_atim = state->image_status.st_mtim;
  state->image_status.st_ctim = state->image_status.st_mtim;
  http_source* source = state->http.get();
  auto read_at = [source](uint8_t* buffer, size_t length, uint64_t offset) {
    return source->read_at(buffer, length, offset);
  };
  state->head = fetch_head(source);
  if (!open_with_traces(settings, read_at, source->size(), options, state)) {
    return false;
  }
  source->close_connections();
  return true;
}

mount_state* state_of(fuse_req_t request) {
  return static_cast<mount_state*>(fuse_req_userdata(request));
}

struct stat attributes_of(const mount_state& state, fuse_ino_t inode) {
  struct stat attributes {};
  attributes.st_ino = inode;
  attributes.st_uid = state.image_status.st_uid;
  attributes.st_gid = state.image_status.st_gid;
  attributes.st_atim = state.image_status.st_atim;
  attributes.st_mtim = state.image_status.st_mtim;
  attributes.st_ctim = state.image_status.st_ctim;
  if (inode == ROOT_INODE) {
    attributes.st_mode = S_IFDIR | 0555;
    attributes.st_nlink = 2;
  } else if (inode == STATS_INODE) {
    // Its size is that of each open's snapshot, read through to its end with direct I/O.
    attributes.st_mode = S_IFREG | 0444;
    attributes.st_nlink = 1;
  } else {
    attributes.st_mode = S_IFREG | 0444;
    attributes.st_nlink = 1;
    attributes.st_size = static_cast<off_t>(state.reader->size());
    attributes.st_blocks = static_cast<blkcnt_t>((state.reader->size() + 511) / 512);
    attributes.st_blksize = static_cast<blksize_t>(state.reader->blocksize());
  }
  return attributes;
}

void on_init(void* userdata, fuse_conn_info* connection) {
  // The kernel sends reads up to max_pages pages, which libfuse derives from max_write,
  // and no larger than max_read when the mount options set that.
  connection->max_write = MAX_REQUEST_BYTES;
  connection->max_read = static_cast<mount_state*>(userdata)->max_read;
  if (connection->max_readahead > MAX_REQUEST_BYTES) {
    connection->max_readahead = MAX_REQUEST_BYTES;
  }
  connection->max_background = MAX_BACKGROUND_REQUESTS;
}

// Every use of the mount begins with a look-up of its file or of its root.
void set_read_ahead_once(mount_state* state) {
  std::string problem;
  if (!apply_pending_read_ahead(&state->read_ahead, &problem)) {
    report_line(*state, "warning: cannot set the mount's read-ahead: " + problem);
  }
}

void on_lookup(fuse_req_t request, fuse_ino_t parent, const char* name) {
  set_read_ahead_once(state_of(request));
  fuse_ino_t inode = std::strcmp(name, IMAGE_FILE_NAME) == 0   ? IMAGE_INODE
                     : std::strcmp(name, STATS_FILE_NAME) == 0 ? STATS_INODE
                                                               : 0;
  if (parent != ROOT_INODE || inode == 0) {
    fuse_reply_err(request, ENOENT);
    return;
  }
  fuse_entry_param entry{};
  entry.ino = inode;
  entry.attr = attributes_of(*state_of(request), inode);
  entry.attr_timeout = ATTRIBUTE_SECONDS;
  entry.entry_timeout = ATTRIBUTE_SECONDS;
  fuse_reply_entry(request, &entry);
}

void on_getattr(fuse_req_t request, fuse_ino_t inode, fuse_file_info*) {
  set_read_ahead_once(state_of(request));
  if (inode != ROOT_INODE && inode != IMAGE_INODE && inode != STATS_INODE) {
    fuse_reply_err(request, ENOENT);
    return;
  }
  struct stat attributes = attributes_of(*state_of(request), inode);
  fuse_reply_attr(request, &attributes, ATTRIBUTE_SECONDS);
}

void on_open(fuse_req_t request, fuse_ino_t inode, fuse_file_info* file) {
  if (inode != IMAGE_INODE && inode != STATS_INODE) {
    fuse_reply_err(request, inode == ROOT_INODE ? EISDIR : ENOENT);
    return;
  }
  if ((file->flags & O_ACCMODE) != O_RDONLY) {
    fuse_reply_err(request, EROFS);
    return;
  }
  if (inode == STATS_INODE) {
    const mount_state& state = *state_of(request);
    open_stats_file(request, file, state.stats_about, *state.reader);
    return;
  }
  // The bytes never change while mounted, so the page cache may keep them across opens;
  // and reads go through it, so that a loop device can read at any offset and length.
  file->keep_cache = 1;
  file->direct_io = 0;
  fuse_reply_open(request, file);
}

// Mapped and unmapped whole, so that a buffer given up goes back to the system at once
// rather than into one of the allocator's per-thread arenas.
reply_buffer map_buffer(size_t size) {
  size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  size_t capacity = (size + page - 1) / page * page;
  void* pages = mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return pages == MAP_FAILED ? reply_buffer{}
                             : reply_buffer{static_cast<uint8_t*>(pages), capacity};
}

// The smallest kept buffer that holds `size` bytes, taken out of the pool, or an empty one.
reply_buffer take_kept(reply_pool* pool, size_t size) {
  size_t best = pool->kept.size();
  for (size_t k = 0; k < pool->kept.size(); ++k) {
    if (pool->kept[k].capacity >= size &&
        (best == pool->kept.size() || pool->kept[k].capacity < pool->kept[best].capacity)) {
      best = k;
    }
  }
  if (best == pool->kept.size()) {
    return {};
  }
  reply_buffer found = pool->kept[best];
  pool->kept.erase(pool->kept.begin() + static_cast<std::ptrdiff_t>(best));
  pool->kept_bytes -= found.capacity;
  return found;
}

// Buffers are kept between replies, up to REPLY_KEPT_BYTES, since mapping afresh for each
// halves the speed of a sequential reader; a request that none fits and that the budget has no room
// for gives up kept ones, or waits for one to come back. One alone always gets its buffer.
reply_buffer take_reply_buffer(reply_pool* pool, size_t size) {
  std::unique_lock<std::mutex> held(pool->lock);
  for (;;) {
    reply_buffer found = take_kept(pool, size);
    if (found.bytes != nullptr) {
      return found;
    }
    if (pool->held + size <= REPLY_BUDGET_BYTES || pool->held == 0) {
      reply_buffer made = map_buffer(size);
      pool->held += made.capacity;
      return made;
    }
    if (!pool->kept.empty()) {
      reply_buffer dropped = pool->kept.back();
      pool->kept.pop_back();
      pool->kept_bytes -= dropped.capacity;
      munmap(dropped.bytes, dropped.capacity);
      pool->held -= dropped.capacity;
      continue;
    }
    pool->given_back.wait(held);
  }
}

void give_back_reply_buffer(reply_pool* pool, const reply_buffer& buffer) {
  if (buffer.bytes == nullptr) {
    return;
  }
  std::lock_guard<std::mutex> held(pool->lock);
  if (pool->kept_bytes + buffer.capacity <= REPLY_KEPT_BYTES) {
    pool->kept.push_back(buffer);
    pool->kept_bytes += buffer.capacity;
  } else {
    munmap(buffer.bytes, buffer.capacity);
    pool->held -= buffer.capacity;
  }
  pool->given_back.notify_all();
}

void free_reply_buffers(reply_pool* pool) {
  for (const reply_buffer& buffer : pool->kept) {
    munmap(buffer.bytes, buffer.capacity);
  }
  pool->kept.clear();
}

// Room for the bytes one serving thread puts in the page cache, kept for its next store:
// at most a block, since only blocks the cache holds are stored.
uint8_t* store_room(size_t length) {
  thread_local std::unique_ptr<uint8_t[]> room;
  thread_local size_t capacity = 0;
  if (capacity < length) {
    room.reset(new (std::nothrow) uint8_t[length]);
    capacity = room ? length : 0;
  }
  return room.get();
}

// Bytes [from, to) of the image put in the kernel's page cache of its file, when the cache
// holds them. They are looked at quietly (peek): no read counted, no read-ahead started by
// what looks like a stream of reads, the cache's eviction order left alone. The kernel
// waits for pages that a read of its own has locked, until a serving thread has answered
// it: so a few threads at most store at once, the others left to serve.
void store_in_page_cache(mount_state* state, uint64_t from, uint64_t to) {
  if (from >= to) {
    return;
  }
  if (state->storing.fetch_add(1) >= MAX_STORING_THREADS) {
    state->storing.fetch_sub(1);
    return;
  }
  size_t length = static_cast<size_t>(to - from);
  uint8_t* room = store_room(length);
  if (room != nullptr && state->reader->peek(room, length, from)) {
    fuse_bufvec bytes = FUSE_BUFVEC_INIT(length);
    bytes.buf[0].mem = room;
    fuse_lowlevel_notify_store(state->session, IMAGE_INODE, static_cast<off_t>(from), &bytes,
                               FUSE_BUF_NO_SPLICE);
  }
  state->storing.fetch_sub(1);
}

// A small read costs its block's inflation and a round trip, and the kernel reads no
// further ahead of a read that follows no other than the pages it wants: the rest of the
// block, in the cache now, goes to the page cache beside it, so that the reads nearby (a
// filesystem's metadata, the next small file) find their pages there. Only the block's
// own bytes: blocks further on would have to be inflated, for reads that may never come.
// A read of one page is left alone: the kernel asks for one page where the reader said
// it reads at random (POSIX_FADV_RANDOM, MADV_RANDOM) or read-ahead is off, and it gets
// no more than it asked for. Reads that bypass the page cache (a loop device in direct
// I/O) gain nothing.
void store_rest_of_block(mount_state* state, uint64_t offset, uint64_t length) {
  uint64_t blocksize = state->reader->blocksize();
  if (!state->cached || length <= state->page_size || length >= blocksize) {
    return;
  }
  uint64_t start = offset / blocksize * blocksize;
  uint64_t end =
      std::min(state->reader->size(), (offset + length + blocksize - 1) / blocksize * blocksize);
  store_in_page_cache(state, start, offset);
  store_in_page_cache(state, offset + length, end);
}

void on_read(fuse_req_t request, fuse_ino_t inode, size_t size, off_t offset,
             fuse_file_info* file) {
  if (inode == STATS_INODE) {
    read_stats_file(request, size, offset, file);
    return;
  }
  mount_state* state = state_of(request);
  if (size == 0) {
    fuse_reply_buf(request, nullptr, 0);
    return;
  }
  note_kernel_read(&state->traces, static_cast<uint64_t>(offset), size);
  reply_buffer buffer = take_reply_buffer(&state->replies, size);
  int64_t got = buffer.bytes == nullptr
                    ? -ENOMEM
                    : state->reader->read(buffer.bytes, size, static_cast<uint64_t>(offset));
  if (got < 0) {
    fuse_reply_err(request, static_cast<int>(-got));
  } else {
    fuse_reply_buf(request, reinterpret_cast<const char*>(buffer.bytes), static_cast<size_t>(got));
  }
  give_back_reply_buffer(&state->replies, buffer);
  if (got > 0) {
    store_rest_of_block(state, static_cast<uint64_t>(offset), static_cast<uint64_t>(got));
  }
}

void on_release(fuse_req_t request, fuse_ino_t inode, fuse_file_info* file) {
  if (inode == STATS_INODE) {
    release_stats_file(request, file);
  } else {
    fuse_reply_err(request, 0);
  }
}

void add_entry(fuse_req_t request, std::vector<char>* listing, const char* name, fuse_ino_t inode) {
  struct stat attributes {};
  attributes.st_ino = inode;
  attributes.st_mode = inode == ROOT_INODE ? S_IFDIR : S_IFREG;
  size_t used = listing->size();
  size_t length = fuse_add_direntry(request, nullptr, 0, name, nullptr, 0);
  listing->resize(used + length);
  fuse_add_direntry(request, listing->data() + used, length, name, &attributes,
                    static_cast<off_t>(used + length));
}

void on_readdir(fuse_req_t request, fuse_ino_t inode, size_t size, off_t offset, fuse_file_info*) {
  if (inode != ROOT_INODE) {
    fuse_reply_err(request, ENOTDIR);
    return;
  }
  std::vector<char> listing;
  add_entry(request, &listing, ".", ROOT_INODE);
  add_entry(request, &listing, "..", ROOT_INODE);
  add_entry(request, &listing, IMAGE_FILE_NAME, IMAGE_INODE);
  add_entry(request, &listing, STATS_FILE_NAME, STATS_INODE);
  size_t start = static_cast<size_t>(offset);
  if (start >= listing.size()) {
    fuse_reply_buf(request, nullptr, 0);
    return;
  }
  fuse_reply_buf(request, listing.data() + start, std::min(size, listing.size() - start));
}

fuse_lowlevel_ops operations() {
  fuse_lowlevel_ops ops{};
  ops.init = on_init;
  ops.lookup = on_lookup;
  ops.getattr = on_getattr;
  ops.open = on_open;
  ops.read = on_read;
  ops.release = on_release;
  ops.readdir = on_readdir;
  return ops;
}

// Mount options are comma-separated, so a comma or backslash in the image's path is escaped.
std::string escaped_option_value(const std::string& value) {
  std::string escaped;
  for (char c : value) {
    if (c == ',' || c == '\\') {
      escaped += '\\';
    }
    escaped += c;
  }
  return escaped;
}

struct fuse_arguments {
  ~fuse_arguments() { fuse_opt_free_args(&args); }
  fuse_args args = FUSE_ARGS_INIT(0, nullptr);
};

// Of options given twice the last wins, so the user's options may name the mount
// differently, but the read-only flag comes after them: a user's rw would otherwise show
// a mount that takes no writes as writable.
void build_arguments(const mivexfuse_settings& settings, const mount_state& state,
                     fuse_arguments* arguments) {
  fuse_opt_add_arg(&arguments->args, "mivexfuse");
  std::string own =
      "default_permissions,subtype=mivexfuse,fsname=" + escaped_option_value(state.image_source);
  fuse_opt_add_arg(&arguments->args, "-o");
  fuse_opt_add_arg(&arguments->args, own.c_str());
  for (const std::string& option : settings.mount_options) {
    fuse_opt_add_arg(&arguments->args, "-o");
    fuse_opt_add_arg(&arguments->args, option.c_str());
  }
  fuse_opt_add_arg(&arguments->args, "-o");
  fuse_opt_add_arg(&arguments->args, "ro");
}

struct read_limit {
  unsigned max_read = 0;
};

// Finds max_read= as libfuse reads it, the last one given winning, from a view of the
// arguments: parsing replaces the arguments it is given with those it leaves, so the
// arguments themselves stay whole for fuse_session_new.
bool find_max_read(const fuse_arguments& arguments, unsigned* max_read) {
  const fuse_opt templates[] = {{"max_read=%u", offsetof(read_limit, max_read), 0}, FUSE_OPT_END};
  fuse_args view = FUSE_ARGS_INIT(arguments.args.argc, arguments.args.argv);
  read_limit limit;
  bool parsed = fuse_opt_parse(&view, &limit, templates, nullptr) == 0;
  fuse_opt_free_args(&view);
  *max_read = limit.max_read;
  return parsed;
}

// The mount point as the mount table will name it. A path that no longer resolves (a dead
// mount, say) is made absolute as it is written.
std::string mountpoint_path(const std::string& name) {
  std::error_code error;
  std::filesystem::path resolved = std::filesystem::canonical(name, error);
  if (error) {
    resolved = std::filesystem::absolute(name, error).lexically_normal();
  }
  std::string path = error ? name : resolved.string();
  if (path.size() > 1 && path.back() == '/') {
    path.pop_back();
  }
  return path;
}

bool directory_is_empty(const std::string& path) {
  DIR* listing = opendir(path.c_str());
  if (listing == nullptr) {
    return true;
  }
  bool empty = true;
  while (dirent* entry = readdir(listing)) {
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
      empty = false;
      break;
    }
  }
  closedir(listing);
  return empty;
}

// A second mount of this program over the first would hide it, and fusermount3 -u would
// then unmount the one on top; the first is named so that it can be unmounted.
bool mountpoint_holds_own_mount(const std::string& given, const std::string& path) {
  for (const mount_record& record : read_mount_table()) {
    if (record.mount_point == path && record.type == OWN_MOUNT_TYPE) {
      std::fprintf(stderr,
                   "mivexfuse: %s: already holds a mivexfuse mount of %s: unmount it first with "
                   "fusermount3 -u %s\n",
                   given.c_str(), record.source.c_str(), path.c_str());
      return true;
    }
  }
  return false;
}

// FUSE mounts over a file as well, which hides the file until unmounted; and libfuse's
// words for a missing directory name neither the program nor what to do. /dev/fd/N is left
// to libfuse, which takes it for a /dev/fuse descriptor that its caller has mounted already.
bool mountpoint_is_refused(const std::string& given, const std::string& path) {
  if (given.rfind("/dev/fd/", 0) == 0) {
    return false;
  }
  if (mountpoint_holds_own_mount(given, path)) {
    return true;
  }
  struct stat status {};
  if (stat(path.c_str(), &status) != 0) {
    if (errno == ENOENT) {
      std::fprintf(stderr,
                   "mivexfuse: %s: no such directory: make the mount point first (mkdir %s)\n",
                   given.c_str(), given.c_str());
    } else {
      std::fprintf(stderr, "mivexfuse: %s: cannot be mounted on: %s\n", given.c_str(),
                   std::strerror(errno));
    }
    return true;
  }
  if (!S_ISDIR(status.st_mode)) {
    std::fprintf(stderr, "mivexfuse: %s: not a directory\n", given.c_str());
    return true;
  }
  if (!directory_is_empty(path)) {
    std::fprintf(stderr,
                 "mivexfuse: %s: warning: the directory is not empty; its files are hidden "
                 "until the image is unmounted\n",
                 given.c_str());
  }
  return false;
}

// libfuse says that it could not open /dev/fuse, not what to do about it. Debian has no
// group for FUSE: the device is either open to all or left to root.
void explain_mount_failure() {
  int fd = open(FUSE_DEVICE, O_RDWR | O_CLOEXEC);
  if (fd >= 0) {
    close(fd);
    return;
  }
  if (errno == EACCES || errno == EPERM) {
    std::fprintf(stderr,
                 "mivexfuse: mounting needs read and write access to %s: run as root, or give "
                 "%s the mode 0666 that Debian's fuse3 package sets through udev (chmod 0666 %s "
                 "lasts until reboot)\n",
                 FUSE_DEVICE, FUSE_DEVICE, FUSE_DEVICE);
  }
}

// The mount just made is the one on top at the mount point; its number stays its own
// wherever it is moved, and tells it from any mounted over it later.
void note_own_mount(mount_state* state) {
  std::vector<mount_record> table = read_mount_table();
  const mount_record* own = top_mount_at(table, state->mountpoint);
  if (own != nullptr && own->type == OWN_MOUNT_TYPE) {
    state->mount_id = own->id;
  }
}

// The device's read-ahead file is opened now, while a refusal can still be told on
// standard error; it is written once the session has begun.
void prepare_read_ahead(mount_state* state) {
  if (state->read_ahead.bytes == 0 || state->mount_id < 0) {
    return;
  }
  std::vector<mount_record> table = read_mount_table();
  const mount_record* own = mount_with_id(table, state->mount_id);
  std::string problem;
  if (own == nullptr || !open_read_ahead(own->device, &state->read_ahead.knob, &problem)) {
    // Only root may write it: a user who did not ask is not told what cannot be had.
    if (!state->read_ahead_asked && geteuid() != 0) {
      return;
    }
    std::fprintf(stderr,
                 "mivexfuse: warning: cannot set the mount's read-ahead (%s), so the kernel "
                 "reads ahead its default, slower for sequential readers; --read-ahead 0 "
                 "leaves it so without this warning\n",
                 own == nullptr ? "not in the mount table" : problem.c_str());
    return;
  }
  state->read_ahead.done.store(false);
}

// A mount that fails has been reported: by libfuse, and here too where more can be said.
bool mount_session(fuse_session* session, const std::string& given, mount_state* state) {
  if (mountpoint_is_refused(given, state->mountpoint)) {
    return false;
  }
  const std::string& target = given.rfind("/dev/fd/", 0) == 0 ? given : state->mountpoint;
  if (fuse_session_mount(session, target.c_str()) != 0) {
    explain_mount_failure();
    return false;
  }
  if (target == state->mountpoint) {
    note_own_mount(state);
    prepare_read_ahead(state);
  }
  return true;
}

// Background messages go to syslog; without a daemon listening they would be lost.
bool syslog_listens() {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, SYSLOG_SOCKET, sizeof SYSLOG_SOCKET);
  for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
    int fd = socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      continue;
    }
    bool connected = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    if (connected) {
      return true;
    }
  }
  return false;
}

void warn_of_lost_messages() {
  if (!syslog_listens()) {
    std::fprintf(stderr,
                 "mivexfuse: warning: no syslog daemon listens on %s, so what this mount reports "
                 "in the background (damaged blocks, a server that fails, an image that changed) "
                 "is lost; run it with -f to keep those messages on standard error\n",
                 SYSLOG_SOCKET);
  }
}

// --- Stopping on a signal ---------------------------------------------------------------
//
// SIGINT, SIGTERM and SIGHUP are taken by a thread of their own. The mount is undone by
// the number it has in the mount table, at the point the table gives it, and only while
// nothing lies over it: a name is never resolved anew. It is unmounted as umount(8) does
// without -l, so a mount in use stays, and says so; a second signal soon after stops it.

enum class unmount_outcome { unmounted, gone, covered, busy, failed };

struct stop_watch {
  fuse_session* session = nullptr;
  mount_state* state = nullptr;
  pthread_t main_thread{};
  pthread_t thread{};
  sigset_t signals{};               // those taken, and SIGUSR1, which wakes the thread to end
  std::atomic<bool> served{false};  // the serving loop has ended
  std::atomic<bool> forced{false};  // stopped while in use
};

// Users of FUSE cannot call umount2(2); fusermount3 checks that the mount is theirs.
bool unmount_by_fusermount(const std::string& mountpoint, bool lazy) {
  std::vector<const char*> argv = {"fusermount3", "-u", "-q"};
  if (lazy) {
    argv.push_back("-z");
  }
  argv.insert(argv.end(), {"--", mountpoint.c_str(), nullptr});
  pid_t child = 0;
  if (posix_spawnp(&child, "fusermount3", nullptr, nullptr, const_cast<char* const*>(argv.data()),
                   environ) != 0) {
    return false;
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

unmount_outcome unmount_own(const mount_state& state, bool lazy, int* error) {
  std::vector<mount_record> table = read_mount_table();
  const mount_record* own = mount_with_id(table, state.mount_id);
  if (own == nullptr || own->type != OWN_MOUNT_TYPE || own->source != state.image_source) {
    return unmount_outcome::gone;
  }
  if (mount_over(table, own->id) != nullptr) {
    return unmount_outcome::covered;
  }
  if (geteuid() != 0) {
    return unmount_by_fusermount(own->mount_point, lazy) ? unmount_outcome::unmounted
                                                         : unmount_outcome::busy;
  }
  if (umount2(own->mount_point.c_str(), UMOUNT_NOFOLLOW | (lazy ? MNT_DETACH : 0)) == 0) {
    return unmount_outcome::unmounted;
  }
  *error = errno;
  return errno == EBUSY ? unmount_outcome::busy : unmount_outcome::failed;
}

std::string listed(const std::vector<std::string>& names) {
  std::string text;
  for (size_t k = 0; k < names.size(); ++k) {
    text += (k == 0 ? "" : k + 1 == names.size() ? " and " : ", ") + names[k];
  }
  return text;
}

// Why the mount stays, and what stops it.
std::string why_it_stays(const mount_state& state, unmount_outcome outcome, int error) {
  std::string reason;
  if (outcome == unmount_outcome::busy) {
    std::vector<std::string> users = users_of_file(state.mountpoint + "/" + IMAGE_FILE_NAME, 4);
    reason = "the image is in use";
    if (!users.empty()) {
      reason += " (by " + listed(users) + ")";
    }
  } else if (outcome == unmount_outcome::covered) {
    reason = "another filesystem is mounted over it";
  } else {
    reason = std::string("it cannot be unmounted (") + std::strerror(error) + ")";
  }
  return state.mountpoint + ": " + reason + ", so it stays mounted: a second signal within " +
         std::to_string(SECOND_SIGNAL_SECONDS) + " seconds stops it all the same, or " +
         "fusermount3 -u " + state.mountpoint + " once it is free";
}

void on_wake(int) {}

// Ends the serving loop: libfuse's main thread waits on a semaphore that a signal
// interrupts, and looks again whether the session has ended. It is woken until the loop
// has ended, since a wake-up that comes just before it waits is lost.
void end_serving(stop_watch* watch) {
  fuse_session_exit(watch->session);
  while (!watch->served.load()) {
    pthread_kill(watch->main_thread, SIGUSR1);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// The users of a mount stopped in use get EIO from then on; it is detached, so that its
// mount point is free again.
void stop_in_use(stop_watch* watch) {
  int error = 0;
  watch->forced.store(true);
  unmount_own(*watch->state, true, &error);
  report_line(*watch->state, watch->state->mountpoint +
                                 ": stopped while in use: reads of its image fail from now on");
  end_serving(watch);
}

double seconds_between(const timespec& from, const timespec& to) {
  return static_cast<double>(to.tv_sec - from.tv_sec) +
         static_cast<double>(to.tv_nsec - from.tv_nsec) / 1e9;
}

// Whether the watch is over. A mount unmounted here, or found gone, may still be held by a
// copy in a private mount namespace made meanwhile (`unshare -m` of another program): the
// kernel ends the session only with the last copy, so it is ended here.
bool take_stop_signal(stop_watch* watch, bool* kept, timespec* kept_at) {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  if (*kept && seconds_between(*kept_at, now) < SECOND_SIGNAL_SECONDS) {
    stop_in_use(watch);
    return true;
  }
  int error = 0;
  unmount_outcome outcome = watch->state->mount_id < 0
                                // The caller made the mount, and unmounts it.
                                ? unmount_outcome::gone
                                : unmount_own(*watch->state, false, &error);
  if (outcome == unmount_outcome::unmounted || outcome == unmount_outcome::gone) {
    end_serving(watch);
    return true;
  }
  report_line(*watch->state, why_it_stays(*watch->state, outcome, error));
  *kept = true;
  *kept_at = now;
  return false;
}

void* watch_stop_signals(void* argument) {
  stop_watch* watch = static_cast<stop_watch*>(argument);
  bool kept = false;
  timespec kept_at{};
  for (;;) {
    int number = 0;
    if (sigwait(&watch->signals, &number) != 0 || number == SIGUSR1) {
      if (watch->served.load()) {
        return nullptr;
      }
      continue;
    }
    if (take_stop_signal(watch, &kept, &kept_at)) {
      return nullptr;
    }
  }
}

// The stop signals this process takes: those not ignored, since one started under nohup
// must keep ignoring SIGHUP. Blocked from before the mount, so that one that comes before
// the watcher starts waits for it.
void block_stop_signals(sigset_t* signals) {
  stop_signals(signals);
  sigaddset(signals, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, signals, nullptr);
}

// The main thread takes SIGUSR1, which only interrupts its wait; the watcher is started
// after any fork into the background, since threads do not survive a fork.
bool start_watch(stop_watch* watch) {
  struct sigaction wake {};
  wake.sa_handler = on_wake;
  sigemptyset(&wake.sa_mask);
  sigaction(SIGUSR1, &wake, nullptr);
  watch->main_thread = pthread_self();
  if (pthread_create(&watch->thread, nullptr, watch_stop_signals, watch) != 0) {
    return false;
  }
  sigset_t wake_only;
  sigemptyset(&wake_only);
  sigaddset(&wake_only, SIGUSR1);
  pthread_sigmask(SIG_UNBLOCK, &wake_only, nullptr);
  return true;
}

void end_watch(stop_watch* watch) {
  watch->served.store(true);
  pthread_kill(watch->thread, SIGUSR1);
  pthread_join(watch->thread, nullptr);
}

int serve(fuse_session* session) {
  fuse_loop_config* config = fuse_loop_cfg_create();
  fuse_loop_cfg_set_clone_fd(config, 0);
  fuse_loop_cfg_set_max_threads(config, MAX_SERVING_THREADS);
  int status = fuse_session_loop_mt(session, config);
  fuse_loop_cfg_destroy(config);
  return status;
}

// Serves until the mount is undone: by the user, or by a stop signal.
int serve_until_unmounted(fuse_session* session, mount_state* state, const sigset_t& signals) {
  stop_watch watch;
  watch.session = session;
  watch.state = state;
  watch.signals = signals;
  if (!start_watch(&watch)) {
    report_line(*state, std::string("cannot start: ") + std::strerror(errno));
    return FUSE_STATUS_FAILED;
  }
  // The loop ends with 0 when unmounted, and with -errno when it failed.
  int served = serve(session);
  end_watch(&watch);
  return served < 0 || watch.forced.load() ? FUSE_STATUS_FAILED : FUSE_STATUS_UNMOUNTED;
}

int mount_and_serve(const mivexfuse_settings& settings, mount_state* state) {
  fuse_arguments arguments;
  build_arguments(settings, *state, &arguments);
  fuse_lowlevel_ops ops = operations();
  // libfuse has printed why when it refuses the options.
  if (!find_max_read(arguments, &state->max_read)) {
    return FUSE_STATUS_USAGE;
  }
  fuse_session* session = fuse_session_new(&arguments.args, &ops, sizeof(ops), state);
  if (session == nullptr) {
    return FUSE_STATUS_USAGE;
  }
  state->session = session;
  std::signal(SIGPIPE, SIG_IGN);
  sigset_t signals;
  block_stop_signals(&signals);
  int status = FUSE_STATUS_FAILED;
  if (mount_session(session, settings.mountpoint, state)) {
    if (!settings.foreground) {
      warn_of_lost_messages();
    }
    // Told on standard error, before the fork, when the directory is too small for it.
    auto report_cache = [state](const std::string& line) { report_line(*state, line); };
    bool fill_all = settings.prefetch_trace == PREFETCH_ALL && state->http &&
                    disk_cache_can_hold(state->cache_dir.get(), state->http->size(), report_cache);
    close_disk_cache(state->cache_dir.get());
    if (fuse_daemonize(settings.foreground ? 1 : 0) == 0) {
      if (!settings.foreground) {
        openlog("mivexfuse", LOG_PID, LOG_DAEMON);
        state->in_background.store(true);
      }
      // The cache directory first, so that the blocks prefetching fetches are kept on disk.
      if (state->cache_dir) {
        open_disk_cache(state->cache_dir.get(), report_cache);
      }
      start_prefetch(state->reader.get(), settings.cache_bytes, state->http != nullptr,
                     &state->traces);
      if (fill_all) {
        start_prefetch_all(state->reader.get(), true,
                           disk_cache_filling(state->cache_dir, report_cache), &state->traces);
      }
      status = serve_until_unmounted(session, state, signals);
      std::string problem = finish_traces(state->reader.get(), true, &state->traces);
      if (!problem.empty()) {
        report_line(*state, problem);
        status = FUSE_STATUS_FAILED;
      }
      if (settings.foreground) {
        report(*state, "unmounted; " + stats_summary(state->stats_about, *state->reader));
      }
    }
    // Still mounted only when serving failed: then nobody can use it any more. libfuse's
    // own unmount would detach whatever is mounted at that path now.
    int error = 0;
    if (state->mount_id >= 0) {
      unmount_own(*state, true, &error);
    }
  }
  fuse_session_destroy(session);
  return status;
}

// The names given, made absolute before anything changes the working directory; the
// names as given stay for messages. A --cacert that cannot be read is refused here, in
// the words of --header-file's, rather than by every read of a mounted image.
bool resolve_names(const mivexfuse_settings& given, mivexfuse_settings* resolved,
                   mount_state* state) {
  *resolved = given;
  state->mountpoint = mountpoint_path(given.mountpoint);
  std::error_code error;
  for (std::string* path : {&resolved->ca_file, &resolved->header_file, &resolved->cache_dir}) {
    if (!path->empty()) {
      std::filesystem::path absolute = std::filesystem::absolute(*path, error);
      *path = error ? *path : absolute.string();
    }
  }
  if (!given.ca_file.empty()) {
    std::ifstream file(resolved->ca_file);
    if (!file) {
      std::fprintf(stderr, "mivexfuse: %s: cannot open: %s\n", given.ca_file.c_str(),
                   std::strerror(errno));
      return false;
    }
  }
  return true;
}

}  // namespace

int run_mivexfuse(const mivexfuse_settings& given) {
  // glibc gives each thread that allocates an arena of its own, and what a thread freed
  // stays in its arena: with 64 serving threads that came to a few MiB beside the cache.
  mallopt(M_ARENA_MAX, MALLOC_ARENAS);
  mount_state state;
  state.read_ahead.bytes = given.read_ahead_bytes;
  state.read_ahead_asked = given.read_ahead_given;
  int status = FUSE_STATUS_FAILED;
  mivexfuse_settings settings;
  if (!resolve_names(given, &settings, &state)) {
    return status;
  }
  bool opened =
      image_is_url(settings.image) ? open_url(settings, &state) : open_image(settings, &state);
  if (opened) {
    status = mount_and_serve(given, &state);
  }
  finish_traces(nullptr, false, &state.traces);
  state.reader.reset();
  state.seeds.reset();
  close_disk_cache(state.cache_dir.get());
  state.cache_dir.reset();
  state.http.reset();
  free_reply_buffers(&state.replies);
  close_read_ahead(&state.read_ahead.knob);
  if (state.image_fd >= 0) {
    close(state.image_fd);
  }
  return status;
}

}  // namespace mivex
