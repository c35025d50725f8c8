// A hostile mirror in front of a real web server: a small proxy (tampering_proxy.py, run
// by /usr/bin/python3) that forwards GET and HEAD, with their Range and conditional
// headers, to a web_server and changes what comes back. It replaces a file's bytes in
// every answer that covers any of them, and it can fix the ETag and Last-Modified of every
// answer, judging conditional requests against those, so that a file changed on the
// server cannot be seen by its validators.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "support/spawn.h"
#include "support/web_server.h"

namespace testing_support {

// Why no tampering proxy can run here; "" when it can.
std::string why_no_tampering_proxy();

struct tampering_proxy_options {
  // Over TLS, with work_dir's server.pem and server.key (make_certificate); the web server
  // behind it is reached over plain HTTP.
  bool tls = false;
  std::string address = "127.0.0.1";
};

class tampering_proxy {
 public:
  // Forwards to `upstream`, which must serve plain HTTP; `work_dir` holds the proxy's
  // configuration, port file and log.
  tampering_proxy(const std::string& work_dir, const web_server& upstream,
                  const tampering_proxy_options& options);
  ~tampering_proxy();
  tampering_proxy(const tampering_proxy&) = delete;
  tampering_proxy& operator=(const tampering_proxy&) = delete;

  // Why the proxy is not running, or "".
  const std::string& problem() const { return problem_; }
  uint16_t port() const { return port_; }
  // "http://ADDRESS:PORT/" (or https) followed by `path`.
  std::string url(const std::string& path) const;

  // From the next request on, the bytes [offset, offset + bytes.size()) of the file at
  // URL path `path` ("/image.mivex") are `bytes` in every answer; replacements add up.
  void replace_bytes(const std::string& path, uint64_t offset, const std::string& bytes);
  // From the next request on, every answer has this ETag (with its quotes) and this
  // Last-Modified, whatever the file is.
  void fix_validators(const std::string& etag, const std::string& last_modified);
  // Forwards everything unchanged again.
  void clear();

  // One line a request: "METHOD PATH RANGE-OR-- STATUS tampered" (or "intact").
  std::string log() const;
  // How many answers had a byte replaced.
  size_t tampered_answers() const;

 private:
  void write_config();

  std::string work_dir_;
  tampering_proxy_options options_;
  std::string replacements_;
  std::string validators_;
  uint16_t port_ = 0;
  std::unique_ptr<child_process> process_;
  std::string problem_;
};

}  // namespace testing_support
