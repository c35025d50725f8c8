#include "lib/http/http_source.h"

#include <curl/curl.h>
#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>

// How reads reach the server. Each read is one range request, made on the calling
// thread with a curl easy handle taken from a small pool; each handle keeps its own
// connection alive between requests, so the pool bounds both the connections and the
// requests in flight, and a caller that finds every handle busy waits for one. The
// random reader already calls from many threads at once (the FUSE workers and its own
// read-ahead), so blocking requests on those threads keep as many in flight as there
// are callers, up to the pool's size, without a thread of our own driving a multi
// handle. HTTP/2 is asked for where TLS offers it, each handle on its own connection.
//
// The pool is empty at open and its handles are made by the reads that need them:
// open makes one handle for its probe and frees it, so no connection, TLS session or
// thread of libcurl's is alive when a program forks into the background after open. A
// program that reads before it forks (the reader checks the header and index) closes
// the pool's connections first; the reads after the fork make new ones.
//
// What an answer holds is checked before a byte of its body is taken: the header
// callback notes the status, validator and Content-Range of each answer, and the body
// callback refuses a body that is not the 206 of the asked range of the pinned object,
// or that runs past the range. Bodies go only into the caller's buffer, headers are
// bounded, so memory stays small whatever the server sends; a whole object sent in
// place of a range costs the few bytes that came before the transfer was cut.
namespace mivex {

namespace {

// Headers of all the answers of one transfer (redirects included), at most.
constexpr size_t MAX_HEADER_BYTES = 64 << 10;

// libcurl's receive buffer; larger than its default so that long ranges take fewer calls.
constexpr long RECEIVE_BUFFER_BYTES = 256 << 10;

// Waits between retries of a read: doubling from the first to the last.
constexpr auto FIRST_BACKOFF = std::chrono::milliseconds(50);
constexpr auto LAST_BACKOFF = std::chrono::milliseconds(1000);

using clock_type = std::chrono::steady_clock;

// What the object was found to be at open.
struct pinned_object {
  std::string url;  // after redirects
  uint64_t size = 0;
  std::string etag;           // strong, quotes included; empty when none
  std::string last_modified;  // used when there is no strong ETag
};

// What the last answer of a transfer said; a status line starts a new one, so that the
// headers of a redirect do not count for the answer it leads to.
struct answer {
  long status = 0;
  std::string reason;
  std::string etag;
  std::string last_modified;
  std::string content_range;
  std::string content_length;
};

struct content_range {
  uint64_t first = 0;
  uint64_t last = 0;
  uint64_t total = 0;
  bool has_range = false;  // false for "bytes */TOTAL"
  bool has_total = false;  // false for "bytes FIRST-LAST/*"
};

// One request's state, shared with libcurl's callbacks.
struct transfer {
  answer got;
  size_t header_bytes = 0;
  bool headers_too_large = false;
  // The range asked for: the body goes to buffer[0, length).
  uint8_t* buffer = nullptr;
  size_t length = 0;
  uint64_t first = 0;
  const pinned_object* pin = nullptr;  // null for the probe at open
  size_t received = 0;
  bool body_started = false;
  bool refused = false;   // the answer was not the range asked for
  bool overflow = false;  // the body ran past the range
  // A whole file asked for instead of a range: the body of its 200 goes here, up to
  // whole_limit bytes.
  std::string* whole = nullptr;
  size_t whole_limit = 0;
  bool too_long = false;  // the body ran past whole_limit
};

bool parse_number(const std::string& text, size_t from, size_t to, uint64_t* value) {
  if (from >= to) {
    return false;
  }
  auto [end, error] = std::from_chars(text.data() + from, text.data() + to, *value);
  return error == std::errc() && end == text.data() + to;
}

// "bytes FIRST-LAST/TOTAL", either side of the slash may be "*".
bool parse_content_range(const std::string& text, content_range* range) {
  const std::string unit = "bytes ";
  size_t slash = text.find('/');
  if (text.compare(0, unit.size(), unit) != 0 || slash == std::string::npos) {
    return false;
  }
  size_t from = unit.size();
  range->has_range = text.compare(from, slash - from, "*") != 0;
  if (range->has_range) {
    size_t dash = text.find('-', from);
    if (dash == std::string::npos || dash > slash ||
        !parse_number(text, from, dash, &range->first) ||
        !parse_number(text, dash + 1, slash, &range->last) || range->last < range->first) {
      return false;
    }
  }
  range->has_total = text.compare(slash + 1, std::string::npos, "*") != 0;
  return !range->has_total || parse_number(text, slash + 1, text.size(), &range->total);
}

std::string trimmed(const std::string& text) {
  size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) {
    return "";
  }
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

bool same_name(const std::string& a, const char* b) {
  return strcasecmp(a.c_str(), b) == 0;
}

void note_status_line(const std::string& line, answer* got) {
  *got = answer{};
  size_t space = line.find(' ');
  if (space == std::string::npos) {
    return;
  }
  size_t end = line.find(' ', space + 1);
  uint64_t status = 0;
  if (parse_number(line, space + 1, std::min(end, line.size()), &status)) {
    got->status = static_cast<long>(status);
  }
  if (end != std::string::npos) {
    got->reason = line.substr(end + 1);
  }
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<transfer*>(user);
  size_t bytes = size * count;
  t->header_bytes += bytes;
  if (t->header_bytes > MAX_HEADER_BYTES) {
    t->headers_too_large = true;
    return 0;
  }
  std::string line = trimmed(std::string(data, bytes));
  if (line.compare(0, 5, "HTTP/") == 0) {
    note_status_line(line, &t->got);
    return bytes;
  }
  size_t colon = line.find(':');
  if (colon == std::string::npos) {
    return bytes;
  }
  std::string name = line.substr(0, colon);
  std::string value = trimmed(line.substr(colon + 1));
  if (same_name(name, "ETag")) {
    t->got.etag = value;
  } else if (same_name(name, "Last-Modified")) {
    t->got.last_modified = value;
  } else if (same_name(name, "Content-Range")) {
    t->got.content_range = value;
  } else if (same_name(name, "Content-Length")) {
    t->got.content_length = value;
  }
  return bytes;
}

// Whether the answer is the 206 of exactly the range asked for, of the pinned object
// (of any object, for the probe).
bool answer_is_range_asked(const transfer& t) {
  content_range range;
  if (t.got.status != 206 || !parse_content_range(t.got.content_range, &range) ||
      !range.has_range || range.first != t.first) {
    return false;
  }
  // The probe's range may run past a smaller object's end, where the answer stops.
  uint64_t last = t.first + t.length - 1;
  bool stops_at_end =
      t.pin == nullptr && range.has_total && range.last < last && range.last + 1 == range.total;
  if (range.last != last && !stops_at_end) {
    return false;
  }
  if (!t.got.content_length.empty() &&
      t.got.content_length != std::to_string(range.last - range.first + 1)) {
    return false;
  }
  if (t.pin == nullptr) {
    return true;
  }
  if (!range.has_total || range.total != t.pin->size) {
    return false;
  }
  if (!t.pin->etag.empty()) {
    return t.got.etag == t.pin->etag;
  }
  return t.got.last_modified == t.pin->last_modified;
}

// A whole file's body is taken from a 200 alone, and never past its limit.
size_t on_whole_body(transfer* t, const char* data, size_t bytes) {
  t->body_started = true;
  if (t->got.status != 200) {
    t->refused = true;
    return 0;
  }
  if (bytes > t->whole_limit - t->whole->size()) {
    t->too_long = true;
    return 0;
  }
  t->whole->append(data, bytes);
  return bytes;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<transfer*>(user);
  size_t bytes = size * count;
  if (t->whole != nullptr) {
    return on_whole_body(t, data, bytes);
  }
  if (!t->body_started) {
    t->body_started = true;
    t->refused = !answer_is_range_asked(*t);
  }
  if (t->refused) {
    return 0;
  }
  if (bytes > t->length - t->received) {
    t->overflow = true;
    return 0;
  }
  std::memcpy(t->buffer + t->received, data, bytes);
  t->received += bytes;
  return bytes;
}

// Where the part of a URL that names the server lies: from after "://" to the first "/".
// The user name and password come before its last "@", since a password may hold a raw
// "@" (or "?" or "#") that its owner did not encode.
struct authority_span {
  size_t start = 0;
  size_t end = 0;
  size_t at = std::string::npos;  // the "@" that ends the user name and password
};

authority_span authority_of(const std::string& url) {
  authority_span span;
  size_t scheme_end = url.find("://");
  span.start = scheme_end == std::string::npos ? 0 : scheme_end + 3;
  span.end = std::min(url.find('/', span.start), url.size());
  size_t at = url.rfind('@', span.end == 0 ? 0 : span.end - 1);
  if (at != std::string::npos && at >= span.start && at < span.end) {
    span.at = at;
  }
  return span;
}

// The URL as libcurl must be given it: the characters of the user name and password
// that would end them early, percent-encoded, so that libcurl cuts where we do.
std::string with_credentials_encoded(const std::string& url) {
  authority_span span = authority_of(url);
  if (span.at == std::string::npos) {
    return url;
  }
  std::string encoded = url.substr(0, span.start);
  for (size_t k = span.start; k < span.at; ++k) {
    switch (url[k]) {
      case '@':
        encoded += "%40";
        break;
      case '?':
        encoded += "%3F";
        break;
      case '#':
        encoded += "%23";
        break;
      default:
        encoded += url[k];
    }
  }
  return encoded + url.substr(span.at);
}

std::string lowercase(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

std::string scheme_of(const std::string& url) {
  size_t end = url.find("://");
  return end == std::string::npos ? "" : lowercase(url.substr(0, end));
}

struct parsed_url {
  parsed_url() : handle(curl_url()) {}
  ~parsed_url() { curl_url_cleanup(handle); }
  parsed_url(const parsed_url&) = delete;
  parsed_url& operator=(const parsed_url&) = delete;

  bool parse(const std::string& url) {
    return handle != nullptr &&
           curl_url_set(handle, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK;
  }
  std::string get(CURLUPart part, unsigned flags = 0) const {
    char* text = nullptr;
    if (curl_url_get(handle, part, &text, flags) != CURLUE_OK || text == nullptr) {
      return "";
    }
    std::string got = text;
    curl_free(text);
    return got;
  }

  CURLU* handle;
};

// The scheme, host and port a request goes to, the port said even when it is the
// scheme's own: the origin that header lines and credentials are given for.
std::string origin_of(const std::string& url) {
  parsed_url parsed;
  if (!parsed.parse(url)) {
    return "";
  }
  return lowercase(parsed.get(CURLUPART_SCHEME)) + "://" + lowercase(parsed.get(CURLUPART_HOST)) +
         ":" + parsed.get(CURLUPART_PORT, CURLU_DEFAULT_PORT);
}

bool same_origin(const std::string& a, const std::string& b) {
  std::string origin = origin_of(a);
  return !origin.empty() && origin == origin_of(b);
}

// Where a redirect leads, with the user name and password of the URL given when it leads
// to the same origin, and with none when it leads elsewhere.
std::string redirect_target(const std::string& target, const std::string& given) {
  parsed_url parsed;
  parsed_url from;
  if (!parsed.parse(target)) {
    return target;
  }
  curl_url_set(parsed.handle, CURLUPART_USER, nullptr, 0);
  curl_url_set(parsed.handle, CURLUPART_PASSWORD, nullptr, 0);
  if (same_origin(target, given) && from.parse(given)) {
    for (CURLUPart part : {CURLUPART_USER, CURLUPART_PASSWORD}) {
      std::string value = from.get(part);
      if (!value.empty()) {
        curl_url_set(parsed.handle, part, value.c_str(), 0);
      }
    }
  }
  return parsed.get(CURLUPART_URL);
}

// libcurl is set up once per process, before the first handle.
void initialise_curl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// A handle with its own place for libcurl's words about its last failure.
struct connection {
  CURL* curl = nullptr;
  char error_text[CURL_ERROR_SIZE] = {};
};

void free_connection(connection* c) {
  if (c != nullptr) {
    curl_easy_cleanup(c->curl);
    delete c;
  }
}

using connection_ptr = std::unique_ptr<connection, decltype(&free_connection)>;

// Options every request shares: the URL's schemes only, certificates as asked, the
// request headers, the callbacks, and the timeouts.
connection_ptr new_connection(const std::string& url, const http_options& options,
                              curl_slist* headers) {
  // An https URL is read over https only, whatever it redirects to.
  const char* protocols = scheme_of(url) == "https" ? "https" : "http,https";
  connection_ptr c(new connection, free_connection);
  c->curl = curl_easy_init();
  if (c->curl == nullptr) {
    return connection_ptr(nullptr, free_connection);
  }
  CURL* h = c->curl;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, c->error_text);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, protocols);
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  // The file given replaces the system's store: Debian's libcurl would otherwise keep
  // trusting the certificates of its CA directory beside it.
  if (!options.ca_file.empty()) {
    curl_easy_setopt(h, CURLOPT_CAINFO, options.ca_file.c_str());
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, RECEIVE_BUFFER_BYTES);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout_ms));
  return c;
}

