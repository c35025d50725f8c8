// End-to-end tests of nbdkit-mivex-filter under a real nbdkit: an ext4 image converted
// with mkmivex, served through the filter and read back with nbdcopy and with libnbd
// (whole, at random offsets, over many connections at once, its extents), damaged blocks,
// refused images, the cache parameter, and another plugin than file underneath.
#include <gtest/gtest.h>
#include <libnbd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lib/serve/random_reader.h"
#include "lib/trust/minisign.h"
#include "lib/trust/trusted_manifest.h"
#include "support/process.h"
#include "support/reference_image.h"
#include "support/serving.h"
#include "support/spawn.h"
#include "support/tampering_proxy.h"
#include "support/web_server.h"

using namespace testing_support;

namespace {

const std::string NBDKIT = NBDKIT_PATH;
const std::string NBDCOPY = NBDCOPY_PATH;
const std::string FILTER = FILTER_PATH;
const std::string MKMIVEX = MKMIVEX_PATH;
const std::string UNMIVEX = UNMIVEX_PATH;
const std::string PRLIMIT = PRLIMIT_PATH;
const uint32_t BLOCKSIZE = 65536;

// nbdkit is not built with the sanitizers, so a sanitized filter needs their runtime
// loaded first into it.
std::vector<std::string> server_environment() {
  std::string runtime = SANITIZER_RUNTIME;
  if (runtime.empty()) {
    return {};
  }
  return {"LD_PRELOAD=" + runtime};
}

process_options server_process_options() {
  process_options options;
  options.environment = server_environment();
  return options;
}

size_t count_of(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

// How an nbd_server runs: with this filter or without (to tell nbdkit's own share of
// what it takes), and the command it is started through, if any.
struct server_setup {
  bool with_filter = true;
  std::vector<std::string> launcher;
};

// An nbdkit in the foreground on a Unix socket of its own, stopped when the test ends.
// nbdkit's log filter under this one logs each connection's context into the plugin as
// it opens and closes.
class nbd_server {
 public:
  explicit nbd_server(const std::vector<std::string>& plugin_and_parameters,
                      const server_setup& setup = {})
      : process_(arguments(plugin_and_parameters, setup), [&] {
          spawn_options spawn;
          spawn.stderr_path = dir_.file("stderr");
          spawn.environment = server_environment();
          return spawn;
        }()) {
    // nbdkit writes its pid file once the socket takes connections: within a second or
    // two, but far later under ThreadSanitizer on a busy machine.
    ready_ = wait_until([&] { return file_exists(dir_.file("pid")) || process_.ended(); }, 120) &&
             !process_.ended();
  }

  ~nbd_server() { stop(); }

  bool ready() const { return ready_; }
  pid_t pid() const { return process_.pid(); }
  std::string socket() const { return dir_.file("socket"); }
  std::string uri() const { return "nbd+unix:///?socket=" + socket(); }
  bool running() { return !process_.ended(); }

  std::string err() const { return read_file(dir_.file("stderr")); }
  std::string log() const { return read_file(dir_.file("log")); }

  // Stops the server as a service manager would, and returns its exit status. The
  // clients have hung up; nbdkit is first given the time to close their connections,
  // since a connection still closing at the signal is never closed (nbdkit's own leak).
  int stop() {
    if (!process_.ended()) {
      wait_for_closes();
    }
    process_.send_signal(SIGTERM);
    return process_.wait();
  }

  // Waits until nbdkit has closed every connection whose client has hung up: it does so a
  // little after the client has gone.
  bool wait_for_closes() {
    return wait_until(
        [&] {
          std::string log = read_file(dir_.file("log"));
          size_t opened = count_of(log, " Connect export=");
          // A connection whose handshake failed after its open is closed unlogged.
          size_t closed = count_of(log, " Disconnect transactions=") +
                          count_of(err(), "error: write: NBD_OPT_GO: Broken pipe");
          return opened <= closed;
        },
        120);
  }

  // Stops the server at once, for when it cannot be stopped cleanly.
  void kill() {
    process_.send_signal(SIGKILL);
    process_.wait();
  }

 private:
  std::vector<std::string> arguments(const std::vector<std::string>& plugin_and_parameters,
                                     const server_setup& setup) {
    std::vector<std::string> argv = setup.launcher;
    argv.insert(argv.end(), {NBDKIT, "-f", "-U", dir_.file("socket"), "-P", dir_.file("pid")});
    if (setup.with_filter) {
      argv.push_back("--filter=" + FILTER);
    }
    argv.push_back("--filter=log");
    argv.insert(argv.end(), plugin_and_parameters.begin(), plugin_and_parameters.end());
    argv.push_back("logfile=" + dir_.file("log"));
    return argv;
  }

  temp_dir dir_;
  child_process process_;
  bool ready_ = false;
};

// One libnbd connection.
class nbd_client {
 public:
  explicit nbd_client(const std::string& socket, const std::string& export_name = "")
      : handle_(nbd_create()) {
    connected_ = handle_ != nullptr &&
                 nbd_add_meta_context(handle_, LIBNBD_CONTEXT_BASE_ALLOCATION) == 0 &&
                 nbd_set_export_name(handle_, export_name.c_str()) == 0 &&
                 nbd_connect_unix(handle_, socket.c_str()) == 0;
    if (!connected_) {
      problem_ = nbd_get_error() != nullptr ? nbd_get_error() : "no handle";
    }
  }
  ~nbd_client() {
    if (handle_ != nullptr) {
      nbd_close(handle_);
    }
  }
  nbd_client(const nbd_client&) = delete;
  nbd_client& operator=(const nbd_client&) = delete;

  bool connected() const { return connected_; }
  const std::string& problem() const { return problem_; }
  nbd_handle* handle() { return handle_; }

  // The bytes at `offset`, or "" with *error set to the errno the server sent.
  std::string read(uint64_t offset, size_t length, int* error) {
    std::string bytes(length, '\0');
    *error = 0;
    if (nbd_pread(handle_, bytes.data(), length, offset, 0) == -1) {
      *error = nbd_get_errno();
      return "";
    }
    return bytes;
  }

  // The whole export, read a piece at a time; "" with *error set when a read fails.
  std::string read_all(int* error, uint64_t piece = 4u << 20) {
    uint64_t size = static_cast<uint64_t>(nbd_get_size(handle_));
    std::string all;
    for (uint64_t at = 0; at < size; at += piece) {
      std::string bytes = read(at, static_cast<size_t>(std::min(piece, size - at)), error);
      if (*error != 0) {
        return "";
      }
      all += bytes;
    }
    return all;
  }

 private:
  nbd_handle* handle_;
  bool connected_ = false;
  std::string problem_;
};

bool write_all(int fd, const std::string& bytes) {
  return write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
}

// Goes through the fixed newstyle handshake up to NBD_OPT_GO for the default export,
// and is gone before the server's answer, as a client that dies or times out is. The
// server has by then opened and prepared the export for the connection. Returns whether
// every step got as far as it should.
bool hang_up_after_opt_go(const std::string& socket_path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  socket_path.copy(address.sun_path, sizeof(address.sun_path) - 1);
  char greeting[18];
  bool done = fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
              read(fd, greeting, sizeof(greeting)) == static_cast<ssize_t>(sizeof(greeting)) &&
              std::string(greeting, 16) == "NBDMAGICIHAVEOPT";
  // Nothing more is read, and the server is told so now: its answer to the option then
  // fails to be written whenever it comes, however soon that is.
  done = done && shutdown(fd, SHUT_RD) == 0;
  // Client flags: fixed newstyle. Then the option: its magic, NBD_OPT_GO (7), the length
  // of its data, an empty export name and no information requests.
  done = done && write_all(fd, be32(1)) &&
         write_all(fd, "IHAVEOPT" + be32(7) + be32(6) + be32(0) + std::string(2, '\0'));
  if (fd >= 0) {
    close(fd);
  }
  return done;
}

// The lines of nbdkit's log that report errors, from "error: " on: nbdkit puts the
// thread's name before it, which depends on the thread that noticed.
std::vector<std::string> error_lines(const std::string& log) {
  std::vector<std::string> lines;
  std::istringstream in(log);
  std::string line;
  while (std::getline(in, line)) {
    size_t at = line.find("error: ");
    if (line.rfind("nbdkit: ", 0) == 0 && at != std::string::npos) {
      lines.push_back(line.substr(at + 7));
    }
  }
  return lines;
}

// What unmivex says of an image, without its "unmivex: IMAGE: " in front.
std::string unmivex_problem(const std::string& unmivex_err, const std::string& image) {
  std::string prefix = "unmivex: " + image + ": ";
  EXPECT_EQ(unmivex_err.rfind(prefix, 0), 0u) << unmivex_err;
  std::string problem = unmivex_err.substr(prefix.size());
  if (!problem.empty() && problem.back() == '\n') {
    problem.pop_back();
  }
  return problem;
}

// The extents of base:allocation as runs of one type each, merged where they touch.
struct extent_run {
  uint64_t length = 0;
  uint32_t type = 0;
  bool operator==(const extent_run&) const = default;
};

void add_run(std::vector<extent_run>* runs, uint64_t length, uint32_t type) {
  if (!runs->empty() && runs->back().type == type) {
    runs->back().length += length;
  } else {
    runs->push_back({length, type});
  }
}

int collect_extents(void* user_data, const char* context, uint64_t, uint32_t* entries, size_t count,
                    int*) {
  auto* runs = static_cast<std::vector<extent_run>*>(user_data);
  if (std::string(context) == LIBNBD_CONTEXT_BASE_ALLOCATION) {
    for (size_t i = 0; i + 1 < count; i += 2) {
      add_run(runs, entries[i], entries[i + 1]);
    }
  }
  return 0;
}

std::ostream& operator<<(std::ostream& out, const extent_run& run) {
  return out << "{" << run.length << ", " << run.type << "}";
}

// One tree, its ext4 image and that image converted, shared by all the tests.
class nbdkit_filter : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    files_ = new temp_dir;
    serving_tools tools{MKMIVEX_PATH, UNMIVEX_PATH, MKFS_EXT4_PATH, "", "", ""};
    ext4_ = new std::string;
    problem_ = make_served_image(tools, *files_, 23, 48, image_path(), ext4_);
  }

  static void TearDownTestSuite() {
    delete ext4_;
    delete files_;
  }

  void SetUp() override { ASSERT_EQ(problem_, ""); }

  static std::string image_path() { return files_->file("fs.mivex"); }

  static temp_dir* files_;
  static std::string problem_;
  static std::string* ext4_;
  temp_dir work_;
};

temp_dir* nbdkit_filter::files_ = nullptr;
std::string nbdkit_filter::problem_;
std::string* nbdkit_filter::ext4_ = nullptr;

