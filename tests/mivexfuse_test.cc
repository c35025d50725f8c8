// End-to-end tests of mivexfuse: its command line, the images it refuses before mounting,
// and, where the machine can mount, an ext4 image served through FUSE and mounted by the
// kernel through a loop device, compared file by file with the tree it was made of.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/loop.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/format/format.h"
#include "lib/trust/manifest.h"
#include "support/built_tools.h"
#include "support/crafted_streams.h"
#include "support/foreign_files.h"
#include "support/fuse_mount.h"
#include "support/process.h"
#include "support/read_counters.h"
#include "support/reference_image.h"
#include "support/serving.h"
#include "support/spawn.h"
#include "support/summary_line.h"
#include "support/tampering_proxy.h"
#include "support/web_server.h"

using namespace testing_support;
using nlohmann::json;

namespace {

const std::string MIVEXFUSE = MIVEXFUSE_PATH;

const char USAGE[] =
    "Usage: mivexfuse [options] image mountpoint\n"
    "       mivexfuse [options] --mount-fs dir image\n"
    "Mounts a compressed block image: mountpoint/image holds the filesystem image in it;\n"
    "with --mount-fs, the filesystem in it is mounted at dir (as root).\n"
    "  image       the compressed image, a file or a block device\n"
    "              or an http:// or https:// URL\n"
    "  mountpoint  a directory; fusermount3 -u mountpoint unmounts it\n"
    "Options:\n"
    "  -f          stay in the foreground, with messages on standard error\n"
    "  -o OPTIONS  mount options for FUSE, comma-separated (allow_other, ...)\n"
    "  -c SIZE     cache of inflated blocks, in bytes or with K, M or G (default 64M)\n"
    "  --mount-fs DIR\n"
    "              mount the filesystem in the image at DIR, read-only, through a\n"
    "              loop device; umount DIR undoes it all\n"
    "  --cache-dir DIR\n"
    "              keep the compressed blocks fetched from a URL in DIR, for later\n"
    "              mounts too (DIR may be shared by several mounts)\n"
    "  --cache-dir-size SIZE\n"
    "              what DIR may take on disk (default 1G, at least 16M)\n"
    "  --seed OLD-IMAGE\n"
    "              read the blocks that OLD-IMAGE (or the images in a directory) shares\n"
    "              with the image from it, not from the URL; needs the image's manifest\n"
    "              (repeatable)\n"
    "  --read-ahead SIZE\n"
    "              what the kernel reads ahead on the mount (default 4M; 0 leaves it)\n"
    "  --cacert FILE\n"
    "              trust the certificates in FILE instead of the system's (a URL)\n"
    "  --header-file FILE\n"
    "              send each line of FILE as a request header (a URL)\n"
    "  --trust KEYFILE\n"
    "              mount only what the minisign public key in KEYFILE signed: the\n"
    "              image's manifest (IMAGE.manifest) and its signature\n"
    "              (IMAGE.manifest.minisig), beside the image unless given\n"
    "  --manifest PATH-or-URL\n"
    "              the image's manifest; every block is checked against it\n"
    "  --signature PATH-or-URL\n"
    "              the manifest's signature (default: the manifest's name + .minisig)\n"
    "  --record TRACE\n"
    "              write the blocks read, in the order first read, to TRACE at unmount\n"
    "  --prefetch TRACE-or-URL\n"
    "              fetch the blocks of a recorded trace from the start of the mount\n"
    "              (default: IMAGE.trace beside the image, if there is one; none: no\n"
    "              prefetching; all: the whole image into the --cache-dir)\n"
    "  -h, --help  show this help\n"
    "  -V, --version\n"
    "              show the version\n"
    "Exit status: 0 unmounted, 1 unusable image or failed mount, 2 usage error.\n";

// unmivex's messages, as this program words them: its own name in front.
std::string as_mivexfuse(const std::string& unmivex_err) {
  std::string renamed;
  size_t at = 0;
  while (at < unmivex_err.size()) {
    size_t end = unmivex_err.find('\n', at);
    end = end == std::string::npos ? unmivex_err.size() : end + 1;
    std::string line = unmivex_err.substr(at, end - at);
    if (line.rfind("unmivex: ", 0) == 0) {
      line = "mivexfuse: " + line.substr(9);
    }
    renamed += line;
    at = end;
  }
  return renamed;
}

struct mount_entry {
  std::string source;                // as /proc/mounts shows it, spaces escaped as \040
  std::vector<std::string> options;  // none when nothing is mounted there
};

// The mount on `mountpoint`, as /proc/mounts lists it. A directory mounted over a file
// cannot be looked at (EIO), so the path is then taken as it is.
mount_entry mount_entry_of(const std::string& mountpoint) {
  std::error_code error;
  std::string wanted = std::filesystem::weakly_canonical(mountpoint, error).string();
  if (error) {
    wanted = mountpoint;
  }
  std::ifstream table("/proc/mounts");
  std::string device, point, type, options, rest;
  while (table >> device >> point >> type >> options && std::getline(table, rest)) {
    if (point != wanted) {
      continue;
    }
    mount_entry entry{device, {}};
    size_t at = 0;
    for (size_t comma; (comma = options.find(',', at)) != std::string::npos; at = comma + 1) {
      entry.options.push_back(options.substr(at, comma - at));
    }
    entry.options.push_back(options.substr(at));
    return entry;
  }
  return {};
}

std::vector<std::string> mount_options_of(const std::string& mountpoint) {
  return mount_entry_of(mountpoint).options;
}

// What mivexfuse says before going into the background on a machine where no syslog
// daemon listens, as on many containers and CI machines.
const char NO_SYSLOG_WARNING[] =
    "mivexfuse: warning: no syslog daemon listens on /dev/log, so what this mount reports in "
    "the background (damaged blocks, a server that fails, an image that changed) is lost; run "
    "it with -f to keep those messages on standard error\n";

bool syslog_listens_here() {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, "/dev/log");
  for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
    int fd = socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
    bool connected =
        fd >= 0 && connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    if (fd >= 0) {
      close(fd);
    }
    if (connected) {
      return true;
    }
  }
  return false;
}

std::string background_err() {
  return syslog_listens_here() ? "" : NO_SYSLOG_WARNING;
}

// A socket that takes what syslog(3) sends, as a syslog daemon's /dev/log would.
class log_socket {
 public:
  explicit log_socket(const std::string& path) : path_(path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd_ < 0 || path.size() >= sizeof address.sun_path) {
      problem_ = "no socket for the log";
      return;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    if (bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      problem_ = path + ": " + std::strerror(errno);
    }
  }
  ~log_socket() {
    if (fd_ >= 0) {
      close(fd_);
    }
  }
  log_socket(const log_socket&) = delete;
  log_socket& operator=(const log_socket&) = delete;

  const std::string& path() const { return path_; }
  const std::string& problem() const { return problem_; }

  // All sent so far, one line a message, with the time stamp left out and the process
  // number shown as PID: "<27>mivexfuse[PID]: ...". syslog has sent each message before it
  // returns, so all those of reads that have ended are here.
  std::string read() {
    static const std::regex stamp(
        R"(^(<\d+>)[A-Z][a-z]{2} [ \d]\d \d\d:\d\d:\d\d ([^[]+)\[\d+\]: )");
    char datagram[4096];
    ssize_t got;
    while ((got = recv(fd_, datagram, sizeof datagram, 0)) > 0) {
      received_ += std::regex_replace(std::string(datagram, static_cast<size_t>(got)), stamp,
                                      "$1$2[PID]: ") +
                   "\n";
    }
    return received_;
  }

 private:
  std::string path_;
  std::string problem_;
  std::string received_;
  int fd_ = -1;
};

// mivexfuse gone into the background in a private mount namespace whose /dev is a tmpfs
// holding /dev/fuse and /dev/null, bound from the real ones, and /dev/log, bound from
// `log`. The shell that started it waits there, so that the mount can be reached through
// its /proc entry, until unmount() (or the end) makes it unmount.
class namespaced_mount {
 public:
  namespaced_mount(const std::string& image, const std::string& mountpoint, const std::string& work,
                   const std::string& log) {
    std::filesystem::create_directory(work + "/real-dev");
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) {
      problem_ = "no pipe";
      return;
    }
    to_shell_ = ends[1];
    spawn_options options;
    options.stdin_fd = ends[0];
    options.stdout_path = work + "/shell.out";
    options.stderr_path = work + "/shell.err";
    const std::string script =
        "set -e\n"
        "mount --bind /dev \"$1/real-dev\"\n"
        "mount -t tmpfs -o mode=0755 tmpfs /dev\n"
        "for node in fuse null; do\n"
        "  : > /dev/$node; mount --bind \"$1/real-dev/$node\" /dev/$node\n"
        "done\n"
        "if [ -n \"$2\" ]; then : > /dev/log; mount --bind \"$2\" /dev/log; fi\n"
        "\"$3\" \"$4\" \"$5\"\n"
        "echo $$\n"
        "read -r line || true\n"
        "\"$6\" -u \"$5\"\n";
    shell_ = std::make_unique<child_process>(
        std::vector<std::string>{UNSHARE_PATH, "--mount", "--propagation", "private", "sh", "-c",
                                 script, "sh", work, log, MIVEXFUSE, image, mountpoint,
                                 tools().fusermount},
        options);
    close(ends[0]);
    err_path_ = work + "/shell.err";
    std::string out_path = work + "/shell.out";
    bool told = wait_until(
        [&] { return read_file(out_path).find('\n') != std::string::npos || shell_->ended(); }, 30);
    std::string out = read_file(out_path);
    if (!told || out.find('\n') == std::string::npos) {
      problem_ = "the mount was not made: " + read_file(work + "/shell.err");
      return;
    }
    mountpoint_ = "/proc/" + out.substr(0, out.find('\n')) + "/root" + mountpoint;
  }

  ~namespaced_mount() { unmount(); }

  const std::string& problem() const { return problem_; }
  // What the shell and mivexfuse printed on standard error.
  std::string err() const { return read_file(err_path_); }
  // The mount point as this process sees it.
  const std::string& seen_from_outside() const { return mountpoint_; }

  // Tells the shell to unmount; returns its exit status, which is fusermount3's.
  int unmount() {
    if (to_shell_ >= 0) {
      close(to_shell_);
      to_shell_ = -1;
    }
    return shell_ && shell_->started() ? shell_->wait() : -1;
  }

 private:
  std::unique_ptr<child_process> shell_;
  int to_shell_ = -1;
  std::string mountpoint_;
  std::string problem_;
  std::string err_path_;
};

// mivexfuse -f started by a bash in a private mount namespace of its own, so that nothing
// a signal makes it unmount can be a filesystem of this machine. `setup` runs first in the
// namespace; mivexfuse then starts in `dir` with `arguments`. The shell stays, holding
// the namespace, until the object goes, so that what is mounted there can be looked at
// through its /proc entry after mivexfuse has ended. Job control makes bash leave SIGINT
// to the program, as a terminal would.
class signalled_mount {
 public:
  // In the foreground (-f) unless told otherwise.
  signalled_mount(const std::string& dir, const std::string& setup,
                  const std::vector<std::string>& arguments, bool foreground = true)
      : dir_(dir) {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) {
      return;
    }
    to_shell_ = ends[1];
    spawn_options options;
    options.stdin_fd = ends[0];
    options.stderr_path = dir + "/shell.err";
    const std::string script = "set -e -m\n" + setup +
                               "\ncd \"$1\"; shift\n"
                               "\"$@\" 2>\"$PWD/mivexfuse.err\" &\n"
                               "echo $! >program.new; mv program.new program\n"
                               "echo $$ >shell.new; mv shell.new shell\n"
                               "set +e; wait $!; echo $? >status.new; mv status.new status\n"
                               "read -r line || true\n";
    std::vector<std::string> argv = {UNSHARE_PATH, "--mount", "--propagation", "private",
                                     "bash",       "-c",      script,          "bash",
                                     dir,          MIVEXFUSE};
    if (foreground) {
      argv.push_back("-f");
    }
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    shell_ = std::make_unique<child_process>(argv, options);
    close(ends[0]);
    wait_until([&] { return file_exists(dir + "/shell") || shell_->ended(); }, 30);
    if (file_exists(dir + "/shell")) {
      shell_pid_ = first_line(dir + "/shell");
      root_ = "/proc/" + shell_pid_ + "/root";
      mount_table_ = "/proc/" + first_line(dir + "/shell") + "/mountinfo";
      program_ = static_cast<pid_t>(std::stol(first_line(dir + "/program")));
    }
  }

  ~signalled_mount() {
    if (program_ > 0 && !file_exists(dir_ + "/status")) {
      kill(program_, SIGKILL);
    }
    if (to_shell_ >= 0) {
      close(to_shell_);
    }
  }

  bool started() const { return program_ > 0; }
  // A path of the namespace, as this process sees it.
  std::string seen_from_outside(const std::string& path) const { return root_ + path; }
  std::string err() const { return read_file(dir_ + "/mivexfuse.err"); }

  // The mount points at or under `under` in the namespace, of mivexfuse's mounts or of
  // those of `type`. Other tests' mounts elsewhere are in its copy of the table too.
  std::vector<std::string> mount_points(const std::string& under,
                                        const std::string& type = "fuse.mivexfuse") const {
    std::vector<std::string> points;
    std::ifstream table(mount_table_);
    std::string line;
    while (std::getline(table, line)) {
      std::istringstream fields(line);
      std::string field, point;
      for (int k = 0; k < 5 && fields >> field; ++k) {
        point = field;
      }
      while (fields >> field && field != "-") {
      }
      if (fields >> field && field == type &&
          (point == under || point.rfind(under + "/", 0) == 0)) {
        points.push_back(point);
      }
    }
    return points;
  }

  bool wait_mounted(const std::string& point) const {
    return wait_until(
               [&] {
                 std::vector<std::string> points = mount_points(point);
                 return std::find(points.begin(), points.end(), point) != points.end() ||
                        file_exists(dir_ + "/status");
               },
               30) &&
           !file_exists(dir_ + "/status");
  }

  void send(int signal_number) const { kill(program_, signal_number); }

  bool ended() const { return file_exists(dir_ + "/status"); }

  // The mivexfuse processes in the namespace: those it left in the background.
  std::vector<pid_t> programs_inside() const {
    std::vector<pid_t> found;
    std::error_code error;
    std::filesystem::path own_namespace =
        std::filesystem::read_symlink("/proc/" + shell_pid_ + "/ns/mnt", error);
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
      std::string name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) {
        continue;
      }
      std::error_code gone;
      if (std::filesystem::read_symlink(entry.path() / "ns/mnt", gone) == own_namespace && !gone &&
          first_line(entry.path().string() + "/comm") == "mivexfuse") {
        found.push_back(static_cast<pid_t>(std::stol(name)));
      }
    }
    return found;
  }

  // fusermount3 -u in the namespace.
  process_result unmount(const std::string& point) const {
    return run_inside({FUSERMOUNT_PATH, "-u", point});
  }

  process_result run_inside(const std::vector<std::string>& command) const {
    return run_process(inside(command));
  }

  // Starts `command` in the namespace, and leaves it running.
  std::unique_ptr<child_process> start_inside(const std::vector<std::string>& command) const {
    return std::make_unique<child_process>(inside(command), spawn_options{});
  }

  // The program's exit status, or -1 when it has not ended within the deadline.
  int wait() const {
    if (!wait_until([&] { return file_exists(dir_ + "/status"); }, 60)) {
      return -1;
    }
    return std::stoi(first_line(dir_ + "/status"));
  }

 private:
  static std::string first_line(const std::string& path) {
    std::string text = read_file(path);
    return text.substr(0, text.find('\n'));
  }

  std::vector<std::string> inside(const std::vector<std::string>& command) const {
    std::vector<std::string> argv = {NSENTER_PATH, "-t", shell_pid_, "-m"};
    argv.insert(argv.end(), command.begin(), command.end());
    return argv;
  }

  std::string dir_;
  std::unique_ptr<child_process> shell_;
  int to_shell_ = -1;
  std::string shell_pid_;
  std::string root_;
  std::string mount_table_;
  pid_t program_ = -1;
};

// A loop device over a file, read-only, detached when the test ends.
class loop_device {
 public:
  explicit loop_device(const std::string& file) {
    process_result made = run_process({LOSETUP_PATH, "-f", "--show", "-r", file});
    name_ = made.status == 0 ? made.out.substr(0, made.out.find('\n')) : "";
    problem_ = made.status == 0 ? "" : made.err;
  }
  ~loop_device() {
    if (!name_.empty()) {
      run_process({LOSETUP_PATH, "-d", name_});
    }
  }
  const std::string& name() const { return name_; }
  const std::string& problem() const { return problem_; }

 private:
  std::string name_;
  std::string problem_;
};

// --- The command line -------------------------------------------------------------------

// The long forms are the ones users of other tools type first; getopt_long also takes
// any prefix that names one option alone.
TEST(mivexfuse_command_line, h_prints_the_usage_on_standard_output) {
  for (const char* option : {"-h", "--help", "--hel"}) {
    process_result result = run_process({MIVEXFUSE, option});
    EXPECT_EQ(result.status, 0) << option;
    EXPECT_EQ(result.out, USAGE) << option;
    EXPECT_EQ(result.err, "") << option;
  }
}

TEST(mivexfuse_command_line, V_prints_the_version_and_mounts_nothing) {
  temp_dir dir;
  for (const char* option : {"-V", "--version", "--vers"}) {
    process_result result = run_process({MIVEXFUSE, option, dir.file("missing"), dir.path()});
    EXPECT_EQ(result.status, 0) << option;
    EXPECT_EQ(result.out, std::string("mivexfuse ") + PROJECT_VERSION_TEXT + "\n") << option;
    EXPECT_EQ(result.err, "") << option;
    EXPECT_FALSE(is_mounted(dir.path())) << option;
  }
}