// Makes one range request, or asks for the whole file when `t` takes one; `t` says what
// came.
CURLcode request_range(connection* c, transfer* t, long timeout_ms) {
  std::string range = std::to_string(t->first) + "-" + std::to_string(t->first + t->length - 1);
  c->error_text[0] = '\0';
  curl_easy_setopt(c->curl, CURLOPT_RANGE, t->whole != nullptr ? nullptr : range.c_str());
  curl_easy_setopt(c->curl, CURLOPT_HEADERDATA, t);
  curl_easy_setopt(c->curl, CURLOPT_WRITEDATA, t);
  curl_easy_setopt(c->curl, CURLOPT_TIMEOUT_MS, timeout_ms);
  return curl_easy_perform(c->curl);
}

// libcurl's sentence for a failed transfer: its own detailed words when it left some.
std::string curl_problem(const connection& c, CURLcode code) {
  std::string text = trimmed(c.error_text);
  return text.empty() ? curl_easy_strerror(code) : text;
}

// HTTP/2 answers carry no reason phrase: the usual one, for the statuses a reader meets.
struct reason_phrase {
  long status;
  const char* text;
};
constexpr reason_phrase USUAL_REASONS[] = {
    {301, "Moved Permanently"},   {302, "Found"},
    {400, "Bad Request"},         {401, "Unauthorized"},
    {403, "Forbidden"},           {404, "Not Found"},
    {405, "Method Not Allowed"},  {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},     {410, "Gone"},
    {412, "Precondition Failed"}, {416, "Range Not Satisfiable"},
    {429, "Too Many Requests"},   {500, "Internal Server Error"},
    {502, "Bad Gateway"},         {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
};

std::string usual_reason(long status) {
  for (const reason_phrase& known : USUAL_REASONS) {
    if (known.status == status) {
      return known.text;
    }
  }
  return "";
}

std::string status_text(const answer& got) {
  std::string reason = got.reason.empty() ? usual_reason(got.status) : got.reason;
  std::string text = std::to_string(got.status);
  return reason.empty() ? text : text + " " + reason;
}

// The header lines given, each checked to be one "Name: value" line.
bool header_list(const std::vector<std::string>& lines, curl_slist** list, std::string* problem) {
  for (size_t k = 0; k < lines.size(); ++k) {
    const std::string& line = lines[k];
    size_t colon = line.find(':');
    if (colon == 0 || colon == std::string::npos ||
        line.find_first_of("\r\n") != std::string::npos || line.find_first_of(" \t") < colon) {
      *problem = "header line " + std::to_string(k + 1) + " is not of the form 'Name: value'";
      return false;
    }
    curl_slist* longer = curl_slist_append(*list, line.c_str());
    if (longer == nullptr) {
      *problem = "out of memory";
      return false;
    }
    *list = longer;
  }
  return true;
}

// A read's outcome, from what its request did.
enum class verdict { served, retry, failed, changed };

verdict judge_status(long status) {
  if (status >= 500 || status == 408 || status == 429) {
    return verdict::retry;
  }
  // Refused access (an expired token), a file that is missing for a while, a redirect:
  // none proves that the pinned object is another now, so the read fails, and a later
  // one that finds the object as it was pinned serves again.
  return verdict::failed;
}

// A stretch of failed reads: from the start of the first read that failed until a read
// succeeds. Its reads share one retry budget, so that a read that waits behind another
// (a read-ahead job's) and then tries itself is bounded by the stretch, not by the sum
// of both: once the stretch has failed for retry_ms, reads fail at once, and the server
// is tried by one read at a time, no sooner than a second after the last failed try,
// with last_try_ms to answer.
struct failure_stretch {
  bool failing = false;
  bool told = false;
  bool trying_once = false;  // a read of a stretch used up is making its one try
  clock_type::time_point since;
  clock_type::time_point last_failure;
};

// Between the tries of a stretch that is used up, at least.
constexpr auto LAST_TRY_SPACING = std::chrono::milliseconds(1000);

class curl_http_source : public http_source {
 public:
  curl_http_source(const http_options& options, std::string shown_url, pinned_object pin,
                   curl_slist* headers)
      : options_(options),
        shown_url_(std::move(shown_url)),
        pin_(std::move(pin)),
        headers_(headers) {}

  ~curl_http_source() override {
    for (connection* c : idle_) {
      free_connection(c);
    }
    curl_slist_free_all(headers_);
  }

  uint64_t size() const override { return pin_.size; }
  const std::string& shown_url() const override { return shown_url_; }
  const std::string& resolved_url() const override { return pin_.url; }
  const std::string& validator() const override {
    return pin_.etag.empty() ? pin_.last_modified : pin_.etag;
  }

  void keep_opening(std::vector<uint8_t> bytes, uint64_t nanoseconds) {
    opening_bytes_ = std::move(bytes);
    opening_ns_ = nanoseconds;
  }
  std::vector<uint8_t> take_opening_bytes() override {
    std::vector<uint8_t> taken;
    taken.swap(opening_bytes_);
    return taken;
  }
  uint64_t opening_ns() const override { return opening_ns_; }

  std::string last_problem() const override {
    std::lock_guard<std::mutex> lock(stretch_mutex_);
    return last_problem_;
  }

  int64_t read_at(uint8_t* buffer, size_t length, uint64_t offset) override {
    if (changed_.load()) {
      return -EIO;
    }
    if (offset >= pin_.size || length == 0) {
      return 0;
    }
    length = static_cast<size_t>(std::min<uint64_t>(length, pin_.size - offset));
    auto started = clock_type::now();
    read_plan plan = plan_read(started);
    if (plan == read_plan::fail_at_once) {
      return -EIO;
    }
    connection* c = take();
    if (c == nullptr) {
      end_try_once(plan);
      return -EIO;
    }
    std::string problem;
    verdict v = read_with_retries(c, buffer, length, offset, started, plan, &problem);
    give(c);
    end_try_once(plan);
    if (v == verdict::served) {
      note_success();
      return static_cast<int64_t>(length);
    }
    if (v == verdict::changed) {
      if (!changed_.exchange(true)) {
        tell(shown_url_ + ": the image changed on the server after it was opened (" + problem +
             "); its reads fail until it is opened again");
      }
      return -EIO;
    }
    note_failure(started, shown_url_ + ": cannot read bytes " + std::to_string(offset) + " to " +
                              std::to_string(offset + length - 1) + ": " + problem);
    return -EIO;
  }

  void close_connections() override {
    std::lock_guard<std::mutex> lock(mutex_);
    for (connection* c : idle_) {
      free_connection(c);
    }
    made_ -= static_cast<unsigned>(idle_.size());
    idle_.clear();
    idle_changed_.notify_all();
  }

 private:
  enum class read_plan { retry, try_once, fail_at_once };

  void tell(const std::string& problem) {
    {
      std::lock_guard<std::mutex> lock(stretch_mutex_);
      last_problem_ = problem;
    }
    if (options_.on_problem) {
      options_.on_problem(problem);
    }
  }

  std::chrono::milliseconds retry_time() const {
    return std::chrono::milliseconds(options_.retry_ms);
  }

  // Whether a read asked at `now` retries, makes one try, or fails without a try.
  read_plan plan_read(clock_type::time_point now) {
    std::lock_guard<std::mutex> lock(stretch_mutex_);
    if (!stretch_.failing || now < stretch_.since + retry_time()) {
      return read_plan::retry;
    }
    if (stretch_.trying_once || now < stretch_.last_failure + LAST_TRY_SPACING) {
      return read_plan::fail_at_once;
    }
    stretch_.trying_once = true;
    return read_plan::try_once;
  }

  void end_try_once(read_plan plan) {
    if (plan == read_plan::try_once) {
      std::lock_guard<std::mutex> lock(stretch_mutex_);
      stretch_.trying_once = false;
    }
  }

  // When a read asked at `started` stops retrying: its own retry time, cut to what is
  // left of the stretch's.
  clock_type::time_point retry_deadline(clock_type::time_point started) const {
    std::lock_guard<std::mutex> lock(stretch_mutex_);
    auto deadline = started + retry_time();
    if (stretch_.failing) {
      deadline = std::min(deadline, stretch_.since + retry_time());
    }
    return deadline;
  }

  void note_success() {
    // Looked at first, so that the reads of a sound server, from every thread, share the
    // mutex's cache line only while something fails.
    if (!stretch_failing_.load(std::memory_order_relaxed)) {
      return;
    }
    std::lock_guard<std::mutex> lock(stretch_mutex_);
    stretch_ = failure_stretch{};
    stretch_failing_.store(false);
  }

  // A failed try: the stretch begins with the read that made the first.
  void note_failed_try(clock_type::time_point started) {
    std::lock_guard<std::mutex> lock(stretch_mutex_);
    if (!stretch_.failing) {
      stretch_.failing = true;
      stretch_.since = started;
      stretch_failing_.store(true);
    }
    stretch_.last_failure = clock_type::now();
  }

  // A failed read: told once for the stretch.
  void note_failure(clock_type::time_point started, const std::string& problem) {
    note_failed_try(started);
    bool first = false;
    {
      std::lock_guard<std::mutex> lock(stretch_mutex_);
      first = !stretch_.told;
      stretch_.told = true;
    }
    if (first) {
      tell(problem);
    }
  }

  // A connection of the pool, made when none is idle and the pool is not full, else
  // the next one given back.
  connection* take() {
    std::unique_lock<std::mutex> lock(mutex_);
    idle_changed_.wait(lock, [&] { return !idle_.empty() || made_ < max_connections(); });
    if (!idle_.empty()) {
      connection* c = idle_.back();
      idle_.pop_back();
      return c;
    }
    ++made_;
    lock.unlock();
    connection_ptr made = new_connection(pin_.url, options_, headers_);
    if (made == nullptr) {
      lock.lock();
      --made_;
      idle_changed_.notify_one();
    }
    return made.release();
  }

  void give(connection* c) {
    std::lock_guard<std::mutex> lock(mutex_);
    idle_.push_back(c);
    idle_changed_.notify_one();
  }

  unsigned max_connections() const { return std::max(1u, options_.max_connections); }

  verdict read_with_retries(connection* c, uint8_t* buffer, size_t length, uint64_t offset,
                            clock_type::time_point started, read_plan plan, std::string* problem) {
    auto backoff = std::chrono::duration_cast<clock_type::duration>(FIRST_BACKOFF);
    for (;;) {
      // The stretch may have begun, or ended, while this read waited.
      auto deadline = plan == read_plan::try_once
                          ? clock_type::now() + std::chrono::milliseconds(options_.last_try_ms)
                          : retry_deadline(started);
      verdict v = read_once(c, buffer, length, offset, timeout_ms(deadline), problem);
      if (v != verdict::retry) {
        return v;
      }
      note_failed_try(started);
      if (plan == read_plan::try_once || clock_type::now() + backoff >= retry_deadline(started)) {
        return verdict::failed;
      }
      std::this_thread::sleep_for(backoff);
      backoff = std::min<clock_type::duration>(backoff * 2, LAST_BACKOFF);
    }
  }

  // A try has the whole transfer timeout, but never runs past the read's deadline.
  long timeout_ms(clock_type::time_point deadline) const {
    long whole = static_cast<long>(std::max(1u, options_.transfer_timeout_ms));
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now());
    return std::clamp<long>(static_cast<long>(left.count()), 1, whole);
  }

  verdict read_once(connection* c, uint8_t* buffer, size_t length, uint64_t offset, long timeout,
                    std::string* problem) {
    transfer t;
    t.buffer = buffer;
    t.length = length;
    t.first = offset;
    t.pin = &pin_;
    CURLcode code = request_range(c, &t, timeout);
    if (t.headers_too_large) {
      *problem =
          "the server sent more than " + std::to_string(MAX_HEADER_BYTES >> 10) + " KiB of headers";
      return verdict::failed;
    }
    if (t.overflow) {
      *problem = "the server sent more bytes than the range holds";
      return verdict::failed;
    }
    if (!t.body_started && code == CURLE_OK) {
      t.refused = !answer_is_range_asked(t);
    }
    if (t.refused) {
      return judge_refused(t.got, problem);
    }
    if (code != CURLE_OK) {
      *problem = curl_problem(*c, code);
      return transient(code) ? verdict::retry : verdict::failed;
    }
    // The server ended its answer, whole, short of the range: no network fault but the
    // server's own, which a retry would meet again.
    if (t.received != length) {
      *problem = "the answer ended after " + std::to_string(t.received) + " of its " +
                 std::to_string(length) + " bytes";
      return verdict::failed;
    }
    return verdict::served;
  }

  // What an answer other than the range asked for means. Only another size or validator,
  // or a 412 to the condition on the pinned one, proves that the object changed.
  verdict judge_refused(const answer& got, std::string* problem) const {
    content_range range;
    bool has_range = parse_content_range(got.content_range, &range);
    if (got.status == 412) {
      *problem =
          "the server answered " + status_text(got) + " to the condition on the image opened";
      return verdict::changed;
    }
    if ((got.status == 206 || got.status == 416) && has_range && range.has_total &&
        range.total != pin_.size) {
      *problem = "its size is now " + std::to_string(range.total) + " bytes";
      return verdict::changed;
    }
    if (got.status != 206) {
      *problem = "the server answered " + status_text(got);
      if (got.status == 200) {
        *problem += " with the whole file: it no longer answers range requests";
      }
      return judge_status(got.status);
    }
    const std::string& pinned = pin_.etag.empty() ? pin_.last_modified : pin_.etag;
    const std::string& now = pin_.etag.empty() ? got.last_modified : got.etag;
    const char* name = pin_.etag.empty() ? "Last-Modified date" : "ETag";
    if (!pinned.empty() && now.empty()) {
      *problem = std::string("the server's answer has no ") + name +
                 ", so it cannot be told to be the image opened";
      return verdict::failed;
    }
    if (!pinned.empty() && now != pinned) {
      *problem = pin_.etag.empty() ? "it was modified " + now : "its ETag is now " + now;
      return verdict::changed;
    }
    if (!has_range || !range.has_total) {
      *problem = "the server's answer does not say which bytes of what size it holds";
      return verdict::failed;
    }
    std::string range_length = std::to_string(range.last - range.first + 1);
    if (!got.content_length.empty() && got.content_length != range_length) {
      *problem = "the server's Content-Length of " + got.content_length +
                 " bytes disagrees with its Content-Range of " + range_length + " bytes";
      return verdict::failed;
    }
    *problem = "the server sent the range " + got.content_range + " for the bytes asked";
    return verdict::failed;
  }

  static bool transient(CURLcode code) {
    switch (code) {
      case CURLE_COULDNT_RESOLVE_HOST:
      case CURLE_COULDNT_CONNECT:
      case CURLE_OPERATION_TIMEDOUT:
      case CURLE_SEND_ERROR:
      case CURLE_RECV_ERROR:
      case CURLE_GOT_NOTHING:
      case CURLE_PARTIAL_FILE:
      case CURLE_HTTP2:
      case CURLE_HTTP2_STREAM:
      case CURLE_SSL_CONNECT_ERROR:
        return true;
      default:
        return false;
    }
  }

  const http_options options_;
  const std::string shown_url_;
  const pinned_object pin_;
  curl_slist* const headers_;  // the caller's lines and the condition on the pinned object

  std::mutex mutex_;
  std::condition_variable idle_changed_;
  std::vector<connection*> idle_;
  unsigned made_ = 0;

  mutable std::mutex stretch_mutex_;
  failure_stretch stretch_;
  std::atomic<bool> stretch_failing_{false};
  std::string last_problem_;

  std::atomic<bool> changed_{false};

  std::vector<uint8_t> opening_bytes_;
  uint64_t opening_ns_ = 0;
};