TEST_F(nbdkit_filter, nbdcopy_reads_back_the_ext4_image_whole) {
  nbd_server server({"file", image_path()});
  ASSERT_TRUE(server.ready()) << server.err();
  process_result copied = run_process({NBDCOPY, server.uri(), work_.file("copy")});
  EXPECT_EQ(copied.status, 0) << copied.err;
  EXPECT_EQ(copied.err, "");
  EXPECT_TRUE(same_bytes(read_file(work_.file("copy")), *ext4_));
  EXPECT_EQ(server.stop(), 0);
  EXPECT_EQ(server.err(), "");
}

TEST_F(nbdkit_filter, the_export_is_read_only_multi_conn_and_reads_anywhere_give_the_bytes) {
  nbd_server server({"file", image_path()});
  ASSERT_TRUE(server.ready()) << server.err();
  {
    nbd_client client(server.socket());
    ASSERT_TRUE(client.connected()) << client.problem();
    EXPECT_EQ(nbd_get_size(client.handle()), static_cast<int64_t>(ext4_->size()));
    EXPECT_EQ(nbd_is_read_only(client.handle()), 1);
    EXPECT_EQ(nbd_can_multi_conn(client.handle()), 1);
    EXPECT_EQ(nbd_get_block_size(client.handle(), LIBNBD_SIZE_PREFERRED), BLOCKSIZE);
    std::string zeros(4096, '\0');
    EXPECT_EQ(nbd_pwrite(client.handle(), zeros.data(), zeros.size(), 0, 0), -1);
    std::mt19937_64 generator(9);
    for (int i = 0; i < 300; ++i) {
      size_t length = 1 + generator() % 300000;
      uint64_t offset = generator() % (ext4_->size() - length + 1);
      int error = 0;
      std::string got = client.read(offset, length, &error);
      ASSERT_EQ(error, 0) << "at " << offset;
      ASSERT_TRUE(same_bytes(got, ext4_->substr(offset, length))) << "at " << offset;
    }
  }
  EXPECT_EQ(server.stop(), 0);
  EXPECT_EQ(server.err(), "");
}

TEST_F(nbdkit_filter, many_connections_at_once_share_a_small_cache_and_all_get_the_right_bytes) {
  nbd_server server({"file", image_path(), "mivex-cache=256K"});
  ASSERT_TRUE(server.ready()) << server.err();
  std::atomic<int> wrong{0};
  std::vector<std::thread> readers;
  for (uint32_t reader = 0; reader < 8; ++reader) {
    readers.emplace_back([&, reader] {
      nbd_client client(server.socket());
      std::mt19937_64 generator(200 + reader);
      for (int i = 0; i < 150 && client.connected(); ++i) {
        size_t length = 1 + generator() % 200000;
        uint64_t offset = generator() % (ext4_->size() - length + 1);
        int error = 0;
        if (client.read(offset, length, &error) != ext4_->substr(offset, length)) {
          ++wrong;
        }
      }
      if (!client.connected()) {
        ++wrong;
      }
    });
  }
  for (std::thread& reader : readers) {
    reader.join();
  }
  EXPECT_EQ(wrong.load(), 0);
  // And nbdcopy, with its own many connections and requests in flight.
  process_result copied =
      run_process({NBDCOPY, "--connections=4", "--requests=16", server.uri(), work_.file("copy")});
  EXPECT_EQ(copied.status, 0) << copied.err;
  EXPECT_TRUE(same_bytes(read_file(work_.file("copy")), *ext4_));
  EXPECT_EQ(server.stop(), 0);
  EXPECT_EQ(server.err(), "");
}

// nbdkit closes such a connection without finalizing it; its context must not stay among
// those that the read-ahead threads borrow for the sequential reads that follow.
// An image of blocks of data throughout, so that reading it whole reads ahead: its data,
// or "" when mkmivex failed.
std::string make_data_image(const temp_dir& dir, const std::string& image, uint32_t blocks = 128,
                            uint32_t seed = 41) {
  std::string data = varied_data(uint64_t{blocks} * BLOCKSIZE, seed);
  std::string raw = dir.file(std::filesystem::path(image).filename().string() + ".raw");
  write_file(raw, data);
  process_result made = run_process({MKMIVEX, raw, image});
  EXPECT_EQ(made.status, 0) << made.err;
  return made.status == 0 ? data : "";
}

TEST_F(nbdkit_filter, clients_that_hang_up_during_the_handshake_leave_the_others_served) {
  std::string data = make_data_image(work_, work_.file("data.mivex"));
  ASSERT_NE(data, "");
  nbd_server server({"file", work_.file("data.mivex")});
  ASSERT_TRUE(server.ready()) << server.err();
  for (int client = 0; client < 4; ++client) {
    EXPECT_TRUE(hang_up_after_opt_go(server.socket()));
  }
  EXPECT_TRUE(wait_until([&] { return count_of(server.err(), "Broken pipe") == 4; }, 30));
  process_result copied = run_process({NBDCOPY, server.uri(), work_.file("copy")});
  EXPECT_EQ(copied.status, 0) << copied.err;
  EXPECT_TRUE(same_bytes(read_file(work_.file("copy")), data));
  EXPECT_TRUE(server.running());
  EXPECT_EQ(error_lines(server.err()),
            std::vector<std::string>(4, "write: NBD_OPT_GO: Broken pipe"));
  // nbdkit 1.32 with a sanitizer's runtime loaded into it never ends after such
  // connections, with or without this filter (it waits on a lock in its exit handlers).
  if (server_environment().empty()) {
    EXPECT_EQ(server.stop(), 0);
  } else {
    server.kill();
  }
}

TEST_F(nbdkit_filter, all_zero_blocks_are_reported_as_holes_that_read_as_zeros) {
  std::vector<extent_run> expected;
  for (size_t at = 0; at < ext4_->size(); at += BLOCKSIZE) {
    bool zero = std::string_view(*ext4_).substr(at, BLOCKSIZE).find_first_not_of('\0') ==
                std::string_view::npos;
    add_run(&expected, BLOCKSIZE, zero ? LIBNBD_STATE_HOLE | LIBNBD_STATE_ZERO : 0);
  }
  ASSERT_GT(expected.size(), 2u);
  nbd_server server({"file", image_path()});
  ASSERT_TRUE(server.ready()) << server.err();
  std::vector<extent_run> runs;
  {
    nbd_client client(server.socket());
    ASSERT_TRUE(client.connected()) << client.problem();
    ASSERT_EQ(nbd_can_meta_context(client.handle(), LIBNBD_CONTEXT_BASE_ALLOCATION), 1);
    uint64_t size = ext4_->size();
    uint64_t covered = 0;
    while (covered < size) {
      std::vector<extent_run> answer;
      uint64_t count = std::min<uint64_t>(size - covered, 1u << 30);
      nbd_extent_callback callback{collect_extents, &answer, nullptr};
      ASSERT_EQ(nbd_block_status(client.handle(), count, covered, callback, 0), 0)
          << nbd_get_error();
      ASSERT_FALSE(answer.empty());
      for (const extent_run& run : answer) {
        uint64_t length = std::min(run.length, size - covered);
        add_run(&runs, length, run.type);
        covered += length;
      }
    }
  }
  EXPECT_EQ(runs, expected);
  EXPECT_EQ(server.stop(), 0);
  EXPECT_EQ(server.err(), "");
}

TEST_F(nbdkit_filter, a_damaged_block_fails_with_EIO_on_every_connection_and_is_reported_once) {
  uint32_t damaged = first_data_block(*ext4_, BLOCKSIZE, 30);
  ASSERT_LT(damaged + 1, ext4_->size() / BLOCKSIZE);
  std::string image = work_.file("damaged.mivex");
  write_file(image, read_file(image_path()));
  damage_block(image, damaged);
  process_result unmivex = run_process({UNMIVEX, "-t", image});
  ASSERT_EQ(unmivex.status, 1);

  nbd_server server({"file", image});
  ASSERT_TRUE(server.ready()) << server.err();
  uint64_t start = uint64_t{damaged} * BLOCKSIZE;
  for (int connection = 0; connection < 2; ++connection) {
    nbd_client client(server.socket());
    ASSERT_TRUE(client.connected()) << client.problem();
    int error = 0;
    for (uint64_t offset : {start, start + BLOCKSIZE - 1, start - 100}) {
      EXPECT_EQ(client.read(offset, 200, &error), "");
      EXPECT_EQ(error, EIO) << "at " << offset;
    }
    for (uint64_t block : {uint64_t{0}, uint64_t{damaged} - 1, uint64_t{damaged} + 1}) {
      std::string got = client.read(block * BLOCKSIZE, BLOCKSIZE, &error);
      EXPECT_EQ(error, 0) << "block " << block;
      EXPECT_TRUE(same_bytes(got, ext4_->substr(block * BLOCKSIZE, BLOCKSIZE))) << block;
    }
  }
  // One connection with one request in flight: nbdkit 1.32 can abort when a client with
  // many in flight hangs up after an error.
  process_result copied =
      run_process({NBDCOPY, "--connections=1", "--requests=1", server.uri(), work_.file("copy")});
  EXPECT_NE(copied.status, 0);
  EXPECT_NE(copied.err.find("Input/output error"), std::string::npos) << copied.err;
  EXPECT_TRUE(server.running());
  EXPECT_EQ(server.stop(), 0);
  EXPECT_EQ(error_lines(server.err()),
            std::vector<std::string>{"mivex: " + unmivex_problem(unmivex.err, image)});
}

