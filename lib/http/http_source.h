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
  // Certificates to trust instead of the system's store, which is then not used at
  // all; empty for the system's.
  std::string ca_file;
  // Extra request header lines, "Name: value" each (a token, a cookie), sent with every
  // request to the scheme, host and port of the URL given, and to no other: a redirect
  // to another origin is followed without them, and so are the reads that go where it
  // led. A user name and password in the URL are kept to that origin too. They are
  // never put into a message.
  std::vector<std::string> headers;
  // How long a connection may take to be made, and one request to be answered whole.
  unsigned connect_timeout_ms = 10000;
  unsigned transfer_timeout_ms = 30000;
  // How long a stretch of failed reads (connection failures, timeouts, server errors,
  // bodies cut short) keeps retrying, from the start of its first failed read until a
  // read succeeds; no try runs past it. Each read retries within what is left of it, so
  // a read fails at most retry_ms after it was asked, or after the stretch began. Once
  // it is used up, reads fail at once, but for one at a time, at most one a second,
  // that tries the server once with last_try_ms to answer: a read then fails within
  // last_try_ms, and the reads serve again as soon as the server answers.
  unsigned retry_ms = 20000;
  unsigned last_try_ms = 10000;
  // Connections kept open to the server, at most: as many requests are in flight. At a
  // round trip of 50 ms, 32 of them carry 640 requests a second.
  unsigned max_connections = 32;
  // Redirects followed at open, at most. An https URL is followed to https only.
  unsigned max_redirects = 8;
  // How many of the object's first bytes the request at open asks for, at least 1: a
  // program that reads them next (a header, an index) has them then without a request
  // of its own. A smaller object gives all it has.
  size_t opening_bytes = 1;
  http_problem_function on_problem;  // may be empty
};

// Why open refused the object, where a program may say more about what to do.
enum class http_refusal {
  other,
  access_denied,  // 401 or 403: credentials or a token are wanted, or are wrong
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
  // The sentence ends with what to do where the answer tells: a server that ignores
  // ranges, TLS spoken to a plain port or the reverse, the certificates a server's was
  // checked against. `*refusal`, when given, says why for the program's own advice.
  static std::unique_ptr<http_source> open(const std::string& url, const http_options& options,
                                           std::string* problem, std::string* warning,
                                           http_refusal* refusal = nullptr);

  virtual ~http_source() = default;

  // The object's size, as pinned at open.
  virtual uint64_t size() const = 0;

  // The URL as messages show it: the one given, without credentials or query.
  virtual const std::string& shown_url() const = 0;

  // What pinned the object at open: the URL as its redirects resolved (credentials and
  // query included, so never for a message), and its validator, the strong ETag as the
  // server gave it, else its Last-Modified date, else "". For keys of what is kept of it.
  virtual const std::string& resolved_url() const = 0;
  virtual const std::string& validator() const = 0;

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

  // The object's first bytes as the answer at open gave them (options.opening_bytes of
  // them, fewer when the object is smaller), moved out to the caller: they are the pinned
  // object's, like any read's. Empty after the first call.
  virtual std::vector<uint8_t> take_opening_bytes() = 0;

  // How long the request at open took, in nanoseconds, redirects included.
  virtual uint64_t opening_ns() const = 0;

  // The sentence last given to on_problem, or "": what made a read fail, for a program
  // whose own read (of a header, an index) failed before it asked to be told.
  virtual std::string last_problem() const = 0;
};

// Why fetch_small_file failed, where a program may say more about what to do.
enum class http_fetch_failure {
  none,
  missing,    // the server answered 404 or 410
  too_large,  // the body is longer than it may be
  other,
};

// Fetches a small file whole with one GET (a manifest beside an image, its signature),
// following redirects as open does: https only to https, at most max_redirects of them,
// the user name and password of `url` only to its own origin, and options.headers only to
// the origin of `header_origin` (the URL of the image they were given for). Takes only a
// 200's body, and no more than `max_bytes` of it. Returns "" and the file's bytes in
// `*bytes`, or a sentence naming the URL: no answer, another status ("the server answered
// 404 Not Found"), a body cut short or larger than `max_bytes`; `*failure`, when given,
// says which. Tries once, with options' timeouts, and leaves no connection open.
std::string fetch_small_file(const std::string& url, const std::string& header_origin,
                             const http_options& options, size_t max_bytes, std::string* bytes,
                             http_fetch_failure* failure = nullptr);

// Whether `url` has a query or a fragment (a signed CDN URL's): then no other file can be
// named beside it by appending to it.
bool url_has_query(const std::string& url);

// `url` without user name, password, query or fragment, for messages and mount tables.
// The user name and password end at the last "@" before the host, whatever they hold,
// and the scheme is matched in any case.
std::string url_without_secrets(const std::string& url);

}  // namespace mivex