// What the probe's answer says, as the sentence to refuse the object with, or "".
std::string probe_problem(const transfer& t, CURLcode code, const connection& c) {
  content_range range;
  bool has_range = parse_content_range(t.got.content_range, &range);
  if (t.headers_too_large) {
    return "the server sent more than " + std::to_string(MAX_HEADER_BYTES >> 10) +
           " KiB of headers";
  }
  if (code != CURLE_OK && !t.refused) {
    return curl_problem(c, code);
  }
  // Servers answer a range of an empty file with all of it, or with 416.
  bool empty = (t.got.status == 200 && t.got.content_length == "0") ||
               (t.got.status == 416 && has_range && range.has_total && range.total == 0);
  if (empty) {
    return "the file is empty";
  }
  if (t.got.status == 200) {
    return "the server does not answer range requests (it sends the whole file), so the image "
           "cannot be read in place";
  }
  if (t.got.status != 0 && t.got.status != 206) {
    return "the server answered " + status_text(t.got);
  }
  if (!has_range || !range.has_range || range.first != 0 || range.last >= t.length) {
    return "the server answered the range request without saying which bytes it sent";
  }
  if (!range.has_total) {
    return "the server does not give the file's size, so the image cannot be read in place";
  }
  if (t.received != range.last + 1) {
    return "the answer ended before its first byte";
  }
  return "";
}

