// An image read in place from a web server, over HTTP or HTTPS, with range requests.
//
// The source has the shape of the file source: read_at(buffer, length, offset) gives the
// bytes or -errno, from any number of threads at once, so the random reader (and so the
// FUSE mount) reads from a URL as it reads from a file. It is a library of its own, apart
// from the format library, so that only the programs that serve images link libcurl.
//
// The object is pinned when it is opened: the URL as its redirects resolve, its size,
// and its validator (a strong ETag, else its Last-Modified date) come from the first
// answer, and every later request is made conditional on them and its answer checked
// against them, so that bytes of another object are never handed out as the image's.
//
// libcurl honours the usual proxy variables: http_proxy for http:// URLs (lowercase only,
// since a CGI environment sets HTTP_PROXY from a request's Proxy header), https_proxy or
// HTTPS_PROXY for https:// URLs, all_proxy or ALL_PROXY for both, and no_proxy or NO_PROXY
// for the hosts reached directly. Nothing here prints: problems come back as sentences,
// or through the function given at open.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace mivex {

// Told about trouble while reading, from any thread: once when the image is found to
// have changed on the server, and once for each stretch of failed reads (until a read
// succeeds again), with the sentence to show after the program's name.
using http_problem_function = std::function<void(const std::string& problem)>;

struct http_options {
  // Certificates to trust instead of the system's store; empty for the system's.
  std::string ca_file;
  // Extra request header lines, "Name: value" each, sent with every request (a token,
  // a cookie). They are never put into a message.
  std::vector<std::string> headers;
  // How long a connection may take to be made, and one request to be answered whole.
  unsigned connect_timeout_ms = 10000;
  unsigned transfer_timeout_ms = 30000;
  // How long one read keeps retrying after connection failures, timeouts, server errors
  // and bodies cut short, before it fails with EIO. The next read tries again.
  unsigned retry_ms = 20000;
  // Connections kept open to the server, at most: as many requests are in flight. At a
  // round trip of 50 ms, 32 of them carry 640 requests a second.
  unsigned max_connections = 32;
  // Redirects followed at open, at most.
  unsigned max_redirects = 8;
  http_problem_function on_problem;  // may be empty
};

class http_source {
 public:
  // Asks the server for the object's first byte, following redirects, and pins what the
  // answer says of it. Returns null and sets `*problem` to a sentence naming the URL
  // when the object cannot be read in place: no answer, an error status, a certificate
  // that does not verify, a server that ignores ranges or gives no size. Sets `*warning`
  // (else leaves it empty) when the server gives no validator, so that a change to the
  // object can be noticed only by its size. No connection is left open: the first read
  // makes the connections, so that a program may open, then fork into the background.
  static std::unique_ptr<http_source> open(const std::string& url, const http_options& options,
                                           std::string* problem, std::string* warning);

  virtual ~http_source() = default;

  // The object's size, as pinned at open.
  virtual uint64_t size() const = 0;

  // The URL as messages show it: the one given, without credentials or query.
  virtual const std::string& shown_url() const = 0;

  // Reads up to `length` bytes at `offset`: the bytes read (fewer only at the object's
  // end, 0 past it) or -EIO. Safe from any number of threads at once; as many requests
  // are in flight as there are connections. Once the object is found changed, every
  // read fails.
  virtual int64_t read_at(uint8_t* buffer, size_t length, uint64_t offset) = 0;

  // Closes the connections that reads have made; later reads make new ones. For a
  // program that has read (a header, an index) and is about to fork into the
  // background: called while no read is in flight, it leaves no connection or TLS
  // session for the child to share with its parent.
  virtual void close_connections() = 0;
};

// `url` without user name, password, query or fragment, for messages and mount tables.
std::string url_without_secrets(const std::string& url);

}  // namespace mivex