// Options after the file names count as well, as with the other GNU tools.
TEST(mivexfuse_command_line, help_after_the_file_names_still_prints_the_usage) {
  process_result result = run_process({MIVEXFUSE, "image", "mnt", "--help"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, USAGE);
  EXPECT_EQ(result.err, "");
}

const char TRY_HELP[] = "Try 'mivexfuse --help' for more information.\n";

TEST(mivexfuse_command_line, refusals_print_the_problem_and_point_to_help) {
  struct refusal_case {
    std::vector<std::string> arguments;
    std::string message;
  };
  const std::vector<refusal_case> cases = {
      {{}, "no image given"},
      {{"image"}, "no mountpoint given"},
      {{"image", "mnt", "more"}, "too many file names"},
      {{"-q", "image", "mnt"}, "unknown option -q"},
      {{"-fq", "image", "mnt"}, "unknown option -q"},
      {{"-:", "image", "mnt"}, "unknown option -:"},
      {{"--quiet", "image", "mnt"}, "unknown option --quiet"},
      {{"image", "mnt", "--cache=64M"},
       "option --cache is ambiguous: --cache-dir or --cache-dir-size"},
      {{"image", "mnt", "--cache-size=64M"}, "unknown option --cache-size"},
      {{"--help=all"}, "option --help takes no argument"},
      {{"--version=2", "image", "mnt"}, "option --version takes no argument"},
      {{"image", "mnt", "-o"}, "option -o needs an argument"},
      {{"-c", "12Q", "image", "mnt"},
       "-c takes a size in bytes, optionally with K, M or G, not \"12Q\""},
      {{"-c", "", "image", "mnt"}, "-c takes a size in bytes, optionally with K, M or G, not \"\""},
      {{"-c", "2048G", "image", "mnt"},
       "-c takes a size in bytes, optionally with K, M or G, not \"2048G\""},
      {{"--he", "image", "mnt"}, "option --he is ambiguous: --help or --header-file"},
      {{"image", "mnt", "--cacert"}, "option --cacert needs an argument"},
      {{"--header-file"}, "option --header-file needs an argument"},
      {{"--cacert", "ca.pem", "image", "mnt"},
       "--cacert and --header-file are for an image given as an http:// or https:// URL"},
      {{"--header-file=h", "image", "mnt"},
       "--cacert and --header-file are for an image given as an http:// or https:// URL"},
      {{"--read-ahead", "2G", "image", "mnt"},
       "--read-ahead takes a size in bytes, optionally with K, M or G, up to 1G, not \"2G\""},
      {{"image", "mnt", "--read-ahead"}, "option --read-ahead needs an argument"},
      {{"--mount-fs", "dir"}, "no image given"},
      {{"--mount-fs", "dir", "image", "mnt"},
       "too many file names: with --mount-fs, name the image alone"},
      {{"--mount-fs=", "image"}, "--mount-fs takes a directory, not an empty name"},
      {{"--mount-fs=dir", "--cacert", "ca.pem", "image"},
       "--cacert and --header-file are for an image given as an http:// or https:// URL"},
  };
  for (const refusal_case& refusal : cases) {
    std::vector<std::string> argv{MIVEXFUSE};
    argv.insert(argv.end(), refusal.arguments.begin(), refusal.arguments.end());
    process_result result = run_process(argv);
    EXPECT_EQ(result.status, 2) << refusal.message;
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "mivexfuse: " + refusal.message + "\n" + TRY_HELP);
  }
}

TEST(mivexfuse_command_line, a_mount_option_fuse_refuses_is_a_usage_error_and_mounts_nothing) {
  temp_dir dir;
  write_file(dir.file("image"), reference_image(varied_data(20000, 3), 4096, 6, 5));
  std::filesystem::create_directory(dir.file("mnt"));
  process_result result =
      run_process({MIVEXFUSE, "-o", "no_such_option", dir.file("image"), dir.file("mnt")});
  EXPECT_EQ(result.status, 2);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "fuse: unknown option(s): `-o no_such_option'\n");
  EXPECT_FALSE(is_mounted(dir.file("mnt")));
}

// --- Images refused before anything is mounted ------------------------------------------

TEST(mivexfuse_bad_image, is_refused_with_unmivex_message_and_nothing_is_mounted) {
  temp_dir dir;
  std::string input = varied_data(40000, 7);
  std::string good = reference_image(input, 4096, 6, 10);
  auto with = [&](size_t offset, const std::string& bytes) {
    std::string changed = good;
    changed.replace(offset, bytes.size(), bytes);
    return changed;
  };
  struct bad_case {
    std::string name;
    std::string bytes;  // the image file's contents
  };
  const std::vector<bad_case> cases = {
      {"empty", ""},
      {"short", good.substr(0, 100)},
      {"all-zero-header", with(0, std::string(136, '\0'))},
      {"odd-blocksize", with(128, be32(1000))},
      {"zero-blocksize", with(128, be32(0))},
      {"entries-not-increasing", with(140, be32(100))},
      {"first-block-inside-index", with(136, be32(140))},
      {"truncated", good.substr(0, good.size() - 10)},
      {"too-many-blocks", with(132, be32(0x7fffffff))},
      {"iso9660", iso9660_start("")},
  };
  std::vector<std::string> paths;
  for (const bad_case& bad : cases) {
    write_file(dir.file(bad.name), bad.bytes);
    paths.push_back(dir.file(bad.name));
  }
  // A filesystem image as the README's examples make one, handed over uncompressed.
  process_result made = run_process({tools().mkfs_ext4, "-q", "-F", dir.file("ext4"), "2M"});
  ASSERT_EQ(made.status, 0) << made.err;
  paths.push_back(dir.file("ext4"));
  paths.push_back(dir.file("missing"));
  std::filesystem::create_directory(dir.file("a-directory"));
  paths.push_back(dir.file("a-directory"));
  std::filesystem::create_directory(dir.file("mnt"));
  for (const std::string& path : paths) {
    process_result unmivex = run_process({tools().unmivex, "-l", path});
    ASSERT_EQ(unmivex.status, 1) << path;
    // Without -f a mount would go into the background, so a wrong success cannot hang.
    process_result result = run_process({MIVEXFUSE, path, dir.file("mnt")});
    EXPECT_EQ(result.status, 1) << path;
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, as_mivexfuse(unmivex.err)) << path;
    EXPECT_FALSE(is_mounted(dir.file("mnt"))) << path;
    if (is_mounted(dir.file("mnt"))) {
      run_process({tools().fusermount, "-u", "-z", dir.file("mnt")});
    }
  }
}

// Images with large blocks mounted before, slowly; now the cache must hold a block, and
// the message says how to get it mounted.
TEST(mivexfuse_bad_image, blocks_larger_than_the_cache_are_refused_naming_c) {
  temp_dir dir;
  const uint32_t blocksize = 1u << 20;
  write_file(dir.file("image"), reference_image(varied_data(3 * blocksize, 4), blocksize, 6, 3));
  // Blocks of 128 MiB, which the default cache of 64 MiB does not hold either.
  write_file(dir.file("huge"), reference_image(varied_data(100000, 5), 128u << 20, 1, 1));
  std::filesystem::create_directory(dir.file("mnt"));
  struct cache_case {
    std::vector<std::string> options;
    std::string image;
    std::string blocksize;
    std::string cache_bytes;
  };
  const std::vector<cache_case> cases = {
      {{"-c", "512K"}, "image", "1048576", "524288"},
      {{"-c", "1048575"}, "image", "1048576", "1048575"},
      {{}, "huge", "134217728", "67108864"},
  };
  for (const cache_case& c : cases) {
    std::vector<std::string> argv{MIVEXFUSE};
    argv.insert(argv.end(), c.options.begin(), c.options.end());
    argv.push_back(dir.file(c.image));
    argv.push_back(dir.file("mnt"));
    process_result result = run_process(argv);
    EXPECT_EQ(result.status, 1) << c.cache_bytes;
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "mivexfuse: " + dir.file(c.image) + ": blocks of " + c.blocksize +
                              " bytes do not fit in the cache of " + c.cache_bytes +
                              " bytes: raise it with -c to at least the block size, or read "
                              "uncached with -c 0\n");
    EXPECT_FALSE(is_mounted(dir.file("mnt")));
    if (is_mounted(dir.file("mnt"))) {
      run_process({tools().fusermount, "-u", "-z", dir.file("mnt")});
    }
  }
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
const char* const NO_ADDRESS_LIMIT =
    "the sanitizers reserve more address space than any limit that would show the fault";
#else
const char* const NO_ADDRESS_LIMIT = nullptr;
#endif

// A sparse file of 5 GiB whose 4 KB of header and index claim a billion blocks: refused
// with unmivex's words within 512 MB of address space, not aborted by an allocation sized
// by the claim.
TEST(mivexfuse_bad_image, a_sparse_file_claiming_a_billion_blocks_is_refused_in_little_memory) {
  if (NO_ADDRESS_LIMIT != nullptr) {
    GTEST_SKIP() << NO_ADDRESS_LIMIT;
  }
  temp_dir dir;
  std::string path = dir.file("sparse.mivex");
  write_billion_block_claim(path);
  std::filesystem::create_directory(dir.file("mnt"));
  process_result unmivex = run_process({tools().unmivex, "-l", path});
  ASSERT_EQ(unmivex.status, 1);
  process_result result =
      run_process({PRLIMIT_PATH, "--as=536870912", MIVEXFUSE, path, dir.file("mnt")});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, as_mivexfuse(unmivex.err));
  EXPECT_FALSE(is_mounted(dir.file("mnt")));
  if (is_mounted(dir.file("mnt"))) {
    run_process({tools().fusermount, "-u", "-z", dir.file("mnt")});
  }
}

TEST(mivexfuse_bad_image, a_pipe_is_refused) {
  temp_dir dir;
  ASSERT_EQ(mkfifo(dir.file("pipe").c_str(), 0600), 0);
  process_result result = run_process({MIVEXFUSE, dir.file("pipe"), dir.path()});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err,
            "mivexfuse: " + dir.file("pipe") +
                ": cannot be read at any offset: a pipe or a socket cannot be mounted\n");
  EXPECT_FALSE(is_mounted(dir.path()));
}

// Standard input cannot be read at an offset, even when it is a file: a mount needs a path.
TEST(mivexfuse_bad_image, standard_input_is_refused_and_the_message_says_what_can_be_mounted) {
  temp_dir dir;
  write_file(dir.file("image"), reference_image(varied_data(20000, 3), 4096, 6, 5));
  process_options from_image;
  from_image.stdin_path = dir.file("image");
  process_result result = run_process({MIVEXFUSE, "-", dir.path()}, from_image);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err,
            "mivexfuse: -: standard input cannot be mounted: name a regular file or a block "
            "device that holds an image\n");
  EXPECT_FALSE(is_mounted(dir.path()));
}

// Why a private mount namespace cannot lay a copy of /dev/fuse over the real one, or "".
std::string why_no_fuse_copy(struct stat* device) {
  if (geteuid() != 0) {
    return "making a private mount namespace needs root";
  }
  if (stat("/dev/fuse", device) != 0 || !S_ISCHR(device->st_mode)) {
    return "there is no /dev/fuse here to lay a copy over";
  }
  return "";
}

// Run by a user who may not open /dev/fuse, libfuse says only that it could not; the
// program adds what to do. The device's mode is changed only where this test can see it: a
// private mount namespace lays a copy of the node, of mode 0600, over /dev/fuse, and the
// user is nobody.
TEST(mivexfuse_bad_image, a_dev_fuse_the_user_may_not_open_is_explained) {
  struct stat device {};
  std::string why = why_no_fuse_copy(&device);
  if (!why.empty()) {
    GTEST_SKIP() << why;
  }
  temp_dir dir;
  std::filesystem::create_directory(dir.file("mnt"));
  std::filesystem::create_directory(dir.file("dev"));
  write_file(dir.file("image"), reference_image(varied_data(20000, 3), 4096, 6, 5));
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  ASSERT_EQ(chmod(dir.file("image").c_str(), 0644), 0);
  const std::vector<std::string> as_nobody = {SETPRIV_PATH, "--reuid=65534", "--regid=65534",
                                              "--clear-groups"};
  std::vector<std::string> version = as_nobody;
  version.insert(version.end(), {MIVEXFUSE, "-V"});
  process_result runs = run_process(version);
  if (runs.status != 0) {
    GTEST_SKIP() << "user 65534 cannot run the built program: " << runs.err;
  }
  const std::string script =
      "set -e\n"
      "mount -t tmpfs -o mode=0755 tmpfs \"$1/dev\"\n"
      "\"$2\" -m 0600 \"$1/dev/fuse\" c \"$3\" \"$4\"\n"
      "mount --bind \"$1/dev/fuse\" /dev/fuse\n"
      "shift 4\n"
      "exec \"$@\"\n";
  std::vector<std::string> argv = {UNSHARE_PATH,
                                   "--mount",
                                   "--propagation",
                                   "private",
                                   "sh",
                                   "-c",
                                   script,
                                   "sh",
                                   dir.path(),
                                   MKNOD_PATH,
                                   std::to_string(major(device.st_rdev)),
                                   std::to_string(minor(device.st_rdev))};
  argv.insert(argv.end(), as_nobody.begin(), as_nobody.end());
  argv.insert(argv.end(), {MIVEXFUSE, dir.file("image"), dir.file("mnt")});
  process_result result = run_process(argv);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err,
            "fuse: failed to open /dev/fuse: Permission denied\n"
            "mivexfuse: mounting needs read and write access to /dev/fuse: run as root, or give "
            "/dev/fuse the mode 0666 that Debian's fuse3 package sets through udev (chmod 0666 "
            "/dev/fuse lasts until reboot)\n");
  struct stat after {};
  ASSERT_EQ(stat("/dev/fuse", &after), 0);
  EXPECT_EQ(after.st_mode, device.st_mode) << "the real /dev/fuse was changed";
  EXPECT_FALSE(is_mounted(dir.file("mnt")));
}

// --- Mounted ----------------------------------------------------------------------------

// One tree, its ext4 image and that image converted, shared by the mount tests.
class mivexfuse_mount : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    files_ = new temp_dir;
    ext4_ = new std::string;
    problem_ = make_served_image(tools(), *files_, 11, 64, files_->file("fs.mivex"), ext4_);
  }

  static void TearDownTestSuite() {
    delete ext4_;
    delete files_;
  }

  void SetUp() override {
    ASSERT_EQ(problem_, "");
    std::string why = why_no_fuse();
    if (!why.empty()) {
      GTEST_SKIP() << why;
    }
    std::filesystem::create_directory(work_.file("fuse"));
    std::filesystem::create_directory(work_.file("loop"));
  }

  // Cuts `image`, served at `mounted`, at the start of its last block and reads that block
  // many times, puts the image back and reads the block whole, then cuts it at the start of
  // the block before and reads that many times. Cut at a block's start, the offset the
  // message names is the same however many blocks one read of the image asks for.
  // `messages` gives all reported so far, each line after `prefix`; returns what it
  // should say at the end.
  std::string cut_mend_and_cut_again(const std::string& image, const std::string& mounted,
                                     const std::string& prefix,
                                     const std::function<std::string()>& messages) {
    const uint32_t blocksize = 65536;
    std::string bytes = read_file(image);
    uint32_t last = static_cast<uint32_t>(ext4_->size() / blocksize) - 1;
    uint32_t first_cut = block_range_of(bytes, last).start;
    uint32_t second_cut = block_range_of(bytes, last - 1).start;
    auto message = [&](uint32_t cut) {
      return prefix + image + ": cannot read at offset " + std::to_string(cut) +
             ": the file ends at offset " + std::to_string(cut) + "\n";
    };
    int fd = open(mounted.c_str(), O_RDONLY);
    EXPECT_GE(fd, 0) << mounted;
    auto read_block = [&](uint32_t block, int* error) {
      return pread_bytes(fd, uint64_t{block} * blocksize, blocksize, error);
    };
    int error = 0;
    EXPECT_EQ(truncate(image.c_str(), first_cut), 0);
    for (int i = 0; i < 20; ++i) {
      EXPECT_EQ(read_block(last, &error), "");
      EXPECT_EQ(error, EIO) << "read " << i;
    }
    EXPECT_EQ(messages(), message(first_cut));

    write_file(image, bytes);
    std::string got = read_block(last, &error);
    EXPECT_EQ(error, 0);
    EXPECT_TRUE(same_bytes(got, ext4_->substr(uint64_t{last} * blocksize, blocksize)));

    // The block read whole is in the page cache now; the one before it is not.
    EXPECT_EQ(truncate(image.c_str(), second_cut), 0);
    for (int i = 0; i < 20; ++i) {
      EXPECT_EQ(read_block(last - 1, &error), "");
      EXPECT_EQ(error, EIO) << "read " << i;
    }
    EXPECT_EQ(messages(), message(first_cut) + message(second_cut));
    if (fd >= 0) {
      close(fd);
    }
    return message(first_cut) + message(second_cut);
  }

  // Of a mount that went into the background: its file is the ext4 image, and
  // fusermount3 -u unmounts it.
  void reads_the_image_and_unmounts() {
    ASSERT_TRUE(is_mounted(mountpoint()));
    EXPECT_TRUE(same_bytes(read_file(mountpoint() + "/image"), *ext4_));
    process_result unmounted = run_process({tools().fusermount, "-u", mountpoint()});
    EXPECT_EQ(unmounted.status, 0) << unmounted.err;
    if (is_mounted(mountpoint())) {
      run_process({tools().fusermount, "-u", "-z", mountpoint()});
    }
  }

  std::string image_path() const { return files_->file("fs.mivex"); }
  std::string mountpoint() const { return work_.file("fuse"); }
  std::string err_path() const { return work_.file("stderr"); }

  static temp_dir* files_;
  static std::string problem_;
  static std::string* ext4_;
  temp_dir work_;
};

temp_dir* mivexfuse_mount::files_ = nullptr;
std::string mivexfuse_mount::problem_;
std::string* mivexfuse_mount::ext4_ = nullptr;

TEST_F(mivexfuse_mount, the_kernel_loop_mounts_the_file_and_every_file_matches_the_tree) {
  std::string why = why_no_loop_mount();
  if (!why.empty()) {
    GTEST_SKIP() << why;
  }
  fuse_mount mount(image_path(), mountpoint(), err_path());
  ASSERT_TRUE(mount.mounted()) << read_file(err_path());
  {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(mountpoint())) {
      names.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(names, (std::vector<std::string>{"image", "stats"}));
    EXPECT_EQ(std::filesystem::file_size(mountpoint() + "/image"), ext4_->size());
    loop_mount loop(tools(), mountpoint() + "/image", work_.file("loop"));
    ASSERT_EQ(loop.problem(), "");
    EXPECT_EQ(compare_trees(files_->file("tree"), work_.file("loop")), "");
  }
  EXPECT_EQ(mount.unmount(), 0);
  EXPECT_EQ(without_summary(read_file(err_path())), "");
  EXPECT_FALSE(is_mounted(mountpoint()));
}