// The condition that ties every read to the object pinned at open.
bool add_condition(const pinned_object& pin, curl_slist** list) {
  std::string line;
  if (!pin.etag.empty()) {
    line = "If-Match: " + pin.etag;
  } else if (!pin.last_modified.empty()) {
    line = "If-Unmodified-Since: " + pin.last_modified;
  } else {
    return true;
  }
  curl_slist* longer = curl_slist_append(*list, line.c_str());
  if (longer != nullptr) {
    *list = longer;
  }
  return longer != nullptr;
}

}  // namespace

std::string url_without_secrets(const std::string& url) {
  parsed_url parsed;
  if (parsed.parse(with_credentials_encoded(url))) {
    for (CURLUPart part : {CURLUPART_USER, CURLUPART_PASSWORD, CURLUPART_OPTIONS, CURLUPART_QUERY,
                           CURLUPART_FRAGMENT}) {
      curl_url_set(parsed.handle, part, nullptr, 0);
    }
    std::string shown = parsed.get(CURLUPART_URL);
    if (!shown.empty()) {
      return shown;
    }
  }
  // Not a URL libcurl can take apart: drop what comes before the last "@" of the part
  // naming the server, then the query.
  authority_span span = authority_of(url);
  std::string shown = url;
  if (span.at != std::string::npos) {
    shown.erase(span.start, span.at + 1 - span.start);
  }
  shown = shown.substr(0, shown.find_first_of("?#", span.start));
  size_t scheme_end = shown.find("://");
  if (scheme_end != std::string::npos) {
    shown.replace(0, scheme_end, lowercase(shown.substr(0, scheme_end)));
  }
  return shown;
}

