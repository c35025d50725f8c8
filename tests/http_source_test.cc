// Tests of reading an image in place from a web server: a real lighttpd on 127.0.0.1,
// over HTTP and HTTPS, serving files, redirects and small CGI scripts that misbehave on
// purpose. What comes back is compared byte for byte with the file served, and each
// refusal with the whole sentence it must be.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "lib/http/http_source.h"
#include "lib/serve/random_reader.h"
#include "support/built_tools.h"
#include "support/process.h"
#include "support/reference_image.h"
#include "support/serving.h"
#include "support/web_server.h"

using namespace testing_support;

namespace {

// Answers a range of image.mivex beside it as the query asks: "short" stops the body
// halfway (and "shortlength" too, after a Content-Length of the whole range), "long" goes
// on past the range, "nosize" leaves the size out of Content-Range, "flaky" answers every
// second request with 503, "stall" waits before each answer but the first byte's,
// "headers" redirects to itself with 40 KiB of headers each time; no validator in any
// case but "moody", which has an ETag and answers as the file "mood" beside it says: a
// status, the whole file, no ETag or another one.
const char RANGE_SCRIPT[] = R"(#!/bin/sh
here=${SCRIPT_FILENAME%/*}
file="$here/image.mivex"
size=$(stat -c %s "$file")
if [ "$QUERY_STRING" = flaky ]; then
  count=$(cat "$here/count" 2>/dev/null || echo 0)
  echo $((count + 1)) >"$here/count"
  if [ $((count % 2)) -eq 1 ]; then
    printf 'Status: 503\r\nContent-Length: 0\r\n\r\n'
    exit 0
  fi
fi
if [ "$QUERY_STRING" = headers ]; then
  printf 'Status: 302\r\nLocation: /script/range.cgi?headers\r\n'
  filler=$(head -c 1000 /dev/zero | tr '\0' x)
  for n in $(seq 40); do printf 'X-Filler-%s: %s\r\n' "$n" "$filler"; done
  printf '\r\n'
  exit 0
fi
etag='"moody-1"'
if [ "$QUERY_STRING" = moody ]; then
  mood=$(cat "$here/mood" 2>/dev/null)
  case "$mood" in
    404 | 410 | 412) printf 'Status: %s\r\nContent-Length: 0\r\n\r\n' "$mood"; exit 0 ;;
    redirect) printf 'Status: 302\r\nLocation: /elsewhere.mivex\r\nContent-Length: 0\r\n\r\n'; exit 0 ;;
    whole)
      printf 'Status: 200\r\nContent-Type: application/octet-stream\r\n'
      printf 'Content-Length: %s\r\n\r\n' "$size"
      cat "$file"
      exit 0 ;;
    noetag) etag= ;;
    otheretag) etag='"moody-2"' ;;
  esac
fi
[ "$QUERY_STRING" = stall ] && [ "$HTTP_RANGE" != bytes=0-0 ] && sleep 3
range=${HTTP_RANGE#bytes=}
first=${range%-*}
last=${range#*-}
[ "$last" -lt "$size" ] || last=$((size - 1))
length=$((last - first + 1))
total=$size
send=$length
case "$QUERY_STRING" in
  short*) [ "$length" -gt 1 ] && send=$((length / 2)) ;;
  long) [ "$length" -gt 1 ] && send=$((length + 100000)) ;;
  nosize) total='*' ;;
  badlength) [ "$length" -gt 1 ] && send=$((length / 2)) ;;
  otherrange) [ "$length" -gt 1 ] && first=$((first + 1)) && length=$((length - 1)) && send=$length ;;
esac
printf 'Status: 206\r\nContent-Type: application/octet-stream\r\n'
[ "$QUERY_STRING" = moody ] && [ -n "$etag" ] && printf 'ETag: %s\r\n' "$etag"
printf 'Content-Range: bytes %s-%s/%s\r\n' "$first" "$last" "$total"
case "$QUERY_STRING" in
  short | long) ;;
  badlength) printf 'Content-Length: %s\r\n' "$send" ;;
  *) printf 'Content-Length: %s\r\n' "$length" ;;
esac
printf '\r\n'
tail -c +$((first + 1)) "$file" | head -c "$send"
)";

// Redirects, a folder that ignores ranges, one that needs a token, one that needs a
// password, one without ETags (so pinned by Last-Modified), and the script above, whose
// answers lighttpd leaves as they are rather than cutting the range out itself.
const char SITE_CONFIG[] = R"(
url.redirect = ("^/old/(.*)$" => "/$1", "^/loop/(.*)$" => "/loop/$1",
                "^/auth/old/(.*)$" => "/auth/$1")
auth.backend = "plain"
$HTTP["url"] =~ "^/auth/" {
  auth.require = ("" => ("method" => "basic", "realm" => "images", "require" => "valid-user"))
}
$HTTP["url"] =~ "^/norange/" { server.range-requests = "disable" }
$HTTP["url"] =~ "^/script/" { server.range-requests = "disable" }
$HTTP["url"] =~ "^/noetag/" { static-file.etags = "disable" }
$HTTP["url"] =~ "^/private/" {
  $REQUEST_HEADER["X-Token"] != "sesame" { url.access-deny = ("") }
}
cgi.assign = (".cgi" => "/bin/sh")
)";

const char RANGES_IGNORED[] =
    "the server does not answer range requests (it sends the whole file), so the image cannot "
    "be read in place: use a web server that answers range requests (lighttpd or nginx), or "
    "download the image";

class http_source_test : public ::testing::Test {
 protected:
  void SetUp() override {
    www_ = dir_.file("www");
    for (const char* folder :
         {"", "/norange", "/noetag", "/private", "/auth", "/script", "/empty"}) {
      std::filesystem::create_directories(www_ + folder);
    }
    data_ = noise((3 << 20) + 12345, 7);
    for (const char* folder : {"", "/norange", "/noetag", "/private", "/auth", "/script"}) {
      write_file(www_ + folder + "/image.mivex", data_);
    }
    write_file(www_ + "/empty/image.mivex", "");
    write_file(www_ + "/script/range.cgi", RANGE_SCRIPT);
    write_file(dir_.file("users"), "reader:secret\nother:p@ss-4731\n");
  }

  // Starts a server for the site; skips the test where none can run.
  std::unique_ptr<web_server> serve(bool tls) {
    std::string why = why_no_web_server(tls);
    if (!why.empty()) {
      return nullptr;
    }
    if (tls && !file_exists(dir_.file("server.pem"))) {
      EXPECT_EQ(make_certificate(dir_.path()), "");
    }
    auto server = std::make_unique<web_server>(
        dir_.path(), www_,
        web_server_options{tls, SITE_CONFIG + std::string("auth.backend.plain.userfile = \"") +
                                    dir_.file("users") + "\"\n"});
    EXPECT_EQ(server->problem(), "");
    return server;
  }

  mivex::http_options options(bool tls) {
    mivex::http_options o;
    if (tls) {
      o.ca_file = dir_.file("server.pem");
    }
    o.retry_ms = 600;
    o.on_problem = [this](const std::string& problem) {
      std::lock_guard<std::mutex> lock(problems_mutex_);
      problems_.push_back(problem);
    };
    return o;
  }

  std::unique_ptr<mivex::http_source> open(const std::string& url, const mivex::http_options& o) {
    std::string problem;
    std::string warning;
    auto source = mivex::http_source::open(url, o, &problem, &warning);
    EXPECT_NE(source, nullptr) << problem;
    EXPECT_EQ(problem, "");
    warning_ = warning;
    return source;
  }

  // What opening `url` says, when it must fail.
  std::string refusal(const std::string& url, const mivex::http_options& o) {
    std::string problem;
    std::string warning;
    auto source = mivex::http_source::open(url, o, &problem, &warning);
    EXPECT_EQ(source, nullptr) << url;
    return problem;
  }

  // Reads the whole object in pieces of `piece` bytes.
  static std::string read_all(mivex::http_source& source, size_t piece) {
    std::string got;
    std::vector<uint8_t> buffer(piece);
    for (uint64_t offset = 0;; offset += piece) {
      int64_t n = source.read_at(buffer.data(), piece, offset);
      if (n <= 0) {
        EXPECT_EQ(n, 0) << "at " << offset;
        return got;
      }
      got.append(reinterpret_cast<char*>(buffer.data()), static_cast<size_t>(n));
    }
  }

  // Reads `length` bytes at `offset`: the bytes, or "" with *result the -errno.
  static std::string read_range(mivex::http_source& source, uint64_t offset, size_t length,
                                int64_t* result) {
    std::vector<uint8_t> buffer(length);
    *result = source.read_at(buffer.data(), length, offset);
    return *result > 0 ? std::string(reinterpret_cast<char*>(buffer.data()), *result) : "";
  }

  // The access log once it holds `text`; lighttpd writes it out about once a second.
  static std::string logged(const web_server& server, const std::string& text) {
    std::string log;
    wait_until(
        [&] {
          log = server.access_log();
          return log.find(text) != std::string::npos;
        },
        10);
    return log;
  }

  // The access log once `text` stands in it `times` times (lighttpd may write its lines a
  // while after the answers), or as it is after the deadline.
  static std::string logged_times(const web_server& server, const std::string& text, size_t times) {
    std::string log;
    wait_until(
        [&] {
          log = server.access_log();
          return occurrences(log, text) >= times;
        },
        30);
    return log;
  }

  static size_t occurrences(const std::string& log, const std::string& text) {
    size_t count = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) {
      ++count;
    }
    return count;
  }

  std::vector<std::string> problems() {
    std::lock_guard<std::mutex> lock(problems_mutex_);
    return problems_;
  }

  temp_dir dir_;
  std::string www_;
  std::string data_;
  std::string warning_;
  std::mutex problems_mutex_;
  std::vector<std::string> problems_;
};

// Reads `size` bytes through `read` on `threads` threads at once, each taking every
// `threads`-th piece of `piece` bytes.
std::string read_in_threads(unsigned threads, size_t piece, size_t size,
                            const std::function<int64_t(uint8_t*, size_t, uint64_t)>& read) {
  std::string got(size, '\0');
  std::vector<std::thread> readers;
  for (unsigned k = 0; k < threads; ++k) {
    readers.emplace_back([&, k] {
      for (size_t offset = k * piece; offset < size; offset += threads * piece) {
        size_t length = std::min(piece, size - offset);
        EXPECT_EQ(read(reinterpret_cast<uint8_t*>(got.data()) + offset, length, offset),
                  static_cast<int64_t>(length))
            << offset;
      }
    });
  }
  for (std::thread& reader : readers) {
    reader.join();
  }
  return got;
}

#define SERVE_OR_SKIP(server, tls)          \
  auto server = serve(tls);                 \
  if (server == nullptr) {                  \
    GTEST_SKIP() << why_no_web_server(tls); \
  }                                         \
  ASSERT_EQ(server->problem(), "")

TEST_F(http_source_test, reads_the_whole_file_back_over_http_and_https) {
  size_t earlier = 0;
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "https" : "http");
    SERVE_OR_SKIP(server, tls);
    auto source = open(server->url("image.mivex"), options(tls));
    ASSERT_NE(source, nullptr);
    EXPECT_EQ(warning_, "");
    EXPECT_EQ(source->size(), data_.size());
    EXPECT_EQ(read_all(*source, (1 << 20) - 1), data_);
    // Past the end: short at the end, nothing after it.
    int64_t n = 0;
    EXPECT_EQ(read_range(*source, data_.size() - 10, 100, &n), data_.substr(data_.size() - 10));
    EXPECT_EQ(read_range(*source, data_.size(), 100, &n), "");
    EXPECT_EQ(n, 0);
    EXPECT_EQ(problems(), std::vector<std::string>{});
    // HTTP/2 answers have no reason phrase; the message gives the usual one.
    EXPECT_EQ(refusal(server->url("missing.mivex"), options(tls)),
              server->url("missing.mivex") + ": the server answered 404 Not Found");
    // TLS brings HTTP/2 with it, and the reads went over it. Both servers log to the
    // same file: the lines of this one follow those of the one before.
    std::string log = logged(*server, tls ? "HTTP/2.0 206" : "HTTP/1.1 206").substr(earlier);
    earlier += log.size();
    EXPECT_NE(log.find(tls ? "HTTP/2.0 206" : "HTTP/1.1 206"), std::string::npos) << log;
    EXPECT_EQ(log.find(tls ? "HTTP/1.1" : "HTTP/2.0"), std::string::npos) << log;
  }
}

TEST_F(http_source_test, refuses_a_certificate_that_does_not_verify) {
  SERVE_OR_SKIP(server, true);
  temp_dir other;
  ASSERT_EQ(make_certificate(other.path()), "");
  std::string url = server->url("image.mivex");
  struct refusal_case {
    std::string name;
    std::string ca_file;
  };
  for (const refusal_case& c : std::vector<refusal_case>{
           {"the system's store", ""}, {"another certificate", other.file("server.pem")}}) {
    SCOPED_TRACE(c.name);
    mivex::http_options o = options(true);
    o.ca_file = c.ca_file;
    std::string against = c.ca_file.empty() ? "the system's certificate store"
                                            : "the certificates of " + c.ca_file + " alone";
    EXPECT_EQ(refusal(url, o),
              url + ": SSL certificate problem: self-signed certificate (checked against " +
                  against + ")");
  }
}

TEST_F(http_source_test, many_threads_read_random_ranges) {
  SERVE_OR_SKIP(server, false);
  mivex::http_options o = options(false);
  o.max_connections = 4;  // fewer than the readers, so that they wait for one another
  auto source = open(server->url("image.mivex"), o);
  ASSERT_NE(source, nullptr);
  std::atomic<int> wrong{0};
  std::vector<std::thread> readers;
  for (uint32_t k = 0; k < 16; ++k) {
    readers.emplace_back([&, k] {
      std::mt19937 random(k);
      for (int read = 0; read < 100; ++read) {
        uint64_t offset = random() % data_.size();
        size_t length = 1 + random() % (256 << 10);
        int64_t n = 0;
        std::string got = read_range(*source, offset, length, &n);
        if (got != data_.substr(offset, length)) {
          ++wrong;
        }
      }
    });
  }
  for (std::thread& reader : readers) {
    reader.join();
  }
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(problems(), std::vector<std::string>{});
}

// Threads of this process, by /proc.
int threads_now() {
  auto entries = std::filesystem::directory_iterator("/proc/self/task");
  return static_cast<int>(std::distance(begin(entries), end(entries)));
}

// Sockets this process holds, by /proc.
int open_sockets() {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    std::string target = std::filesystem::read_symlink(entry.path(), error).string();
    count += target.rfind("socket:", 0) == 0 ? 1 : 0;
  }
  return count;
}

// A program opens the image, checks it, then forks into the background and reads there:
// open keeps no connection and no thread, the connections of its first reads are closed
// before the fork, and the child's reads make their own.
TEST_F(http_source_test, opening_keeps_no_connection_and_a_forked_child_reads) {
  SERVE_OR_SKIP(server, true);
  int sockets = open_sockets();
  int threads = threads_now();
  auto source = open(server->url("image.mivex"), options(true));
  ASSERT_NE(source, nullptr);
  EXPECT_EQ(open_sockets(), sockets);
  EXPECT_EQ(threads_now(), threads);
  int64_t n = 0;
  EXPECT_EQ(read_range(*source, 0, 4096, &n), data_.substr(0, 4096));
  EXPECT_GT(open_sockets(), sockets);
  source->close_connections();
  EXPECT_EQ(open_sockets(), sockets);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::vector<uint8_t> buffer(data_.size());
    n = source->read_at(buffer.data(), buffer.size(), 0);
    bool same = n == static_cast<int64_t>(data_.size()) &&
                std::memcmp(buffer.data(), data_.data(), data_.size()) == 0;
    _exit(same ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// The benchmarks' stand-in for a distant server passes every byte, both ways, over many
// connections at once.
TEST_F(http_source_test, reads_through_the_delay_proxy_of_the_benchmarks) {
  SERVE_OR_SKIP(server, false);
  spawn_options spawn;
  spawn.stdout_path = dir_.file("proxy.out");
  child_process proxy({DELAY_PROXY_PATH, "0", std::to_string(server->port()), "20"}, spawn);
  ASSERT_TRUE(proxy.started());
  std::string port;
  ASSERT_TRUE(wait_until(
      [&] {
        std::string out = read_file(spawn.stdout_path);
        port =
            out.rfind("port ", 0) == 0 && out.back() == '\n' ? out.substr(5, out.size() - 6) : "";
        return !port.empty();
      },
      10));
  auto source = open("http://127.0.0.1:" + port + "/image.mivex", options(false));
  ASSERT_NE(source, nullptr);
  std::string got = read_in_threads(16, 100000, data_.size(),
                                    [&](uint8_t* buffer, size_t length, uint64_t offset) {
                                      return source->read_at(buffer, length, offset);
                                    });
  EXPECT_TRUE(got == data_);
  EXPECT_EQ(problems(), std::vector<std::string>{});
}

TEST_F(http_source_test, a_server_that_stops_fails_reads_and_serves_again_when_back) {
  SERVE_OR_SKIP(server, false);
  std::string url = server->url("image.mivex");
  auto source = open(url, options(false));
  ASSERT_NE(source, nullptr);
  int64_t n = 0;
  EXPECT_EQ(read_range(*source, 0, 4096, &n), data_.substr(0, 4096));
  for (int outage = 1; outage <= 2; ++outage) {
    SCOPED_TRACE("outage " + std::to_string(outage));
    server->stop();
    for (int read = 0; read < 2; ++read) {
      EXPECT_EQ(read_range(*source, 8192, 4096, &n), "");
      EXPECT_EQ(n, -EIO);
    }
    // Once for each stretch of failures, not for each read.
    std::vector<std::string> told = problems();
    ASSERT_EQ(told.size(), static_cast<size_t>(outage));
    EXPECT_EQ(told.back().rfind(url +
                                    ": cannot read bytes 8192 to 12287: Failed to connect to "
                                    "127.0.0.1 port " +
                                    std::to_string(server->port()),
                                0),
              0u)
        << told.back();
    ASSERT_TRUE(server->start()) << server->problem();
    EXPECT_EQ(read_range(*source, 8192, 4096, &n), data_.substr(8192, 4096));
  }
}

TEST_F(http_source_test, an_object_replaced_is_never_mixed_in) {
  SERVE_OR_SKIP(server, false);
  struct replace_case {
    std::string folder;
    size_t new_size;
    std::string why;  // what the message says changed
  };
  std::vector<replace_case> cases = {
      {"", data_.size(), "its ETag is now"},
      {"", data_.size() + 1, "its size is now " + std::to_string(data_.size() + 1) + " bytes"},
      {"noetag/", data_.size(), "it was modified "},
  };
  for (const replace_case& c : cases) {
    SCOPED_TRACE(c.folder + " " + std::to_string(c.new_size));
    problems_.clear();
    std::string path = www_ + "/" + c.folder + "image.mivex";
    write_file(path, data_);
    std::string url = server->url(c.folder + "image.mivex");
    auto source = open(url, options(false));
    ASSERT_NE(source, nullptr);
    int64_t n = 0;
    EXPECT_EQ(read_range(*source, 0, 65536, &n), data_.substr(0, 65536));
    // Another object under the same name, a little later than the first.
    write_file(path + ".new", noise(c.new_size, 99));
    struct stat status {};
    ASSERT_EQ(stat(path.c_str(), &status), 0);
    timespec later[2] = {{status.st_mtime + 5, 0}, {status.st_mtime + 5, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, (path + ".new").c_str(), later, 0), 0);
    std::filesystem::rename(path + ".new", path);
    for (uint64_t offset = 0; offset < data_.size(); offset += 500000) {
      EXPECT_EQ(read_range(*source, offset, 65536, &n), "") << offset;
      EXPECT_EQ(n, -EIO);
    }
    // Even the first object put back is not taken again: it is no longer known to be it.
    write_file(path, data_);
    EXPECT_EQ(read_range(*source, 0, 65536, &n), "");
    EXPECT_EQ(n, -EIO);
    std::vector<std::string> told = problems();
    ASSERT_EQ(told.size(), 1u);
    std::string start = url + ": the image changed on the server after it was opened (" + c.why;
    EXPECT_EQ(told[0].rfind(start, 0), 0u) << told[0];
    EXPECT_NE(told[0].find("); its reads fail until it is opened again"), std::string::npos)
        << told[0];
  }
}

TEST_F(http_source_test, refuses_what_cannot_be_read_in_place) {
  SERVE_OR_SKIP(server, false);
  std::string base = server->url("");
  std::string gone = "http://127.0.0.1:" + std::to_string(server->port());
  struct refusal_case {
    std::string path;
    std::string problem;  // after "URL: "
  };
  std::vector<refusal_case> cases = {
      {"missing.mivex", "the server answered 404 Not Found"},
      {"private/image.mivex", "the server answered 403 Forbidden"},
      {"norange/image.mivex", RANGES_IGNORED},
      {"script/range.cgi?nosize",
       "the server does not give the file's size, so the image cannot be read in place"},
      {"empty/image.mivex", "the file is empty"},
      {"loop/image.mivex", "Maximum (8) redirects followed"},
  };
  for (const refusal_case& c : cases) {
    SCOPED_TRACE(c.path);
    std::string shown = base + c.path.substr(0, c.path.find('?'));
    EXPECT_EQ(refusal(base + c.path, options(false)), shown + ": " + c.problem);
  }
  // Nobody listens any more.
  server->stop();
  std::string problem = refusal(base + "image.mivex", options(false));
  EXPECT_EQ(problem.rfind(base + "image.mivex: Failed to connect to 127.0.0.1 port", 0), 0u)
      << problem;
}

TEST_F(http_source_test, a_whole_body_in_place_of_a_range_is_cut_at_its_first_bytes) {
  SERVE_OR_SKIP(server, false);
  std::string big = noise(64 << 20, 3);
  write_file(www_ + "/norange/big.mivex", big);
  std::string url = server->url("norange/big.mivex");
  EXPECT_EQ(refusal(url, options(false)), url + ": " + RANGES_IGNORED);
  // lighttpd logs the request once the connection is gone, with the bytes it sent.
  std::string log = logged(*server, "GET /norange/big.mivex");
  size_t at = log.find("GET /norange/big.mivex");
  ASSERT_NE(at, std::string::npos) << log;
  std::string line = log.substr(at, log.find('\n', at) - at);
  uint64_t sent = std::stoull(line.substr(line.rfind(' ') + 1));
  EXPECT_LT(sent, big.size() / 4) << line;
}

TEST_F(http_source_test, follows_a_redirect_and_reads_where_it_leads) {
  SERVE_OR_SKIP(server, false);
  auto source = open(server->url("old/image.mivex"), options(false));
  ASSERT_NE(source, nullptr);
  EXPECT_EQ(read_all(*source, 1 << 20), data_);
  // Only the probe went to the old place.
  std::string log = logged(*server, "GET /image.mivex");
  size_t first = log.find("GET /old/image.mivex");
  EXPECT_NE(first, std::string::npos) << log;
  EXPECT_EQ(log.find("GET /old/image.mivex", first + 1), std::string::npos) << log;

  mivex::http_options o = options(false);
  o.max_redirects = 0;
  std::string url = server->url("old/image.mivex");
  EXPECT_EQ(refusal(url, o), url + ": Maximum (0) redirects followed");
}

TEST_F(http_source_test, messages_show_the_url_without_credentials_or_query) {
  SERVE_OR_SKIP(server, false);
  std::string port = std::to_string(server->port());
  std::string problem = refusal(
      "http://someone:secret@127.0.0.1:" + port + "/missing.mivex?token=abc#part", options(false));
  EXPECT_EQ(problem,
            "http://127.0.0.1:" + port + "/missing.mivex: the server answered 404 Not Found");
}

TEST_F(http_source_test, reads_with_the_credentials_of_the_url) {
  SERVE_OR_SKIP(server, false);
  std::string port = std::to_string(server->port());
  for (const char* path : {"auth/image.mivex", "auth/old/image.mivex"}) {
    SCOPED_TRACE(path);
    auto source = open("http://reader:secret@127.0.0.1:" + port + "/" + path, options(false));
    ASSERT_NE(source, nullptr);
    EXPECT_EQ(read_all(*source, 1 << 20), data_);
  }
  EXPECT_EQ(refusal("http://reader:wrong@127.0.0.1:" + port + "/auth/image.mivex", options(false)),
            server->url("auth/image.mivex") + ": the server answered 401 Unauthorized");
}

TEST_F(http_source_test, sends_the_extra_header_lines_with_every_request) {
  SERVE_OR_SKIP(server, false);
  mivex::http_options o = options(false);
  o.headers = {"X-Token: sesame", "X-Other: 1"};
  auto source = open(server->url("private/image.mivex"), o);
  ASSERT_NE(source, nullptr);
  EXPECT_EQ(read_all(*source, 1 << 20), data_);

  std::string url = server->url("private/image.mivex");
  for (const char* bad :
       {"X-Token sesame", ": sesame", "X Token: sesame", "X-Token: sesame\r\nX-Other: 1"}) {
    SCOPED_TRACE(bad);
    o.headers = {"X-Fine: 1", bad};
    EXPECT_EQ(refusal(url, o), url + ": header line 2 is not of the form 'Name: value'");
  }
}

TEST_F(http_source_test, a_body_cut_short_is_a_failed_read) {
  SERVE_OR_SKIP(server, false);
  // An answer that ends, whole, short of its range is a server's fault, refused at once.
  auto source = open(server->url("script/range.cgi?short"), options(false));
  ASSERT_NE(source, nullptr);
  int64_t n = 0;
  EXPECT_EQ(read_range(*source, 1000, 1000, &n), "");
  EXPECT_EQ(n, -EIO);
  std::string prefix = server->url("script/range.cgi") + ": cannot read bytes 1000 to 1999: ";
  // lighttpd gives the script's answer the length of what it sent.
  EXPECT_EQ(problems(),
            std::vector<std::string>{prefix + "the server's Content-Length of 500 bytes "
                                              "disagrees with its Content-Range of 1000 bytes"});

  // A body short of its Content-Length keeps lighttpd's connection open for seconds after
  // the script ended: it is retried, and no try outlasts the retries.
  problems_.clear();
  mivex::http_options o = options(false);
  o.retry_ms = 3000;
  source = open(server->url("script/range.cgi?shortlength"), o);
  ASSERT_NE(source, nullptr);
  EXPECT_EQ(read_range(*source, 1000, 1000, &n), "");
  EXPECT_EQ(n, -EIO);
  std::vector<std::string> told = problems();
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].rfind(prefix + "Operation timed out after ", 0), 0u) << told[0];
  std::string received = " with 500 out of 1000 bytes received";
  EXPECT_EQ(told[0].substr(told[0].size() - std::min(told[0].size(), received.size())), received);
}

// Whatever the server sends, only the range asked for reaches the buffer, and headers are
// bounded.
TEST_F(http_source_test, a_body_past_the_range_and_headers_without_end_are_refused) {
  SERVE_OR_SKIP(server, false);
  auto source = open(server->url("script/range.cgi?long"), options(false));
  ASSERT_NE(source, nullptr);
  std::vector<uint8_t> buffer(2000, 0xa5);
  EXPECT_EQ(source->read_at(buffer.data(), 1000, 1000), -EIO);
  // Nothing was written past the 1000 bytes asked for.
  EXPECT_EQ(std::count(buffer.begin() + 1000, buffer.end(), 0xa5), 1000);
  // lighttpd gives the script's answer the length of what it sent, which is refused
  // before a byte of it is taken.
  EXPECT_EQ(problems(),
            std::vector<std::string>{server->url("script/range.cgi") +
                                     ": cannot read bytes 1000 to 1999: the server's "
                                     "Content-Length of 101000 bytes disagrees with its "
                                     "Content-Range of 1000 bytes"});

  std::string url = server->url("script/range.cgi?headers");
  EXPECT_EQ(refusal(url, options(false)),
            server->url("script/range.cgi") + ": the server sent more than 64 KiB of headers");
}

TEST_F(http_source_test, retries_after_server_errors_and_gives_up_on_a_stalled_server) {
  SERVE_OR_SKIP(server, false);
  auto flaky = open(server->url("script/range.cgi?flaky"), options(false));
  ASSERT_NE(flaky, nullptr);
  // Every read meets a 503 first, and is served by its retry.
  EXPECT_EQ(read_all(*flaky, 1 << 20), data_);
  EXPECT_EQ(problems(), std::vector<std::string>{});
  EXPECT_NE(logged(*server, "range.cgi?flaky HTTP/1.1 503").find("range.cgi?flaky HTTP/1.1 503"),
            std::string::npos);

  mivex::http_options o = options(false);
  o.transfer_timeout_ms = 200;
  auto stalled = open(server->url("script/range.cgi?stall"), o);
  ASSERT_NE(stalled, nullptr);
  int64_t n = 0;
  EXPECT_EQ(read_range(*stalled, 0, 4096, &n), "");
  EXPECT_EQ(n, -EIO);
  std::vector<std::string> told = problems();
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].rfind(server->url("script/range.cgi") +
                              ": cannot read bytes 0 to 4095: Operation timed out after ",
                          0),
            0u)
      << told[0];
}

TEST_F(http_source_test, a_server_without_validators_is_served_with_a_warning) {
  SERVE_OR_SKIP(server, false);
  std::string url = server->url("script/range.cgi");
  auto source = open(url, options(false));
  ASSERT_NE(source, nullptr);
  EXPECT_EQ(warning_, url +
                          ": the server gives neither an ETag nor a modification time, so a "
                          "change to the image goes unnoticed unless its size changes (lighttpd "
                          "sends both only for files it knows a MIME type for: give it "
                          "mimetype.assign = (\"\" => \"application/octet-stream\"))");
  EXPECT_EQ(read_all(*source, 1 << 20), data_);
  // A change of size is still seen.
  write_file(www_ + "/script/image.mivex", data_ + "x");
  int64_t n = 0;
  EXPECT_EQ(read_range(*source, 0, 100, &n), "");
  EXPECT_EQ(n, -EIO);
  ASSERT_EQ(problems().size(), 1u);
  EXPECT_EQ(problems()[0].rfind(url + ": the image changed on the server after it was opened", 0),
            0u);
}

TEST(url_without_secrets, drops_credentials_query_and_fragment) {
  struct url_case {
    std::string given;
    std::string shown;
  };
  std::vector<url_case> cases = {
      {"http://example.org/a/image.mivex", "http://example.org/a/image.mivex"},
      {"https://user:pass@example.org:8443/image?token=x#y", "https://example.org:8443/image"},
      {"https://user@example.org/image", "https://example.org/image"},
      {"http://[::1]:81/i?x", "http://[::1]:81/i"},
      {"not a url?token=x", "not a url"},
      {"weird://user:pw@host/x?y", "weird://host/x"},
      // The user name and password end at the last "@" before the host.
      {"http://user:p@ss@example.org/image", "http://example.org/image"},
      {"http://user:p?s#s@example.org/image?t", "http://example.org/image"},
      {"http://us@er@example.org/a@b/image", "http://example.org/a@b/image"},
      {"HTTP://user:pass@example.org/image", "http://example.org/image"},
      {"Https://user@example.org/image", "https://example.org/image"},
      {"htp://user:p@ss@host/x?y", "htp://host/x"},
  };
  for (const url_case& c : cases) {
    EXPECT_EQ(mivex::url_without_secrets(c.given), c.shown) << c.given;
  }
}

// The random reader over this source, reading an ext4 image that mkmivex compressed.
TEST_F(http_source_test, the_random_reader_reads_an_ext4_image_over_http) {
  SERVE_OR_SKIP(server, false);
  std::string ext4;
  ASSERT_EQ(make_served_image(tools(), dir_, 5, 24, www_ + "/fs.mivex", &ext4), "");
  auto source = open(server->url("fs.mivex"), options(false));
  ASSERT_NE(source, nullptr);
  mivex::random_reader_options reader_options;
  std::string problem;
  auto reader = mivex::random_reader::open(
      [&](uint8_t* buffer, size_t length, uint64_t offset) {
        return source->read_at(buffer, length, offset);
      },
      source->size(), reader_options, &problem);
  ASSERT_NE(reader, nullptr) << problem;
  ASSERT_EQ(reader->size(), ext4.size());
  std::string got = read_in_threads(4, 1 << 20, ext4.size(),
                                    [&](uint8_t* buffer, size_t length, uint64_t offset) {
                                      return reader->read(buffer, length, offset);
                                    });
  EXPECT_TRUE(got == ext4);
  EXPECT_EQ(problems(), std::vector<std::string>{});
}

// Servers of their own for the tests of origins: each in a folder of its own, over the
// fixture's files, logging the request headers a token could ride in.
const char HEADER_LOG_FORMAT[] = "%r %s key=%{X-Api-Key}i auth=%{Authorization}i";

std::unique_ptr<web_server> serve_origin(const std::string& work, const std::string& www,
                                         web_server_options o) {
  std::filesystem::create_directories(work);
  return std::make_unique<web_server>(work, www, o);
}

// A mirror that sends its images on to a CDN: the header lines and the credentials given
// for the mirror never reach the CDN, neither with the redirect nor with the reads that
// follow; a redirect within the mirror keeps them.
TEST_F(http_source_test, header_lines_and_credentials_go_only_to_the_origin_named) {
  if (!why_no_web_server(false).empty()) {
    GTEST_SKIP() << why_no_web_server(false);
  }
  web_server_options cdn_options;
  cdn_options.address = "127.0.0.2";
  cdn_options.log_format = HEADER_LOG_FORMAT;
  auto cdn = serve_origin(dir_.file("cdn"), www_, cdn_options);
  ASSERT_EQ(cdn->problem(), "");
  web_server_options mirror_options;
  mirror_options.log_format = HEADER_LOG_FORMAT;
  mirror_options.extra_config = "url.redirect = (\"^/cdn/(.*)$\" => \"" + cdn->url("") +
                                "$1\", \"^/same/(.*)$\" => \"/$1\")\n";
  auto mirror = serve_origin(dir_.file("mirror"), www_, mirror_options);
  ASSERT_EQ(mirror->problem(), "");

  mivex::http_options o = options(false);
  o.headers = {"X-Api-Key: key-4711", "Authorization: Bearer token-4712"};
  auto source = open(mirror->url("cdn/image.mivex"), o);
  ASSERT_NE(source, nullptr);
  EXPECT_EQ(read_all(*source, 1 << 20), data_);
  // The credentials of a URL, likewise.
  std::string with_password =
      "http://reader:pw-4713@127.0.0.1:" + std::to_string(mirror->port()) + "/cdn/image.mivex";
  source = open(with_password, options(false));
  ASSERT_NE(source, nullptr);
  EXPECT_EQ(read_all(*source, 1 << 20), data_);

  // 3 MiB in pieces of 1 MiB, twice, each behind its probe.
  std::string cdn_log = logged_times(*cdn, "GET /image.mivex", 2 + 2 * 4);
  EXPECT_EQ(occurrences(cdn_log, "GET /image.mivex"), 2u + 2 * 4) << cdn_log;
  for (const char* secret : {"4711", "4712", "Basic", "key=k", "auth=B"}) {
    EXPECT_EQ(cdn_log.find(secret), std::string::npos) << secret << "\n" << cdn_log;
  }
  // The mirror had them: the log shows what it was sent.
  std::string mirror_log = logged(*mirror, "auth=Basic");
  EXPECT_NE(mirror_log.find("GET /cdn/image.mivex HTTP/1.1 301 key=key-4711 auth=Bearer "
                            "token-4712"),
            std::string::npos)
      << mirror_log;
  EXPECT_NE(mirror_log.find("GET /cdn/image.mivex HTTP/1.1 301 key=- auth=Basic "),
            std::string::npos)
      << mirror_log;

  // Within the mirror, every read carries them.
  source = open(mirror->url("same/image.mivex"), o);
  ASSERT_NE(source, nullptr);
  EXPECT_EQ(read_all(*source, 1 << 20), data_);
  mirror_log = logged(*mirror, "GET /image.mivex");
  size_t carried = 0;
  size_t bare = 0;
  for (size_t at = mirror_log.find("GET /image.mivex"); at != std::string::npos;
       at = mirror_log.find("GET /image.mivex", at + 1)) {
    std::string line = mirror_log.substr(at, mirror_log.find('\n', at) - at);
    ++(line.find("key=key-4711 auth=Bearer token-4712") != std::string::npos ? carried : bare);
  }
  // The probe where the redirect led, and the four reads.
  EXPECT_EQ(carried, 5u) << mirror_log;
  EXPECT_EQ(bare, 0u) << mirror_log;
  EXPECT_EQ(problems(), std::vector<std::string>{});
}

// An https URL never leads to http: the redirect is refused, naming both URLs without the
// credentials, and the plain server is never asked.
TEST_F(http_source_test, an_https_url_is_not_followed_to_http) {
  if (!why_no_web_server(true).empty()) {
    GTEST_SKIP() << why_no_web_server(true);
  }
  auto plain = serve_origin(dir_.file("plain"), www_, web_server_options{});
  ASSERT_EQ(plain->problem(), "");
  ASSERT_EQ(make_certificate(dir_.file("plain")), "");
  web_server_options secure_options;
  secure_options.tls = true;
  secure_options.extra_config = "url.redirect = (\"^/plain/(.*)$\" => \"" + plain->url("") +
                                "$1\", \"^/up/(.*)$\" => \"/$1\")\n";
  std::filesystem::create_directories(dir_.file("secure"));
  ASSERT_EQ(make_certificate(dir_.file("secure")), "");
  auto secure = serve_origin(dir_.file("secure"), www_, secure_options);
  ASSERT_EQ(secure->problem(), "");
  mivex::http_options o = options(true);
  o.ca_file = dir_.file("secure/server.pem");
  std::string port = std::to_string(secure->port());
  std::string given = "https://reader:pw-4721@127.0.0.1:" + port + "/plain/image.mivex?t=4722";
  std::string shown = secure->url("plain/image.mivex");
  EXPECT_EQ(refusal(given, o),
            shown + ": " + shown + " redirects to " + plain->url("image.mivex") +
                ", which is not https: an https URL is followed only to https, so that the "
                "image and the credentials sent with it never go in the clear");
  // https to https is followed.
  auto source = open(secure->url("up/image.mivex"), o);
  ASSERT_NE(source, nullptr);
  EXPECT_EQ(read_all(*source, 1 << 20), data_);
  secure.reset();
  plain.reset();
  EXPECT_EQ(read_file(dir_.file("plain/access.log")).find("image.mivex"), std::string::npos);
}

// --cacert is the one store trusted: in a mount namespace of its own, whose
// /etc/ssl/certs holds only an authority of the test's own, a server that authority
// signed is trusted by the system's store, and refused when --cacert names another.
TEST_F(http_source_test, the_ca_file_given_replaces_the_system_store) {
  if (!why_no_web_server(true).empty()) {
    GTEST_SKIP() << why_no_web_server(true);
  }
  std::string store = dir_.file("store");
  std::string other = dir_.file("other");
  for (const std::string& folder : {store, other}) {
    std::filesystem::create_directories(folder);
  }
  ASSERT_EQ(make_signed_certificate(dir_.path()), "");
  ASSERT_EQ(make_certificate(other), "");
  // The system's store as Debian lays it out: the bundle, and the certificates by hash.
  std::filesystem::copy_file(dir_.file("ca.pem"), store + "/mkmivex-test.pem");
  std::filesystem::copy_file(dir_.file("ca.pem"), store + "/ca-certificates.crt");
  process_result hashed = run_process({OPENSSL_PATH, "rehash", store});
  ASSERT_EQ(hashed.status, 0) << hashed.err;
  auto server = serve(true);
  ASSERT_NE(server, nullptr);
  std::string url = server->url("image.mivex");
  mivex::http_options system_store = options(false);
  mivex::http_options other_ca = options(false);
  other_ca.ca_file = other + "/server.pem";
  std::string outside = refusal(url, system_store);

  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // 2: no namespace to be had here; 3: the system's store is not the test's; 4: the
    // other authority was trusted.
    if (unshare(CLONE_NEWNS) != 0 ||
        mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount(store.c_str(), "/etc/ssl/certs", nullptr, MS_BIND, nullptr) != 0) {
      _exit(2);
    }
    std::string problem;
    std::string warning;
    auto refused = mivex::http_source::open(url, other_ca, &problem, &warning);
    if (refused != nullptr ||
        problem != url +
                       ": SSL certificate problem: unable to get local issuer certificate "
                       "(checked against the certificates of " +
                       other_ca.ca_file + " alone)") {
      _exit(4);
    }
    auto trusted = mivex::http_source::open(url, system_store, &problem, &warning);
    _exit(trusted == nullptr ? 3 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  if (WEXITSTATUS(status) == 2) {
    GTEST_SKIP() << "no private mount namespace can be made here";
  }
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // Outside, the machine's own store knows nothing of the test's authority.
  EXPECT_EQ(outside, url +
                         ": SSL certificate problem: unable to get local issuer certificate "
                         "(checked against the system's certificate store)");
}

// No message shows a password or a user name: a raw "@" in the password, a scheme in
// capitals, a user name alone, on open and on reads.
TEST_F(http_source_test, no_message_shows_the_credentials_of_the_url) {
  SERVE_OR_SKIP(server, false);
  std::string port = std::to_string(server->port());
  std::string host = "127.0.0.1:" + port;
  // The raw "@" is read as the password's: the server takes it.
  auto source = open("http://other:p@ss-4731@" + host + "/auth/image.mivex", options(false));
  ASSERT_NE(source, nullptr);
  EXPECT_EQ(read_all(*source, 1 << 20), data_);

  struct secret_case {
    std::string url;
    std::string problem;
  };
  std::string shown = "http://" + host + "/auth/image.mivex";
  std::string missing = "http://" + host + "/missing.mivex";
  std::vector<secret_case> cases = {
      {"http://other:p@ss-4732@" + host + "/auth/image.mivex",
       shown + ": the server answered 401 Unauthorized"},
      {"HTTP://other:pw-4733@" + host + "/missing.mivex",
       missing + ": the server answered 404 Not Found"},
      {"Https://other:pw-4734@" + host + "/missing.mivex", "https://" + host + "/missing.mivex: "},
      {"http://user-4735@" + host + "/missing.mivex",
       missing + ": the server answered 404 Not Found"},
      {"http://other:p@ss:4736@" + host + "/missing.mivex?q=4737#4738",
       missing + ": the server answered 404 Not Found"},
  };
  for (const secret_case& c : cases) {
    SCOPED_TRACE(c.problem);
    std::string problem = refusal(c.url, options(false));
    EXPECT_EQ(problem.rfind(c.problem, 0), 0u) << problem;
    for (const char* secret : {"473", "p@ss", "other", "user-"}) {
      EXPECT_EQ(problem.find(secret), std::string::npos) << problem;
    }
  }
  // Reads that fail say so with the URL as shown.
  source = open("http://other:p@ss-4731@" + host + "/auth/image.mivex", options(false));
  ASSERT_NE(source, nullptr);
  server->stop();
  int64_t n = 0;
  EXPECT_EQ(read_range(*source, 0, 100, &n), "");
  std::vector<std::string> told = problems();
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].rfind(shown + ": cannot read bytes 0 to 99: ", 0), 0u) << told[0];
  EXPECT_EQ(told[0].find("4731"), std::string::npos) << told[0];
  EXPECT_EQ(source->last_problem(), told[0]);
}

// A stretch of failed reads shares its retries: once they are used up, reads fail at once,
// one at a time makes one short try, and the reads serve again when the server is back.
TEST_F(http_source_test, failed_reads_share_one_retry_time) {
  SERVE_OR_SKIP(server, false);
  mivex::http_options o = options(false);
  o.retry_ms = 2000;
  o.last_try_ms = 500;
  auto source = open(server->url("image.mivex"), o);
  ASSERT_NE(source, nullptr);
  server->pause();
  using clock = std::chrono::steady_clock;
  auto start = clock::now();
  std::vector<std::thread> readers;
  std::atomic<int> failed{0};
  for (int k = 0; k < 16; ++k) {
    readers.emplace_back([&, k] {
      std::vector<uint8_t> buffer(65536);
      // Each reader reads again and again, as a reader's own retry would.
      for (int read = 0; read < 4; ++read) {
        failed += source->read_at(buffer.data(), buffer.size(), 65536ull * k) == -EIO;
      }
    });
  }
  for (std::thread& reader : readers) {
    reader.join();
  }
  auto took = clock::now() - start;
  EXPECT_EQ(failed.load(), 64);
  // 64 reads, each alone would take 2 s: together they end within the stretch's retries
  // and a few last tries, at most one a second.
  EXPECT_LT(took, std::chrono::seconds(8)) << std::chrono::duration<double>(took).count();
  ASSERT_EQ(problems().size(), 1u);
  server->resume();
  // Within a second of the last failed try, reads fail without one; then one tries.
  ASSERT_TRUE(wait_until(
      [&] {
        int64_t n = 0;
        return read_range(*source, 0, 4096, &n) == data_.substr(0, 4096);
      },
      30));
  EXPECT_EQ(read_all(*source, 1 << 20), data_);
}

// TLS spoken to a plain port, or plain HTTP to a TLS port, is told as such.
TEST_F(http_source_test, a_scheme_that_does_not_match_the_port_says_what_the_port_speaks) {
  if (!why_no_web_server(true).empty()) {
    GTEST_SKIP() << why_no_web_server(true);
  }
  auto plain = serve_origin(dir_.file("plain"), www_, web_server_options{});
  ASSERT_EQ(plain->problem(), "");
  std::filesystem::create_directories(dir_.file("secure"));
  ASSERT_EQ(make_certificate(dir_.file("secure")), "");
  web_server_options secure_options;
  secure_options.tls = true;
  auto secure = serve_origin(dir_.file("secure"), www_, secure_options);
  ASSERT_EQ(secure->problem(), "");
  std::string to_plain = "https://127.0.0.1:" + std::to_string(plain->port()) + "/image.mivex";
  std::string problem = refusal(to_plain, options(false));
  std::string end =
      " (the port does not seem to speak TLS: if it serves plain HTTP, use an http:// URL)";
  EXPECT_EQ(problem.rfind(to_plain + ": ", 0), 0u) << problem;
  EXPECT_EQ(problem.substr(problem.size() - std::min(problem.size(), end.size())), end) << problem;
  std::string to_secure = "http://127.0.0.1:" + std::to_string(secure->port()) + "/image.mivex";
  EXPECT_EQ(
      refusal(to_secure, options(false)),
      to_secure + ": Empty reply from server (the port may speak TLS: if so, use an https:// URL)");
}

// 16 readers read ranges at random from `source`: how many reads failed and how many
// came back wrong.
struct random_reads {
  int failed = 0;
  int wrong = 0;
};

random_reads read_at_random(mivex::http_source& source, const std::string& data) {
  std::atomic<int> failed{0};
  std::atomic<int> wrong{0};
  std::vector<std::thread> readers;
  for (uint32_t k = 0; k < 16; ++k) {
    readers.emplace_back([&, k] {
      std::mt19937 random(k);
      std::vector<uint8_t> buffer(65536);
      for (int read = 0; read < 4; ++read) {
        uint64_t offset = random() % (data.size() - buffer.size());
        int64_t n = source.read_at(buffer.data(), buffer.size(), offset);
        if (n < 0) {
          ++failed;
        } else if (std::memcmp(buffer.data(), data.data() + offset, buffer.size()) != 0) {
          ++wrong;
        }
      }
    });
  }
  for (std::thread& reader : readers) {
    reader.join();
  }
  return random_reads{failed.load(), wrong.load()};
}

// A server that misbehaves for a while and then answers as before: reads fail while it
// lasts, told once in words that say what the server did, and serve again after. Only
// another validator, or a 412 to the condition, is the image changed.
TEST_F(http_source_test, a_passing_fault_of_the_server_passes) {
  SERVE_OR_SKIP(server, false);
  std::string url = server->url("script/range.cgi");
  std::string mood = www_ + "/script/mood";
  // Put in place whole, so that no answer sees it half written.
  auto set_mood = [&](const std::string& text) {
    write_file(mood + ".new", text);
    std::filesystem::rename(mood + ".new", mood);
  };
  struct mood_case {
    std::string mood;
    std::string problem;  // after "URL: cannot read bytes A to B: ", or the change's words
    bool changed;
  };
  std::vector<mood_case> cases = {
      {"404", "the server answered 404 Not Found", false},
      {"410", "the server answered 410 Gone", false},
      {"whole",
       "the server answered 200 OK with the whole file: it no longer answers range requests",
       false},
      {"noetag", "the server's answer has no ETag, so it cannot be told to be the image opened",
       false},
      {"redirect", "the server answered 302 Found", false},
      {"otheretag", "its ETag is now \"moody-2\"", true},
      {"412", "the server answered 412 Precondition Failed to the condition on the image opened",
       true},
  };
  for (const mood_case& c : cases) {
    SCOPED_TRACE(c.mood);
    problems_.clear();
    set_mood("");
    auto source = open(url + "?moody", options(false));
    ASSERT_NE(source, nullptr);
    random_reads before = read_at_random(*source, data_);
    EXPECT_EQ(before.failed + before.wrong, 0);
    set_mood(c.mood);
    random_reads during = read_at_random(*source, data_);
    EXPECT_EQ(during.failed, 64);
    EXPECT_EQ(during.wrong, 0);
    set_mood("");
    if (c.changed) {
      random_reads after = read_at_random(*source, data_);
      EXPECT_EQ(after.failed, 64);
      EXPECT_EQ(problems(),
                std::vector<std::string>{url +
                                         ": the image changed on the server after it "
                                         "was opened (" +
                                         c.problem + "); its reads fail until it is opened again"});
      continue;
    }
    // Past the retries, the server is tried once a second.
    EXPECT_TRUE(wait_until(
        [&] {
          int64_t n = 0;
          return read_range(*source, 0, 4096, &n) == data_.substr(0, 4096);
        },
        30));
    random_reads after = read_at_random(*source, data_);
    EXPECT_EQ(after.failed + after.wrong, 0);
    std::vector<std::string> told = problems();
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].rfind(url + ": cannot read bytes ", 0), 0u) << told[0];
    if (!c.problem.empty()) {
      EXPECT_NE(told[0].find(": " + c.problem, told[0].size() - c.problem.size() - 2),
                std::string::npos)
          << told[0];
    }
  }
}

// An answer that disagrees with the range asked is the server's own fault: refused at
// once, in its own words, with no retry (the retries here would last a minute).
TEST_F(http_source_test, an_answer_that_disagrees_with_the_range_fails_at_once) {
  SERVE_OR_SKIP(server, false);
  struct disagreement_case {
    std::string query;
    std::string problem;  // after "cannot read bytes 1000 to 1999: "
  };
  std::vector<disagreement_case> cases = {
      {"badlength",
       "the server's Content-Length of 500 bytes disagrees with its Content-Range of 1000 bytes"},
      {"otherrange", "the server sent the range bytes 1001-1999/" + std::to_string(data_.size()) +
                         " for the bytes asked"},
  };
  for (const disagreement_case& c : cases) {
    SCOPED_TRACE(c.query);
    problems_.clear();
    mivex::http_options o = options(false);
    o.retry_ms = 60000;
    auto source = open(server->url("script/range.cgi?" + c.query), o);
    ASSERT_NE(source, nullptr);
    int64_t n = 0;
    EXPECT_EQ(read_range(*source, 1000, 1000, &n), "");
    EXPECT_EQ(n, -EIO);
    EXPECT_EQ(problems(),
              std::vector<std::string>{server->url("script/range.cgi") +
                                       ": cannot read bytes 1000 to 1999: " + c.problem});
  }
}

}  // namespace