// Mount tables are read by other programs from other directories: the source is named by
// its absolute path, with symbolic links resolved as mount(8) resolves them.
TEST_F(mivexfuse_mount, the_mount_table_names_the_image_by_its_absolute_path) {
  std::filesystem::create_directory_symlink(files_->path(), work_.file("link"));
  std::string canonical = std::filesystem::canonical(image_path()).string();
  std::string relative = std::filesystem::relative(image_path()).string();
  ASSERT_NE(relative.front(), '/');
  for (const std::string& given :
       {relative, "./" + relative, work_.file("link") + "/fs.mivex", canonical}) {
    fuse_mount mount(given, mountpoint(), err_path());
    ASSERT_TRUE(mount.mounted()) << given << ": " << read_file(err_path());
    EXPECT_EQ(mount_entry_of(mountpoint()).source, canonical) << given;
    EXPECT_EQ(mount.unmount(), 0) << given;
    EXPECT_EQ(without_summary(read_file(err_path())), "") << given;
  }
}

TEST_F(mivexfuse_mount, the_file_is_the_ext4_image_and_reads_at_any_offset_give_its_bytes) {
  fuse_mount mount(image_path(), mountpoint(), err_path());
  ASSERT_TRUE(mount.mounted()) << read_file(err_path());
  {
    int fd = open((mountpoint() + "/image").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    std::mt19937_64 generator(5);
    int error = 0;
    for (int i = 0; i < 300; ++i) {
      uint64_t offset = generator() % (ext4_->size() + 1000);
      size_t length = 1 + generator() % 300000;
      std::string got = pread_bytes(fd, offset, length, &error);
      ASSERT_EQ(error, 0) << "at " << offset;
      std::string expected = offset < ext4_->size() ? ext4_->substr(offset, length) : "";
      ASSERT_TRUE(same_bytes(got, expected)) << "at " << offset << ", " << length << " bytes";
    }
    EXPECT_TRUE(same_bytes(pread_bytes(fd, 0, ext4_->size() + 1, &error), *ext4_));
    EXPECT_EQ(error, 0);
    close(fd);
    EXPECT_TRUE(same_bytes(read_file(mountpoint() + "/image"), *ext4_));
  }
  EXPECT_EQ(mount.unmount(), 0);
  EXPECT_EQ(without_summary(read_file(err_path())), "");
}

// Pages of the file [offset, offset + length) that are in the page cache now; the offset
// a page's, the length a whole number of them.
size_t resident_pages(int fd, uint64_t offset, size_t length) {
  void* mapped = mmap(nullptr, length, PROT_READ, MAP_SHARED, fd, static_cast<off_t>(offset));
  if (mapped == MAP_FAILED) {
    return 0;
  }
  size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  std::vector<unsigned char> in_core(length / page);
  size_t resident = 0;
  if (mincore(mapped, length, in_core.data()) == 0) {
    resident = static_cast<size_t>(std::count_if(in_core.begin(), in_core.end(),
                                                 [](unsigned char c) { return (c & 1) != 0; }));
  }
  munmap(mapped, length);
  return resident;
}

// A small read puts the rest of its block in the page cache beside it: the pages before
// the read, which the kernel's own read-ahead never brings in, and those after, with the
// image's bytes, a zero block's too. A read of a single page, as a reader that asked for
// no read-ahead makes, puts nothing more there.
TEST_F(mivexfuse_mount, a_small_read_puts_the_rest_of_its_block_in_the_page_cache) {
  fuse_mount mount(image_path(), mountpoint(), err_path());
  ASSERT_TRUE(mount.mounted()) << read_file(err_path());
  const uint64_t blocksize = 65536;
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  ASSERT_GT(ext4_->size(), 12 * blocksize);
  // A block of the filesystem's metadata, and one of zeros in this image.
  for (uint64_t block : {1, 5}) {
    SCOPED_TRACE("block " + std::to_string(block));
    int fd = open((mountpoint() + "/image").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    // Random reads: the kernel asks for the pages read, and no more.
    EXPECT_EQ(posix_fadvise(fd, 0, 0, POSIX_FADV_RANDOM), 0);
    const uint64_t block_start = block * blocksize;
    const uint64_t offset = block_start + blocksize / 2;
    int error = 0;
    // One page of the block after the next: that page alone. Looked at again once the
    // block of the read after it is stored, which comes later.
    const uint64_t other = block_start + 2 * blocksize;
    EXPECT_TRUE(
        same_bytes(pread_bytes(fd, other + page, 100, &error), ext4_->substr(other + page, 100)));
    EXPECT_TRUE(same_bytes(pread_bytes(fd, offset + 100, 3 * page - 200, &error),
                           ext4_->substr(offset + 100, 3 * page - 200)));
    EXPECT_EQ(error, 0);
    EXPECT_TRUE(wait_until(
        [&] { return resident_pages(fd, block_start, blocksize) == blocksize / page; }, 30))
        << resident_pages(fd, block_start, blocksize) << " pages of " << blocksize / page;
    EXPECT_LE(resident_pages(fd, other, blocksize), 1u);
    EXPECT_EQ(resident_pages(fd, block_start + blocksize, blocksize), 0u);
    EXPECT_TRUE(same_bytes(pread_bytes(fd, block_start, blocksize, &error),
                           ext4_->substr(block_start, blocksize)));
    close(fd);
  }
  EXPECT_EQ(mount.unmount(), 0);
  EXPECT_EQ(without_summary(read_file(err_path())), "");
}

TEST_F(mivexfuse_mount, several_readers_at_once_with_a_small_cache_all_get_the_right_bytes) {
  fuse_mount mount(image_path(), mountpoint(), err_path(), {"-c", "256K"});
  ASSERT_TRUE(mount.mounted()) << read_file(err_path());
  std::atomic<int> wrong{0};
  std::vector<std::thread> readers;
  for (uint32_t reader = 0; reader < 8; ++reader) {
    readers.emplace_back([&, reader] {
      int fd = open((mountpoint() + "/image").c_str(), O_RDONLY);
      std::mt19937_64 generator(100 + reader);
      for (int i = 0; i < 150 && fd >= 0; ++i) {
        uint64_t offset = generator() % ext4_->size();
        size_t length = 1 + generator() % 200000;
        int error = 0;
        if (pread_bytes(fd, offset, length, &error) != ext4_->substr(offset, length) ||
            error != 0) {
          ++wrong;
        }
      }
      if (fd < 0) {
        ++wrong;
      } else {
        close(fd);
      }
    });
  }
  for (std::thread& reader : readers) {
    reader.join();
  }
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(mount.unmount(), 0);
  EXPECT_EQ(without_summary(read_file(err_path())), "");
}

TEST_F(mivexfuse_mount, without_f_it_goes_into_the_background_until_fusermount_unmounts_it) {
  process_result started =
      run_process({MIVEXFUSE, "-o", "allow_other", image_path(), mountpoint()});
  EXPECT_EQ(started.status, 0);
  EXPECT_EQ(started.out, "");
  EXPECT_EQ(started.err, background_err());
  ASSERT_TRUE(is_mounted(mountpoint()));
  EXPECT_TRUE(same_bytes(read_file(mountpoint() + "/image"), *ext4_));
  process_result unmounted = run_process({tools().fusermount, "-u", mountpoint()});
  EXPECT_EQ(unmounted.status, 0) << unmounted.err;
  EXPECT_FALSE(is_mounted(mountpoint()));
  if (is_mounted(mountpoint())) {
    run_process({tools().fusermount, "-u", "-z", mountpoint()});
  }
}

// libfuse refuses the kernel's init unless the program asks for the same max_read as the
// mount options did.
TEST_F(mivexfuse_mount, max_read_from_the_mount_options_is_honoured_and_the_file_reads_whole) {
  fuse_mount mount(image_path(), mountpoint(), err_path(), {"-o", "max_read=65536"});
  ASSERT_TRUE(mount.mounted()) << read_file(err_path());
  std::vector<std::string> options = mount_options_of(mountpoint());
  EXPECT_NE(std::find(options.begin(), options.end(), "max_read=65536"), options.end());
  EXPECT_TRUE(same_bytes(read_file(mountpoint() + "/image"), *ext4_));
  EXPECT_EQ(mount.unmount(), 0);
  EXPECT_EQ(without_summary(read_file(err_path())), "");
}

// FUSE would mount over a file as well, hiding it until unmounted.
TEST_F(mivexfuse_mount, a_mountpoint_that_is_not_a_directory_is_refused_and_left_alone) {
  write_file(work_.file("file"), "kept\n");
  ASSERT_EQ(mkfifo(work_.file("pipe").c_str(), 0600), 0);
  std::filesystem::create_symlink(work_.file("file"), work_.file("link"));
  for (const char* name : {"file", "pipe", "link"}) {
    std::string path = work_.file(name);
    // The link's mount would land on the file it names.
    std::string target = std::filesystem::canonical(path).string();
    // Without -f a mount would go into the background, so a wrong success cannot hang.
    process_result result = run_process({MIVEXFUSE, image_path(), path});
    EXPECT_EQ(result.status, 1) << name;
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "mivexfuse: " + path + ": not a directory\n");
    EXPECT_EQ(mount_options_of(target), std::vector<std::string>{}) << name;
    if (!mount_options_of(target).empty()) {
      run_process({tools().fusermount, "-u", "-z", target});
    }
  }
  EXPECT_EQ(read_file(work_.file("file")), "kept\n");
}

// A signal that stops the program was a mount that ended, not one that failed. The mount
// point is given relative to the directory it is started in; a tmpfs at the same name
// under / must stay, and so must the files in it.
TEST_F(mivexfuse_mount, a_signal_unmounts_its_own_mount_only_and_it_exits_0) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "making a private mount namespace needs root";
  }
  const std::string decoy =
      "mount -t tmpfs tmpfs /mnt\nmkdir /mnt/probe\nmount -t tmpfs probe /mnt/probe\n"
      "echo kept >/mnt/probe/kept\nmkdir -p \"$1/mnt/probe\"";
  for (int signal_number : {SIGTERM, SIGHUP, SIGINT}) {
    SCOPED_TRACE(strsignal(signal_number));
    temp_dir dir;
    const std::string own = dir.path() + "/mnt/probe";
    signalled_mount mount(dir.path(), decoy, {image_path(), "mnt/probe"});
    ASSERT_TRUE(mount.started());
    ASSERT_TRUE(mount.wait_mounted(own)) << mount.err();
    EXPECT_TRUE(same_bytes(read_file(mount.seen_from_outside(own + "/image")), *ext4_));
    mount.send(signal_number);
    EXPECT_EQ(mount.wait(), 0);
    EXPECT_EQ(without_summary(mount.err()), "");
    EXPECT_EQ(mount.mount_points(dir.path()), std::vector<std::string>{});
    EXPECT_EQ(read_file(mount.seen_from_outside("/mnt/probe/kept")), "kept\n");
    std::vector<std::string> tmpfs = mount.mount_points("/mnt", "tmpfs");
    EXPECT_NE(std::find(tmpfs.begin(), tmpfs.end(), "/mnt/probe"), tmpfs.end());
  }
}

std::string kept_in_use(const std::string& mountpoint, const std::string& users) {
  return "mivexfuse: " + mountpoint + ": the image is in use (by " + users +
         "), so it stays mounted: a second signal within 10 seconds stops it all the same, or "
         "fusermount3 -u " +
         mountpoint + " once it is free\n";
}

// A loop device, or a reader, holds the image: the first signal leaves the mount serving
// and says by what it is held; a second one soon after stops it, with status 1. Once the
// image is free, fusermount3 -u unmounts it as always.
TEST_F(mivexfuse_mount, a_signal_keeps_a_mount_in_use_and_a_second_one_stops_it) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "making a private mount namespace needs root";
  }
  const std::string point = mountpoint();
  const std::string stopped =
      "mivexfuse: " + point + ": stopped while in use: reads of its image fail from now on\n";
  for (bool second_signal : {true, false}) {
    SCOPED_TRACE(second_signal ? "a second signal" : "fusermount3 -u once free");
    temp_dir dir;
    signalled_mount mount(dir.path(), "", {image_path(), point});
    ASSERT_TRUE(mount.started());
    ASSERT_TRUE(mount.wait_mounted(point)) << mount.err();
    std::string image = mount.seen_from_outside(point + "/image");
    auto loop = std::make_unique<loop_device>(image);
    ASSERT_EQ(loop->problem(), "");
    mount.send(second_signal ? SIGTERM : SIGINT);
    std::string told = kept_in_use(point, loop->name());
    EXPECT_TRUE(wait_until([&] { return without_summary(mount.err()) == told; }, 30))
        << mount.err();
    // Still serving, through the loop device too.
    EXPECT_TRUE(same_bytes(read_file(loop->name()), *ext4_));
    EXPECT_EQ(mount.mount_points(point), std::vector<std::string>{point});
    if (second_signal) {
      mount.send(SIGHUP);
      EXPECT_EQ(mount.wait(), 1);
      // What the loop device reads from then on comes from the page cache or fails: the
      // kernel keeps the pages of the file it read before, so no read is sure to fail.
      EXPECT_EQ(without_summary(mount.err()), told + stopped);
    } else {
      loop.reset();
      process_result unmounted = mount.unmount(point);
      EXPECT_EQ(unmounted.status, 0) << unmounted.err;
      EXPECT_EQ(mount.wait(), 0);
      EXPECT_EQ(without_summary(mount.err()), told);
    }
    EXPECT_EQ(mount.mount_points(point), std::vector<std::string>{});
  }
}

// A reader that holds the file open is named by its process, and a signal once it has
// let go unmounts as when nothing held it.
TEST_F(mivexfuse_mount, a_signal_while_a_reader_holds_the_image_names_it_and_keeps_serving) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "making a private mount namespace needs root";
  }
  const std::string point = mountpoint();
  signalled_mount mount(work_.path(), "", {image_path(), point});
  ASSERT_TRUE(mount.started());
  ASSERT_TRUE(mount.wait_mounted(point)) << mount.err();
  int fd = open(mount.seen_from_outside(point + "/image").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  mount.send(SIGTERM);
  std::string comm = read_file("/proc/self/comm");
  comm.pop_back();
  std::string told = kept_in_use(point, "process " + std::to_string(getpid()) + " (" + comm + ")");
  EXPECT_TRUE(wait_until([&] { return without_summary(mount.err()) == told; }, 30)) << mount.err();
  int error = 0;
  EXPECT_TRUE(same_bytes(pread_bytes(fd, 0, 65536, &error), ext4_->substr(0, 65536)));
  EXPECT_EQ(error, 0);
  close(fd);
  process_result unmounted = mount.unmount(point);
  EXPECT_EQ(unmounted.status, 0) << unmounted.err;
  EXPECT_EQ(mount.wait(), 0);
  EXPECT_EQ(without_summary(mount.err()), told);
  EXPECT_EQ(mount.mount_points(point), std::vector<std::string>{});
}

// A private mount namespace made meanwhile (as a benchmark's unshare -m does) holds a copy
// of the mount, and the copy keeps the session open. Unmounted here by fusermount3 -u, the
// mount cannot be told from one detached lazily while a reader here still holds it, which
// must keep serving, so it serves on; a signal then ends it, as it does one that it
// unmounts itself, with status 0 and its last line. The copy then fails as any ended FUSE
// mount does, and nothing is left.
TEST_F(mivexfuse_mount, a_signal_ends_it_though_another_namespace_holds_a_copy) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "making a private mount namespace needs root";
  }
  const std::string point = mountpoint();
  for (bool by_signal : {false, true}) {
    SCOPED_TRACE(by_signal ? "SIGTERM while mounted" : "SIGTERM after fusermount3 -u");
    temp_dir dir;
    signalled_mount mount(dir.path(), "", {image_path(), point});
    ASSERT_TRUE(mount.started());
    ASSERT_TRUE(mount.wait_mounted(point)) << mount.err();
    std::unique_ptr<child_process> holder =
        mount.start_inside({UNSHARE_PATH, "--mount", "--propagation", "private", "sleep", "600"});
    ASSERT_TRUE(holder->started());
    const std::string proc = "/proc/" + std::to_string(holder->pid());
    // nsenter and unshare exec, so the holder is sleep once its namespace is made.
    ASSERT_TRUE(wait_until([&] { return read_file(proc + "/comm") == "sleep\n"; }, 30));
    const std::string copy = proc + "/root" + point + "/image";
    EXPECT_TRUE(same_bytes(read_file(copy), *ext4_));
    if (!by_signal) {
      process_result unmounted = mount.unmount(point);
      EXPECT_EQ(unmounted.status, 0) << unmounted.err;
      EXPECT_EQ(mount.mount_points(point), std::vector<std::string>{});
      EXPECT_TRUE(same_bytes(read_file(copy), *ext4_));
    }
    mount.send(SIGTERM);
    EXPECT_EQ(mount.wait(), 0);
    std::string err = mount.err();
    EXPECT_EQ(without_summary(err), "");
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_EQ(mount.mount_points(point), std::vector<std::string>{});
    EXPECT_EQ(mount.programs_inside(), std::vector<pid_t>{});
    errno = 0;
    int fd = open(copy.c_str(), O_RDONLY);
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(errno, ENOTCONN);
    if (fd >= 0) {
      close(fd);
    }
    holder->send_signal(SIGKILL);
    EXPECT_EQ(holder->wait(), 128 + SIGKILL);
  }
}

// A missing mount point is told in the program's words, with what to do; a second
// mivexfuse over the first would hide it; a directory with files in it is mounted on, with
// a warning that they are hidden meanwhile.
TEST_F(mivexfuse_mount, mount_points_that_hold_a_mount_or_are_missing_are_refused) {
  process_result missing = run_process({MIVEXFUSE, image_path(), work_.file("none")});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "mivexfuse: " + work_.file("none") +
                             ": no such directory: make the mount point first (mkdir " +
                             work_.file("none") + ")\n");

  fuse_mount first(image_path(), mountpoint(), err_path());
  ASSERT_TRUE(first.mounted()) << read_file(err_path());
  std::string canonical = std::filesystem::canonical(image_path()).string();
  std::filesystem::create_directory_symlink(mountpoint(), work_.file("link"));
  for (const std::string& given : {mountpoint(), work_.file("link"), mountpoint() + "/"}) {
    process_result second = run_process({MIVEXFUSE, "-f", image_path(), given});
    EXPECT_EQ(second.status, 1) << given;
    EXPECT_EQ(second.err, "mivexfuse: " + given + ": already holds a mivexfuse mount of " +
                              canonical + ": unmount it first with fusermount3 -u " + mountpoint() +
                              "\n");
  }
  EXPECT_EQ(mount_options_of(mountpoint()).empty(), false);
  EXPECT_TRUE(same_bytes(read_file(mountpoint() + "/image"), *ext4_));
  EXPECT_EQ(first.unmount(), 0);
  EXPECT_EQ(without_summary(read_file(err_path())), "");

  write_file(work_.file("loop/notes"), "hidden\n");
  {
    fuse_mount over_files(image_path(), work_.file("loop"), err_path());
    ASSERT_TRUE(over_files.mounted()) << read_file(err_path());
    EXPECT_FALSE(file_exists(work_.file("loop/notes")));
    EXPECT_EQ(over_files.unmount(), 0);
  }
  EXPECT_EQ(without_summary(read_file(err_path())),
            "mivexfuse: " + work_.file("loop") +
                ": warning: the directory is not empty; its files are hidden until the image is "
                "unmounted\n");
  EXPECT_EQ(read_file(work_.file("loop/notes")), "hidden\n");
}