bool url_has_query(const std::string& url) {
  parsed_url parsed;
  if (parsed.parse(with_credentials_encoded(url))) {
    return !parsed.get(CURLUPART_QUERY).empty() || !parsed.get(CURLUPART_FRAGMENT).empty();
  }
  authority_span span = authority_of(url);
  return url.find_first_of("?#", span.end) != std::string::npos;
}

namespace {

bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Why a redirect from `from` to `to` is not followed, or "". Once a URL of the way is
// https, the rest must be: the image and what is sent with it never go in the clear.
std::string redirect_problem(const std::string& from, const std::string& to, bool secure) {
  std::string scheme = scheme_of(to);
  std::string shown = url_without_secrets(to);
  if (scheme != "http" && scheme != "https") {
    return "the server redirects to " + shown + ", which is neither http nor https";
  }
  if (secure && scheme != "https") {
    return url_without_secrets(from) + " redirects to " + shown +
           ", which is not https: an https URL is followed only to https, so that the image "
           "and the credentials sent with it never go in the clear";
  }
  return "";
}

// What to do about a refusal at open, where the answer says: after the sentence.
std::string what_to_do(const transfer& t, CURLcode code, const connection& c,
                       const std::string& url, const http_options& options) {
  std::string scheme = scheme_of(url);
  // OpenSSL's words for an answer that is no TLS record.
  if (code == CURLE_SSL_CONNECT_ERROR && scheme == "https" &&
      curl_problem(c, code).find("wrong version number") != std::string::npos) {
    return " (the port does not seem to speak TLS: if it serves plain HTTP, use an http:// "
           "URL)";
  }
  if (code == CURLE_GOT_NOTHING && scheme == "http") {
    return " (the port may speak TLS: if so, use an https:// URL)";
  }
  if (code == CURLE_PEER_FAILED_VERIFICATION) {
    return options.ca_file.empty()
               ? " (checked against the system's certificate store)"
               : " (checked against the certificates of " + options.ca_file + " alone)";
  }
  if (code != CURLE_OK && !t.refused) {
    return "";
  }
  if (t.got.status == 200 && t.got.content_length != "0") {
    return ": use a web server that answers range requests (lighttpd or nginx), or download "
           "the image";
  }
  return "";
}

// What the walk through redirects found: the URL it was answered at, and the answer.
struct probe_outcome {
  std::string url;
  transfer t;
  std::string problem;
};

// The sentence that refuses the last answer of a walk, or "".
using answer_judge = std::function<std::string(const transfer& t, CURLcode code,
                                               const connection& c, const std::string& url)>;

// Makes the request that `start` describes, following redirects one by one, so that each
// is checked before it is followed: the header lines go only to the origin of
// `header_origin` (the URL the user named), the credentials only to the origin of `url`,
// and https only to https.
probe_outcome follow_redirects(const std::string& url, const std::string& header_origin,
                               const http_options& options, curl_slist* headers,
                               const transfer& start, const answer_judge& judge) {
  probe_outcome out;
  out.url = url;
  bool secure = scheme_of(url) == "https";
  long timeout = static_cast<long>(std::max(1u, options.transfer_timeout_ms));
  for (unsigned hops = 0;; ++hops) {
    connection_ptr c =
        new_connection(out.url, options, same_origin(out.url, header_origin) ? headers : nullptr);
    if (c == nullptr) {
      out.problem = "libcurl cannot make a handle";
      return out;
    }
    size_t header_bytes = out.t.header_bytes;
    out.t = start;
    out.t.header_bytes = header_bytes;
    if (out.t.whole != nullptr) {
      out.t.whole->clear();
    }
    CURLcode code = request_range(c.get(), &out.t, timeout);
    char* location = nullptr;
    curl_easy_getinfo(c->curl, CURLINFO_REDIRECT_URL, &location);
    if (out.t.headers_too_large || !is_redirect(out.t.got.status) || location == nullptr) {
      out.problem = judge(out.t, code, *c, out.url);
      return out;
    }
    if (hops >= options.max_redirects) {
      out.problem = "Maximum (" + std::to_string(options.max_redirects) + ") redirects followed";
      return out;
    }
    std::string to = location;
    out.problem = redirect_problem(out.url, to, secure);
    if (!out.problem.empty()) {
      return out;
    }
    out.url = redirect_target(to, url);
    secure = secure || scheme_of(out.url) == "https";
  }
}

// Asks for the object's first bytes, as many as `*first_bytes` has room for.
probe_outcome probe(const std::string& url, const http_options& options, curl_slist* headers,
                    std::vector<uint8_t>* first_bytes) {
  transfer start;
  start.buffer = first_bytes->data();
  start.length = first_bytes->size();
  auto judge = [&options](const transfer& t, CURLcode code, const connection& c,
                          const std::string& answered_at) {
    std::string problem = probe_problem(t, code, c);
    return problem.empty() ? problem : problem + what_to_do(t, code, c, answered_at, options);
  };
  return follow_redirects(url, url, options, headers, start, judge);
}

// What the answer to a whole file's request says, as the sentence to refuse it with, or "".
std::string fetch_problem(const transfer& t, CURLcode code, const connection& c) {
  if (t.headers_too_large) {
    return "the server sent more than " + std::to_string(MAX_HEADER_BYTES >> 10) +
           " KiB of headers";
  }
  if (t.too_long) {
    return "the file is larger than " + std::to_string(t.whole_limit) + " bytes";
  }
  if (code != CURLE_OK && !t.refused) {
    return curl_problem(c, code);
  }
  if (t.got.status != 200) {
    return "the server answered " + status_text(t.got);
  }
  return "";
}

}  // namespace