// A single image that cannot be served stops nbdkit at start-up, in the foreground with
// status 1 and the reason; under --run the command's connections are refused with it, and
// the command's failure is nbdkit's. An image that goes bad after start-up is tried again,
// and refused again, by every connection.
TEST_F(nbdkit_filter, a_bad_header_or_index_is_reported_and_nothing_is_served) {
  std::string good = read_file(image_path());
  auto with = [&](size_t offset, const std::string& bytes) {
    std::string changed = good;
    changed.replace(offset, bytes.size(), bytes);
    return changed;
  };
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"empty", ""},
      {"short", good.substr(0, 100)},
      {"all-zero-header", with(0, std::string(136, '\0'))},
      {"odd-blocksize", with(128, be32(1000))},
      {"entries-not-increasing", with(144, be32(100))},
      {"truncated", good.substr(0, good.size() - 10)},
  };
  for (const auto& [name, bytes] : cases) {
    std::string image = work_.file(name);
    write_file(image, bytes);
    process_result unmivex = run_process({UNMIVEX, "-l", image});
    ASSERT_EQ(unmivex.status, 1) << name;
    std::string expected = "mivex: " + unmivex_problem(unmivex.err, image);
    process_result foreground = run_process(
        {NBDKIT, "-f", "-U", work_.file(name + ".sock"), "--filter=" + FILTER, "file", image},
        server_process_options());
    EXPECT_EQ(foreground.status, 1) << name;
    EXPECT_EQ(foreground.err, "nbdkit: error: " + expected + "\n") << name;
    // nbdkit runs the command through a shell that inherits what nbdkit was started with,
    // and a shell with ThreadSanitizer's runtime loaded into it crashes before it starts.
    if (std::string(SANITIZER_RUNTIME).find("tsan") == std::string::npos) {
      std::string copy = work_.file("copy");
      process_result run = run_process({NBDKIT, "-U", "-", "--filter=" + FILTER, "file", image,
                                        "--run", NBDCOPY + " \"$uri\" " + copy},
                                       server_process_options());
      EXPECT_NE(run.status, 0) << name;
      std::vector<std::string> run_errors = error_lines(run.err);
      EXPECT_GE(run_errors.size(), 2u) << run.err;
      EXPECT_EQ(std::count(run_errors.begin(), run_errors.end(), expected),
                static_cast<ptrdiff_t>(run_errors.size()))
          << run.err;
      EXPECT_FALSE(file_exists(copy)) << name;
    }

    std::string served = work_.file("served");
    std::filesystem::copy_file(image_path(), served,
                               std::filesystem::copy_options::overwrite_existing);
    nbd_server server({"file", served});
    ASSERT_TRUE(server.ready()) << server.err();
    // nbdkit writes its pid file before the filter's start-up check reads the image, and
    // serves only after it: a client served first keeps the check from reading the file
    // while it is rewritten.
    {
      nbd_client first(server.socket());
      ASSERT_TRUE(first.connected()) << name;
    }
    // nbdkit closes the connection a while after the client has gone, on a loaded machine
    // long after: until then the image is in use, and a connection to the rewritten file
    // is refused as a change under a connection rather than for what the file holds.
    ASSERT_TRUE(server.wait_for_closes()) << name;
    write_file(served, bytes);
    expected = "mivex: " + unmivex_problem(run_process({UNMIVEX, "-l", served}).err, served);
    // Every connection tries the image again, and is refused again.
    for (int connection = 0; connection < 2; ++connection) {
      nbd_client client(server.socket());
      EXPECT_FALSE(client.connected()) << name;
    }
    process_result copied = run_process({NBDCOPY, server.uri(), work_.file("copy")});
    EXPECT_NE(copied.status, 0) << name;
    EXPECT_EQ(server.stop(), 0);
    EXPECT_EQ(error_lines(server.err()), std::vector<std::string>(3, expected)) << name;
  }
}

TEST_F(nbdkit_filter, each_export_of_a_directory_is_an_image_of_its_own) {
  // The file plugin's dir= serves each file of a directory as the export of its name.
  std::filesystem::create_directory(work_.file("images"));
  std::filesystem::copy_file(image_path(), work_.file("images/fs"));
  std::string other = varied_data(3 * BLOCKSIZE, 31);
  write_file(work_.file("other.raw"), other);
  process_result made = run_process({MKMIVEX, work_.file("other.raw"), work_.file("images/other")});
  ASSERT_EQ(made.status, 0) << made.err;
  std::string bad = work_.file("images/bad");
  write_file(bad, std::string(4096, '\0'));
  process_result unmivex = run_process({UNMIVEX, "-l", bad});
  ASSERT_EQ(unmivex.status, 1);

  nbd_server server({"file", "dir=" + work_.file("images")});
  ASSERT_TRUE(server.ready()) << server.err();
  {
    nbd_client fs(server.socket(), "fs");
    nbd_client other_image(server.socket(), "other");
    nbd_client fs_again(server.socket(), "fs");
    nbd_client bad_image(server.socket(), "bad");
    ASSERT_TRUE(fs.connected()) << fs.problem();
    ASSERT_TRUE(other_image.connected()) << other_image.problem();
    ASSERT_TRUE(fs_again.connected()) << fs_again.problem();
    EXPECT_FALSE(bad_image.connected());
    int error = 0;
    EXPECT_TRUE(same_bytes(fs.read_all(&error), *ext4_));
    EXPECT_TRUE(same_bytes(other_image.read_all(&error), other));
    EXPECT_TRUE(same_bytes(fs_again.read_all(&error), *ext4_));
    EXPECT_EQ(error, 0);
  }
  EXPECT_EQ(server.stop(), 0);
  EXPECT_EQ(error_lines(server.err()), std::vector<std::string>{"mivex: export \"bad\": " +
                                                                unmivex_problem(unmivex.err, bad)});
}

// The whole export as nbdcopy reads it from a server started with these arguments.
std::string copy_through_server(const std::vector<std::string>& plugin_and_parameters,
                                const std::string& output) {
  nbd_server server(plugin_and_parameters);
  EXPECT_TRUE(server.ready()) << server.err();
  process_result copied = run_process({NBDCOPY, server.uri(), output});
  EXPECT_EQ(copied.status, 0) << copied.err;
  EXPECT_EQ(server.stop(), 0);
  EXPECT_EQ(server.err(), "");
  return read_file(output);
}

TEST_F(nbdkit_filter, mivex_cache_takes_sizes_as_nbdkit_does_and_refuses_others) {
  for (std::string size : {"0", "1M", "512k", "1G"}) {
    std::string copy =
        copy_through_server({"file", image_path(), "mivex-cache=" + size}, work_.file("copy"));
    EXPECT_TRUE(same_bytes(copy, *ext4_)) << size;
  }
  // Refused while nbdkit reads its configuration, before --run's command would start.
  process_result refused = run_process({NBDKIT, "-U", "-", "--filter=" + FILTER, "file",
                                        image_path(), "mivex-cache=12Q", "--run", "/bin/true"},
                                       server_process_options());
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "nbdkit: error: could not parse size: unknown suffix 'Q'\n");
}

TEST_F(nbdkit_filter, an_image_replaced_while_served_is_refused_to_new_connections) {
  std::string served = work_.file("served.mivex");
  std::filesystem::copy_file(image_path(), served);
  std::string other = make_data_image(work_, work_.file("other.mivex"));
  ASSERT_NE(other, "");
  uint64_t old_size = std::filesystem::file_size(served);
  uint64_t new_size = std::filesystem::file_size(work_.file("other.mivex"));
  ASSERT_NE(old_size, new_size);
  nbd_server server({"file", served});
  ASSERT_TRUE(server.ready()) << server.err();
  {
    nbd_client before(server.socket());
    ASSERT_TRUE(before.connected()) << before.problem();
    std::filesystem::rename(work_.file("other.mivex"), served);
    nbd_client after(server.socket());
    EXPECT_FALSE(after.connected());
    // The connection from before reads the file it opened, whole.
    int error = 0;
    EXPECT_TRUE(same_bytes(before.read_all(&error), *ext4_));
    EXPECT_EQ(error, 0);
  }
  EXPECT_EQ(server.stop(), 0);
  EXPECT_EQ(error_lines(server.err()),
            std::vector<std::string>{"mivex: the image has changed since it was first served (" +
                                     std::to_string(old_size) + " bytes, now " +
                                     std::to_string(new_size) +
                                     "): restart nbdkit to serve the new one"});
}

// The most reads into the plugin that were in flight at once, from nbdkit's log filter's
// lines: on any one connection's context, and on all of them together.
struct reads_in_flight {
  size_t per_connection = 0;
  size_t overall = 0;
};

reads_in_flight most_reads_in_flight(const std::string& log) {
  std::map<std::string, size_t> open;
  size_t overall = 0;
  reads_in_flight most;
  std::istringstream in(log);
  std::string line;
  while (std::getline(in, line)) {
    size_t at = line.find(" connection=");
    if (at == std::string::npos) {
      continue;
    }
    size_t end = line.find(' ', at + 1);
    std::string connection = line.substr(at + 1, end - at - 1);
    if (line.compare(end, 9, " Read id=") == 0) {
      most.per_connection = std::max(most.per_connection, ++open[connection]);
      most.overall = std::max(most.overall, ++overall);
    } else if (line.compare(end, 12, " ...Read id=") == 0) {
      --open[connection];
      --overall;
    }
  }
  return most;
}

// nbdkit's noparallel filter makes the plugin beneath serialize its requests as each of
// its modes says; nothing this filter reads ahead may call the plugin beside them.
TEST_F(nbdkit_filter, over_a_plugin_that_is_not_fully_parallel_it_calls_the_plugin_in_turn) {
  std::string data = make_data_image(work_, work_.file("data.mivex"));
  ASSERT_NE(data, "");
  for (std::string mode : {"requests", "all-requests", "connections"}) {
    nbd_server server(
        {"--filter=noparallel", "file", work_.file("data.mivex"), "serialize=" + mode});
    ASSERT_TRUE(server.ready()) << server.err();
    process_result copied = run_process({NBDCOPY, server.uri(), work_.file("copy")});
    EXPECT_EQ(copied.status, 0) << copied.err;
    EXPECT_TRUE(same_bytes(read_file(work_.file("copy")), data)) << mode;
    EXPECT_EQ(server.stop(), 0);
    EXPECT_EQ(server.err(), "");
    reads_in_flight most = most_reads_in_flight(server.log());
    EXPECT_EQ(most.per_connection, 1u) << mode;
    if (mode != "requests") {
      EXPECT_EQ(most.overall, 1u) << mode;
    }
  }
}

// The lengths of the reads into the plugin, from nbdkit's log filter's lines.
std::vector<uint64_t> plugin_read_lengths(const std::string& log) {
  std::vector<uint64_t> lengths;
  std::istringstream in(log);
  std::string line;
  while (std::getline(in, line)) {
    size_t at = line.find(" Read id=");
    size_t count = line.find(" count=0x", at == std::string::npos ? line.size() : at);
    if (at != std::string::npos && line.find(" ...Read id=") == std::string::npos &&
        count != std::string::npos) {
      lengths.push_back(std::stoull(line.substr(count + 9), nullptr, 16));
    }
  }
  return lengths;
}