// Names that are neither files nor http(s) URLs are told so, and a URL's scheme is
// matched in any case; a --cacert that cannot be read is refused before anything else,
// as --header-file is.
TEST_F(mivexfuse_mount, names_that_are_no_file_nor_url_and_an_unreadable_cacert_are_refused) {
  for (const char* name : {"htp://example.org/a.mivex", "ftp://example.org/a.mivex", "http:/x"}) {
    process_result result = run_process({MIVEXFUSE, name, mountpoint()});
    EXPECT_EQ(result.status, 1) << name;
    EXPECT_EQ(result.err, std::string("mivexfuse: ") + name +
                              ": no such file, and not an http:// or https:// URL, the only "
                              "ones mivexfuse reads\n");
  }
  // Nobody listens on port 1: the name was taken for a URL and tried.
  process_result upper = run_process({MIVEXFUSE, "HTTP://127.0.0.1:1/a.mivex", mountpoint()});
  EXPECT_EQ(upper.status, 1);
  EXPECT_NE(upper.err.find("Failed to connect to 127.0.0.1 port 1"), std::string::npos)
      << upper.err;
  process_result cacert = run_process(
      {MIVEXFUSE, "--cacert", work_.file("none.pem"), "https://127.0.0.1:1/a", mountpoint()});
  EXPECT_EQ(cacert.status, 1);
  EXPECT_EQ(cacert.err,
            "mivexfuse: " + work_.file("none.pem") + ": cannot open: No such file or directory\n");
  EXPECT_FALSE(is_mounted(mountpoint()));
}

// Without a syslog socket what the mount reports in the background would be lost: the
// program says so before it leaves the terminal, and still mounts.
TEST_F(mivexfuse_mount, in_the_background_without_a_syslog_socket_it_says_so_first) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "making a private mount namespace needs root";
  }
  namespaced_mount mount(image_path(), mountpoint(), work_.path(), "");
  ASSERT_EQ(mount.problem(), "");
  EXPECT_TRUE(same_bytes(read_file(mount.seen_from_outside() + "/image"), *ext4_));
  EXPECT_EQ(mount.unmount(), 0);
  EXPECT_EQ(without_summary(mount.err()), NO_SYSLOG_WARNING);
}

// A user other than root cannot unmount with umount2(2): fusermount3 does it, without -z,
// so a mount in use stays for that user too. The user is nobody, in a private mount
// namespace whose /dev/fuse is a copy of mode 0666; without allow_other, only nobody
// can look into the mount, so the shell waits for it in the mount table.
TEST_F(mivexfuse_mount, for_a_user_a_signal_unmounts_through_fusermount_and_keeps_one_in_use) {
  struct stat device {};
  std::string why = why_no_fuse_copy(&device);
  if (!why.empty()) {
    GTEST_SKIP() << why;
  }
  std::filesystem::create_directory(work_.file("dev"));
  std::filesystem::create_directory(work_.file("mnt"));
  write_file(work_.file("image"), read_file(image_path()));
  ASSERT_EQ(chmod(work_.path().c_str(), 0755), 0);
  ASSERT_EQ(chmod(work_.file("image").c_str(), 0644), 0);
  ASSERT_EQ(chown(work_.file("mnt").c_str(), 65534, 65534), 0);
  const std::string script =
      "set -e\n"
      "dir=$1 setpriv=$5 fuse=$6 fusermount=$7\n"
      "mount -t tmpfs -o mode=0755 tmpfs \"$dir/dev\"\n"
      "\"$2\" -m 0666 \"$dir/dev/fuse\" c \"$3\" \"$4\"\n"
      "mount --bind \"$dir/dev/fuse\" /dev/fuse\n"
      // A simple command, not a function, so that $! is the program's own process.
      "as_nobody=\"$setpriv --reuid=65534 --regid=65534 --clear-groups\"\n"
      "wait_for() { for i in $(seq 600); do eval \"$1\" && return 0; sleep 0.1; done; return 1; }\n"
      "$as_nobody \"$fuse\" -f \"$dir/image\" \"$dir/mnt\" 2>\"$dir/err\" & program=$!\n"
      "wait_for 'grep -q \" $dir/mnt .* - fuse.mivexfuse \" /proc/self/mountinfo'\n"
      "$as_nobody sh -c 'exec sleep 600 <\"$1\"' sh \"$dir/mnt/image\" & reader=$!\n"
      "wait_for '[ \"$(readlink /proc/$reader/fd/0)\" = \"$dir/mnt/image\" ]'\n"
      "kill -TERM $program\n"
      "wait_for '[ -s \"$dir/err\" ]'\n"
      "kill $reader; wait $reader 2>/dev/null || true\n"
      "$as_nobody \"$fusermount\" -u \"$dir/mnt\"\n"
      "set +e; wait $program; echo \"status $?\"\n"
      "$as_nobody \"$fuse\" -f \"$dir/image\" \"$dir/mnt\" 2>>\"$dir/err\" & program=$!\n"
      "wait_for 'grep -q \" $dir/mnt .* - fuse.mivexfuse \" /proc/self/mountinfo'\n"
      "kill -TERM $program; wait $program; echo \"status $?\"\n"
      "grep -c \" $dir/mnt \" /proc/self/mountinfo || true\n";
  process_result result = run_process(
      {UNSHARE_PATH, "--mount", "--propagation", "private", "bash", "-c", script, "bash",
       work_.path(), MKNOD_PATH, std::to_string(major(device.st_rdev)),
       std::to_string(minor(device.st_rdev)), SETPRIV_PATH, MIVEXFUSE, tools().fusermount});
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.out, "status 0\nstatus 0\n0\n");
  std::string err = without_summary(read_file(work_.file("err")));
  EXPECT_EQ(err.rfind("mivexfuse: " + work_.file("mnt") + ": the image is in use (by process ", 0),
            0u)
      << err;
  EXPECT_NE(err.find(" (sleep)), so it stays mounted: a second signal within 10 seconds"),
            std::string::npos)
      << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
}

// The kernel lists the read-only flag first; a user's rw must not override it.
TEST_F(mivexfuse_mount, the_mount_is_read_only_whatever_the_mount_options_say) {
  const std::vector<std::vector<std::string>> cases = {
      {}, {"-o", "rw"}, {"-o", "allow_other,rw"}, {"-o", "rw", "-o", "allow_other"}};
  for (const std::vector<std::string>& options : cases) {
    std::string shown = "with";
    for (const std::string& option : options) {
      shown += " " + option;
    }
    fuse_mount mount(image_path(), mountpoint(), err_path(), options);
    ASSERT_TRUE(mount.mounted()) << shown << ": " << read_file(err_path());
    std::vector<std::string> listed = mount_options_of(mountpoint());
    ASSERT_FALSE(listed.empty()) << shown;
    EXPECT_EQ(listed[0], "ro") << shown;
    EXPECT_LT(open((mountpoint() + "/image").c_str(), O_WRONLY), 0) << shown;
    EXPECT_EQ(errno, EROFS) << shown;
    EXPECT_EQ(mount.unmount(), 0) << shown;
    EXPECT_EQ(without_summary(read_file(err_path())), "") << shown;
  }
}

// Started from a script with its standard input and output closed, the image's descriptor
// is 0 or 1, which going into the background points at /dev/null.
TEST_F(mivexfuse_mount, started_with_standard_input_and_output_closed_it_still_serves_the_image) {
  spawn_options closed;
  closed.stdin_path = "";
  closed.stdout_path = "";
  closed.stderr_path = err_path();
  child_process started({MIVEXFUSE, image_path(), mountpoint()}, closed);
  ASSERT_TRUE(started.started());
  EXPECT_EQ(started.wait(), 0);
  EXPECT_EQ(without_summary(read_file(err_path())), background_err());
  reads_the_image_and_unmounts();
}

TEST_F(mivexfuse_mount, a_damaged_block_fails_with_EIO_is_reported_once_and_the_rest_reads) {
  const uint32_t blocksize = 65536;
  uint32_t damaged = first_data_block(*ext4_, blocksize, 40);
  ASSERT_LT(damaged + 1, ext4_->size() / blocksize);
  std::string image = work_.file("damaged.mivex");
  write_file(image, read_file(image_path()));
  damage_block(image, damaged);
  process_result unmivex = run_process({tools().unmivex, "-t", image});
  ASSERT_EQ(unmivex.status, 1);

  fuse_mount mount(image, mountpoint(), err_path());
  ASSERT_TRUE(mount.mounted()) << read_file(err_path());
  {
    int fd = open((mountpoint() + "/image").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    uint64_t start = uint64_t{damaged} * blocksize;
    int error = 0;
    for (uint64_t offset : {start, start + 4096, start + blocksize - 1, start}) {
      EXPECT_EQ(pread_bytes(fd, offset, 1, &error), "");
      EXPECT_EQ(error, EIO) << "at " << offset;
    }
    // Reads that start before the block get the bytes before it, and no others.
    std::string straddling = pread_bytes(fd, start - 10000, 20000, &error);
    EXPECT_TRUE(straddling.size() < 10000 || error == EIO);
    EXPECT_EQ(straddling, ext4_->substr(start - 10000, straddling.size()));
    for (uint64_t block : {uint64_t{0}, uint64_t{damaged} - 1, uint64_t{damaged} + 1}) {
      std::string got = pread_bytes(fd, block * blocksize, blocksize, &error);
      EXPECT_EQ(error, 0) << "block " << block;
      EXPECT_TRUE(same_bytes(got, ext4_->substr(block * blocksize, blocksize))) << block;
    }
    close(fd);
  }
  EXPECT_EQ(mount.unmount(), 0);
  EXPECT_EQ(without_summary(read_file(err_path())), as_mivexfuse(unmivex.err));
}

// Blocks too large for the cache are read uncached with -c 0, as the refusal says.
TEST_F(mivexfuse_mount, blocks_larger_than_the_cache_are_served_uncached_with_c_0) {
  const uint32_t blocksize = 1u << 20;
  std::string input = varied_data(3 * blocksize + 5000, 8);
  std::string image = work_.file("large.mivex");
  write_file(image, reference_image(input, blocksize, 6, 4));
  input.resize(4 * blocksize, '\0');
  fuse_mount mount(image, mountpoint(), err_path(), {"-c", "0"});
  ASSERT_TRUE(mount.mounted()) << read_file(err_path());
  {
    int fd = open((mountpoint() + "/image").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    int error = 0;
    for (uint64_t offset :
         {uint64_t{0}, uint64_t{blocksize} - 100, uint64_t{3} * blocksize + 4000}) {
      EXPECT_TRUE(same_bytes(pread_bytes(fd, offset, 512, &error), input.substr(offset, 512)))
          << offset;
      EXPECT_EQ(error, 0);
    }
    close(fd);
    EXPECT_TRUE(same_bytes(read_file(mountpoint() + "/image"), input));
  }
  EXPECT_EQ(mount.unmount(), 0);
  EXPECT_EQ(without_summary(read_file(err_path())), "");
}

TEST_F(mivexfuse_mount, an_image_cut_short_while_mounted_gives_EIO_past_the_cut) {
  const uint32_t blocksize = 65536;
  std::string image = work_.file("cut.mivex");
  std::string bytes = read_file(image_path());
  write_file(image, bytes);
  fuse_mount mount(image, mountpoint(), err_path());
  ASSERT_TRUE(mount.mounted()) << read_file(err_path());
  {
    int fd = open((mountpoint() + "/image").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    int error = 0;
    EXPECT_TRUE(same_bytes(pread_bytes(fd, 0, blocksize, &error), ext4_->substr(0, blocksize)));
    uint32_t last = static_cast<uint32_t>(ext4_->size() / blocksize) - 1;
    block_range cut_at = block_range_of(bytes, last - 1);
    ASSERT_EQ(truncate(image.c_str(), cut_at.start + 10), 0);
    std::string got = pread_bytes(fd, uint64_t{last} * blocksize, blocksize, &error);
    EXPECT_EQ(got, "");
    EXPECT_EQ(error, EIO);
    // The blocks before the cut are still there.
    got = pread_bytes(fd, uint64_t{last - 2} * blocksize, blocksize, &error);
    EXPECT_EQ(error, 0);
    EXPECT_TRUE(same_bytes(got, ext4_->substr(uint64_t{last - 2} * blocksize, blocksize)));
    close(fd);
  }
  EXPECT_EQ(mount.unmount(), 0);
}

// A source that fails fails at every read until it is mended: one message while it stays
// broken, and one again when it breaks after a read of it has worked.
TEST_F(mivexfuse_mount, a_source_read_that_fails_is_reported_once_until_a_read_works_again) {
  std::string image = work_.file("cut.mivex");
  write_file(image, read_file(image_path()));
  fuse_mount mount(image, mountpoint(), err_path());
  ASSERT_TRUE(mount.mounted()) << read_file(err_path());
  std::string reported = cut_mend_and_cut_again(
      image, mountpoint() + "/image", "mivexfuse: ", [&] { return read_file(err_path()); });
  EXPECT_EQ(mount.unmount(), 0);
  EXPECT_EQ(without_summary(read_file(err_path())), reported);
}

// In the background the same messages go to syslog. The socket syslog writes to is this
// test's own, laid over /dev/log in a private mount namespace where the mount is made.
TEST_F(mivexfuse_mount, in_the_background_a_failed_source_read_goes_to_syslog_as_often) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "making a private mount namespace needs root";
  }
  std::string image = work_.file("cut.mivex");
  write_file(image, read_file(image_path()));
  log_socket log(work_.file("log"));
  ASSERT_EQ(log.problem(), "");
  namespaced_mount mount(image, mountpoint(), work_.path(), log.path());
  ASSERT_EQ(mount.problem(), "");
  std::string reported = cut_mend_and_cut_again(image, mount.seen_from_outside() + "/image",
                                                "<27>mivexfuse[PID]: ", [&] { return log.read(); });
  EXPECT_EQ(mount.unmount(), 0);
  EXPECT_EQ(log.read(), reported);
  EXPECT_EQ(without_summary(mount.err()), "");
}

// --- Images on a web server -------------------------------------------------------------

// The same image served by a real lighttpd on 127.0.0.1, over HTTP and HTTPS; a folder
// of it answers only requests that carry a token.
class mivexfuse_http_mount : public mivexfuse_mount {
 protected:
  void SetUp() override {
    mivexfuse_mount::SetUp();
    if (IsSkipped() || HasFatalFailure()) {
      return;
    }
    std::string why = why_no_web_server(true);
    if (!why.empty()) {
      GTEST_SKIP() << why;
    }
    std::filesystem::create_directories(work_.file("www/private"));
    std::filesystem::create_directories(work_.file("www/probe-only"));
    std::filesystem::copy_file(image_path(), work_.file("www/fs.mivex"));
    std::filesystem::copy_file(image_path(), work_.file("www/private/fs.mivex"));
    std::filesystem::copy_file(image_path(), work_.file("www/probe-only/fs.mivex"));
    ASSERT_EQ(make_certificate(work_.path()), "");
  }

  std::unique_ptr<web_server> serve(bool tls) {
    auto server = std::make_unique<web_server>(
        work_.path(), work_.file("www"), web_server_options{tls, R"($HTTP["url"] =~ "^/private/" {
  $REQUEST_HEADER["X-Token"] != "sesame" { url.access-deny = ("") }
}
$HTTP["url"] =~ "^/probe-only/" {
  $REQUEST_HEADER["Range"] != "bytes=0-262143" { url.access-deny = ("") }
})"});
    EXPECT_EQ(server->problem(), "");
    return server;
  }

  std::vector<std::string> tls_options(bool tls) const {
    return tls ? std::vector<std::string>{"--cacert", work_.file("server.pem")}
               : std::vector<std::string>{};
  }
};

// The mount table shows the URL without its credentials and query, and the kernel's loop
// mount of the file over the web matches the tree file by file.
TEST_F(mivexfuse_http_mount, over_http_and_https_the_loop_mount_matches_the_tree) {
  std::string why = why_no_loop_mount();
  if (!why.empty()) {
    GTEST_SKIP() << why;
  }
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "https" : "http");
    auto server = serve(tls);
    std::string shown = server->url("fs.mivex");
    std::string given = shown;
    given.insert(given.find("//") + 2, "reader:secret@");
    given += "?token=abc";
    fuse_mount mount(given, mountpoint(), err_path(), tls_options(tls));
    ASSERT_TRUE(mount.mounted()) << read_file(err_path());
    EXPECT_EQ(mount_entry_of(mountpoint()).source, shown);
    {
      loop_mount loop(tools(), mountpoint() + "/image", work_.file("loop"));
      ASSERT_EQ(loop.problem(), "");
      EXPECT_EQ(compare_trees(files_->file("tree"), work_.file("loop")), "");
    }
    EXPECT_EQ(mount.unmount(), 0);
    EXPECT_EQ(without_summary(read_file(err_path())), "");
  }
}

// Without -f the program forks into the background after checking the image: the
// serving process makes its own connections. It is started from the directory that holds
// the certificate and the mount point, named relative to it, and goes on reading after
// leaving that directory.
TEST_F(mivexfuse_http_mount, in_the_background_it_reads_over_its_own_connections) {
  auto server = serve(true);
  std::vector<std::string> argv = {"/bin/sh",  "-c",         "cd \"$1\" && shift && exec \"$@\"",
                                   "sh",       work_.path(), MIVEXFUSE,
                                   "--cacert", "server.pem", server->url("fs.mivex"),
                                   "fuse"};
  process_result started = run_process(argv);
  EXPECT_EQ(started.status, 0);
  EXPECT_EQ(started.err, background_err());
  reads_the_image_and_unmounts();
}

