#include "programs/mivexfuse/fs_mount.h"

#include <fcntl.h>
#include <linux/loop.h>
#include <poll.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "lib/http/http_source.h"
#include "programs/mivexfuse/mount_table.h"
#include "programs/mivexfuse/read_ahead.h"
#include "programs/mivexfuse/stop_signals.h"

namespace mivex {

namespace {

// Where the image's FUSE mount goes: a directory of its own under one that only root
// may enter, or under the temporary directory where /run cannot be written.
const char PRIVATE_ROOT[] = "/run/mivexfuse";
const char OWN_MOUNT_TYPE[] = "fuse.mivexfuse";
const char IMAGE_FILE_NAME[] = "image";
const char LOOP_CONTROL[] = "/dev/loop-control";

// The loop device reads its file through the page cache rather than with direct I/O:
// buffered, one request at a time, a single sequential reader rides the FUSE mount's
// read-ahead; direct I/O lets parallel readers' requests overlap (8 readers of random
// files took a quarter of the time) but sends every read of the filesystem to the server
// as a round trip of its own, without the kernel's read-ahead, and a cold read of every
// file by one reader then took 1.8 times as long (bench/mount.sh).
constexpr bool LOOP_DIRECT_IO = false;

// What the kernel reads ahead on the loop device, for the filesystem's own sequential
// reads of a file: its default of 128 KiB asks the FUSE mount for a file's bytes in
// pieces too small to keep its read-ahead ahead.
constexpr uint64_t LOOP_READ_AHEAD_BYTES = 1u << 20;

// A second stop signal within this many seconds of one that found the filesystem in use
// stops it all the same.
constexpr int SECOND_SIGNAL_SECONDS = 10;

// Once the filesystem is unmounted, how long the loop device may take to let go of the
// image's file before the FUSE mount is given up as held by something else.
constexpr int RELEASE_SECONDS = 30;

// Attempts to attach a free loop device that another program may take in between.
constexpr int LOOP_TRIES = 16;

struct fs_mount_state {
  mivexfuse_settings settings;
  std::string dir;          // absolute, as the mount table names it
  std::string private_dir;  // the FUSE mount point, once made
  pid_t server = -1;        // the FUSE server, while it is this process's child
  int fuse_id = -1;         // the FUSE mount's number in the mount table
  int loop_fd = -1;         // held from attaching until the filesystem is mounted
  std::string loop_device;  // "/dev/loopN"
  int dir_id = -1;          // the filesystem's mount at the directory
  sigset_t signals{};       // the stop signals taken
  bool in_background = false;
  // The FUSE server's standard error, read here and passed on (see relay_server_lines).
  int server_err = -1;
  bool refused = false;  // a refusal has been told: what the server says after it is not
};

// The FUSE server's lines reach this process's standard error through it, each where it
// belongs among this process's own, and none once a refusal has been told: the server then
// ends with the summary of a mount that nobody was given. Copies what is there, or, with
// `to_end`, everything until the server has closed its end, which it does as it ends or
// goes into the background.
void relay_server_lines(fs_mount_state* state, bool to_end) {
  char buffer[4096];
  while (state->server_err >= 0) {
    ssize_t got = read(state->server_err, buffer, sizeof buffer);
    if (got > 0) {
      if (!state->refused) {
        std::fwrite(buffer, 1, static_cast<size_t>(got), stderr);
      }
      continue;
    }
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got < 0 && errno == EAGAIN) {
      if (!to_end) {
        return;
      }
      pollfd readable = {state->server_err, POLLIN, 0};
      poll(&readable, 1, -1);
      continue;
    }
    close(state->server_err);
    state->server_err = -1;
  }
}

// Everything the server still has to say, once it has been waited for; only what is there
// while it may still run.
void relay_rest(fs_mount_state* state) {
  relay_server_lines(state, state->server <= 0);
}

void say(fs_mount_state* state, const std::string& message) {
  relay_server_lines(state, false);
  if (state->in_background) {
    syslog(LOG_ERR, "%s", message.c_str());
  } else {
    std::fprintf(stderr, "mivexfuse: %s\n", message.c_str());
  }
}

std::string reason(int error) {
  return std::strerror(error);
}

// The directory must exist and be free: a filesystem mounted over another would hide it,
// and umount would then take the one on top.
bool check_directory(fs_mount_state* state) {
  const std::string& given = state->settings.filesystem_dir;
  std::error_code error;
  std::filesystem::path resolved = std::filesystem::canonical(given, error);
  struct stat status {};
  if (error || stat(resolved.c_str(), &status) != 0) {
    int cause = error ? error.value() : errno;
    say(state, cause == ENOENT
                   ? given + ": no such directory: make the mount point first (mkdir " + given + ")"
                   : given + ": cannot be mounted on: " + reason(cause));
    return false;
  }
  if (!S_ISDIR(status.st_mode)) {
    say(state, given + ": not a directory");
    return false;
  }
  state->dir = resolved.string();
  std::vector<mount_record> table = read_mount_table();
  const mount_record* there = top_mount_at(table, state->dir);
  if (there != nullptr) {
    say(state, given + ": busy: " + there->source + " (" + there->type +
                   ") is mounted there; unmount it first, or name another directory");
    return false;
  }
  return true;
}

bool make_private_dir(fs_mount_state* state) {
  std::vector<std::string> roots = {PRIVATE_ROOT};
  const char* temporary = std::getenv("TMPDIR");
  roots.push_back(std::string(temporary != nullptr && *temporary != '\0' ? temporary : "/tmp") +
                  "/mivexfuse");
  int error = 0;
  for (const std::string& root : roots) {
    if (mkdir(root.c_str(), 0700) != 0 && errno != EEXIST) {
      error = errno;
      continue;
    }
    std::string pattern = root + "/XXXXXX";
    if (mkdtemp(pattern.data()) != nullptr) {
      state->private_dir = pattern;
      return true;
    }
    error = errno;
  }
  say(state, std::string(PRIVATE_ROOT) + ": cannot make a private mount point: " + reason(error));
  return false;
}

// The FUSE server is this program again, with the options given, on the private
// directory; in the foreground it stays this process's child, and in the background it
// ends once it has mounted and gone into the background itself. Its own process group
// keeps a Ctrl-C at the terminal for this process, which unmounts in order.
bool start_server(fs_mount_state* state) {
  const mivexfuse_settings& s = state->settings;
  std::vector<std::string> words = {"mivexfuse"};
  if (s.foreground) {
    words.push_back("-f");
  }
  for (const std::string& option : s.mount_options) {
    words.insert(words.end(), {"-o", option});
  }
  words.insert(words.end(), {"-c", std::to_string(s.cache_bytes)});
  if (s.read_ahead_given) {
    words.insert(words.end(), {"--read-ahead", std::to_string(s.read_ahead_bytes)});
  }
  if (!s.cache_dir.empty()) {
    words.insert(words.end(), {"--cache-dir", s.cache_dir, "--cache-dir-size",
                               std::to_string(s.cache_dir_bytes)});
  }
  for (const std::string& seed : s.seeds) {
    words.insert(words.end(), {"--seed", seed});
  }
  if (!s.ca_file.empty()) {
    words.insert(words.end(), {"--cacert", s.ca_file});
  }
  if (!s.header_file.empty()) {
    words.insert(words.end(), {"--header-file", s.header_file});
  }
  const std::pair<const char*, const std::string*> named_options[] = {
      {"--trust", &s.trust_file},
      {"--manifest", &s.manifest},
      {"--signature", &s.signature},
      {"--record", &s.record_trace},
      {"--prefetch", &s.prefetch_trace}};
  for (const auto& [name, value] : named_options) {
    if (!value->empty()) {
      words.insert(words.end(), {name, *value});
    }
  }
  words.insert(words.end(), {"--", s.image, state->private_dir});
  std::vector<char*> argv;
  for (std::string& word : words) {
    argv.push_back(word.data());
  }
  argv.push_back(nullptr);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
  int err_pipe[2] = {-1, -1};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  int failed = pipe2(err_pipe, O_CLOEXEC) == 0 ? 0 : errno;
  if (failed == 0) {
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);
    failed =
        posix_spawn(&state->server, "/proc/self/exe", &actions, &attributes, argv.data(), environ);
    close(err_pipe[1]);
    state->server_err = err_pipe[0];
    fcntl(state->server_err, F_SETFL, O_NONBLOCK);
  }
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (failed != 0) {
    state->server = -1;
    say(state, "cannot start the FUSE server: " + reason(failed));
    return false;
  }
  return true;
}

