#include "support/web_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <chrono>
#include <csignal>
#include <regex>
#include <sstream>
#include <thread>

#include "support/process.h"
#include "support/serving.h"

namespace testing_support {

namespace {

const std::string LIGHTTPD = LIGHTTPD_PATH;
const std::string LIGHTTPD_TLS_MODULE = LIGHTTPD_TLS_MODULE_PATH;
const std::string OPENSSL = OPENSSL_PATH;
// How long a lighttpd that has not ended may take to answer its first connection.
constexpr int START_SECONDS = 60;

// The times lighttpd has logged to `error_log` that it started: once it had bound its port.
size_t times_started(const std::string& error_log) {
  if (!file_exists(error_log)) {
    return 0;
  }
  std::string log = read_file(error_log);
  size_t count = 0;
  for (size_t at = log.find(") server started ("); at != std::string::npos;
       at = log.find(") server started (", at + 1)) {
    ++count;
  }
  return count;
}

sockaddr_in loopback(const std::string& host, uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  if (inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1) {
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  }
  return address;
}

// A port that nothing listens on now: the kernel's pick for a socket bound to port 0.
uint16_t free_port(const std::string& host) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = loopback(host, 0);
  socklen_t length = sizeof address;
  uint16_t port = 0;
  if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  if (fd >= 0) {
    close(fd);
  }
  return port;
}

bool answers(const std::string& host, uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = loopback(host, port);
  bool connected =
      fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  if (fd >= 0) {
    close(fd);
  }
  return connected;
}

// Sends a GET of `path` and reads the answer to its end: a request of HTTP/1.0, after
// which the server closes the connection.
void request_plainly(const std::string& host, uint16_t port, const std::string& path) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = loopback(host, port);
  if (fd < 0) {
    return;
  }
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    std::string request = "GET " + path + " HTTP/1.0\r\nHost: " + host + "\r\n\r\n";
    if (write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
      char answer[4096];
      while (read(fd, answer, sizeof answer) > 0) {
      }
    }
  }
  close(fd);
}

}  // namespace

std::string why_no_web_server(bool tls) {
  if (LIGHTTPD.empty() || access(LIGHTTPD.c_str(), X_OK) != 0) {
    return "lighttpd is not installed (Debian package lighttpd)";
  }
  if (tls && (LIGHTTPD_TLS_MODULE.empty() || access(LIGHTTPD_TLS_MODULE.c_str(), R_OK) != 0)) {
    return "lighttpd's TLS module is not installed (Debian package lighttpd-mod-openssl)";
  }
  if (tls && (OPENSSL.empty() || access(OPENSSL.c_str(), X_OK) != 0)) {
    return "openssl is not installed, so no certificate can be made";
  }
  return "";
}

std::string make_certificate(const std::string& dir) {
  process_result made =
      run_process({OPENSSL, "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                   "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost",
                   "-keyout", dir + "/server.key", "-out", dir + "/server.pem"});
  return made.status == 0 ? "" : "openssl req failed: " + made.err;
}

std::string make_signed_certificate(const std::string& dir) {
  process_result authority =
      run_process({OPENSSL, "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                   "/CN=mkmivex test authority", "-addext", "basicConstraints=critical,CA:TRUE",
                   "-addext", "keyUsage=critical,keyCertSign,cRLSign", "-keyout", dir + "/ca.key",
                   "-out", dir + "/ca.pem"});
  if (authority.status != 0) {
    return "openssl req failed: " + authority.err;
  }
  process_result made = run_process({OPENSSL,
                                     "req",
                                     "-newkey",
                                     "rsa:2048",
                                     "-nodes",
                                     "-days",
                                     "2",
                                     "-subj",
                                     "/CN=127.0.0.1",
                                     "-addext",
                                     "subjectAltName=IP:127.0.0.1,DNS:localhost",
                                     "-addext",
                                     "basicConstraints=critical,CA:FALSE",
                                     "-CA",
                                     dir + "/ca.pem",
                                     "-CAkey",
                                     dir + "/ca.key",
                                     "-keyout",
                                     dir + "/server.key",
                                     "-out",
                                     dir + "/server.pem"});
  return made.status == 0 ? "" : "openssl req failed: " + made.err;
}

web_server::web_server(const std::string& work_dir, const std::string& document_root,
                       const web_server_options& options)
    : work_dir_(work_dir), document_root_(document_root), options_(options) {
  // Another process may take the free port before the server binds it: try a few.
  for (int tries = 0; tries < 5; ++tries) {
    if (start_on(free_port(options_.address))) {
      return;
    }
  }
}

web_server::~web_server() {
  stop();
}

std::string web_server::url(const std::string& path) const {
  return std::string(options_.tls ? "https" : "http") + "://" + options_.address + ":" +
         std::to_string(port_) + "/" + path;
}