// The token comes from a file, so it is in no argument, message or mount table.
TEST_F(mivexfuse_http_mount, sends_the_header_lines_of_the_header_file) {
  auto server = serve(false);
  write_file(work_.file("headers"), "X-Token: sesame\r\n\nX-Other: 1\n");
  fuse_mount mount(server->url("private/fs.mivex"), mountpoint(), err_path(),
                   {"--header-file", work_.file("headers")});
  ASSERT_TRUE(mount.mounted()) << read_file(err_path());
  EXPECT_TRUE(same_bytes(read_file(mountpoint() + "/image"), *ext4_));
  EXPECT_EQ(mount.unmount(), 0);
  EXPECT_EQ(without_summary(read_file(err_path())), "");
}

TEST_F(mivexfuse_http_mount, what_cannot_be_read_in_place_is_refused_and_nothing_is_mounted) {
  auto server = serve(true);
  write_file(work_.file("bad-headers"), "X-Token sesame\n");
  std::string url = server->url("fs.mivex");
  struct refusal_case {
    std::vector<std::string> arguments;
    std::string message;
  };
  std::vector<refusal_case> cases = {
      {{"--cacert", work_.file("server.pem"), server->url("missing.mivex")},
       server->url("missing.mivex") + ": the server answered 404 Not Found"},
      {{"--cacert", work_.file("server.pem"), server->url("private/fs.mivex")},
       server->url("private/fs.mivex") +
           ": the server answered 403 Forbidden: give the token it wants with --header-file, or "
           "a user name and password in the URL (https://USER:PASSWORD@HOST/...)"},
      {{url},
       url + ": SSL certificate problem: self-signed certificate (checked against the system's "
             "certificate store)"},
      {{"--cacert", work_.file("server.pem"), "--header-file", work_.file("bad-headers"), url},
       url + ": header line 1 is not of the form 'Name: value'"},
      {{"--cacert", work_.file("server.pem"), "--header-file", work_.file("none"), url},
       work_.file("none") + ": cannot open: No such file or directory"},
  };
  for (const refusal_case& c : cases) {
    SCOPED_TRACE(c.message);
    std::vector<std::string> argv = {MIVEXFUSE, "-f"};
    argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
    argv.push_back(mountpoint());
    process_result result = run_process(argv);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "mivexfuse: " + c.message + "\n");
    EXPECT_FALSE(is_mounted(mountpoint()));
  }
  // Nobody listens any more.
  server->stop();
  process_result result =
      run_process({MIVEXFUSE, "-f", "--cacert", work_.file("server.pem"), url, mountpoint()});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err.rfind("mivexfuse: " + url + ": Failed to connect to 127.0.0.1 port ", 0), 0u)
      << result.err;
  EXPECT_FALSE(is_mounted(mountpoint()));
}

// The object replaced on the server while mounted, by a copy of it: reads fail with EIO,
// the message comes once, and bytes come only from what the reader knew of the image
// it opened (its zero blocks, say), never from the new object.
TEST_F(mivexfuse_http_mount, an_image_replaced_while_mounted_fails_its_reads_with_EIO_once_told) {
  auto server = serve(false);
  std::string url = server->url("fs.mivex");
  fuse_mount mount(url, mountpoint(), err_path());
  ASSERT_TRUE(mount.mounted()) << read_file(err_path());
  std::string other = work_.file("www/other.mivex");
  std::filesystem::copy_file(image_path(), other);
  struct stat status {};
  ASSERT_EQ(stat(other.c_str(), &status), 0);
  timespec later[2] = {{status.st_mtime + 5, 0}, {status.st_mtime + 5, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, other.c_str(), later, 0), 0);
  std::filesystem::rename(other, work_.file("www/fs.mivex"));
  int fd = open((mountpoint() + "/image").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  int failed = 0;
  for (uint64_t offset = 0; offset < ext4_->size(); offset += 1 << 20) {
    int error = 0;
    std::string got = pread_bytes(fd, offset, 65536, &error);
    if (error == 0) {
      EXPECT_TRUE(same_bytes(got, ext4_->substr(offset, 65536))) << offset;
    } else {
      EXPECT_EQ(error, EIO) << offset;
      ++failed;
    }
  }
  close(fd);
  EXPECT_GT(failed, 0);
  EXPECT_EQ(mount.unmount(), 0);
  std::string err = without_summary(read_file(err_path()));
  EXPECT_EQ(err.rfind("mivexfuse: " + url +
                          ": the image changed on the server after it was "
                          "opened (its ETag is now ",
                      0),
            0u)
      << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
}

// A read of the header or index that the server refuses at mount is told in the source's
// words, which say what the server did, not as a read at an offset that failed.
TEST_F(mivexfuse_http_mount, a_header_the_server_refuses_at_mount_is_told_in_its_own_words) {
  // The request that finds the image brings its first 256 KiB, and the server refuses any
  // other: an index of 80 Ki blocks of 512 bytes runs past them.
  std::string raw = work_.file("zeros.raw");
  write_file(raw, std::string(40 << 20, '\0'));
  std::filesystem::remove(work_.file("www/probe-only/fs.mivex"));
  ASSERT_EQ(run_process({tools().mkmivex, "-b", "512", raw, work_.file("www/probe-only/fs.mivex")})
                .status,
            0);
  auto server = serve(false);
  std::string url = server->url("probe-only/fs.mivex");
  process_result result = run_process({MIVEXFUSE, "-f", url, mountpoint()});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err.rfind("mivexfuse: " + url + ": cannot read bytes 262144 to ", 0), 0u)
      << result.err;
  std::string end = ": the server answered 403 Forbidden\n";
  EXPECT_EQ(result.err.substr(result.err.size() - std::min(result.err.size(), end.size())), end)
      << result.err;
  EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
  EXPECT_FALSE(is_mounted(mountpoint()));
}

