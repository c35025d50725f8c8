// A real lighttpd, started by a test on 127.0.0.1 at a port free at run time, with a
// configuration the test writes into its own directory, in the foreground, and killed
// when the test ends; over TLS with a certificate made for the run by openssl req.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/spawn.h"

namespace testing_support {

struct web_server_options {
  bool tls = false;
  // Lines added to the configuration: conditions, redirects, CGI.
  std::string extra_config;
  // The loopback address to listen on: 127.0.0.2 is another origin than 127.0.0.1.
  std::string address = "127.0.0.1";
  // lighttpd's accesslog.format: %{Name}i logs a request header.
  std::string log_format = "%r %s %O";
};

// Why a web server (or one over TLS) cannot be started here; "" when it can.
std::string why_no_web_server(bool tls);

// Why images served by a web server cannot be FUSE-mounted here; "" when they can.
std::string why_no_fuse_over_http();

// Makes, in `dir`, a self-signed certificate for 127.0.0.1 and localhost and its key
// (dir/server.pem, dir/server.key). Returns what went wrong, or "".
std::string make_certificate(const std::string& dir);

// Makes, in `dir`, a certificate authority of the test's own (dir/ca.pem, dir/ca.key),
// and a certificate for 127.0.0.1 and localhost that it signed (dir/server.pem,
// dir/server.key). Returns what went wrong, or "".
std::string make_signed_certificate(const std::string& dir);

class web_server {
 public:
  // Serves `document_root`; `work_dir` holds the configuration, the logs and, with TLS,
  // the certificate, which must be there already (make_certificate).
  web_server(const std::string& work_dir, const std::string& document_root,
             const web_server_options& options);
  ~web_server();
  web_server(const web_server&) = delete;
  web_server& operator=(const web_server&) = delete;

  // Why the server is not running, or "".
  const std::string& problem() const { return problem_; }
  uint16_t port() const { return port_; }
  // "http://ADDRESS:PORT/" (or https) followed by `path`.
  std::string url(const std::string& path) const;
  // The lines of the access log so far, by the log format: "REQUEST-LINE STATUS
  // BYTES-SENT" unless told otherwise.
  std::string access_log() const;
  // Where the access log stands now, on a server without TLS: a request for a file of no
  // other use is made, and its line waited for, since lighttpd writes its log about once a
  // second. Returns the length of the log before that line (all of it if none came).
  size_t mark_log();

  // Kills the server and waits for its end; start() brings it back on the same port.
  void stop();
  bool start();
  // Stops the server with SIGSTOP, so that connections are taken but never answered,
  // and lets it go on with SIGCONT.
  void pause();
  void resume();

 private:
  bool start_on(uint16_t port);

  std::string work_dir_;
  std::string document_root_;
  web_server_options options_;
  uint16_t port_ = 0;
  std::unique_ptr<child_process> process_;
  std::string problem_;
  int marks_ = 0;
};

// The requests of an access log logged as "REQUEST-LINE STATUS RANGE" that ask for a range
// starting at or past `from`: the blocks' streams, past the header and index (and not the
// request at open, which asks for the image's start and whatever follows it).
std::vector<std::string> block_requests(const std::string& log, uint64_t from);

// The options of a server that logs "REQUEST-LINE STATUS RANGE", as block_requests reads.
web_server_options range_logging();

// The line such a log holds for a request of bytes `first` to `last` of the file `name`
// at the document root.
std::string request_line(const std::string& name, uint64_t first, uint64_t last);

}  // namespace testing_support