// Behind nbdkit's delay filter every read of the file waits 20 ms, as a distant server's
// would: a sequential client's blocks are fetched from the plugin many to a read.
TEST_F(nbdkit_filter, a_slow_plugin_is_read_ahead_many_blocks_to_a_read) {
  const uint32_t blocks = 256;
  std::string data = make_data_image(work_, work_.file("data.mivex"), blocks);
  ASSERT_NE(data, "");
  nbd_server server({"--filter=delay", "file", work_.file("data.mivex"), "rdelay=20ms"});
  ASSERT_TRUE(server.ready()) << server.err();
  {
    nbd_client client(server.socket());
    ASSERT_TRUE(client.connected()) << client.problem();
    int error = 0;
    EXPECT_TRUE(same_bytes(client.read_all(&error, 4 * BLOCKSIZE), data));
    EXPECT_EQ(error, 0);
  }
  EXPECT_EQ(server.stop(), 0);
  EXPECT_EQ(server.err(), "");
  std::vector<uint64_t> lengths = plugin_read_lengths(server.log());
  ASSERT_FALSE(lengths.empty()) << server.log();
  // No block's stream is longer than the block and a few bytes: a longer read holds several.
  EXPECT_GT(*std::max_element(lengths.begin(), lengths.end()), BLOCKSIZE + 1024u);
  EXPECT_LT(lengths.size(), blocks / 2) << "reads into the plugin";
}

TEST_F(nbdkit_filter, works_over_another_plugin_than_file) {
  // The split plugin joins files into one disk: reads of the image cross their joins.
  std::string image = read_file(image_path());
  size_t first = image.size() / 3 + 7;
  size_t second = image.size() / 3 * 2 + 1;
  write_file(work_.file("part1"), image.substr(0, first));
  write_file(work_.file("part2"), image.substr(first, second - first));
  write_file(work_.file("part3"), image.substr(second));
  std::string copy = copy_through_server(
      {"split", work_.file("part1"), work_.file("part2"), work_.file("part3")}, work_.file("copy"));
  EXPECT_TRUE(same_bytes(copy, *ext4_));
}

// What the kernel counts of a running process: its resident memory and its threads.
struct process_usage {
  uint64_t rss_bytes = 0;
  uint64_t threads = 0;
};

process_usage usage_of(pid_t pid) {
  process_usage usage;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    std::istringstream fields(line);
    std::string key;
    uint64_t value = 0;
    fields >> key >> value;
    if (key == "VmRSS:") {
      usage.rss_bytes = value * 1024;
    } else if (key == "Threads:") {
      usage.threads = value;
    }
  }
  return usage;
}

// nbdkit starts a connection's worker threads after its handshake, while the client may
// already go on: the usage once the thread count has stayed the same for a moment.
process_usage settled_usage(pid_t pid) {
  process_usage last = usage_of(pid);
  int same = 0;
  wait_until(
      [&] {
        process_usage now = usage_of(pid);
        same = now.threads == last.threads ? same + 1 : 0;
        last = now;
        return same >= 10;
      },
      10);
  return last;
}

// Connections to `count` export names of their own, all open at once.
std::vector<std::unique_ptr<nbd_client>> connect_names(const nbd_server& server,
                                                       const std::string& prefix, int count) {
  std::vector<std::unique_ptr<nbd_client>> clients;
  for (int i = 0; i < count; ++i) {
    clients.push_back(std::make_unique<nbd_client>(server.socket(), prefix + std::to_string(i)));
  }
  return clients;
}

// The filter's read-ahead threads unless mivex-threads says otherwise.
constexpr uint64_t DEFAULT_POOL = mivex::DEFAULT_READAHEAD_THREADS;

// Why nbdkit's memory and threads tell nothing of the filter's here, or null.
const char* why_usage_says_nothing() {
  if (!server_environment().empty()) {
    return "the sanitizers' runtime loaded into nbdkit takes memory many times the filter's, "
           "and a thread of its own";
  }
  return nullptr;
}

// Clients may send any export name. Over a plugin that ignores it every name reaches the one
// image, each through a reader of its own and all through the one cache, and memory stays
// bounded however many names come one after another or are held open at once. What nbdkit
// itself takes for as many connections is read off an nbdkit without this filter.
TEST_F(nbdkit_filter, export_names_made_up_by_clients_stay_bounded_in_memory) {
  if (why_usage_says_nothing() != nullptr) {
    GTEST_SKIP() << why_usage_says_nothing();
  }
  const uint64_t budget = 16u << 20;
  const uint64_t slack = 64u << 20;
  const int held = 20;
  std::string image = work_.file("data.mivex");
  std::string data = make_data_image(work_, image, 512, 43);
  ASSERT_NE(data, "");
  process_usage nbdkit_idle;
  process_usage nbdkit_held;
  {
    nbd_server plain({"file", image}, server_setup{false, {}});
    ASSERT_TRUE(plain.ready()) << plain.err();
    nbdkit_idle = usage_of(plain.pid());
    auto clients = connect_names(plain, "held-", held);
    for (const auto& client : clients) {
      ASSERT_TRUE(client->connected()) << client->problem();
      // Served as it is, the compressed image, read as the filter's clients read below, so
      // that nbdkit grows as much for its own requests.
      int error = 0;
      client->read_all(&error, BLOCKSIZE);
      ASSERT_EQ(error, 0);
    }
    nbdkit_held = settled_usage(plain.pid());
  }
  ASSERT_GT(nbdkit_held.threads, nbdkit_idle.threads);

  nbd_server server({"file", image, "mivex-cache=16M"});
  ASSERT_TRUE(server.ready()) << server.err();
  std::mt19937_64 generator(17);
  for (int name = 0; name < 100; ++name) {
    nbd_client client(server.socket(), "made-up-" + std::to_string(name));
    ASSERT_TRUE(client.connected()) << name << ": " << client.problem();
    for (int i = 0; i < 16; ++i) {
      uint64_t offset = generator() % (data.size() - BLOCKSIZE);
      int error = 0;
      ASSERT_TRUE(
          same_bytes(client.read(offset, BLOCKSIZE, &error), data.substr(offset, BLOCKSIZE)))
          << name << " at " << offset;
    }
  }
  // nbdkit ends a connection's threads a little after the client has gone.
  auto idle_threads = [&] {
    return usage_of(server.pid()).threads <= nbdkit_idle.threads + DEFAULT_POOL;
  };
  EXPECT_TRUE(wait_until(idle_threads, 30));
  process_usage after_names = usage_of(server.pid());
  EXPECT_LE(after_names.rss_bytes, budget + slack);
  EXPECT_LE(after_names.threads, nbdkit_idle.threads + DEFAULT_POOL);
  {
    auto clients = connect_names(server, "held-", held);
    for (const auto& client : clients) {
      ASSERT_TRUE(client->connected()) << client->problem();
      int error = 0;
      ASSERT_TRUE(same_bytes(client->read_all(&error, BLOCKSIZE), data));
    }
    process_usage while_held = usage_of(server.pid());
    EXPECT_LE(while_held.rss_bytes, budget + slack);
    EXPECT_LE(while_held.threads, nbdkit_held.threads + DEFAULT_POOL);
  }
  EXPECT_TRUE(wait_until(idle_threads, 30));
  EXPECT_LE(usage_of(server.pid()).rss_bytes, budget + slack);
  EXPECT_EQ(server.stop(), 0);
  EXPECT_EQ(server.err(), "");
}

// Two images read whole at once, each larger than the cache: with a cache each, nbdkit
// would grow by twice the budget.
TEST_F(nbdkit_filter, the_images_of_a_directory_share_one_cache_budget) {
  if (why_usage_says_nothing() != nullptr) {
    GTEST_SKIP() << why_usage_says_nothing();
  }
  const uint64_t budget = 24u << 20;
  std::filesystem::create_directory(work_.file("images"));
  std::string one = make_data_image(work_, work_.file("images/one"), 640, 51);
  std::string two = make_data_image(work_, work_.file("images/two"), 640, 52);
  ASSERT_NE(one, "");
  ASSERT_NE(two, "");
  nbd_server server({"file", "dir=" + work_.file("images"), "mivex-cache=24M"});
  ASSERT_TRUE(server.ready()) << server.err();
  {
    nbd_client first(server.socket(), "one");
    nbd_client second(server.socket(), "two");
    ASSERT_TRUE(first.connected()) << first.problem();
    ASSERT_TRUE(second.connected()) << second.problem();
    uint64_t before = usage_of(server.pid()).rss_bytes;
    int first_error = 0;
    int second_error = 0;
    std::string got_one;
    std::thread reader([&] { got_one = first.read_all(&first_error, 256u << 10); });
    std::string got_two = second.read_all(&second_error, 256u << 10);
    reader.join();
    EXPECT_TRUE(same_bytes(got_one, one));
    EXPECT_TRUE(same_bytes(got_two, two));
    uint64_t grown = usage_of(server.pid()).rss_bytes - before;
    // Beside the cache nbdkit takes its threads' heaps, the inflating contexts and the
    // streams read ahead: about 12 MiB here, up to 14 on a busy machine. A cache for each
    // image would add another 24.
    EXPECT_LE(grown, budget + budget * 3 / 4) << "nbdkit grew by " << grown << " bytes";
  }
  EXPECT_EQ(server.stop(), 0);
  EXPECT_EQ(server.err(), "");
}

// Images of random data (every block stored, every stream of one length) have one index
// whatever their bytes.
struct noise_images {
  std::string a_data, b_data;
  std::string a, b;
};

noise_images two_noise_images(uint32_t blocks) {
  noise_images images;
  images.a_data = noise(blocks * BLOCKSIZE, 71);
  images.b_data = noise(blocks * BLOCKSIZE, 72);
  images.a = reference_image(images.a_data, BLOCKSIZE, 6, blocks);
  images.b = reference_image(images.b_data, BLOCKSIZE, 6, blocks);
  size_t index_end = 136 + 4 * (blocks + 1);
  EXPECT_EQ(images.a.size(), images.b.size());
  EXPECT_EQ(images.a.substr(0, index_end), images.b.substr(0, index_end));
  return images;
}

// Where block 0's stream starts in an image: its first index entry.
uint64_t first_stream(const std::string& image) {
  uint64_t offset = 0;
  for (size_t i = 136; i < 140; ++i) {
    offset = offset << 8 | static_cast<uint8_t>(image[i]);
  }
  return offset;
}

// Two exports of a directory whose images differ in every byte but not in their size,
// header or index: each serves its own bytes, read after the other, at once, and again.
TEST_F(nbdkit_filter, two_random_images_of_one_index_in_a_directory_each_serve_their_own_bytes) {
  noise_images images = two_noise_images(24);
  std::filesystem::create_directory(work_.file("images"));
  write_file(work_.file("images/a"), images.a);
  write_file(work_.file("images/b"), images.b);
  nbd_server server({"file", "dir=" + work_.file("images")});
  ASSERT_TRUE(server.ready()) << server.err();
  int error = 0;
  {
    nbd_client a(server.socket(), "a");
    ASSERT_TRUE(a.connected()) << a.problem();
    EXPECT_TRUE(same_bytes(a.read_all(&error, BLOCKSIZE), images.a_data));
    EXPECT_EQ(error, 0);
    nbd_client b(server.socket(), "b");
    ASSERT_TRUE(b.connected()) << b.problem();
    EXPECT_TRUE(same_bytes(b.read_all(&error, BLOCKSIZE), images.b_data));
    EXPECT_EQ(error, 0);
    EXPECT_TRUE(same_bytes(a.read_all(&error), images.a_data));
    EXPECT_EQ(error, 0);
  }
  EXPECT_TRUE(server.wait_for_closes());
  {
    // Kept while idle, each name's reader finds its own blocks again.
    nbd_client b(server.socket(), "b");
    ASSERT_TRUE(b.connected()) << b.problem();
    EXPECT_TRUE(same_bytes(b.read_all(&error), images.b_data));
    EXPECT_EQ(error, 0);
  }
  EXPECT_EQ(server.stop(), 0);
  EXPECT_EQ(server.err(), "");
}