// A FUSE read, read-ahead and retries included, fails within the 30 seconds the man page
// gives (20 of retries, then one last try of 10), against a server that takes connections
// but never answers and against a port that refuses them; the mount serves again when the
// server is back.
TEST_F(mivexfuse_http_mount, a_read_fails_within_its_bound_when_the_server_is_gone) {
  auto server = serve(false);
  fuse_mount mount(server->url("fs.mivex"), mountpoint(), err_path());
  ASSERT_TRUE(mount.mounted()) << read_file(err_path());
  // Not inherited by the server started again below, which would hold the mount busy.
  int fd = open((mountpoint() + "/image").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  int error = 0;
  EXPECT_TRUE(same_bytes(pread_bytes(fd, 0, 65536, &error), ext4_->substr(0, 65536)));
  using clock = std::chrono::steady_clock;
  struct outage_case {
    std::string name;
    std::function<void()> begin;
    std::function<void()> end;
  };
  std::vector<outage_case> cases = {
      {"stopped with SIGSTOP", [&] { server->pause(); }, [&] { server->resume(); }},
      {"refusing connections", [&] { server->stop(); }, [&] { ASSERT_TRUE(server->start()); }},
  };
  // Read-ahead, the kernel's and the mount's, goes forward only, and what it asked for in
  // one outage may still come once the server is back, on a loaded machine some seconds
  // later: so each outage reads below everything read before it but the first 64 KiB, and
  // far above those, where none of its blocks can be in the cache already. Each read
  // starts in a block of file data (the image's blocks 68 to 252), which open never
  // inflates as it looks for zero blocks.
  const uint64_t outage_offsets[] = {200u << 16, 132u << 16};
  for (uint64_t at : outage_offsets) {
    for (uint64_t start : {at, at + (2 << 20)}) {
      ASSERT_NE(ext4_->substr(start, 65536), std::string(65536, '\0')) << start;
    }
  }
  size_t outage = 0;
  for (const outage_case& c : cases) {
    SCOPED_TRACE(c.name);
    uint64_t offset = outage_offsets[outage++];
    c.begin();
    // Two reads at once, of 64 KiB and of 1 MiB, at offsets never read before.
    std::vector<std::thread> readers;
    double seconds[2] = {};
    int errors[2] = {};
    size_t lengths[2] = {65536, 1 << 20};
    for (int k = 0; k < 2; ++k) {
      uint64_t at = offset + static_cast<uint64_t>(k) * (2 << 20);
      readers.emplace_back([&, k, at] {
        auto start = clock::now();
        pread_bytes(fd, at, lengths[k], &errors[k]);
        seconds[k] = std::chrono::duration<double>(clock::now() - start).count();
      });
    }
    for (std::thread& reader : readers) {
      reader.join();
    }
    for (int k = 0; k < 2; ++k) {
      EXPECT_EQ(errors[k], EIO) << lengths[k];
      // The bound, and room for a machine under load.
      EXPECT_LT(seconds[k], 45.0) << lengths[k];
    }
    c.end();
    // Served again once the server answers.
    EXPECT_TRUE(wait_until(
        [&] {
          int again = 0;
          std::string got = pread_bytes(fd, offset + (4 << 20), 65536, &again);
          return again == 0 && same_bytes(got, ext4_->substr(offset + (4 << 20), 65536));
        },
        60));
  }
  close(fd);
  EXPECT_EQ(mount.unmount(), 0);
}

// --- Signed manifests -----------------------------------------------------------------
//
// The image and its manifest are served by lighttpd behind a tampering proxy, or read from
// disk; keys and signatures are the real minisign's. A block's stream swapped for another
// sound zlib stream of the same length passes every check but the manifest's.

const std::string MINISIGN = MINISIGN_PATH;
constexpr uint32_t TRUST_BLOCKSIZE = 65536;

// A key pair without a password: dir/NAME.pub and dir/NAME.sec.
std::string make_key(const std::string& dir, const std::string& name) {
  process_result made = run_process({MINISIGN, "-G", "-W", "-f", "-p", dir + "/" + name + ".pub",
                                     "-s", dir + "/" + name + ".sec"});
  return made.status == 0 ? "" : "minisign -G failed: " + made.err + made.out;
}

// Signs `file` with dir/KEY.sec into `signature`.
std::string sign(const std::string& dir, const std::string& key, const std::string& file,
                 const std::string& signature) {
  process_result made =
      run_process({MINISIGN, "-S", "-s", dir + "/" + key + ".sec", "-m", file, "-x", signature});
  return made.status == 0 ? "" : "minisign -S failed: " + made.err + made.out;
}

// The key id a public key file names in its comment, as minisign prints it (without
// leading zeros), and as the messages name it.
std::string key_id_of(const std::string& public_key_file) {
  std::string text = read_file(public_key_file);
  std::smatch found;
  std::regex id("public key ([0-9A-F]{1,16})\n");
  if (!std::regex_search(text, found, id)) {
    return "";
  }
  return found[1].str();
}

class mivexfuse_trust : public mivexfuse_http_mount {
 protected:
  void SetUp() override {
    mivexfuse_http_mount::SetUp();
    if (IsSkipped() || HasFatalFailure()) {
      return;
    }
    if (access(MINISIGN.c_str(), X_OK) != 0) {
      GTEST_SKIP() << "minisign is not installed (Debian package minisign)";
    }
    std::string why = why_no_tampering_proxy();
    if (!why.empty()) {
      GTEST_SKIP() << why;
    }
    ASSERT_EQ(make_key(work_.path(), "key"), "");
    ASSERT_EQ(make_manifest(www_image(), www_image() + ".manifest"), "");
    ASSERT_EQ(
        sign(work_.path(), "key", www_image() + ".manifest", www_image() + ".manifest.minisig"),
        "");
    image_bytes_ = read_file(www_image());
    swapped_ = first_data_block(*ext4_, TRUST_BLOCKSIZE, 40);
    block_range range = block_range_of(image_bytes_, swapped_);
    swapped_start_ = range.start;
    swapped_stream_ = zlib_stream_of_length(range.end - range.start, TRUST_BLOCKSIZE, 5);
    ASSERT_FALSE(swapped_stream_.empty()) << range.end - range.start;
    ASSERT_NE(swapped_stream_, image_bytes_.substr(range.start, range.end - range.start));
  }

  // lighttpd and the proxy in front of it, over plain HTTP.
  void start_proxy() {
    server_ = serve(false);
    std::filesystem::create_directory(work_.file("proxy"));
    proxy_ =
        std::make_unique<tampering_proxy>(work_.file("proxy"), *server_, tampering_proxy_options{});
    ASSERT_EQ(proxy_->problem(), "");
  }

  // The image with the swapped block's stream in place of its own.
  std::string swapped_image() const {
    std::string bytes = image_bytes_;
    bytes.replace(swapped_start_, swapped_stream_.size(), swapped_stream_);
    return bytes;
  }

  std::string www_image() const { return work_.file("www/fs.mivex"); }
  std::string key() const { return work_.file("key.pub"); }

  std::string image_bytes_;
  uint32_t swapped_ = 0;
  uint32_t swapped_start_ = 0;
  std::string swapped_stream_;
  std::unique_ptr<web_server> server_;
  std::unique_ptr<tampering_proxy> proxy_;
};

// Reads the mounted file block by block and across the edges of block `refused`: that
// block's range fails with EIO, and every byte that comes is the filesystem's own.
void expect_only_block_refused(const std::string& file, const std::string& ext4, uint32_t refused) {
  int fd = open(file.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0) << file;
  uint64_t blocks = ext4.size() / TRUST_BLOCKSIZE;
  for (uint64_t block = 0; block < blocks; ++block) {
    int error = 0;
    std::string got = pread_bytes(fd, block * TRUST_BLOCKSIZE, TRUST_BLOCKSIZE, &error);
    if (block == refused) {
      EXPECT_EQ(got, "");
      EXPECT_EQ(error, EIO);
    } else {
      EXPECT_EQ(error, 0) << "block " << block;
      EXPECT_TRUE(same_bytes(got, ext4.substr(block * TRUST_BLOCKSIZE, TRUST_BLOCKSIZE)))
          << "block " << block;
    }
  }
  uint64_t start = uint64_t{refused} * TRUST_BLOCKSIZE;
  uint64_t end = start + TRUST_BLOCKSIZE;
  int error = 0;
  // A read that starts before the block gets the bytes before it, and none of its own.
  std::string before = pread_bytes(fd, start - 10000, 20000, &error);
  EXPECT_TRUE(before.size() <= 10000) << before.size();
  EXPECT_EQ(before, ext4.substr(start - 10000, before.size()));
  for (uint64_t offset : {start, start + 1, end - 100, end - 1}) {
    EXPECT_EQ(pread_bytes(fd, offset, 200, &error), "") << offset;
    EXPECT_EQ(error, EIO) << offset;
  }
  std::string after = pread_bytes(fd, end, 20000, &error);
  EXPECT_EQ(error, 0);
  EXPECT_TRUE(same_bytes(after, ext4.substr(end, 20000)));
  close(fd);
}

// How a swapped block reaches the mount: through the proxy over HTTP, or in the file.
enum class swapped_in { http, file };

struct swapped_case {
  const char* what;
  swapped_in where;
  std::vector<std::string> options;  // before the manifest's
  bool with_key;                     // --trust KEY, else --manifest URL without a key
};

class mivexfuse_trust_swapped : public mivexfuse_trust,
                                public testing::WithParamInterface<swapped_case> {};

// Every way a swapped block can be checked is refused alike: its range fails with EIO, the
// rest reads, and it is named once, as not matching the manifest, signed or not. Uncached,
// a block is still held whole and checked before it is inflated; a manifest given without
// a key is still checked, and said to be unsigned once.
TEST_P(mivexfuse_trust_swapped, is_eio_and_named_once) {
  const swapped_case& c = GetParam();
  std::string image = www_image();
  if (c.where == swapped_in::http) {
    start_proxy();
    proxy_->replace_bytes("/fs.mivex", swapped_start_, swapped_stream_);
    image = proxy_->url("fs.mivex");
  } else {
    write_file(image, swapped_image());
  }
  std::vector<std::string> options = c.options;
  std::string expected;
  if (c.with_key) {
    options.insert(options.end(), {"--trust", key()});
    expected = "mivexfuse: " + image + ": block " + std::to_string(swapped_) +
               " does not match the signed manifest\n";
  } else {
    std::string manifest = proxy_->url("fs.mivex.manifest");
    options.insert(options.end(), {"--manifest", manifest});
    expected = unsigned_warning(manifest) + "mivexfuse: " + image + ": block " +
               std::to_string(swapped_) + " does not match the manifest\n";
  }
  fuse_mount mount(image, mountpoint(), err_path(), options);
  ASSERT_TRUE(mount.mounted()) << read_file(err_path());
  expect_only_block_refused(mountpoint() + "/image", *ext4_, swapped_);
  EXPECT_EQ(mount.unmount(), 0);
  if (c.where == swapped_in::http) {
    EXPECT_GT(proxy_->tampered_answers(), 0u) << proxy_->log();
  }
  EXPECT_EQ(without_summary(read_file(err_path())), expected);
}

INSTANTIATE_TEST_SUITE_P(
    every_way, mivexfuse_trust_swapped,
    testing::Values(swapped_case{"over_http", swapped_in::http, {}, true},
                    swapped_case{"in_a_file", swapped_in::file, {}, true},
                    swapped_case{"in_a_file_with_c_0", swapped_in::file, {"-c", "0"}, true},
                    swapped_case{"over_http_unsigned", swapped_in::http, {}, false}),
    [](const testing::TestParamInfo<swapped_case>& info) { return std::string(info.param.what); });

// The swapped stream is sound on its own: only the manifest tells it from the block's.
TEST_F(mivexfuse_trust, a_swapped_block_passes_every_check_but_the_manifests) {
  std::string swapped = work_.file("swapped.mivex");
  write_file(swapped, swapped_image());
  process_result checked = run_process({tools().unmivex, "-t", swapped});
  EXPECT_EQ(checked.status, 0) << checked.err;
  EXPECT_EQ(checked.err, "");
}

// A server that keeps its ETag while the file is overwritten in place: the validators
// cannot see the change, the digests do.
TEST_F(mivexfuse_trust, an_image_overwritten_under_a_kept_etag_is_eio_never_other_bytes) {
  start_proxy();
  proxy_->fix_validators("\"kept-1\"", "Sat, 01 Jan 2000 00:00:00 GMT");
  std::string url = proxy_->url("fs.mivex");
  // Overwritten in place, the same size and index: the swapped block differs.
  auto overwrite = [&](const std::string& stream) {
    std::ofstream out(www_image(), std::ios::in | std::ios::out | std::ios::binary);
    out.seekp(swapped_start_);
    out.write(stream.data(), static_cast<std::streamsize>(stream.size()));
  };
  uint64_t start = uint64_t{swapped_} * TRUST_BLOCKSIZE;
  int error = 0;
  {
    // Without a manifest the validators are all there is, and they do not see it.
    fuse_mount unchecked(url, mountpoint(), err_path());
    ASSERT_TRUE(unchecked.mounted()) << read_file(err_path());
    int fd = open((mountpoint() + "/image").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(
        same_bytes(pread_bytes(fd, 0, TRUST_BLOCKSIZE, &error), ext4_->substr(0, TRUST_BLOCKSIZE)));
    overwrite(swapped_stream_);
    std::string served = pread_bytes(fd, start, TRUST_BLOCKSIZE, &error);
    EXPECT_EQ(error, 0);
    EXPECT_EQ(served.size(), TRUST_BLOCKSIZE);
    EXPECT_NE(served, ext4_->substr(start, TRUST_BLOCKSIZE));
    close(fd);
    EXPECT_EQ(unchecked.unmount(), 0);
    EXPECT_EQ(without_summary(read_file(err_path())), "");
    overwrite(image_bytes_.substr(swapped_start_, swapped_stream_.size()));
  }
  fuse_mount mount(url, mountpoint(), err_path(), {"--trust", key()});
  ASSERT_TRUE(mount.mounted()) << read_file(err_path());
  int fd = open((mountpoint() + "/image").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  std::string first = pread_bytes(fd, 0, 4 * TRUST_BLOCKSIZE, &error);
  EXPECT_TRUE(same_bytes(first, ext4_->substr(0, 4 * TRUST_BLOCKSIZE)));
  overwrite(swapped_stream_);
  close(fd);
  expect_only_block_refused(mountpoint() + "/image", *ext4_, swapped_);
  EXPECT_EQ(mount.unmount(), 0);
  EXPECT_EQ(without_summary(read_file(err_path())), "mivexfuse: " + url + ": block " +
                                                        std::to_string(swapped_) +
                                                        " does not match the signed manifest\n");
}

// Every problem with the key, the manifest or its signature refuses the mount, before
// anything is mounted, with one message that names it.
TEST_F(mivexfuse_trust, a_manifest_that_does_not_vouch_for_the_image_refuses_the_mount) {
  start_proxy();
  std::string manifest = www_image() + ".manifest";
  std::string manifest_bytes = read_file(manifest);
  ASSERT_EQ(make_key(work_.path(), "other"), "");
  // Altered: one digest changed, the signature kept.
  std::string altered = manifest_bytes;
  altered[64 + 32 * 3] = static_cast<char>(altered[64 + 32 * 3] ^ 1);
  write_file(work_.file("www/altered.manifest"), altered);
  std::filesystem::copy_file(manifest + ".minisig", work_.file("www/altered.manifest.minisig"));
  // Truncated, and signed as it is.
  write_file(work_.file("www/short.manifest"), manifest_bytes.substr(0, 1000));
  ASSERT_EQ(sign(work_.path(), "key", work_.file("www/short.manifest"),
                 work_.file("www/short.manifest.minisig")),
            "");
  // Another image's: of the same blocks, made from other bytes, and signed.
  std::string other_input = varied_data(ext4_->size(), 9);
  write_file(work_.file("other.mivex"), reference_image(other_input, TRUST_BLOCKSIZE, 6,
                                                        other_input.size() / TRUST_BLOCKSIZE));
  ASSERT_EQ(make_manifest(work_.file("other.mivex"), work_.file("www/other.manifest")), "");
  ASSERT_EQ(sign(work_.path(), "key", work_.file("www/other.manifest"),
                 work_.file("www/other.manifest.minisig")),
            "");
  std::string many_input = varied_data(1 << 20, 10);
  write_file(work_.file("many.mivex"),
             reference_image(many_input, 512, 6, many_input.size() / 512));
  ASSERT_EQ(make_manifest(work_.file("many.mivex"), work_.file("www/many.manifest")), "");
  write_file(work_.file("not-a-key.pub"), "untrusted comment: nothing\nAAAA\n");
  uint64_t blocks = ext4_->size() / TRUST_BLOCKSIZE;
  write_file(work_.file("www/query.mivex"), image_bytes_);

  std::string url = proxy_->url("fs.mivex");
  std::string shown_manifest = proxy_->url("fs.mivex.manifest");
  struct refusal_case {
    std::string name;
    std::vector<std::string> options;
    std::string image;
    std::string message;
  };
  std::string other_id = key_id_of(work_.file("other.pub"));
  std::string key_id = key_id_of(key());
  ASSERT_FALSE(other_id.empty());
  ASSERT_FALSE(key_id.empty());
  const std::vector<refusal_case> cases = {
      {"a wrong key",
       {"--trust", work_.file("other.pub")},
       url,
       shown_manifest + ": the signature was made with another key (key id " + key_id + ", not " +
           other_id + ")"},
      {"an altered manifest",
       {"--trust", key(), "--manifest", proxy_->url("altered.manifest")},
       url,
       proxy_->url("altered.manifest") + ": the signature does not match the manifest"},
      {"a truncated manifest",
       {"--trust", key(), "--manifest", work_.file("www/short.manifest")},
       url,
       work_.file("www/short.manifest") +
           ": the manifest is truncated: it is 1000 bytes long, and its " + std::to_string(blocks) +
           " blocks take " + std::to_string(mivex::manifest_size(blocks))},
      {"a manifest of another image",
       {"--trust", key(), "--manifest", proxy_->url("other.manifest")},
       www_image(),
       www_image() + ": the image is " + std::to_string(image_bytes_.size()) +
           " bytes long, and its manifest says " +
           std::to_string(read_file(work_.file("other.mivex")).size())},
      {"a manifest of an image of more blocks",
       {"--trust", key(), "--manifest", proxy_->url("many.manifest")},
       url,
       proxy_->url("many.manifest") + ": the file is larger than " +
           std::to_string(mivex::manifest_size(blocks)) +
           " bytes, the size of a manifest of this image's " + std::to_string(blocks) +
           " blocks: it is not this image's"},
      {"a signature of another file",
       {"--trust", key(), "--signature", proxy_->url("other.manifest.minisig")},
       url,
       shown_manifest + ": the signature does not match the manifest"},
      {"a query URL without --manifest",
       {"--trust", key()},
       proxy_->url("query.mivex?token=abc"),
       proxy_->url("query.mivex") +
           ": the URL has a query, so its manifest cannot be found by appending .manifest to "
           "it: give the manifest's own URL with --manifest and its signature's with "
           "--signature"},
      {"a query URL of a manifest without --signature",
       {"--trust", key(), "--manifest", proxy_->url("fs.mivex.manifest?token=abc")},
       url,
       shown_manifest +
           ": the URL has a query, so its signature cannot be found by appending .minisig to "
           "it: give the signature's own URL with --signature"},
      {"no manifest beside the image",
       {"--trust", key()},
       proxy_->url("query.mivex"),
       proxy_->url("query.mivex.manifest") +
           ": the server answered 404 Not Found: a mount with --trust needs the image's "
           "manifest and its signature beside it (IMAGE.manifest, made by unmivex "
           "--make-manifest, and IMAGE.manifest.minisig, by minisign -Sm), or their names with "
           "--manifest and --signature"},
      {"a key file that is no key",
       {"--trust", work_.file("not-a-key.pub")},
       url,
       work_.file("not-a-key.pub") +
           ": the key file is not a minisign public key: its second line is not base64 of a key"},
  };
  for (const refusal_case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> argv = {MIVEXFUSE, "-f"};
    argv.insert(argv.end(), c.options.begin(), c.options.end());
    argv.push_back(c.image);
    argv.push_back(mountpoint());
    process_result refused = run_process(argv);
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err, "mivexfuse: " + c.message + "\n");
    EXPECT_FALSE(is_mounted(mountpoint()));
  }
}

// The manifest and its signature beside an image that wants a token are fetched with the
// header lines that the image is.
TEST_F(mivexfuse_trust, the_manifest_beside_a_private_image_is_fetched_with_the_header_lines) {
  for (const char* suffix : {".manifest", ".manifest.minisig"}) {
    std::filesystem::copy_file(www_image() + suffix, work_.file("www/private/fs.mivex") + suffix);
  }
  auto server = serve(false);
  write_file(work_.file("headers"), "X-Token: sesame\n");
  std::string url = server->url("private/fs.mivex");
  fuse_mount mount(url, mountpoint(), err_path(),
                   {"--trust", key(), "--header-file", work_.file("headers")});
  ASSERT_TRUE(mount.mounted()) << read_file(err_path());
  EXPECT_TRUE(same_bytes(read_file(mountpoint() + "/image"), *ext4_));
  EXPECT_EQ(mount.unmount(), 0);
  EXPECT_EQ(without_summary(read_file(err_path())), "");
  // Without them the server refuses the manifest as it does the image.
  process_result refused = run_process({MIVEXFUSE, "-f", "--trust", key(), "--manifest",
                                        url + ".manifest", image_path(), mountpoint()});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "mivexfuse: " + url + ".manifest: the server answered 403 Forbidden\n");
}

// --- The counters ------------------------------------------------------------------------
//
// The stats file beside image, read back with a JSON parser after reads of the image whose
// blocks are known, and compared with what those reads must have cost; the bytes fetched
// over HTTP compared with what lighttpd's access log shows it sent; and the line mivexfuse -f
// prints as it ends.

const uint32_t STATS_BLOCKSIZE = 65536;

// The counters a read changes, from the stats file.
read_counters counters_of(const json& stats) {
  read_counters got;
  got.hits = stats.at("hits").get<uint64_t>();
  got.misses = stats.at("misses").get<uint64_t>();
  got.from_memory = stats.at("blocks_from").at("memory").get<uint64_t>();
  got.from_source = stats.at("blocks_from").at("source").get<uint64_t>();
  got.bytes_fetched = stats.at("bytes_fetched").get<uint64_t>();
  got.fetches = stats.at("fetches").get<uint64_t>();
  got.refused_mismatched = stats.at("refused").at("mismatched").get<uint64_t>();
  got.refused_damaged = stats.at("refused").at("damaged").get<uint64_t>();
  got.damaged_blocks = stats.at("damaged_blocks").get<uint64_t>();
  return got;
}

json stats_in(const std::string& mountpoint) {
  return json::parse(read_file(mountpoint + "/stats"));
}

// The line mivexfuse -f ends with.
std::string summary_line(const std::string& image, const std::string& source,
                         const read_counters& c) {
  return "mivexfuse: " + image + ": unmounted; hits " + std::to_string(c.hits) + ", misses " +
         std::to_string(c.misses) + "; blocks from memory " + std::to_string(c.from_memory) +
         ", from disk 0, from seeds 0, from " + source + " " + std::to_string(c.from_source) +
         "; bytes fetched " + std::to_string(c.bytes_fetched) + " in " + std::to_string(c.fetches) +
         " fetches; streams refused " + std::to_string(c.refused_mismatched + c.refused_damaged) +
         "\n";
}

// The image in the mount, opened for random reads: the kernel then asks for just the pages
// a read wants, with no read-ahead of its own.
class random_reads {
 public:
  explicit random_reads(const std::string& path) : fd_(open(path.c_str(), O_RDONLY)) {
    EXPECT_GE(fd_, 0) << path;
    EXPECT_EQ(posix_fadvise(fd_, 0, 0, POSIX_FADV_RANDOM), 0);
  }
  ~random_reads() {
    if (fd_ >= 0) {
      close(fd_);
    }
  }
  // One page at `offset`; returns the errno it failed with, or 0.
  int page(uint64_t offset) {
    int error = 0;
    pread_bytes(fd_, offset, 4096, &error);
    return error;
  }

 private:
  int fd_;
};

// The suite's ext4 image, with five of its blocks chosen.
class mivexfuse_stats : public mivexfuse_mount {
 protected:
  void SetUp() override {
    mivexfuse_mount::SetUp();
    if (IsSkipped() || HasFatalFailure()) {
      return;
    }
    image_bytes_ = read_file(image_path());
    // Blocks of data, apart from one another: each read of one is a read of it alone, and
    // none has a stream short enough to be a zero block's, which open may inflate.
    for (uint32_t k = 1; blocks_.size() < 5 && k + 1 < ext4_->size() / STATS_BLOCKSIZE; k += 2) {
      // Read in one piece without a cache, too.
      block_range range = block_range_of(image_bytes_, k);
      if (range.end - range.start > 4096 && range.end - range.start <= STATS_BLOCKSIZE) {
        blocks_.push_back(k);
      }
    }
    ASSERT_EQ(blocks_.size(), 5u);
  }

  uint64_t streams_of(const std::vector<uint32_t>& blocks) const {
    uint64_t total = 0;
    for (uint32_t k : blocks) {
      block_range range = block_range_of(image_bytes_, k);
      total += range.end - range.start;
    }
    return total;
  }

  // A page of each chosen block, `page` pages into it; each read must succeed.
  void read_pages(random_reads& reads, int page) {
    for (uint32_t k : blocks_) {
      EXPECT_EQ(reads.page(uint64_t{k} * STATS_BLOCKSIZE + 4096 * page), 0) << "block " << k;
    }
  }

  std::string image_bytes_;
  std::vector<uint32_t> blocks_;
};

// A cold read of each block is a miss and fetches its stream; a second read of another page
// of each is a hit with a cache, and fetches them all again without one. The file is the
// same snapshot to its end once open, and a new open sees what happened since.
TEST_F(mivexfuse_stats, cold_and_warm_reads_count_what_they_must_and_the_last_line_sums_up) {
  for (bool cached : {true, false}) {
    SCOPED_TRACE(cached ? "cached" : "-c 0");
    std::vector<std::string> arguments;
    if (!cached) {
      arguments = {"-c", "0"};
    }
    fuse_mount mount(image_path(), mountpoint(), err_path(), arguments);
    ASSERT_TRUE(mount.mounted()) << read_file(err_path());
    json at_open = stats_in(mountpoint());
    EXPECT_EQ(at_open.at("format"), 1);
    EXPECT_EQ(at_open.at("image"), std::filesystem::canonical(image_path()).string());
    EXPECT_EQ(at_open.at("source"), "file");
    EXPECT_EQ(at_open.at("image_size"), ext4_->size());
    EXPECT_EQ(at_open.at("block_size"), STATS_BLOCKSIZE);
    EXPECT_EQ(at_open.at("block_count"), ext4_->size() / STATS_BLOCKSIZE);
    EXPECT_EQ(at_open.at("memory").at("budget"), cached ? 64u << 20 : 0u);
    EXPECT_EQ(at_open.at("disk"), json::parse(R"({"blocks_held": 0, "share": 0.0})"));
    EXPECT_EQ(at_open.at("blocks_from").at("disk"), 0);
    EXPECT_EQ(at_open.at("blocks_from").at("seed"), 0);
    // Open may have inflated a block of each frequent short stream, to know zero blocks.
    read_counters wanted = counters_of(at_open);
    EXPECT_EQ(wanted.hits, 0u);
    EXPECT_EQ(wanted.misses, wanted.from_source);
    EXPECT_EQ(wanted.refused_mismatched + wanted.refused_damaged + wanted.damaged_blocks, 0u);

    auto reads = std::make_unique<random_reads>(mountpoint() + "/image");
    read_pages(*reads, 0);
    wanted.misses += 5;
    wanted.from_source += 5;
    wanted.bytes_fetched += streams_of(blocks_);
    wanted.fetches += 5;
    json cold = stats_in(mountpoint());
    expect_counters(counters_of(cold), wanted, "cold");
    EXPECT_TRUE(cold.at("fetch_latency_us").at("median").is_number());
    EXPECT_LE(cold.at("fetch_latency_us").at("median").get<double>(),
              cold.at("fetch_latency_us").at("p99").get<double>());

    int stats_fd = open((mountpoint() + "/stats").c_str(), O_RDONLY);
    ASSERT_GE(stats_fd, 0);
    int error = 0;
    std::string head = pread_bytes(stats_fd, 0, 10, &error);
    read_pages(*reads, 2);
    reads.reset();
    if (cached) {
      wanted.hits += 5;
      wanted.from_memory += 5;
    } else {
      wanted.misses += 5;
      wanted.from_source += 5;
      wanted.bytes_fetched += streams_of(blocks_);
      wanted.fetches += 5;
    }
    std::string rest = pread_bytes(stats_fd, 10, 1 << 20, &error);
    EXPECT_EQ(error, 0);
    close(stats_fd);
    EXPECT_EQ(json::parse(head + rest), cold);
    expect_counters(counters_of(stats_in(mountpoint())), wanted, "warm");

    EXPECT_EQ(mount.unmount(), 0);
    EXPECT_EQ(read_file(err_path()), summary_line(image_path(), "the file", wanted));
  }
}

// With a manifest, a damaged stream is refused before it is inflated: fetched twice, refused
// twice, one damaged block, and the others served.
TEST_F(mivexfuse_stats, streams_the_manifest_refuses_are_counted) {
  std::string image = work_.file("fs.mivex");
  std::string manifest = work_.file("fs.mivex.manifest");
  std::filesystem::copy_file(image_path(), image);
  process_result made = run_process({tools().unmivex, "--make-manifest", manifest, image});
  ASSERT_EQ(made.status, 0) << made.err;
  uint32_t spoilt = blocks_[2];
  damage_block(image, spoilt);
  fuse_mount mount(image, mountpoint(), err_path(), {"--manifest", manifest});
  ASSERT_TRUE(mount.mounted()) << read_file(err_path());
  read_counters wanted = counters_of(stats_in(mountpoint()));
  {
    random_reads reads(mountpoint() + "/image");
    // Read once only: the kernel reads a page that failed once more, and a third read of
    // one block would look like a sequential reader's, which is read ahead of.
    EXPECT_EQ(reads.page(uint64_t{spoilt} * STATS_BLOCKSIZE), EIO);
    EXPECT_EQ(reads.page(uint64_t{blocks_[0]} * STATS_BLOCKSIZE), 0);
  }
  // The kernel's second read of the page fails before the cache is asked: the block is
  // known to be damaged.
  wanted.misses += 2;
  wanted.refused_mismatched += 2;
  wanted.damaged_blocks += 1;
  wanted.from_source += 1;
  wanted.bytes_fetched += 2 * streams_of({spoilt}) + streams_of({blocks_[0]});
  wanted.fetches += 3;
  expect_counters(counters_of(stats_in(mountpoint())), wanted, "refused");
  EXPECT_EQ(mount.unmount(), 0);
  EXPECT_EQ(read_file(err_path()), unsigned_warning(manifest) + "mivexfuse: " + image + ": block " +
                                       std::to_string(spoilt) + " does not match the manifest\n" +
                                       summary_line(image, "the file", wanted));
}

// Over HTTP the bytes fetched are the bytes lighttpd sent as bodies, by its access log.
TEST_F(mivexfuse_stats, over_http_the_bytes_fetched_are_the_bodies_the_server_sent) {
  std::string why = why_no_web_server(false);
  if (!why.empty()) {
    GTEST_SKIP() << why;
  }
  std::filesystem::create_directory(work_.file("www"));
  std::filesystem::copy_file(image_path(), work_.file("www/fs.mivex"));
  web_server server(work_.path(), work_.file("www"),
                    web_server_options{false, "", "127.0.0.1", "%s %b"});
  ASSERT_EQ(server.problem(), "");
  // The body bytes of every answer so far.
  auto bodies_sent = [&] {
    std::istringstream lines(server.access_log());
    uint64_t total = 0;
    std::string status, bytes;
    while (lines >> status >> bytes) {
      total += bytes == "-" ? 0 : std::stoull(bytes);
    }
    return total;
  };
  std::string url = server.url("fs.mivex");
  fuse_mount mount(url, mountpoint(), err_path());
  ASSERT_TRUE(mount.mounted()) << read_file(err_path());
  json at_open = stats_in(mountpoint());
  EXPECT_EQ(at_open.at("source"), "network");
  EXPECT_EQ(at_open.at("image"), url);
  read_counters wanted = counters_of(at_open);
  // The server's log is written a little after each answer.
  uint64_t sent_at_open = 0;
  wait_until(
      [&] {
        sent_at_open = bodies_sent();
        return sent_at_open >= wanted.bytes_fetched;
      },
      30);
  {
    random_reads reads(mountpoint() + "/image");
    read_pages(reads, 0);
    read_pages(reads, 3);
  }
  wanted.misses += 5;
  wanted.hits += 5;
  wanted.from_memory += 5;
  wanted.from_source += 5;
  wanted.bytes_fetched += streams_of(blocks_);
  wanted.fetches += 5;
  expect_counters(counters_of(stats_in(mountpoint())), wanted, "read");
  uint64_t sent = 0;
  wait_until(
      [&] {
        sent = bodies_sent();
        return sent >= sent_at_open + streams_of(blocks_);
      },
      30);
  EXPECT_EQ(sent - sent_at_open, streams_of(blocks_));
  EXPECT_EQ(mount.unmount(), 0);
  EXPECT_EQ(read_file(err_path()), summary_line(url, "the network", wanted));
}

// --- Recorded traces and prefetching ---------------------------------------------------

constexpr uint32_t TRACE_BLOCKSIZE = 65536;

// The lines a trace of `image_bytes` begins with, worked out here from the image itself: its
// size, the SHA-256 of its header, the CRC-32 and Adler-32 of its index, its blocks.
std::string trace_head(const std::string& image_bytes, uint32_t block_count) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(image_bytes.data());
  uint8_t digest[mivex::DIGEST_SIZE];
  EXPECT_TRUE(mivex::sha256(bytes, mivex::HEADER_SIZE, digest));
  uInt index_length = 4 * (block_count + 1);
  uLong crc = crc32(0, bytes + mivex::HEADER_SIZE, index_length);
  uLong adler = adler32(1, bytes + mivex::HEADER_SIZE, index_length);
  char index_digest[17];
  std::snprintf(index_digest, sizeof index_digest, "%08lx%08lx", crc, adler);
  return "mivex-trace 1\nimage " + std::to_string(image_bytes.size()) + " " +
         mivex::hex(digest, sizeof digest) + " " + index_digest + "\nblocks " +
         std::to_string(TRACE_BLOCKSIZE) + " " + std::to_string(block_count) + "\n";
}