std::string web_server::access_log() const {
  return file_exists(work_dir_ + "/access.log") ? read_file(work_dir_ + "/access.log") : "";
}

size_t web_server::mark_log() {
  std::string name = "/mark-" + std::to_string(++marks_);
  request_plainly(options_.address, port_, name);
  std::string log;
  std::string line_start = "GET " + name + " ";
  wait_until(
      [&] {
        log = access_log();
        return log.find(line_start) != std::string::npos;
      },
      30);
  size_t at = log.find(line_start);
  return at == std::string::npos ? log.size() : at;
}

void web_server::stop() {
  if (process_ != nullptr) {
    process_->send_signal(SIGKILL);
    process_->wait();
    process_.reset();
  }
}

void web_server::pause() {
  if (process_ != nullptr) {
    process_->send_signal(SIGSTOP);
  }
}

void web_server::resume() {
  if (process_ != nullptr) {
    process_->send_signal(SIGCONT);
  }
}

bool web_server::start() {
  // The port may stay taken for a moment after the old server's end.
  for (int tries = 0; tries < 50; ++tries) {
    if (start_on(port_)) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

bool web_server::start_on(uint16_t port) {
  stop();
  port_ = port;
  std::string modules =
      "\"mod_access\", \"mod_auth\", \"mod_authn_file\", \"mod_redirect\", \"mod_setenv\", "
      "\"mod_cgi\", "
      "\"mod_accesslog\"";
  std::string config = "server.document-root = \"" + document_root_ + "\"\n" + "server.bind = \"" +
                       options_.address + "\"\n" + "server.port = " + std::to_string(port) + "\n" +
                       "server.errorlog = \"" + work_dir_ + "/error.log\"\n" +
                       // Each request sees the file as it is now, not as it was a second ago.
                       "server.stat-cache-engine = \"disable\"\n" + "accesslog.filename = \"" +
                       work_dir_ + "/access.log\"\n" + "accesslog.format = \"" +
                       options_.log_format + "\"\n" +
                       "mimetype.assign = (\"\" => \"application/octet-stream\")\n";
  if (options_.tls) {
    modules += ", \"mod_openssl\"";
    config +=
        "ssl.engine = \"enable\"\n"
        "ssl.pemfile = \"" +
        work_dir_ +
        "/server.pem\"\n"
        "ssl.privkey = \"" +
        work_dir_ + "/server.key\"\n";
  }
  config = "server.modules = (" + modules + ")\n" + config + options_.extra_config + "\n";
  std::string config_path = work_dir_ + "/lighttpd.conf";
  write_file(config_path, config);
  size_t started_before = times_started(work_dir_ + "/error.log");
  spawn_options spawn;
  spawn.stderr_path = work_dir_ + "/lighttpd.stderr";
  process_ = std::make_unique<child_process>(
      std::vector<std::string>{LIGHTTPD, "-D", "-f", config_path}, spawn);
  if (!process_->started()) {
    problem_ = "cannot start " + LIGHTTPD;
    process_.reset();
    return false;
  }
  // lighttpd answers within a fraction of a second, or ends at once when the port is
  // taken; on a loaded machine it may take many seconds, which a bound of a few would
  // take for a failure, killing it and trying again no faster. An answer alone may be
  // another process's that took the port first, with this lighttpd about to end: it
  // counts once this one has logged that it started, which it does once it has bound it.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(START_SECONDS);
  while (!process_->ended() && std::chrono::steady_clock::now() < deadline) {
    if (times_started(work_dir_ + "/error.log") > started_before &&
        answers(options_.address, port)) {
      problem_.clear();
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  problem_ = "lighttpd did not start: " + read_file(spawn.stderr_path) +
             (file_exists(work_dir_ + "/error.log") ? read_file(work_dir_ + "/error.log") : "");
  stop();
  return false;
}

std::vector<std::string> block_requests(const std::string& log, uint64_t from) {
  std::vector<std::string> found;
  std::regex range("bytes=([0-9]+)-([0-9]+)");
  std::istringstream lines(log);
  std::string line;
  while (std::getline(lines, line)) {
    std::smatch match;
    if (std::regex_search(line, match, range) && std::stoull(match[1].str()) >= from) {
      found.push_back(line);
    }
  }
  return found;
}

std::string why_no_fuse_over_http() {
  std::string why = why_no_fuse();
  return why.empty() ? why_no_web_server(false) : why;
}

web_server_options range_logging() {
  return web_server_options{false, "", "127.0.0.1", "%r %s %{Range}i"};
}

std::string request_line(const std::string& name, uint64_t first, uint64_t last) {
  return "GET /" + name + " HTTP/1.1 206 bytes=" + std::to_string(first) + "-" +
         std::to_string(last);
}

}  // namespace testing_support