// An image is replaced by another of the same size, header and index, whose blocks the
// cache holds from the old one: overwritten in place after the old one's last connection,
// or renamed over it while a connection reads the old file. The next connection's first
// cached block tells it; the old reader's reads fail from then on, old connection's too, and
// the connection after serves the new image whole.
TEST_F(nbdkit_filter, an_image_replaced_by_one_of_the_same_index_never_serves_old_blocks) {
  const uint32_t blocks = 32;
  noise_images images = two_noise_images(blocks);
  for (bool renamed : {false, true}) {
    SCOPED_TRACE(renamed ? "renamed over it" : "overwritten in place");
    std::string served = work_.file("served.mivex");
    write_file(served, images.a);
    nbd_server server({"file", served});
    ASSERT_TRUE(server.ready()) << server.err();
    int error = 0;
    {
      auto before = std::make_unique<nbd_client>(server.socket());
      ASSERT_TRUE(before->connected()) << before->problem();
      EXPECT_TRUE(same_bytes(before->read_all(&error), images.a_data));
      ASSERT_EQ(error, 0);
      if (renamed) {
        write_file(work_.file("new.mivex"), images.b);
        std::filesystem::rename(work_.file("new.mivex"), served);
      } else {
        before.reset();
        ASSERT_TRUE(server.wait_for_closes());
        write_file(served, images.b);
      }
      nbd_client after(server.socket());
      ASSERT_TRUE(after.connected()) << after.problem();
      size_t failed = 0;
      for (uint32_t k = 0; k < blocks; ++k) {
        std::string got = after.read(uint64_t{k} * BLOCKSIZE, BLOCKSIZE, &error);
        if (error != 0) {
          EXPECT_EQ(error, EIO) << k;
          ++failed;
          continue;
        }
        EXPECT_TRUE(same_bytes(got, images.b_data.substr(uint64_t{k} * BLOCKSIZE, BLOCKSIZE))) << k;
      }
      EXPECT_EQ(failed, blocks);
      if (before) {
        before->read(0, BLOCKSIZE, &error);
        EXPECT_EQ(error, EIO);
      }
    }
    EXPECT_TRUE(server.wait_for_closes());
    {
      nbd_client later(server.socket());
      ASSERT_TRUE(later.connected()) << later.problem();
      EXPECT_TRUE(same_bytes(later.read_all(&error), images.b_data));
      EXPECT_EQ(error, 0);
    }
    EXPECT_EQ(server.stop(), 0);
    EXPECT_EQ(error_lines(server.err()),
              std::vector<std::string>{
                  "mivex: the image has changed since it was first served (the stored checksum "
                  "of block 0 at offset " +
                  std::to_string(first_stream(images.a)) +
                  " is not that of its cached copy): reads of the old one fail, and new "
                  "connections serve the new one"});
  }
}

// The image of `data` with two of its blocks swapped, which the image's own index must tell
// apart from that of `data`: the same size and header, the same blocks in another order.
std::string swapped_blocks(const std::string& data, uint32_t first, uint32_t second) {
  std::string swapped = data;
  swapped.replace(uint64_t{first} * BLOCKSIZE, BLOCKSIZE, data, uint64_t{second} * BLOCKSIZE,
                  BLOCKSIZE);
  swapped.replace(uint64_t{second} * BLOCKSIZE, BLOCKSIZE, data, uint64_t{first} * BLOCKSIZE,
                  BLOCKSIZE);
  return swapped;
}

// The file is replaced by another of the same size, header and blocks, whose index differs:
// connections opened before go on reading the old image, a new one to the same name is
// refused, a new name serves the new image beside the old, and once the old image's last
// connection has gone its name serves the new image too.
TEST_F(nbdkit_filter, an_image_replaced_by_one_of_the_same_size_is_told_by_its_index) {
  const uint32_t blocks = 16;
  std::string old_data = varied_data(blocks * BLOCKSIZE, 61);
  std::string new_data = swapped_blocks(old_data, 1, 2);
  std::string old_image = reference_image(old_data, BLOCKSIZE, 6, blocks);
  std::string new_image = reference_image(new_data, BLOCKSIZE, 6, blocks);
  ASSERT_EQ(old_image.size(), new_image.size());
  ASSERT_EQ(old_image.substr(0, 136), new_image.substr(0, 136));
  ASSERT_NE(old_image.substr(136, 4 * (blocks + 1)), new_image.substr(136, 4 * (blocks + 1)));
  std::string served = work_.file("served.mivex");
  write_file(served, old_image);
  nbd_server server({"file", served});
  ASSERT_TRUE(server.ready()) << server.err();
  int error = 0;
  {
    nbd_client before(server.socket());
    ASSERT_TRUE(before.connected()) << before.problem();
    EXPECT_TRUE(
        same_bytes(before.read(0, 3 * BLOCKSIZE, &error), old_data.substr(0, 3 * BLOCKSIZE)));
    write_file(work_.file("new.mivex"), new_image);
    std::filesystem::rename(work_.file("new.mivex"), served);
    nbd_client after(server.socket());
    EXPECT_FALSE(after.connected());
    nbd_client other_name(server.socket(), "other");
    ASSERT_TRUE(other_name.connected()) << other_name.problem();
    // Both images are served at once, each whole, through the one cache.
    for (int round = 0; round < 2; ++round) {
      EXPECT_TRUE(same_bytes(before.read_all(&error), old_data)) << round;
      EXPECT_EQ(error, 0);
      EXPECT_TRUE(same_bytes(other_name.read_all(&error), new_data)) << round;
      EXPECT_EQ(error, 0);
    }
  }
  EXPECT_TRUE(server.wait_for_closes());
  {
    nbd_client later(server.socket());
    ASSERT_TRUE(later.connected()) << later.problem();
    EXPECT_TRUE(same_bytes(later.read_all(&error), new_data));
    EXPECT_EQ(error, 0);
  }
  EXPECT_EQ(server.stop(), 0);
  EXPECT_EQ(error_lines(server.err()),
            std::vector<std::string>{"mivex: the image has changed since it was first served (its "
                                     "index is not the one it had (entry 2)): restart nbdkit to "
                                     "serve the new one"});
}

// An image that claims a billion blocks, in a sparse file long enough to hold their index,
// beside sound ones: it is refused, with unmivex's words, and the others are served as if
// it were not there. nbdkit runs with its address space limited, as a service may be, so
// that an index reserved from what the header claims would fail.
TEST_F(nbdkit_filter, a_giant_sparse_image_in_a_directory_is_refused_and_the_others_served) {
  std::filesystem::create_directory(work_.file("images"));
  std::filesystem::copy_file(image_path(), work_.file("images/fs"));
  const uint32_t claimed = 1000000000;
  std::string giant = work_.file("images/giant");
  std::string header = read_file_prefix(image_path(), 128) + be32(512) + be32(claimed) +
                       be32(136 + 4 * (claimed + 1));
  write_file(giant, header + std::string(4096 - header.size(), '\0'));
  std::filesystem::resize_file(giant, 5ull << 30);
  process_result unmivex = run_process({UNMIVEX, "-l", giant});
  ASSERT_EQ(unmivex.status, 1);
  server_setup setup;
  if (server_environment().empty()) {
    setup.launcher = {PRLIMIT, "--as=" + std::to_string(3ull << 30)};
  } else {
    std::cout << "(nbdkit runs without an address-space limit: the sanitizers' runtime reserves "
                 "more address space than any limit would leave)\n";
  }
  nbd_server server({"file", "dir=" + work_.file("images")}, setup);
  ASSERT_TRUE(server.ready()) << server.err();
  {
    nbd_client before(server.socket(), "fs");
    ASSERT_TRUE(before.connected()) << before.problem();
    for (int attempt = 0; attempt < 2; ++attempt) {
      nbd_client refused(server.socket(), "giant");
      EXPECT_FALSE(refused.connected());
    }
    nbd_client after(server.socket(), "fs");
    ASSERT_TRUE(after.connected()) << after.problem();
    int error = 0;
    EXPECT_TRUE(same_bytes(before.read_all(&error), *ext4_));
    EXPECT_TRUE(same_bytes(after.read_all(&error), *ext4_));
    EXPECT_EQ(error, 0);
  }
  EXPECT_TRUE(server.running());
  EXPECT_EQ(server.stop(), 0);
  std::string expected = "mivex: export \"giant\": " + unmivex_problem(unmivex.err, giant);
  EXPECT_EQ(error_lines(server.err()), std::vector<std::string>(2, expected));
}

TEST_F(nbdkit_filter, mivex_threads_takes_a_count_of_read_ahead_threads_and_refuses_others) {
  std::string data = make_data_image(work_, work_.file("data.mivex"));
  ASSERT_NE(data, "");
  for (std::string threads : {"0", "1", "16"}) {
    std::string copy = copy_through_server(
        {"file", work_.file("data.mivex"), "mivex-threads=" + threads}, work_.file("copy"));
    EXPECT_TRUE(same_bytes(copy, data)) << threads;
  }
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"-1", "nbdkit: error: mivex-threads must be from 0 to 1024\n"},
      {"1025", "nbdkit: error: mivex-threads must be from 0 to 1024\n"},
      {"four", "nbdkit: error: mivex-threads: empty string where we expected a number\n"},
  };
  for (const auto& [value, message] : refused) {
    process_result run =
        run_process({NBDKIT, "-U", "-", "--filter=" + FILTER, "file", work_.file("data.mivex"),
                     "mivex-threads=" + value, "--run", "/bin/true"},
                    server_process_options());
    EXPECT_EQ(run.status, 1) << value;
    EXPECT_EQ(run.err, message) << value;
  }
}

