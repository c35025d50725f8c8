#include "programs/mivexfuse/mivexfuse.h"

#define FUSE_USE_VERSION FUSE_MAKE_VERSION(3, 12)
#include <fuse_lowlevel.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "lib/http/http_source.h"
#include "lib/io.h"

namespace mivex {

namespace {

// The mount holds two inodes: its root directory and the one file in it.
constexpr fuse_ino_t ROOT_INODE = FUSE_ROOT_ID;
constexpr fuse_ino_t IMAGE_INODE = 2;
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

struct mount_state {
  std::string image_name;    // as given, for messages
  std::string image_source;  // its absolute path, the mount's source in the mount table
  int image_fd = -1;
  std::unique_ptr<http_source> http;  // instead of image_fd, for an image at a URL
  struct stat image_status {};
  std::unique_ptr<random_reader> reader;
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

// Opens the reader over the image, which checks its header and index. The reader starts
// its read-ahead threads with the first read, so they come to be after any fork into
// the background: threads do not survive a fork.
bool open_reader(const mivexfuse_settings& settings, const read_at_function& read_at,
                 uint64_t file_size, mount_state* state) {
  random_reader_options options;
  options.cache_bytes = settings.cache_bytes;
  options.on_damage = [state](const std::string& problem) { report(*state, problem); };
  std::string problem;
  open_refusal refusal = open_refusal::none;
  state->reader = random_reader::open(read_at, file_size, options, &problem, &refusal);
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
    report(*state, std::string("cannot open: ") + std::strerror(errno));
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
  return open_reader(settings, read_at, file_size, state);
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

// An image on a web server: pinned and checked here, then read over the source's own
// connections, which are closed before the fork into the background so that the
// serving process makes its own.
bool open_url(const mivexfuse_settings& settings, mount_state* state) {
  state->image_name = url_without_secrets(settings.image);
  state->image_source = state->image_name;
  http_options options;
  options.ca_file = settings.ca_file;
  if (!settings.header_file.empty() &&
      !read_header_file(*state, settings.header_file, &options.headers)) {
    return false;
  }
  // The reader reports what fails while it opens the image; after that, the source.
  options.on_problem = [state](const std::string& problem) {
    if (state->serving.load()) {
      report_line(*state, problem);
    }
  };
  std::string problem;
  std::string warning;
  http_refusal refusal = http_refusal::other;
  state->http = http_source::open(settings.image, options, &problem, &warning, &refusal);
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
  if (!open_reader(settings, read_at, source->size(), state)) {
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

void on_lookup(fuse_req_t request, fuse_ino_t parent, const char* name) {
  if (parent != ROOT_INODE || std::strcmp(name, IMAGE_FILE_NAME) != 0) {
    fuse_reply_err(request, ENOENT);
    return;
  }
  fuse_entry_param entry{};
  entry.ino = IMAGE_INODE;
  entry.attr = attributes_of(*state_of(request), IMAGE_INODE);
  entry.attr_timeout = ATTRIBUTE_SECONDS;
  entry.entry_timeout = ATTRIBUTE_SECONDS;
  fuse_reply_entry(request, &entry);
}

void on_getattr(fuse_req_t request, fuse_ino_t inode, fuse_file_info*) {
  if (inode != ROOT_INODE && inode != IMAGE_INODE) {
    fuse_reply_err(request, ENOENT);
    return;
  }
  struct stat attributes = attributes_of(*state_of(request), inode);
  fuse_reply_attr(request, &attributes, ATTRIBUTE_SECONDS);
}

void on_open(fuse_req_t request, fuse_ino_t inode, fuse_file_info* file) {
  if (inode != IMAGE_INODE) {
    fuse_reply_err(request, inode == ROOT_INODE ? EISDIR : ENOENT);
    return;
  }
  if ((file->flags & O_ACCMODE) != O_RDONLY) {
    fuse_reply_err(request, EROFS);
    return;
  }
  // The bytes never change while mounted, so the page cache may keep them across opens;
  // and reads go through it, so that a loop device can read at any offset and length.
  file->keep_cache = 1;
  file->direct_io = 0;
  fuse_reply_open(request, file);
}

void on_read(fuse_req_t request, fuse_ino_t, size_t size, off_t offset, fuse_file_info*) {
  // One buffer per serving thread, grown to the largest request it has seen.
  thread_local std::vector<uint8_t> buffer;
  if (buffer.size() < size) {
    buffer.resize(size);
  }
  int64_t got = state_of(request)->reader->read(buffer.data(), size, static_cast<uint64_t>(offset));
  if (got < 0) {
    fuse_reply_err(request, static_cast<int>(-got));
    return;
  }
  fuse_reply_buf(request, reinterpret_cast<const char*>(buffer.data()), static_cast<size_t>(got));
}

void add_entry(fuse_req_t request, std::vector<char>* listing, const char* name, fuse_ino_t inode) {
  struct stat attributes {};
  attributes.st_ino = inode;
  attributes.st_mode = inode == IMAGE_INODE ? S_IFREG : S_IFDIR;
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

// FUSE mounts over a file as well, which hides the file until unmounted. A mount point
// that cannot be looked at is left to FUSE, which says why; so is /dev/fd/N, which libfuse
// takes for a /dev/fuse descriptor that its caller has mounted already.
bool mountpoint_is_refused(const std::string& mountpoint) {
  struct stat status {};
  if (mountpoint.rfind("/dev/fd/", 0) == 0 || stat(mountpoint.c_str(), &status) != 0 ||
      S_ISDIR(status.st_mode)) {
    return false;
  }
  std::fprintf(stderr, "mivexfuse: %s: not a directory\n", mountpoint.c_str());
  return true;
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

// A mount that fails has been reported: by libfuse, and here too where more can be said.
bool mount_session(fuse_session* session, const std::string& mountpoint) {
  if (mountpoint_is_refused(mountpoint)) {
    return false;
  }
  if (fuse_session_mount(session, mountpoint.c_str()) != 0) {
    explain_mount_failure();
    return false;
  }
  return true;
}

int serve(fuse_session* session) {
  fuse_loop_config* config = fuse_loop_cfg_create();
  fuse_loop_cfg_set_clone_fd(config, 0);
  fuse_loop_cfg_set_max_threads(config, MAX_SERVING_THREADS);
  int status = fuse_session_loop_mt(session, config);
  fuse_loop_cfg_destroy(config);
  return status;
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
  int status = FUSE_STATUS_FAILED;
  if (fuse_set_signal_handlers(session) == 0) {
    if (mount_session(session, settings.mountpoint)) {
      if (fuse_daemonize(settings.foreground ? 1 : 0) == 0) {
        if (!settings.foreground) {
          openlog("mivexfuse", LOG_PID, LOG_DAEMON);
          state->in_background.store(true);
        }
        // The loop ends with 0 when unmounted, with the signal's number when a signal
        // stopped it (the mount is then undone below), and with -errno when it failed.
        status = serve(session) >= 0 ? FUSE_STATUS_UNMOUNTED : FUSE_STATUS_FAILED;
      }
      fuse_session_unmount(session);
    }
    fuse_remove_signal_handlers(session);
  }
  fuse_session_destroy(session);
  return status;
}

}  // namespace

int run_mivexfuse(const mivexfuse_settings& settings) {
  mount_state state;
  int status = FUSE_STATUS_FAILED;
  bool opened =
      image_is_url(settings.image) ? open_url(settings, &state) : open_image(settings, &state);
  if (opened) {
    status = mount_and_serve(settings, &state);
  }
  state.reader.reset();
  state.http.reset();
  if (state.image_fd >= 0) {
    close(state.image_fd);
  }
  return status;
}

}  // namespace mivex