std::unique_ptr<http_source> http_source::open(const std::string& given,
                                               const http_options& options, std::string* problem,
                                               std::string* warning, http_refusal* refusal) {
  if (refusal != nullptr) {
    *refusal = http_refusal::other;
  }
  initialise_curl();
  warning->clear();
  std::string url = with_credentials_encoded(given);
  std::string shown = url_without_secrets(given);
  curl_slist* headers = nullptr;
  if (!header_list(options.headers, &headers, problem)) {
    curl_slist_free_all(headers);
    *problem = shown + ": " + *problem;
    return nullptr;
  }
  std::vector<uint8_t> first_bytes(std::max<size_t>(options.opening_bytes, 1));
  auto began = clock_type::now();
  probe_outcome found = probe(url, options, headers, &first_bytes);
  auto took = std::chrono::duration_cast<std::chrono::nanoseconds>(clock_type::now() - began);
  first_bytes.resize(found.t.received);
  content_range range;
  if (!found.problem.empty() || !parse_content_range(found.t.got.content_range, &range)) {
    curl_slist_free_all(headers);
    *problem = shown + ": " + found.problem;
    if (refusal != nullptr) {
      long status = found.t.got.status;
      *refusal = status == 401 || status == 403 ? http_refusal::access_denied : http_refusal::other;
    }
    return nullptr;
  }
  pinned_object pin;
  pin.url = found.url;
  pin.size = range.total;
  // A weak ETag never matches If-Match, so only a strong one pins the object.
  if (found.t.got.etag.size() >= 2 && found.t.got.etag.front() == '"') {
    pin.etag = found.t.got.etag;
  } else {
    pin.last_modified = found.t.got.last_modified;
  }
  if (pin.etag.empty() && pin.last_modified.empty()) {
    *warning = shown +
               ": the server gives neither an ETag nor a modification time, so a change to the "
               "image goes unnoticed unless its size changes (lighttpd sends both only for "
               "files it knows a MIME type for: give it mimetype.assign = (\"\" => "
               "\"application/octet-stream\"))";
  }
  // Every read goes to the URL the redirects led to: the header lines go with it only
  // when that is where the user sent them.
  if (!same_origin(pin.url, url)) {
    curl_slist_free_all(headers);
    headers = nullptr;
  }
  if (!add_condition(pin, &headers)) {
    curl_slist_free_all(headers);
    *problem = shown + ": out of memory";
    return nullptr;
  }
  auto source = std::make_unique<curl_http_source>(options, shown, std::move(pin), headers);
  source->keep_opening(std::move(first_bytes), static_cast<uint64_t>(took.count()));
  return source;
}