// The cache holds whole blocks: an image of blocks larger than it is refused at open,
// saying which parameter raises it, rather than inflated anew at every read; with no cache
// at all, the operator's choice, it is served by inflating in pieces.
TEST_F(nbdkit_filter, an_image_of_blocks_larger_than_the_cache_is_refused_naming_mivex_cache) {
  std::string data = varied_data(8 * 131072, 71);
  write_file(work_.file("big.raw"), data);
  process_result made =
      run_process({MKMIVEX, "-b", "131072", work_.file("big.raw"), work_.file("big.mivex")});
  ASSERT_EQ(made.status, 0) << made.err;
  const std::string refusal =
      "blocks of 131072 bytes do not fit in the cache of 65536 bytes: raise it with "
      "mivex-cache= to at least the block size, or serve uncached with mivex-cache=0";
  // A single image is refused at start-up, an image of a directory when it is asked for.
  process_result single =
      run_process({NBDKIT, "-f", "-U", work_.file("single.sock"), "--filter=" + FILTER, "file",
                   work_.file("big.mivex"), "mivex-cache=64K"},
                  server_process_options());
  EXPECT_EQ(single.status, 1);
  EXPECT_EQ(single.err, "nbdkit: error: mivex: " + refusal + "\n");
  std::filesystem::create_directory(work_.file("images"));
  std::filesystem::copy_file(work_.file("big.mivex"), work_.file("images/big"));
  {
    nbd_server server({"file", "dir=" + work_.file("images"), "mivex-cache=64K"});
    ASSERT_TRUE(server.ready()) << server.err();
    nbd_client refused(server.socket(), "big");
    EXPECT_FALSE(refused.connected());
    EXPECT_EQ(server.stop(), 0);
    EXPECT_EQ(error_lines(server.err()),
              std::vector<std::string>{"mivex: export \"big\": " + refusal});
  }
  std::string copy =
      copy_through_server({"file", work_.file("big.mivex"), "mivex-cache=0"}, work_.file("copy"));
  EXPECT_TRUE(same_bytes(copy, data));
}

// Signed manifests. The images are of random data, whose blocks are all stored, so that every
// block's stream has one length and another block's stream put in its place is a sound zlib
// stream, with its own valid checksum, that only the manifest can tell.

const std::string MINISIGN = MINISIGN_PATH;
const uint32_t SIGNED_BLOCKS = 16;

// What minisign and unmivex make, without a password: "" or what went wrong.
std::string make_signing_key(const std::string& key) {
  process_result made = run_process({MINISIGN, "-G", "-W", "-p", key + ".pub", "-s", key + ".sec"});
  return made.status == 0 ? "" : made.err;
}

std::string sign_file(const std::string& key, const std::string& file) {
  process_result signed_file = run_process({MINISIGN, "-S", "-s", key + ".sec", "-m", file});
  return signed_file.status == 0 ? "" : signed_file.err;
}

std::string make_manifest(const std::string& image, const std::string& manifest) {
  process_result made = run_process({UNMIVEX, "--make-manifest", manifest, image});
  return made.status == 0 && made.err.empty() ? "" : made.err;
}

// An image, its manifest beside it (IMAGE.manifest) and the manifest's signature, with the
// key that made it (KEY.pub).
struct signed_image {
  std::string data;
  std::string path;
  std::string manifest;
  std::string key;
};

std::string sign_image(const std::string& image_bytes, const std::string& path,
                       const std::string& key) {
  write_file(path, image_bytes);
  std::string problem = make_manifest(path, path + ".manifest");
  return problem.empty() ? sign_file(key, path + ".manifest") : problem;
}

// Block `block`'s stream replaced by block `from`'s, of the same length.
std::string with_stream_of(const std::string& image, uint32_t block, uint32_t from) {
  block_range to = block_range_of(image, block);
  block_range source = block_range_of(image, from);
  EXPECT_EQ(to.end - to.start, source.end - source.start);
  std::string tampered = image;
  tampered.replace(to.start, to.end - to.start,
                   image.substr(source.start, source.end - source.start));
  return tampered;
}

// Reads the whole export 4 KiB at a time, and a read across block `bad`'s start: every read
// that touches the block fails with EIO, every other gives `data`'s bytes. Returns the bytes
// of block `bad` that came, which must be none.
size_t read_all_but_block(nbd_client* client, const std::string& data, uint32_t bad) {
  const uint64_t piece = 4096;
  uint64_t bad_start = uint64_t{bad} * BLOCKSIZE;
  size_t leaked = 0;
  int error = 0;
  for (uint64_t at = 0; at < data.size(); at += piece) {
    std::string got = client->read(at, piece, &error);
    bool in_bad = at >= bad_start && at < bad_start + BLOCKSIZE;
    if (in_bad) {
      EXPECT_EQ(error, EIO) << at;
      leaked += got.size();
    } else {
      EXPECT_EQ(error, 0) << at;
      EXPECT_TRUE(same_bytes(got, data.substr(at, piece))) << at;
    }
  }
  std::string across = client->read(bad_start - piece, 2 * piece, &error);
  EXPECT_EQ(error, EIO);
  return leaked + across.size();
}

std::string unsigned_notice_of(const std::string& manifest) {
  return manifest +
         " is not signed, and no mivex-trust= is given: blocks are checked against it, but "
         "nothing vouches for the manifest itself";
}

// The words a reader gives to a block its manifest refuses.
std::string refused_block(uint32_t block, bool is_signed) {
  return "block " + std::to_string(block) + " does not match the " +
         (is_signed ? "signed manifest" : "manifest");
}

class nbdkit_filter_manifest : public nbdkit_filter {
 protected:
  void SetUp() override {
    nbdkit_filter::SetUp();
    data_ = noise(uint64_t{SIGNED_BLOCKS} * BLOCKSIZE, 81);
    image_ = reference_image(data_, BLOCKSIZE, 6, SIGNED_BLOCKS);
    key_ = work_.file("key");
    ASSERT_EQ(make_signing_key(key_), "");
    ASSERT_EQ(sign_image(image_, work_.file("image.mivex"), key_), "");
    tampered_ = with_stream_of(image_, 5, 9);
  }

  // A directory holding the image as "good" and, with block 5 swapped, as "bad", each with
  // the good one's signed manifest beside it; "" when it could not be made.
  std::string good_and_bad_copies() {
    std::string dir = work_.file("images");
    if (std::filesystem::exists(dir + "/bad")) {
      return dir;
    }
    std::filesystem::create_directory(dir);
    if (!sign_image(image_, dir + "/good", key_).empty()) {
      return "";
    }
    write_file(dir + "/bad", tampered_);
    for (std::string suffix : {".manifest", ".manifest.minisig"}) {
      std::filesystem::copy_file(dir + "/good" + suffix, dir + "/bad" + suffix);
    }
    return dir;
  }

  // Serves good_and_bad_copies() with and without read-ahead, and uncached, running `reads`
  // on each server: block 5 of "bad" is named once, and nothing else is said.
  void serve_good_and_bad_copies(const std::function<void(nbd_server& server)>& reads) {
    std::string dir = good_and_bad_copies();
    ASSERT_FALSE(dir.empty());
    for (std::string setting : {"mivex-threads=0", "mivex-threads=8", "mivex-cache=0"}) {
      SCOPED_TRACE(setting);
      nbd_server server({"file", "dir=" + dir, "mivex-trust=" + key_ + ".pub", setting});
      ASSERT_TRUE(server.ready()) << server.err();
      reads(server);
      EXPECT_EQ(server.stop(), 0);
      EXPECT_EQ(error_lines(server.err()),
                std::vector<std::string>{"mivex: export \"bad\": " + refused_block(5, true)});
    }
  }

  std::vector<std::string> trusted(const std::string& manifest) {
    return {"mivex-manifest=" + manifest, "mivex-trust=" + key_ + ".pub"};
  }

  std::string data_;
  std::string image_;
  std::string tampered_;
  std::string key_;
};

// Without a manifest the swapped stream is served as block 5, since its checksum is sound;
// with one, over the file plugin and over curl behind a proxy that swaps it, none of its
// bytes reach a client, every read that touches it fails, and the block is named once.
TEST_F(nbdkit_filter_manifest, a_swapped_stream_never_reaches_a_client_and_is_named_once) {
  std::string manifest = work_.file("image.mivex.manifest");
  write_file(work_.file("tampered.mivex"), tampered_);
  {
    nbd_server unchecked({"file", work_.file("tampered.mivex")});
    ASSERT_TRUE(unchecked.ready()) << unchecked.err();
    nbd_client client(unchecked.socket());
    ASSERT_TRUE(client.connected()) << client.problem();
    int error = 0;
    EXPECT_TRUE(same_bytes(client.read(5 * BLOCKSIZE, BLOCKSIZE, &error),
                           data_.substr(9 * BLOCKSIZE, BLOCKSIZE)));
  }

  ASSERT_EQ(why_no_tampering_proxy(), "");
  std::filesystem::create_directory(work_.file("site"));
  std::filesystem::copy_file(work_.file("image.mivex"), work_.file("site/image.mivex"));
  std::filesystem::create_directory(work_.file("web"));
  std::filesystem::create_directory(work_.file("proxy"));
  web_server web(work_.file("web"), work_.file("site"), {});
  ASSERT_EQ(web.problem(), "");
  tampering_proxy proxy(work_.file("proxy"), web, {});
  ASSERT_EQ(proxy.problem(), "");
  block_range swapped = block_range_of(image_, 5);
  block_range from = block_range_of(image_, 9);
  proxy.replace_bytes("/image.mivex", swapped.start,
                      image_.substr(from.start, from.end - from.start));

  const std::vector<std::pair<std::string, std::vector<std::string>>> plugins = {
      {"file", {"file", work_.file("tampered.mivex")}},
      {"curl", {"curl", proxy.url("image.mivex")}},
  };
  for (const auto& [name, plugin] : plugins) {
    for (bool is_signed : {true, false}) {
      SCOPED_TRACE(name + (is_signed ? ", signed" : ", unsigned"));
      std::vector<std::string> arguments = plugin;
      if (is_signed) {
        for (const std::string& argument : trusted(manifest)) {
          arguments.push_back(argument);
        }
      } else {
        arguments.push_back("mivex-manifest=" + manifest);
      }
      nbd_server server(arguments);
      ASSERT_TRUE(server.ready()) << server.err();
      for (int connection = 0; connection < 2; ++connection) {
        nbd_client client(server.socket());
        ASSERT_TRUE(client.connected()) << client.problem();
        EXPECT_EQ(read_all_but_block(&client, data_, 5), 0u);
      }
      EXPECT_EQ(server.stop(), 0);
      std::vector<std::string> expected;
      if (!is_signed) {
        expected.push_back("mivex: " + unsigned_notice_of(manifest));
      }
      expected.push_back("mivex: " + refused_block(5, is_signed));
      EXPECT_EQ(error_lines(server.err()), expected);
    }
  }
  EXPECT_GT(proxy.tampered_answers(), 0u);
}