// The blocks of a trace's block lines, in order; their times are checked to go forward.
std::vector<uint32_t> trace_blocks(const std::string& text) {
  static const std::regex entry(R"(^(\d+) (\d+)$)");
  std::vector<uint32_t> blocks;
  std::istringstream lines(text);
  std::string line;
  uint64_t last_time = 0;
  while (std::getline(lines, line)) {
    std::smatch match;
    if (std::regex_match(line, match, entry)) {
      blocks.push_back(static_cast<uint32_t>(std::stoul(match[1])));
      uint64_t time = std::stoull(match[2]);
      EXPECT_GE(time, last_time) << line;
      last_time = time;
    }
  }
  return blocks;
}

bool all_zeros(const std::string& bytes) {
  return bytes.find_first_not_of('\0') == std::string::npos;
}

// Reads of chosen blocks, in a chosen order, with the kernel's read-ahead off: the trace
// holds each block once, in the order first read, and nothing until the unmount.
TEST_F(mivexfuse_mount, record_writes_each_block_once_in_the_order_first_read) {
  std::string trace = work_.file("reads.trace");
  uint32_t block_count = static_cast<uint32_t>(ext4_->size() / TRACE_BLOCKSIZE);
  const uint32_t order[] = {5, 2, 9, 2, 0, block_count - 1, 9, 7};
  {
    fuse_mount mount(image_path(), mountpoint(), err_path(), {"--record", trace});
    ASSERT_TRUE(mount.mounted()) << read_file(err_path());
    int fd = open((mountpoint() + "/image").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(posix_fadvise(fd, 0, 0, POSIX_FADV_RANDOM), 0);
    for (uint32_t block : order) {
      int error = 0;
      std::string got = pread_bytes(fd, uint64_t{block} * TRACE_BLOCKSIZE, TRACE_BLOCKSIZE, &error);
      EXPECT_EQ(error, 0);
      EXPECT_TRUE(
          same_bytes(got, ext4_->substr(uint64_t{block} * TRACE_BLOCKSIZE, TRACE_BLOCKSIZE)));
    }
    close(fd);
    EXPECT_FALSE(std::filesystem::exists(trace));
    EXPECT_EQ(mount.unmount(), 0);
  }
  EXPECT_EQ(without_summary(read_file(err_path())), "");
  std::string text = read_file(trace);
  std::string head = trace_head(read_file(image_path()), block_count);
  EXPECT_EQ(text.substr(0, head.size()), head);
  std::vector<uint32_t> expected{5, 2, 9, 0, block_count - 1, 7};
  EXPECT_EQ(trace_blocks(text), expected);
  EXPECT_TRUE(text.ends_with("\nend 6\n")) << text;
  // The temporary file it was written to was renamed.
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(work_.path())) {
    names.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(std::count_if(names.begin(), names.end(),
                          [](const std::string& name) { return name.starts_with("reads.trace"); }),
            1);

  process_result shown = run_process({UNMIVEX_PATH, "--show-trace", trace});
  EXPECT_EQ(shown.status, 0) << shown.err;
  EXPECT_EQ(shown.err, "");
  std::string blocks_shown;
  std::istringstream lines(shown.out);
  std::string line;
  while (std::getline(lines, line)) {
    EXPECT_TRUE(std::regex_match(line, std::regex(R"(\d+ \d+\.\d{6})"))) << line;
    blocks_shown += line.substr(0, line.find(' ')) + " ";
  }
  EXPECT_EQ(blocks_shown, "5 2 9 0 " + std::to_string(block_count - 1) + " 7 ");
}

// Each trace that is not one of this image is refused with one message, and nothing is
// mounted; one found beside the image is told in the same words and the mount goes on
// without it.
TEST_F(mivexfuse_mount, a_trace_of_another_image_cut_short_or_made_up_is_refused_in_one_message) {
  uint32_t block_count = static_cast<uint32_t>(ext4_->size() / TRACE_BLOCKSIZE);
  std::string image_bytes = read_file(image_path());
  std::string head = trace_head(image_bytes, block_count);
  std::string other_size = head;
  std::string size_text = std::to_string(image_bytes.size());
  other_size.replace(other_size.find(size_text), size_text.size(),
                     std::to_string(image_bytes.size() + 1));
  std::string other_index = head;
  size_t digit = other_index.find("\nblocks") - 1;
  other_index[digit] = other_index[digit] == '0' ? '1' : '0';
  std::string count = std::to_string(block_count);
  struct bad_trace {
    const char* name;
    std::string text;
    std::string problem;
  };
  const bad_trace cases[] = {
      {"another-size", other_size + "3 10\nend 1\n",
       "it was recorded from another image: of " + std::to_string(image_bytes.size() + 1) +
           " bytes in " + count + " blocks of 65536, where this one has " + size_text +
           " bytes in " + count + " blocks of 65536"},
      {"another-index", other_index + "3 10\nend 1\n",
       "it was recorded from another image of the same size: its header or index differs"},
      {"cut-short", head + "3 10\n4 2", "the trace is cut short: it has no end line"},
      {"count-lies", head + "3 10\nend 2\n",
       "line 5: the end line does not count the 1 blocks before it"},
      {"past-the-end", head + "3 10\n" + count + " 11\nend 2\n",
       "line 5: block " + count + " is past the image's end (it has " + count + " blocks)"},
      {"named-twice", head + "3 10\n3 11\nend 2\n", "block 3 is named twice"},
      {"time-goes-back", head + "3 10\n4 9\nend 2\n", "line 5: the time goes back"},
      {"not-a-trace",
       std::string("\x7f"
                   "ELF\x02\x01\x01",
                   7) +
           "\n",
       "not a block trace: it does not begin with \"mivex-trace 1\""},
      {"version-2", "mivex-trace 2\n" + head.substr(head.find('\n') + 1) + "end 0\n",
       "a block trace of version 2, which this one cannot read (it reads version 1)"},
  };
  for (const bad_trace& bad : cases) {
    SCOPED_TRACE(bad.name);
    std::string path = work_.file(bad.name);
    write_file(path, bad.text);
    process_result refused =
        run_process({MIVEXFUSE, "-f", "--prefetch", path, image_path(), mountpoint()});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err,
              "mivexfuse: " + path + ": cannot prefetch from it: " + bad.problem + "\n");
    EXPECT_FALSE(is_mounted(mountpoint()));
  }
  // Larger than any trace of the image: refused before it is read.
  std::string huge = work_.file("huge");
  write_file(huge, head + std::string(512 + 32 * uint64_t{block_count}, '#'));
  process_result refused =
      run_process({MIVEXFUSE, "-f", "--prefetch", huge, image_path(), mountpoint()});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "mivexfuse: " + huge + ": the file is larger than " +
                             std::to_string(512 + 32 * uint64_t{block_count}) +
                             " bytes, more than a trace of this image's " + count +
                             " blocks takes\n");

  std::string image = work_.file("fs.mivex");
  std::filesystem::copy_file(image_path(), image);
  write_file(image + ".trace", cases[4].text);
  {
    fuse_mount mount(image, mountpoint(), err_path());
    ASSERT_TRUE(mount.mounted()) << read_file(err_path());
    EXPECT_TRUE(same_bytes(read_file(mountpoint() + "/image"), *ext4_));
    EXPECT_EQ(mount.unmount(), 0);
  }
  EXPECT_EQ(without_summary(read_file(err_path())),
            "mivexfuse: " + image + ".trace: cannot prefetch from it: " + cases[4].problem +
                " (mounted without prefetching)\n");
}

TEST(mivexfuse_command_line, prefetch_all_and_prefetch_without_a_cache_are_refused) {
  const std::vector<std::string> all{"--prefetch", "all"};
  const std::vector<std::string> uncached{"--prefetch", "t.trace", "-c", "0"};
  for (const auto& options : {all, uncached}) {
    SCOPED_TRACE(options[1]);
    std::vector<std::string> argv{MIVEXFUSE};
    argv.insert(argv.end(), options.begin(), options.end());
    // A URL, which --cache-dir would take: only the missing directory is refused.
    argv.insert(argv.end(), {"http://127.0.0.1:1/image", "mnt"});
    process_result refused = run_process(argv);
    EXPECT_EQ(refused.status, 2);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err,
              std::string("mivexfuse: ") +
                  (options == all
                       ? "--prefetch all fills the cache directory: give one with --cache-dir DIR"
                       : "--prefetch fills the cache of inflated blocks, so it needs "
                         "-c larger than 0") +
                  "\nTry 'mivexfuse --help' for more information.\n");
  }
}

// Which blocks of an image a range request of the access log ("GET /PATH HTTP/1.1 206
// bytes=A-B") covers whole, for the requests after the first line that holds `after`.
std::vector<std::vector<uint32_t>> blocks_requested(const std::string& log,
                                                    const std::string& image_bytes,
                                                    uint32_t block_count, const std::string& path,
                                                    const std::string& after) {
  static const std::regex request(R"(^GET (\S+) HTTP/1\.1 206 bytes=(\d+)-(\d+)$)");
  std::vector<std::vector<uint32_t>> requests;
  std::istringstream lines(log);
  std::string line;
  bool started = false;
  while (std::getline(lines, line)) {
    started = started || line.find(after) != std::string::npos;
    std::smatch match;
    if (!started || !std::regex_match(line, match, request) || match[1] != path) {
      continue;
    }
    uint64_t first = std::stoull(match[2]);
    uint64_t last = std::stoull(match[3]);
    std::vector<uint32_t> covered;
    for (uint32_t block = 0; block < block_count; ++block) {
      block_range range = block_range_of(image_bytes, block);
      if (range.start >= first && range.end <= last + 1 && range.end > range.start) {
        covered.push_back(block);
      }
    }
    requests.push_back(covered);
  }
  return requests;
}

// A trace recorded through the kernel's loop mount of ext4 and a walk of every file, put
// beside the image on the web server: the next mount fetches its blocks from the start, in
// range requests of several adjacent blocks, before anything reads them; the same walk then
// asks the server for none of them again, and every file matches the tree.
TEST_F(mivexfuse_http_mount, a_trace_beside_the_image_is_fetched_in_ranges_before_it_is_read) {
  std::string why = why_no_loop_mount();
  if (!why.empty()) {
    GTEST_SKIP() << why;
  }
  uint32_t block_count = static_cast<uint32_t>(ext4_->size() / TRACE_BLOCKSIZE);
  std::string trace = work_.file("www/fs.mivex.trace");
  {
    fuse_mount mount(image_path(), mountpoint(), err_path(), {"--record", trace});
    ASSERT_TRUE(mount.mounted()) << read_file(err_path());
    {
      loop_mount loop(tools(), mountpoint() + "/image", work_.file("loop"));
      ASSERT_EQ(loop.problem(), "");
      EXPECT_EQ(compare_trees(files_->file("tree"), work_.file("loop")), "");
    }
    EXPECT_EQ(mount.unmount(), 0);
  }
  std::vector<uint32_t> traced = trace_blocks(read_file(trace));
  std::set<uint32_t> in_trace(traced.begin(), traced.end());
  // Blocks of zeros are answered from the stream of one zero block, and may not be fetched.
  std::set<uint32_t> wanted;
  for (uint32_t block : traced) {
    if (!all_zeros(ext4_->substr(uint64_t{block} * TRACE_BLOCKSIZE, TRACE_BLOCKSIZE))) {
      wanted.insert(block);
    }
  }
  ASSERT_GT(wanted.size(), 8u);

  web_server server(work_.path(), work_.file("www"), range_logging());
  ASSERT_EQ(server.problem(), "");
  std::string image_bytes = read_file(image_path());
  auto requested = [&] {
    return blocks_requested(server.access_log(), image_bytes, block_count, "/fs.mivex",
                            "/fs.mivex.trace");
  };
  std::string err = work_.file("prefetch.err");
  fuse_mount mount(server.url("fs.mivex"), mountpoint(), err);
  ASSERT_TRUE(mount.mounted()) << read_file(err);
  auto fetched = [&] {
    std::set<uint32_t> blocks;
    for (const auto& request : requested()) {
      blocks.insert(request.begin(), request.end());
    }
    return std::includes(blocks.begin(), blocks.end(), wanted.begin(), wanted.end());
  };
  ASSERT_TRUE(wait_until(fetched, 120)) << server.access_log();
  // The trace is asked for beside the image's own requests at open, so the reader's looks
  // at a block of each of the commonest short streams (4 KiB at most), for zero blocks, may
  // come after it.
  std::vector<std::vector<uint32_t>> prefetched;
  std::vector<std::vector<uint32_t>> before_reading = requested();
  for (const auto& request : before_reading) {
    block_range range =
        request.size() == 1 ? block_range_of(image_bytes, request[0]) : block_range{};
    bool zero_look =
        request.size() == 1 && range.end - range.start <= 4096 && !in_trace.count(request[0]);
    if (!zero_look) {
      prefetched.push_back(request);
    }
  }
  size_t blocks_fetched = 0;
  size_t longest = 0;
  for (const auto& request : prefetched) {
    for (uint32_t block : request) {
      EXPECT_TRUE(in_trace.count(block)) << "block " << block << " is not in the trace";
    }
    blocks_fetched += request.size();
    longest = std::max(longest, request.size());
  }
  EXPECT_LT(prefetched.size(), blocks_fetched) << server.access_log();
  EXPECT_GT(longest, 1u) << server.access_log();
  {
    loop_mount loop(tools(), mountpoint() + "/image", work_.file("loop"));
    ASSERT_EQ(loop.problem(), "");
    EXPECT_EQ(compare_trees(files_->file("tree"), work_.file("loop")), "");
  }
  std::vector<std::vector<uint32_t>> all = requested();
  for (size_t k = before_reading.size(); k < all.size(); ++k) {
    for (uint32_t block : all[k]) {
      EXPECT_FALSE(wanted.count(block)) << "block " << block << " was fetched again";
    }
  }
  EXPECT_EQ(mount.unmount(), 0);
  EXPECT_EQ(without_summary(read_file(err)), "");
}

}  // namespace

// --- mivexfuse --mount-fs ---------------------------------------------------------------
//
// Each run has a mount namespace of its own whose /run is a tmpfs, so that the private
// mount points it makes under /run/mivexfuse are its own to look at; its loop devices,
// which are the machine's, are told apart by the image each was attached for.