const mount_record* own_fuse_mount(const std::vector<mount_record>& table,
                                   const fs_mount_state& state) {
  const mount_record* found = state.fuse_id >= 0 ? mount_with_id(table, state.fuse_id)
                                                 : top_mount_at(table, state.private_dir);
  return found != nullptr && found->type == OWN_MOUNT_TYPE ? found : nullptr;
}

bool stop_signal_pending(const fs_mount_state& state) {
  timespec now{};
  return sigtimedwait(&state.signals, nullptr, &now) > 0;
}

// Waits until the FUSE mount is there, or the server has ended without it (having said
// why). A stop signal meanwhile ends the server, whose mount then goes with it.
bool wait_for_fuse_mount(fs_mount_state* state) {
  bool stopped = false;
  for (;;) {
    int status = 0;
    bool ended = waitpid(state->server, &status, WNOHANG) == state->server;
    if (ended) {
      state->server = -1;
    }
    relay_rest(state);
    std::vector<mount_record> table = read_mount_table();
    const mount_record* own = own_fuse_mount(table, *state);
    if (own != nullptr) {
      state->fuse_id = own->id;
      return true;
    }
    if (ended) {
      if (!stopped && WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        say(state, state->private_dir + ": the FUSE server ended without mounting");
      }
      return false;
    }
    if (stop_signal_pending(*state)) {
      stopped = true;
      kill(state->server, SIGTERM);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void set_loop_read_ahead(fs_mount_state* state) {
  struct stat status {};
  if (fstat(state->loop_fd, &status) != 0) {
    return;
  }
  std::string device =
      std::to_string(major(status.st_rdev)) + ":" + std::to_string(minor(status.st_rdev));
  read_ahead_knob knob;
  std::string problem;
  if (!open_read_ahead(device, &knob, &problem) ||
      !write_read_ahead(knob, LOOP_READ_AHEAD_BYTES, &problem)) {
    say(state, "warning: cannot set the loop device's read-ahead: " + problem);
  }
  close_read_ahead(&knob);
}

// The image as the loop device's own record names it (losetup shows the backing file
// instead, under the private directory): its absolute path, or its URL without a password.
std::string image_name(const std::string& image) {
  if (image_is_url(image)) {
    return url_without_secrets(image);
  }
  std::error_code error;
  std::filesystem::path absolute = std::filesystem::absolute(image, error);
  return error ? image : absolute.lexically_normal().string();
}

// Attaches a free loop device to `backing`, read-only, to be detached by the kernel as the
// last user closes it: the filesystem's mount, or this process should that fail.
bool configure_free_loop(fs_mount_state* state, int control, int backing) {
  for (int tries = 0; tries < LOOP_TRIES; ++tries) {
    int number = ioctl(control, LOOP_CTL_GET_FREE);
    if (number < 0) {
      say(state, std::string("no free loop device: ") + LOOP_CONTROL + ": " + reason(errno));
      return false;
    }
    std::string device = "/dev/loop" + std::to_string(number);
    int fd = open(device.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      say(state, device + ": cannot open: " + reason(errno));
      return false;
    }
    loop_config config{};
    config.fd = static_cast<uint32_t>(backing);
    config.info.lo_flags =
        LO_FLAGS_READ_ONLY | LO_FLAGS_AUTOCLEAR | (LOOP_DIRECT_IO ? LO_FLAGS_DIRECT_IO : 0);
    std::snprintf(reinterpret_cast<char*>(config.info.lo_file_name), LO_NAME_SIZE, "%s",
                  image_name(state->settings.image).c_str());
    if (ioctl(fd, LOOP_CONFIGURE, &config) == 0) {
      state->loop_fd = fd;
      state->loop_device = device;
      return true;
    }
    int error = errno;
    close(fd);
    if (error != EBUSY) {
      say(state, device + ": cannot attach the image to it: " + reason(error));
      return false;
    }
  }
  say(state, "no free loop device: others took each one found free");
  return false;
}

bool attach_loop(fs_mount_state* state) {
  int control = open(LOOP_CONTROL, O_RDWR | O_CLOEXEC);
  if (control < 0) {
    say(state, std::string("no free loop device: ") + LOOP_CONTROL + ": " + reason(errno));
    return false;
  }
  std::string file = state->private_dir + "/" + IMAGE_FILE_NAME;
  int backing = open(file.c_str(), O_RDONLY | O_CLOEXEC);
  bool attached = false;
  if (backing < 0) {
    say(state, file + ": cannot open: " + reason(errno));
  } else {
    attached = configure_free_loop(state, control, backing);
    close(backing);
  }
  close(control);
  if (attached) {
    set_loop_read_ahead(state);
  }
  return attached;
}

// The filesystems the kernel has for block devices, ext4 first: what mount(8) tries when
// it is given no type and cannot tell one itself.
std::vector<std::string> block_filesystems() {
  std::vector<std::string> types = {"ext4"};
  std::ifstream file("/proc/filesystems");
  std::string line;
  while (std::getline(file, line)) {
    if (line.rfind("nodev", 0) == 0) {
      continue;
    }
    std::string type = line.substr(line.find_first_not_of(" \t") == std::string::npos
                                       ? line.size()
                                       : line.find_first_not_of(" \t"));
    if (!type.empty() && type != "ext4" && type != "fuseblk") {
      types.push_back(type);
    }
  }
  return types;
}

bool mount_filesystem(fs_mount_state* state) {
  std::string tried;
  for (const std::string& type : block_filesystems()) {
    if (mount(state->loop_device.c_str(), state->dir.c_str(), type.c_str(), MS_RDONLY | MS_SILENT,
              nullptr) == 0) {
      std::vector<mount_record> table = read_mount_table();
      const mount_record* own = top_mount_at(table, state->dir);
      state->dir_id = own != nullptr ? own->id : -1;
      return true;
    }
    if (errno == EBUSY || errno == ENOENT || errno == ENOTDIR || errno == EACCES ||
        errno == EPERM) {
      say(state, state->settings.filesystem_dir + ": cannot be mounted on: " + reason(errno));
      return false;
    }
    tried += (tried.empty() ? "" : ", ") + type;
  }
  say(state, state->settings.image + ": holds no filesystem that the kernel can mount (tried " +
                 tried + ")");
  return false;
}

// Unmounts the FUSE mount once the loop device has let go of its file, which it does as
// the filesystem's mount goes; waits for the server where it is this process's child.
bool unmount_fuse(fs_mount_state* state) {
  bool unmounted = true;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(RELEASE_SECONDS);
  for (;;) {
    std::vector<mount_record> table = read_mount_table();
    const mount_record* own = own_fuse_mount(table, *state);
    if (own == nullptr || umount2(own->mount_point.c_str(), UMOUNT_NOFOLLOW) == 0) {
      break;
    }
    if (errno != EBUSY || std::chrono::steady_clock::now() > deadline) {
      std::vector<std::string> users = users_of_file(own->mount_point + "/" + IMAGE_FILE_NAME, 4);
      say(state, own->mount_point + ": cannot be unmounted (" + reason(errno) +
                     (users.empty() ? "" : ", in use by " + users[0]) + "): left mounted");
      unmounted = false;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (unmounted && state->server > 0) {
    int status = 0;
    while (waitpid(state->server, &status, 0) < 0 && errno == EINTR) {
    }
    state->server = -1;
  }
  return unmounted;
}

// Undoes what has been done, in the reverse order: the loop device goes as it is closed.
bool undo(fs_mount_state* state) {
  if (state->loop_fd >= 0) {
    close(state->loop_fd);
    state->loop_fd = -1;
  }
  bool undone = state->private_dir.empty() || unmount_fuse(state);
  if (undone && !state->private_dir.empty()) {
    rmdir(state->private_dir.c_str());
  }
  return undone;
}

// Messages go to syslog from here on, as the FUSE server's do.
bool go_into_background(fs_mount_state* state) {
  pid_t child = fork();
  if (child < 0) {
    say(state, "cannot go into the background: " + reason(errno));
    return false;
  }
  if (child > 0) {
    _exit(FUSE_STATUS_UNMOUNTED);
  }
  setsid();
  if (chdir("/") != 0) {
    return false;
  }
  int null = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null >= 0) {
    dup2(null, STDIN_FILENO);
    dup2(null, STDOUT_FILENO);
    dup2(null, STDERR_FILENO);
    close(null);
  }
  openlog("mivexfuse", LOG_PID, LOG_DAEMON);
  state->in_background = true;
  return true;
}

// --- Serving until the directory is unmounted -------------------------------------------

enum class dir_outcome { unmounted, gone, covered, busy, failed };

dir_outcome unmount_dir(const fs_mount_state& state, bool lazy, int* error) {
  std::vector<mount_record> table = read_mount_table();
  const mount_record* own = mount_with_id(table, state.dir_id);
  if (own == nullptr || own->source != state.loop_device) {
    return dir_outcome::gone;
  }
  if (mount_over(table, own->id) != nullptr) {
    return dir_outcome::covered;
  }
  if (umount2(own->mount_point.c_str(), UMOUNT_NOFOLLOW | (lazy ? MNT_DETACH : 0)) == 0) {
    return dir_outcome::unmounted;
  }
  *error = errno;
  return errno == EBUSY ? dir_outcome::busy : dir_outcome::failed;
}

bool dir_mounted(const fs_mount_state& state) {
  std::vector<mount_record> table = read_mount_table();
  const mount_record* own = mount_with_id(table, state.dir_id);
  return own != nullptr && own->source == state.loop_device;
}

std::string why_it_stays(const fs_mount_state& state, dir_outcome outcome, int error) {
  std::string why;
  if (outcome == dir_outcome::busy) {
    std::vector<std::string> users = processes_under(state.dir, 4);
    why = "the filesystem is in use";
    for (size_t k = 0; k < users.size(); ++k) {
      why += (k == 0 ? " (by " : k + 1 == users.size() ? " and " : ", ") + users[k];
    }
    why += users.empty() ? "" : ")";
  } else if (outcome == dir_outcome::covered) {
    why = "another filesystem is mounted over it";
  } else {
    why = "it cannot be unmounted (" + reason(error) + ")";
  }
  return state.dir + ": " + why + ", so it stays mounted: a second signal within " +
         std::to_string(SECOND_SIGNAL_SECONDS) + " seconds stops it all the same, or umount " +
         state.dir + " once it is free";
}

// Ends the FUSE connection of the mount on `device` ("0:N"), as a write to its abort file
// in the FUSE control filesystem does; where that is not mounted, an instance of it is
// mounted for the write, in a directory of the private ones, and unmounted again.
void abort_fuse_connection(const std::string& device) {
  std::string number = device.substr(device.find(':') + 1);
  std::string control = "/sys/fs/fuse/connections";
  std::string made;
  if (access((control + "/" + number).c_str(), F_OK) != 0) {
    std::string pattern = std::string(PRIVATE_ROOT) + "/control-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
      return;
    }
    made = pattern;
    if (mount("fusectl", made.c_str(), "fusectl", 0, nullptr) != 0) {
      rmdir(made.c_str());
      return;
    }
    control = made;
  }
  std::ofstream abort(control + "/" + number + "/abort");
  abort << "1\n";
  abort.close();
  if (!made.empty()) {
    umount2(made.c_str(), UMOUNT_NOFOLLOW);
    rmdir(made.c_str());
  }
}

// The FUSE connection is aborted so that what still reads the detached filesystem gets
// EIO, and the server ends, rather than waiting for the last reader to close.
void stop_in_use(fs_mount_state* state) {
  int error = 0;
  unmount_dir(*state, true, &error);
  std::vector<mount_record> table = read_mount_table();
  const mount_record* own = own_fuse_mount(table, *state);
  if (own != nullptr) {
    abort_fuse_connection(own->device);
    umount2(own->mount_point.c_str(), UMOUNT_NOFOLLOW | MNT_DETACH);
  }
  if (state->server > 0) {
    waitpid(state->server, nullptr, 0);
    state->server = -1;
  }
  relay_rest(state);
  say(state, state->dir + ": stopped while in use: reads of its files fail from now on");
  rmdir(state->private_dir.c_str());
}

double seconds_between(const timespec& from, const timespec& to) {
  return static_cast<double>(to.tv_sec - from.tv_sec) +
         static_cast<double>(to.tv_nsec - from.tv_nsec) / 1e9;
}

// A stop signal unmounts the filesystem as umount does without -l; the change of the
// mount table that follows, or an umount by anyone, ends the rest. Returns false once it
// has stopped it all while in use.
bool take_stop_signal(fs_mount_state* state, bool* kept, timespec* kept_at) {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  if (*kept && seconds_between(*kept_at, now) < SECOND_SIGNAL_SECONDS) {
    stop_in_use(state);
    return false;
  }
  int error = 0;
  dir_outcome outcome = unmount_dir(*state, false, &error);
  if (outcome != dir_outcome::unmounted && outcome != dir_outcome::gone) {
    say(state, why_it_stays(*state, outcome, error));
    *kept = true;
    *kept_at = now;
  }
  return true;
}

// The mount table's file reports every change of the table as an exceptional condition.
int serve_until_unmounted(fs_mount_state* state) {
  int table = open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
  int taken = signalfd(-1, &state->signals, SFD_CLOEXEC);
  if (table < 0 || taken < 0) {
    say(state, "cannot watch the mount table: " + reason(errno));
    return FUSE_STATUS_FAILED;
  }
  bool kept = false;
  timespec kept_at{};
  int status = FUSE_STATUS_UNMOUNTED;
  while (dir_mounted(*state)) {
    pollfd watched[3] = {{table, POLLPRI, 0}, {taken, POLLIN, 0}, {state->server_err, POLLIN, 0}};
    if (poll(watched, state->server_err >= 0 ? 3 : 2, -1) < 0) {
      continue;
    }
    if (watched[2].revents != 0) {
      relay_server_lines(state, false);
    }
    signalfd_siginfo signal{};
    if ((watched[1].revents & POLLIN) != 0 &&
        read(taken, &signal, sizeof signal) == static_cast<ssize_t>(sizeof signal) &&
        !take_stop_signal(state, &kept, &kept_at)) {
      status = FUSE_STATUS_FAILED;
      break;
    }
  }
  close(table);
  close(taken);
  if (status == FUSE_STATUS_UNMOUNTED && !undo(state)) {
    status = FUSE_STATUS_FAILED;
  }
  relay_rest(state);
  return status;
}

// The stop signals, blocked from the start so that one that comes while it mounts waits
// for the watch.
void block_stop_signals(sigset_t* signals) {
  stop_signals(signals);
  sigprocmask(SIG_BLOCK, signals, nullptr);
}

// After a refusal, told already: the server's summary as it ends is of a mount that
// nobody was given, and stays unsaid.
void refuse_and_undo(fs_mount_state* state) {
  relay_server_lines(state, false);
  state->refused = true;
  undo(state);
  relay_rest(state);
  if (state->server_err >= 0) {
    close(state->server_err);
    state->server_err = -1;
  }
}

bool mount_all(fs_mount_state* state) {
  return check_directory(state) && make_private_dir(state) && start_server(state) &&
         wait_for_fuse_mount(state) && attach_loop(state) && mount_filesystem(state);
}

}  // namespace

int run_filesystem_mount(const mivexfuse_settings& settings) {
  fs_mount_state state;
  state.settings = settings;
  if (geteuid() != 0) {
    say(&state,
        "--mount-fs needs root: attaching a loop device and mounting a filesystem are "
        "root's; mount the image alone and loop-mount its file with sudo");
    return FUSE_STATUS_FAILED;
  }
  std::signal(SIGPIPE, SIG_IGN);
  block_stop_signals(&state.signals);
  if (!mount_all(&state)) {
    refuse_and_undo(&state);
    return FUSE_STATUS_FAILED;
  }
  // The filesystem's mount holds the loop device now, and its going detaches it.
  close(state.loop_fd);
  state.loop_fd = -1;
  if (!settings.foreground) {
    // The server goes into the background once mounted, and closes its standard error then.
    relay_server_lines(&state, true);
    if (!go_into_background(&state)) {
      int error = 0;
      unmount_dir(state, true, &error);
      refuse_and_undo(&state);
      return FUSE_STATUS_FAILED;
    }
  }
  return serve_until_unmounted(&state);
}

}  // namespace mivex