// What the trust library says of a manifest with this signature and key: the sentence
// the filter must pass on.
std::string library_refusal(const std::string& manifest_bytes, const std::string& signature,
                            const std::string& key_file) {
  mivex::minisign_public_key key;
  std::string problem = mivex::parse_minisign_public_key(read_file(key_file), &key);
  EXPECT_EQ(problem, "");
  mivex::trusted_manifest loaded;
  return mivex::load_manifest(reinterpret_cast<const uint8_t*>(manifest_bytes.data()),
                              manifest_bytes.size(), &signature, &key, &loaded);
}

// What refuses an image of `image_size` bytes whose manifest is another image's.
std::string other_size_problem(uint64_t image_size, uint64_t other_size) {
  return "the image is " + std::to_string(image_size) + " bytes long, and its manifest says " +
         std::to_string(other_size);
}

// A bad key, manifest or signature stops nbdkit before it serves, in the foreground with
// one line that names it; under --run the command is never run. A manifest of another image
// stops it at the image's check, and under --run refuses the command's connections.
TEST_F(nbdkit_filter_manifest, a_manifest_that_cannot_be_trusted_stops_the_server) {
  std::string manifest_bytes = read_file(work_.file("image.mivex.manifest"));
  std::string signature = read_file(work_.file("image.mivex.manifest.minisig"));
  ASSERT_EQ(make_signing_key(work_.file("other-key")), "");
  // Of another size: an image of the same index would pass the check of its index, and have
  // every block refused instead.
  std::string other_data = noise(uint64_t{SIGNED_BLOCKS + 2} * BLOCKSIZE, 82);
  ASSERT_EQ(sign_image(reference_image(other_data, BLOCKSIZE, 6, SIGNED_BLOCKS + 2),
                       work_.file("other.mivex"), key_),
            "");
  std::string other_manifest = read_file(work_.file("other.mivex.manifest"));
  std::string other_signature = read_file(work_.file("other.mivex.manifest.minisig"));
  std::string altered = manifest_bytes;
  altered[64 + 32 * 3] = static_cast<char>(altered[64 + 32 * 3] ^ 1);
  std::string truncated = manifest_bytes.substr(0, manifest_bytes.size() - 32);

  struct refusal_case {
    std::string name;
    std::string manifest;
    std::string signature;
    std::string key;
    std::string words;  // a part of the refusal, whatever the library's sentence is
  };
  std::string key = key_ + ".pub";
  const std::vector<refusal_case> cases = {
      {"wrong key", manifest_bytes, signature, work_.file("other-key.pub"), "another key"},
      {"altered manifest", altered, signature, key, "does not match the manifest"},
      {"truncated manifest", truncated, signature, key, "does not match the manifest"},
      {"signature of another file", manifest_bytes, other_signature, key,
       "does not match the manifest"},
  };
  for (const refusal_case& refused : cases) {
    SCOPED_TRACE(refused.name);
    std::string path = work_.file("served.manifest");
    write_file(path, refused.manifest);
    write_file(path + ".minisig", refused.signature);
    std::string problem = library_refusal(refused.manifest, refused.signature, refused.key);
    EXPECT_NE(problem.find(refused.words), std::string::npos) << problem;
    std::vector<std::string> common = {"--filter=" + FILTER, "file", work_.file("image.mivex"),
                                       "mivex-manifest=" + path, "mivex-trust=" + refused.key};
    std::vector<std::string> foreground = {NBDKIT, "-f", "-U", work_.file("socket")};
    foreground.insert(foreground.end(), common.begin(), common.end());
    process_result stopped = run_process(foreground, server_process_options());
    EXPECT_EQ(stopped.status, 1);
    EXPECT_EQ(stopped.err, "nbdkit: error: mivex: mivex-manifest=" + path + ": " + problem + "\n");
    std::vector<std::string> with_run = {NBDKIT, "-U", "-"};
    with_run.insert(with_run.end(), common.begin(), common.end());
    with_run.insert(with_run.end(), {"--run", "touch " + work_.file("ran")});
    process_result run = run_process(with_run, server_process_options());
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, stopped.err);
    EXPECT_FALSE(file_exists(work_.file("ran")));
  }

  // Taken unsigned, a manifest is still refused when it is not whole.
  {
    std::string path = work_.file("unsigned.manifest");
    write_file(path, truncated);
    mivex::trusted_manifest loaded;
    std::string problem = mivex::load_manifest(reinterpret_cast<const uint8_t*>(truncated.data()),
                                               truncated.size(), nullptr, nullptr, &loaded);
    EXPECT_NE(problem.find("truncated"), std::string::npos) << problem;
    process_result stopped =
        run_process({NBDKIT, "-f", "-U", work_.file("socket"), "--filter=" + FILTER, "file",
                     work_.file("image.mivex"), "mivex-manifest=" + path},
                    server_process_options());
    EXPECT_EQ(stopped.status, 1);
    EXPECT_EQ(stopped.err, "nbdkit: error: mivex: mivex-manifest=" + path + ": " + problem + "\n");
  }

  // The manifest of another image, soundly signed, is refused at the image's check.
  std::string path = work_.file("other.mivex.manifest");
  process_result stopped =
      run_process({NBDKIT, "-f", "-U", work_.file("socket"), "--filter=" + FILTER, "file",
                   work_.file("image.mivex"), "mivex-manifest=" + path, "mivex-trust=" + key},
                  server_process_options());
  EXPECT_EQ(stopped.status, 1);
  std::vector<std::string> stop_lines = error_lines(stopped.err);
  ASSERT_EQ(stop_lines.size(), 1u) << stopped.err;
  EXPECT_EQ(stop_lines[0],
            "mivex: " + other_size_problem(image_.size(),
                                           std::filesystem::file_size(work_.file("other.mivex"))));
  if (std::string(SANITIZER_RUNTIME).find("tsan") == std::string::npos) {
    std::string copy = work_.file("copy");
    process_result run = run_process(
        {NBDKIT, "-U", "-", "--filter=" + FILTER, "file", work_.file("image.mivex"),
         "mivex-manifest=" + path, "mivex-trust=" + key, "--run", NBDCOPY + " \"$uri\" " + copy},
        server_process_options());
    EXPECT_NE(run.status, 0);
    std::vector<std::string> run_lines = error_lines(run.err);
    EXPECT_GE(run_lines.size(), 2u) << run.err;
    EXPECT_EQ(std::count(run_lines.begin(), run_lines.end(), stop_lines[0]),
              static_cast<ptrdiff_t>(run_lines.size()))
        << run.err;
    EXPECT_FALSE(file_exists(copy));
  }

  // A key file that is not a key.
  write_file(work_.file("not-a-key"), "untrusted comment: nothing\nAAAA\n");
  mivex::minisign_public_key parsed;
  std::string key_problem =
      mivex::parse_minisign_public_key(read_file(work_.file("not-a-key")), &parsed);
  EXPECT_NE(key_problem, "");
  process_result bad_key =
      run_process({NBDKIT, "-f", "-U", work_.file("socket"), "--filter=" + FILTER, "file",
                   work_.file("image.mivex"), "mivex-manifest=" + path,
                   "mivex-trust=" + work_.file("not-a-key")},
                  server_process_options());
  EXPECT_EQ(bad_key.status, 1);
  EXPECT_EQ(bad_key.err, "nbdkit: error: mivex: mivex-trust=" + work_.file("not-a-key") + ": " +
                             key_problem + "\n");
}

// Per export name, the bytes read from the plugin at or past `from` (the first block's
// stream), by nbdkit's log filter's lines: what the name's own connections fetched of blocks.
std::map<std::string, uint64_t> block_bytes_read(const std::string& log, uint64_t from) {
  std::map<std::string, std::string> export_of;
  std::map<std::string, uint64_t> bytes;
  std::istringstream in(log);
  std::string line;
  while (std::getline(in, line)) {
    size_t connection = line.find(" connection=");
    if (connection == std::string::npos) {
      continue;
    }
    std::string id =
        line.substr(connection + 12, line.find(' ', connection + 12) - connection - 12);
    size_t name = line.find(" Connect export=");
    if (name != std::string::npos) {
      export_of[id] = line.substr(name + 16, line.find(' ', name + 16) - name - 16);
      continue;
    }
    size_t offset = line.find(" Read id=");
    size_t count = line.find(" count=0x");
    if (offset == std::string::npos || count == std::string::npos ||
        line.find(" ...Read id=") != std::string::npos) {
      continue;
    }
    uint64_t at = std::stoull(line.substr(line.find(" offset=0x") + 10), nullptr, 16);
    if (at >= from) {
      bytes[export_of[id]] += std::stoull(line.substr(count + 9), nullptr, 16);
    }
  }
  return bytes;
}

// In dir= mode, names whose manifests have one root reach one reader: a block read through
// one is not read again through the other. An image of the same index and other bytes has
// another root, and its own reader and blocks.
TEST_F(nbdkit_filter_manifest, names_of_one_root_share_one_reader_and_names_of_two_never_do) {
  std::string dir = work_.file("images");
  std::filesystem::create_directory(dir);
  ASSERT_EQ(sign_image(image_, dir + "/a", key_), "");
  for (std::string suffix : {"", ".manifest", ".manifest.minisig"}) {
    std::filesystem::copy_file(dir + "/a" + suffix, dir + "/a2" + suffix);
  }
  std::string b_data = noise(uint64_t{SIGNED_BLOCKS} * BLOCKSIZE, 82);
  std::string b_image = reference_image(b_data, BLOCKSIZE, 6, SIGNED_BLOCKS);
  ASSERT_EQ(b_image.substr(0, first_stream(b_image)), image_.substr(0, first_stream(image_)));
  ASSERT_EQ(sign_image(b_image, dir + "/b", key_), "");

  nbd_server server({"file", "dir=" + dir, "mivex-trust=" + key_ + ".pub"});
  ASSERT_TRUE(server.ready()) << server.err();
  int error = 0;
  for (auto [name, data] :
       {std::pair{"a", &data_}, {"a2", &data_}, {"b", &b_data}, {"a2", &data_}}) {
    nbd_client client(server.socket(), name);
    ASSERT_TRUE(client.connected()) << client.problem();
    EXPECT_TRUE(same_bytes(client.read_all(&error, BLOCKSIZE), *data)) << name;
    EXPECT_EQ(error, 0);
  }
  EXPECT_EQ(server.stop(), 0);
  EXPECT_EQ(server.err(), "");
  std::map<std::string, uint64_t> fetched = block_bytes_read(server.log(), first_stream(image_));
  uint64_t blocks_bytes = image_.size() - first_stream(image_);
  EXPECT_GE(fetched["a"], blocks_bytes);
  EXPECT_EQ(fetched["a2"], 0u);
  EXPECT_GE(fetched["b"], blocks_bytes);
}