// The loop devices bound now whose own record names `image`.
std::vector<std::string> loop_devices_of(const std::string& image) {
  std::vector<std::string> found;
  for (const auto& entry : std::filesystem::directory_iterator("/sys/block")) {
    std::string name = entry.path().filename().string();
    if (name.rfind("loop", 0) != 0) {
      continue;
    }
    int fd = open(("/dev/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    loop_info64 info{};
    if (fd >= 0 && ioctl(fd, LOOP_GET_STATUS64, &info) == 0 &&
        std::string(reinterpret_cast<const char*>(info.lo_file_name)) == image) {
      found.push_back("/dev/" + name);
    }
    if (fd >= 0) {
      close(fd);
    }
  }
  return found;
}

// The filesystems the kernel mounts from a block device, in the order mivexfuse tries them.
std::string block_filesystems_tried() {
  std::string tried = "ext4";
  std::ifstream file("/proc/filesystems");
  std::string first, second;
  std::string line;
  while (std::getline(file, line)) {
    std::istringstream fields(line);
    fields >> first;
    if (first == "nodev" || first == "ext4" || first == "fuseblk") {
      continue;
    }
    tried += ", " + first;
  }
  return tried;
}

// `text` as a regular expression that matches it alone.
std::string literally(const std::string& text) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(text, special, R"(\$&)");
}

// The line the FUSE server of --mount-fs -f ends with, of `image`, whatever its counts.
std::string summary_of(const std::string& image) {
  return literally("mivexfuse: " + image + ": unmounted; ") +
         R"(hits \d+, misses \d+; blocks from memory \d+, from disk \d+, from seeds \d+, )"
         R"(from the file \d+; bytes fetched \d+ in \d+ fetches; streams refused 0\n)";
}

class mivexfuse_mount_fs : public mivexfuse_mount {
 protected:
  void SetUp() override {
    mivexfuse_mount::SetUp();
    if (IsSkipped()) {
      return;
    }
    if (geteuid() != 0) {
      GTEST_SKIP() << "--mount-fs needs root, and the tests a private mount namespace";
    }
    std::string why = why_no_loop_mount();
    if (!why.empty()) {
      GTEST_SKIP() << why;
    }
  }

  // The private mount points in its namespace's /run/mivexfuse. The mount table lists the
  // machine's own mounts under /run too, hidden under the namespace's tmpfs.
  static std::vector<std::string> private_dirs(const signalled_mount& mount) {
    std::vector<std::string> found;
    std::error_code error;
    for (const auto& entry :
         std::filesystem::directory_iterator(mount.seen_from_outside("/run/mivexfuse"), error)) {
      found.push_back(entry.path().filename().string());
    }
    return found;
  }

  // What must be gone once it has ended: its private mount points, which their mounts
  // would keep, and its loop devices.
  static void expect_nothing_left(const signalled_mount& mount, const std::string& image) {
    EXPECT_EQ(private_dirs(mount), std::vector<std::string>{});
    EXPECT_TRUE(wait_until([&] { return loop_devices_of(image).empty(); }, 30))
        << loop_devices_of(image)[0];
  }

  static bool wait_filesystem(const signalled_mount& mount, const std::string& point) {
    return wait_until([&] { return !mount.mount_points(point, "ext4").empty() || mount.ended(); },
                      60) &&
           !mount.mount_points(point, "ext4").empty();
  }

  // --mount-fs mnt of the test's image, in `dir`; null, the failure told, when no
  // filesystem came to be mounted.
  std::unique_ptr<signalled_mount> mount_fs(const temp_dir& dir) const {
    std::filesystem::create_directory(dir.path() + "/mnt");
    auto mount = std::make_unique<signalled_mount>(
        dir.path(), PRIVATE_RUN, std::vector<std::string>{"--mount-fs", "mnt", image_path()});
    bool mounted = mount->started() && wait_filesystem(*mount, dir.path() + "/mnt");
    EXPECT_TRUE(mounted) << mount->err();
    return mounted ? std::move(mount) : nullptr;
  }

  const std::string PRIVATE_RUN = "mount -t tmpfs tmpfs /run";
};

TEST_F(mivexfuse_mount_fs, every_file_matches_the_tree_and_umount_of_the_directory_undoes_it_all) {
  temp_dir dir;
  const std::string point = dir.path() + "/mnt";
  std::unique_ptr<signalled_mount> mounted = mount_fs(dir);
  ASSERT_TRUE(mounted);
  const signalled_mount& mount = *mounted;
  std::vector<std::string> made = private_dirs(mount);
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(mount.mount_points("/run/mivexfuse/" + made[0]),
            std::vector<std::string>{"/run/mivexfuse/" + made[0]});
  EXPECT_EQ(loop_devices_of(image_path()).size(), 1u);
  EXPECT_EQ(compare_trees(files_->file("tree"), mount.seen_from_outside(point)), "");
  // Read-only, whatever is tried.
  EXPECT_NE(mount.run_inside({"touch", point + "/new"}).status, 0);
  process_result unmounted = mount.run_inside({UMOUNT_PATH, point});
  EXPECT_EQ(unmounted.status, 0) << unmounted.err;
  EXPECT_EQ(mount.wait(), 0);
  // The summary of the mount that served, once, and nothing else.
  EXPECT_TRUE(std::regex_match(mount.err(), std::regex(summary_of(image_path())))) << mount.err();
  EXPECT_EQ(mount.mount_points(point, "ext4"), std::vector<std::string>{});
  expect_nothing_left(mount, image_path());
}

// Without -f it returns once the filesystem is mounted, and what it left in the
// background ends as the directory is unmounted, leaving no mount and no loop device.
TEST_F(mivexfuse_mount_fs, in_the_background_umount_of_the_directory_ends_it_and_undoes_it_all) {
  temp_dir dir;
  const std::string point = dir.path() + "/mnt";
  std::filesystem::create_directory(point);
  signalled_mount mount(dir.path(), PRIVATE_RUN, {"--mount-fs", "mnt", image_path()}, false);
  ASSERT_TRUE(mount.started());
  ASSERT_EQ(mount.wait(), 0);
  EXPECT_EQ(mount.err(), syslog_listens_here() ? "" : NO_SYSLOG_WARNING);
  EXPECT_EQ(mount.mount_points(point, "ext4"), std::vector<std::string>{point});
  std::vector<std::string> made = private_dirs(mount);
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(mount.mount_points("/run/mivexfuse/" + made[0]),
            std::vector<std::string>{"/run/mivexfuse/" + made[0]});
  EXPECT_EQ(loop_devices_of(image_path()).size(), 1u);
  EXPECT_FALSE(mount.programs_inside().empty());
  EXPECT_EQ(compare_trees(files_->file("tree"), mount.seen_from_outside(point)), "");
  process_result unmounted = mount.run_inside({UMOUNT_PATH, point});
  EXPECT_EQ(unmounted.status, 0) << unmounted.err;
  EXPECT_TRUE(wait_until([&] { return mount.programs_inside().empty(); }, 60));
  EXPECT_EQ(mount.mount_points("/run/mivexfuse/" + made[0]), std::vector<std::string>{});
  EXPECT_EQ(mount.mount_points(point, "ext4"), std::vector<std::string>{});
  expect_nothing_left(mount, image_path());
}

// A signal unmounts the filesystem and the rest after it, as umount does; one that finds
// a file of it open says by whom and leaves it serving, and a second one soon after
// stops it, with status 1.
TEST_F(mivexfuse_mount_fs, a_signal_undoes_it_all_or_keeps_it_in_use_until_a_second_one) {
  for (bool in_use : {false, true}) {
    SCOPED_TRACE(in_use ? "in use" : "free");
    temp_dir dir;
    const std::string point = dir.path() + "/mnt";
    std::unique_ptr<signalled_mount> mounted = mount_fs(dir);
    ASSERT_TRUE(mounted);
    const signalled_mount& mount = *mounted;
    if (!in_use) {
      mount.send(SIGTERM);
      EXPECT_EQ(mount.wait(), 0);
      EXPECT_TRUE(std::regex_match(mount.err(), std::regex(summary_of(image_path()))))
          << mount.err();
    } else {
      std::string file = mount.seen_from_outside(point + "/etc/conf.d/long.txt");
      int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0) << file;
      mount.send(SIGINT);
      std::string told =
          "mivexfuse: " + point + ": the filesystem is in use (by process " +
          std::to_string(getpid()) + " (" +
          read_file("/proc/self/comm").substr(0, read_file("/proc/self/comm").find('\n')) +
          ")), so it stays mounted: a second signal within 10 seconds stops it "
          "all the same, or umount " +
          point + " once it is free\n";
      EXPECT_TRUE(wait_until([&] { return without_summary(mount.err()) == told; }, 30))
          << mount.err();
      EXPECT_EQ(mount.mount_points(point, "ext4"), std::vector<std::string>{point});
      EXPECT_EQ(read_file(file), read_file(files_->file("tree") + "/etc/conf.d/long.txt"));
      mount.send(SIGHUP);
      EXPECT_EQ(mount.wait(), 1);
      EXPECT_TRUE(std::regex_match(
          mount.err(), std::regex(literally(told) + summary_of(image_path()) +
                                  literally("mivexfuse: " + point +
                                            ": stopped while in use: reads of its files fail "
                                            "from now on\n"))))
          << mount.err();
      close(fd);
    }
    EXPECT_EQ(mount.mount_points(point, "ext4"), std::vector<std::string>{});
    expect_nothing_left(mount, image_path());
  }
}

// Each is refused with one message, at whatever step it fails, and nothing is left behind.
TEST_F(mivexfuse_mount_fs, what_cannot_be_mounted_is_refused_with_one_message_leaving_nothing) {
  temp_dir inputs;
  // Random bytes: a sound image of no filesystem, refused once FUSE and the loop device are
  // there.
  std::string noise(4 << 20, '\0');
  std::mt19937 random(7);
  for (char& c : noise) {
    c = static_cast<char>(random());
  }
  write_file(inputs.file("noise.raw"), noise);
  ASSERT_EQ(
      run_process({tools().mkmivex, inputs.file("noise.raw"), inputs.file("noise.mivex")}).status,
      0);
  // /dev/loop-control that takes no ioctl, in a /dev of its own: no loop device to be had,
  // refused once the FUSE mount is there. Exhausting the machine's loop devices is no way
  // to test on a shared machine.
  const std::string no_loop_device =
      "mkdir \"$1/real-dev\"\nmount --bind /dev \"$1/real-dev\"\n"
      "mount -t tmpfs -o mode=0755 tmpfs /dev\n"
      "for node in fuse null loop-control; do : > /dev/$node; done\n"
      "mount --bind \"$1/real-dev/fuse\" /dev/fuse\n"
      "mount --bind \"$1/real-dev/null\" /dev/null\n"
      "mount --bind \"$1/real-dev/null\" /dev/loop-control";
  const std::string busy = "mount -t tmpfs busy \"$1/mnt\"";
  struct refusal {
    const char* what;
    std::string setup;
    std::string dir;
    std::string image;
    std::string err;
  };
  const refusal cases[] = {
      {"no filesystem in it", "", "mnt", inputs.file("noise.mivex"),
       "mivexfuse: " + inputs.file("noise.mivex") +
           ": holds no filesystem that the kernel can mount (tried " + block_filesystems_tried() +
           ")\n"},
      {"no loop device", no_loop_device, "mnt", image_path(),
       "mivexfuse: no free loop device: /dev/loop-control: Inappropriate ioctl for device\n"},
      {"a missing directory", "", "gone", image_path(),
       "mivexfuse: gone: no such directory: make the mount point first (mkdir gone)\n"},
      {"a file for a directory", "", "mnt/file", image_path(),
       "mivexfuse: mnt/file: not a directory\n"},
      {"a busy directory", busy, "mnt", image_path(),
       "mivexfuse: mnt: busy: busy (tmpfs) is mounted there; unmount it first, or name another "
       "directory\n"},
  };
  for (const refusal& c : cases) {
    SCOPED_TRACE(c.what);
    temp_dir dir;
    std::filesystem::create_directory(dir.path() + "/mnt");
    write_file(dir.path() + "/mnt/file", "");
    signalled_mount mount(dir.path(), PRIVATE_RUN + "\n" + c.setup, {"--mount-fs", c.dir, c.image});
    ASSERT_TRUE(mount.started());
    EXPECT_EQ(mount.wait(), 1);
    // Nothing after the refusal: the summary of the FUSE mount nobody was given is not told.
    EXPECT_EQ(mount.err(), c.err);
    EXPECT_EQ(mount.mount_points(dir.path() + "/mnt", "ext4"), std::vector<std::string>{});
    expect_nothing_left(mount, c.image);
  }
}

TEST_F(mivexfuse_mount_fs, without_root_it_is_refused_before_anything_is_mounted) {
  process_result run =
      run_process({SETPRIV_PATH, "--reuid=65534", "--regid=65534", "--clear-groups", MIVEXFUSE,
                   "--mount-fs", "/tmp", image_path()});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err,
            "mivexfuse: --mount-fs needs root: attaching a loop device and mounting a filesystem "
            "are root's; mount the image alone and loop-mount its file with sudo\n");
}

// A new version of the served filesystem, a file of it rewritten in place: the old image
// is the seed of a --mount-fs of the new one from a web server. Every file of the new tree
// reads right through the kernel's ext4, and the server is asked for the changed blocks
// alone, each once.
TEST_F(mivexfuse_mount_fs, with_a_seed_only_the_changed_blocks_are_fetched) {
  if (!why_no_web_server(false).empty()) {
    GTEST_SKIP() << why_no_web_server(false);
  }
  const uint32_t blocksize = 65536;
  temp_dir dir;
  std::filesystem::create_directory(dir.file("www"));
  std::filesystem::create_directory(dir.file("mnt"));
  // Two pieces of the random file, far apart, each within one block of the filesystem.
  const std::string changed_file = "usr/share/doc/deep/deeper/random";
  std::filesystem::copy(
      files_->file("tree"), dir.file("tree"),
      std::filesystem::copy_options::recursive | std::filesystem::copy_options::copy_symlinks);
  std::string contents = read_file(dir.file("tree/" + changed_file));
  std::string ext4 = *ext4_;
  std::mt19937 random(29);
  std::vector<uint32_t> changed;
  for (size_t at : {size_t{1} << 20, size_t{4} << 20}) {
    size_t in_fs = ext4.find(contents.substr(at, 4096));
    ASSERT_NE(in_fs, std::string::npos);
    ASSERT_EQ(in_fs / blocksize, (in_fs + 4095) / blocksize);
    changed.push_back(static_cast<uint32_t>(in_fs / blocksize));
    for (size_t k = 0; k < 4096; ++k) {
      contents[at + k] = static_cast<char>(random());
    }
    ext4.replace(in_fs, 4096, contents, at, 4096);
  }
  write_file(dir.file("tree/" + changed_file), contents);
  write_file(dir.file("v2.ext4"), ext4);
  const std::string image = dir.file("www/v2.mivex");
  process_result made = run_process({tools().mkmivex, dir.file("v2.ext4"), image});
  ASSERT_EQ(made.status, 0) << made.err;
  const std::string manifest = dir.file("v2.manifest");
  ASSERT_EQ(make_manifest(image, manifest), "");
  const std::string image_bytes = read_file(image);

  web_server server(dir.path(), dir.file("www"), range_logging());
  ASSERT_EQ(server.problem(), "");
  const std::string url = server.url("v2.mivex");
  size_t logged = server.mark_log();
  signalled_mount mount(dir.path(), PRIVATE_RUN,
                        {"--mount-fs", "mnt", "--manifest", manifest, "--seed", image_path(), url});
  ASSERT_TRUE(mount.started() && wait_filesystem(mount, dir.file("mnt"))) << mount.err();
  EXPECT_EQ(compare_trees(dir.file("tree"), mount.seen_from_outside(dir.file("mnt"))), "");
  process_result unmounted = mount.run_inside({UMOUNT_PATH, dir.file("mnt")});
  EXPECT_EQ(unmounted.status, 0) << unmounted.err;
  EXPECT_EQ(mount.wait(), 0);
  expect_nothing_left(mount, url);

  size_t marked = server.mark_log();
  std::vector<std::string> requests = block_requests(
      server.access_log().substr(logged, marked - logged), block_range_of(image_bytes, 0).start);
  std::sort(requests.begin(), requests.end());
  std::vector<std::string> expected;
  for (uint32_t block : changed) {
    block_range range = block_range_of(image_bytes, block);
    expected.push_back(request_line("v2.mivex", range.start, range.end - 1));
  }
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(requests, expected);
  EXPECT_TRUE(std::regex_match(
      mount.err(),
      std::regex(
          literally(unsigned_warning(manifest) + "mivexfuse: " + url + ": unmounted; ") +
          R"(hits \d+, misses \d+; blocks from memory \d+, from disk 0, from seeds [1-9]\d*, )"
          R"(from the network 2; bytes fetched \d+ in \d+ fetches; streams refused 0\n)")))
      << mount.err();
}

// The kernel's read-ahead on the mount, in KiB, as it keeps it for the mount's device.
std::string read_ahead_kb_of(const std::string& mountpoint) {
  std::ifstream table("/proc/self/mountinfo");
  std::string line;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string id, parent, device, root, point;
    if (fields >> id >> parent >> device >> root >> point && point == mountpoint) {
      std::string value = read_file("/sys/class/bdi/" + device + "/read_ahead_kb");
      return value.substr(0, value.find('\n'));
    }
  }
  return "no mount";
}

// Set once the mount has begun, so that the kernel's answer to the server's first reply
// does not undo it: 4 MiB by default, what --read-ahead says, or the kernel's with 0.
TEST_F(mivexfuse_mount, the_kernel_reads_ahead_what_read_ahead_says) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "only root may set a mount's read-ahead";
  }
  struct read_ahead_case {
    std::vector<std::string> options;
    std::string kb;
  };
  const read_ahead_case cases[] = {{{}, "4096"},
                                   {{"--read-ahead", "2M"}, "2048"},
                                   {{"--read-ahead=1000"}, "4"},
                                   {{"--read-ahead", "0"}, "128"}};
  for (const read_ahead_case& c : cases) {
    SCOPED_TRACE(c.kb);
    fuse_mount mount(image_path(), mountpoint(), err_path(), c.options);
    ASSERT_TRUE(mount.mounted()) << read_file(err_path());
    EXPECT_EQ(std::filesystem::file_size(mountpoint() + "/image"), ext4_->size());
    EXPECT_EQ(read_ahead_kb_of(mountpoint()), c.kb);
    EXPECT_EQ(mount.unmount(), 0);
    EXPECT_EQ(without_summary(read_file(err_path())), "");
  }
}