std::string fetch_small_file(const std::string& given, const std::string& header_origin,
                             const http_options& options, size_t max_bytes, std::string* bytes,
                             http_fetch_failure* failure) {
  initialise_curl();
  bytes->clear();
  http_fetch_failure failed = http_fetch_failure::other;
  std::string url = with_credentials_encoded(given);
  std::string shown = url_without_secrets(given);
  curl_slist* headers = nullptr;
  std::string problem;
  if (header_list(options.headers, &headers, &problem)) {
    transfer start;
    start.whole = bytes;
    start.whole_limit = max_bytes;
    auto judge = [](const transfer& t, CURLcode code, const connection& c, const std::string&) {
      return fetch_problem(t, code, c);
    };
    probe_outcome found = follow_redirects(url, with_credentials_encoded(header_origin), options,
                                           headers, start, judge);
    problem = found.problem;
    long status = found.t.got.status;
    failed = problem.empty()                  ? http_fetch_failure::none
             : found.t.too_long               ? http_fetch_failure::too_large
             : status == 404 || status == 410 ? http_fetch_failure::missing
                                              : http_fetch_failure::other;
  }
  curl_slist_free_all(headers);
  if (failure != nullptr) {
    *failure = failed;
  }
  if (problem.empty()) {
    return "";
  }
  bytes->clear();
  return shown + ": " + problem;
}

}  // namespace mivex