// In dir= mode, names of one root share a reader but each reads its own file: a block that
// one name's copy holds swapped fails for that name's connection alone, is named once by it,
// and is served to the other name from its sound copy, with or without read-ahead (whose
// threads may read through either connection), and uncached.
TEST_F(nbdkit_filter_manifest, a_bad_copy_of_one_name_leaves_the_good_copy_of_another_served) {
  serve_good_and_bad_copies([&](nbd_server& server) {
    int error = 0;
    // The bad name first, alone: whatever reads ahead for it reads its copy.
    nbd_client bad(server.socket(), "bad");
    ASSERT_TRUE(bad.connected()) << bad.problem();
    EXPECT_EQ(read_all_but_block(&bad, data_, 5), 0u);
    nbd_client good(server.socket(), "good");
    ASSERT_TRUE(good.connected()) << good.problem();
    EXPECT_TRUE(same_bytes(good.read_all(&error, BLOCKSIZE / 2), data_));
    EXPECT_EQ(error, 0);
    // The block stays failed for the bad name's connection, cached now or not.
    EXPECT_EQ(bad.read(5 * BLOCKSIZE, BLOCKSIZE, &error), "");
    EXPECT_EQ(error, EIO);
    nbd_client good_again(server.socket(), "good");
    ASSERT_TRUE(good_again.connected()) << good_again.problem();
    EXPECT_TRUE(same_bytes(good_again.read(5 * BLOCKSIZE, BLOCKSIZE, &error),
                           data_.substr(5 * BLOCKSIZE, BLOCKSIZE)));
    EXPECT_EQ(error, 0);
  });
}

// A bad copy's damage is known for its name while the image is served, as a mount knows a
// damaged block: the name's later connections, one after another and several at once, fail
// the block without reading it from the plugin again, and it is named once.
TEST_F(nbdkit_filter_manifest, a_bad_copy_is_read_and_named_once_for_all_connections_to_its_name) {
  serve_good_and_bad_copies([&](nbd_server& server) {
    int error = 0;
    {
      nbd_client first(server.socket(), "bad");
      ASSERT_TRUE(first.connected()) << first.problem();
      EXPECT_EQ(read_all_but_block(&first, data_, 5), 0u);
    }
    ASSERT_TRUE(server.wait_for_closes());
    size_t logged = server.log().size();
    {
      nbd_client again(server.socket(), "bad");
      ASSERT_TRUE(again.connected()) << again.problem();
      EXPECT_EQ(again.read(5 * BLOCKSIZE, BLOCKSIZE, &error), "");
      EXPECT_EQ(error, EIO);
    }
    {
      nbd_client one(server.socket(), "bad");
      nbd_client other(server.socket(), "bad");
      for (nbd_client* client : {&one, &other}) {
        ASSERT_TRUE(client->connected()) << client->problem();
        EXPECT_EQ(client->read(5 * BLOCKSIZE + 4096, 4096, &error), "");
        EXPECT_EQ(error, EIO);
      }
    }
    ASSERT_TRUE(server.wait_for_closes());
    EXPECT_EQ(block_bytes_read(server.log().substr(logged), first_stream(image_)),
              (std::map<std::string, uint64_t>{}));
    {
      nbd_client last(server.socket(), "bad");
      ASSERT_TRUE(last.connected()) << last.problem();
      EXPECT_EQ(read_all_but_block(&last, data_, 5), 0u);
      nbd_client good(server.socket(), "good");
      ASSERT_TRUE(good.connected()) << good.problem();
      EXPECT_TRUE(same_bytes(good.read_all(&error, BLOCKSIZE / 2), data_));
      EXPECT_EQ(error, 0);
    }
  });
}

// With mivex-trust= a name is served only with a manifest beside it, signed by the key, of
// its image: each refusal is one line that names what is wrong. Without it, what manifest
// there is is checked and said once to be unsigned, and an image without one is served as
// before.
TEST_F(nbdkit_filter_manifest, in_a_directory_each_name_is_refused_or_served_by_its_manifest) {
  std::string dir = work_.file("images");
  std::filesystem::create_directory(dir);
  std::string other_data = noise(uint64_t{SIGNED_BLOCKS + 2} * BLOCKSIZE, 83);
  std::string other_image = reference_image(other_data, BLOCKSIZE, 6, SIGNED_BLOCKS + 2);
  ASSERT_EQ(sign_image(other_image, dir + "/other-image", key_), "");
  for (std::string name : {"good", "unsigned", "forged", "other"}) {
    ASSERT_EQ(sign_image(image_, dir + "/" + name, key_), "");
  }
  write_file(dir + "/plain", image_);
  std::filesystem::remove(dir + "/unsigned.manifest.minisig");
  std::filesystem::copy_file(dir + "/other-image.manifest.minisig",
                             dir + "/forged.manifest.minisig",
                             std::filesystem::copy_options::overwrite_existing);
  for (std::string suffix : {".manifest", ".manifest.minisig"}) {
    std::filesystem::copy_file(dir + "/other-image" + suffix, dir + "/other" + suffix,
                               std::filesystem::copy_options::overwrite_existing);
  }
  std::string other_problem = other_size_problem(image_.size(), other_image.size());
  std::string forged_problem =
      library_refusal(read_file(dir + "/forged.manifest"),
                      read_file(dir + "/forged.manifest.minisig"), key_ + ".pub");
  EXPECT_NE(forged_problem, "");

  for (bool with_trust : {true, false}) {
    SCOPED_TRACE(with_trust ? "with mivex-trust" : "without");
    std::vector<std::string> arguments = {"file", "dir=" + dir};
    if (with_trust) {
      arguments.push_back("mivex-trust=" + key_ + ".pub");
    }
    nbd_server server(arguments);
    ASSERT_TRUE(server.ready()) << server.err();
    std::map<std::string, int> served;
    for (std::string name : {"plain", "unsigned", "forged", "other", "good", "good", "unsigned"}) {
      nbd_client client(server.socket(), name);
      int error = 0;
      if (client.connected() && same_bytes(client.read_all(&error), data_) && error == 0) {
        ++served[name];
      }
    }
    EXPECT_EQ(server.stop(), 0);
    std::vector<std::string> lines = error_lines(server.err());
    if (with_trust) {
      EXPECT_EQ(served, (std::map<std::string, int>{{"good", 2}}));
      ASSERT_EQ(lines.size(), 5u) << server.err();
      EXPECT_EQ(lines[0],
                "mivex: export \"plain\": no manifest plain.manifest beside the image, "
                "which mivex-trust= requires");
      EXPECT_EQ(lines[1],
                "mivex: export \"unsigned\": no signature unsigned.manifest.minisig "
                "beside unsigned.manifest, which mivex-trust= requires");
      EXPECT_EQ(lines[2], "mivex: export \"forged\": forged.manifest: " + forged_problem);
      EXPECT_EQ(lines[3], "mivex: export \"other\": " + other_problem);
      EXPECT_EQ(lines[4], lines[1]);
    } else {
      // "forged" and "unsigned" have one root with "good", whose reader the first of them
      // opened: it alone is said to be unsigned.
      EXPECT_EQ(served, (std::map<std::string, int>{
                            {"plain", 1}, {"unsigned", 2}, {"forged", 1}, {"good", 2}}));
      ASSERT_EQ(lines.size(), 2u) << server.err();
      EXPECT_EQ(lines[0], "mivex: export \"unsigned\": " + unsigned_notice_of("unsigned.manifest"));
      EXPECT_EQ(lines[1], "mivex: export \"other\": " + other_problem);
    }
  }
}

// Over curl, the image is renamed on the web server under an open connection, for another
// of the same size, header and index. The blocks read before are the manifest's and stay
// served; each block read after is the other image's, refused and named, and no byte of it
// reaches a client, through the old connection or a new one.
TEST_F(nbdkit_filter_manifest,
       an_image_renamed_over_under_an_open_connection_is_refused_block_by_block) {
  ASSERT_EQ(why_no_web_server(false), "");
  std::string site = work_.file("site");
  std::filesystem::create_directory(site);
  write_file(site + "/image.mivex", image_);
  // The web server keeps no stat cache: it serves the file renamed over at once.
  std::filesystem::create_directory(work_.file("web"));
  web_server web(work_.file("web"), site, {});
  ASSERT_EQ(web.problem(), "");
  std::vector<std::string> arguments = {"curl", web.url("image.mivex"), "mivex-threads=0"};
  for (const std::string& argument : trusted(work_.file("image.mivex.manifest"))) {
    arguments.push_back(argument);
  }
  nbd_server server(arguments);
  ASSERT_TRUE(server.ready()) << server.err();
  std::string other_data = noise(uint64_t{SIGNED_BLOCKS} * BLOCKSIZE, 84);
  std::string other = reference_image(other_data, BLOCKSIZE, 6, SIGNED_BLOCKS);
  ASSERT_EQ(other.substr(0, first_stream(other)), image_.substr(0, first_stream(image_)));
  int error = 0;
  {
    nbd_client before(server.socket());
    ASSERT_TRUE(before.connected()) << before.problem();
    const uint32_t read_before = SIGNED_BLOCKS - 2;
    EXPECT_TRUE(same_bytes(before.read(0, uint64_t{read_before} * BLOCKSIZE, &error),
                           data_.substr(0, uint64_t{read_before} * BLOCKSIZE)));
    ASSERT_EQ(error, 0);
    write_file(site + "/new.mivex", other);
    std::filesystem::rename(site + "/new.mivex", site + "/image.mivex");
    for (uint32_t block = read_before; block < SIGNED_BLOCKS; ++block) {
      std::string got = before.read(uint64_t{block} * BLOCKSIZE, BLOCKSIZE, &error);
      EXPECT_EQ(error, EIO) << block;
      EXPECT_EQ(got, "");
    }
    nbd_client after(server.socket());
    ASSERT_TRUE(after.connected()) << after.problem();
    EXPECT_TRUE(same_bytes(after.read(0, BLOCKSIZE, &error), data_.substr(0, BLOCKSIZE)));
    EXPECT_EQ(error, 0);
    after.read(uint64_t{SIGNED_BLOCKS - 1} * BLOCKSIZE, BLOCKSIZE, &error);
    EXPECT_EQ(error, EIO);
  }
  EXPECT_EQ(server.stop(), 0);
  EXPECT_EQ(error_lines(server.err()),
            (std::vector<std::string>{"mivex: " + refused_block(SIGNED_BLOCKS - 2, true),
                                      "mivex: " + refused_block(SIGNED_BLOCKS - 1, true)}));
}

}  // namespace
