// Tests of the tampering proxy the trust tests stand in front of a real lighttpd: what a
// real client (the curl program) gets through it, byte for byte, for whole answers, ranges
// that overlap the replaced bytes in part, multipart ranges and conditional requests
// under fixed validators.
#include <gtest/gtest.h>

#include <unistd.h>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/tampering_proxy.h"
#include "support/web_server.h"

using namespace testing_support;

namespace {

const std::string CURL = "/usr/bin/curl";

class tampering_proxy_test : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why = why_no_tampering_proxy();
    if (why.empty() && access(CURL.c_str(), X_OK) != 0) {
      why = "curl is not installed (Debian package curl)";
    }
    if (!why.empty()) {
      GTEST_SKIP() << why;
    }
    std::filesystem::create_directories(dir.file("root"));
    std::filesystem::create_directories(dir.file("proxy"));
    for (int i = 0; i < 1000; ++i) {
      file += static_cast<char>('a' + i % 26);
    }
    write_file(dir.file("root/data"), file);
    server = std::make_unique<web_server>(dir.path(), dir.file("root"), web_server_options{});
    ASSERT_EQ(server->problem(), "");
    proxy =
        std::make_unique<tampering_proxy>(dir.file("proxy"), *server, tampering_proxy_options{});
    ASSERT_EQ(proxy->problem(), "");
  }

  // The body of a GET through the proxy, with these extra curl arguments.
  process_result get(const std::vector<std::string>& arguments) {
    std::vector<std::string> argv = {CURL, "-s", "-S"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    argv.push_back(proxy->url("data"));
    return run_process(argv);
  }

  temp_dir dir;
  std::string file;
  std::unique_ptr<web_server> server;
  std::unique_ptr<tampering_proxy> proxy;
};

TEST_F(tampering_proxy_test, replaces_the_bytes_in_every_answer_that_covers_any_of_them) {
  proxy->replace_bytes("/data", 100, "0123456789");
  std::string tampered = file;
  tampered.replace(100, 10, "0123456789");
  struct range_case {
    std::string range;  // curl -r
    uint64_t first;
    uint64_t length;
  };
  const std::vector<range_case> cases = {
      {"", 0, 1000},      {"95-104", 95, 10}, {"105-120", 105, 16}, {"102-106", 102, 5},
      {"90-130", 90, 41}, {"0-99", 0, 100},   {"110-200", 110, 91}, {"500-", 500, 500},
  };
  for (const range_case& c : cases) {
    SCOPED_TRACE(c.range);
    process_result got = c.range.empty() ? get({}) : get({"-r", c.range});
    ASSERT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(got.out, tampered.substr(c.first, c.length));
  }
  // The answers that touched [100, 110): the whole file and four ranges.
  EXPECT_EQ(proxy->tampered_answers(), 5u) << proxy->log();

  process_result parts = get({"-r", "98-101,108-112"});
  ASSERT_EQ(parts.status, 0) << parts.err;
  EXPECT_NE(parts.out.find(tampered.substr(98, 4)), std::string::npos) << parts.out;
  EXPECT_NE(parts.out.find(tampered.substr(108, 5)), std::string::npos) << parts.out;
  EXPECT_EQ(parts.out.find(file.substr(98, 4)), std::string::npos) << parts.out;

  proxy->clear();
  process_result intact = get({});
  EXPECT_EQ(intact.out, file);
}

TEST_F(tampering_proxy_test, fixed_validators_hide_a_changed_file) {
  const std::string etag = "\"fixed-1\"";
  const std::string date = "Sat, 01 Jan 2000 00:00:00 GMT";
  proxy->fix_validators(etag, date);
  process_result head = run_process({CURL, "-s", "-S", "-I", proxy->url("data")});
  ASSERT_EQ(head.status, 0) << head.err;
  EXPECT_NE(head.out.find("ETag: " + etag + "\r\n"), std::string::npos) << head.out;
  EXPECT_NE(head.out.find("Last-Modified: " + date + "\r\n"), std::string::npos) << head.out;
  EXPECT_NE(head.out.find("Content-Length: 1000\r\n"), std::string::npos) << head.out;

  std::string changed(1000, 'Z');
  write_file(dir.file("root/data"), changed);
  // Validators that match: the server's change cannot be seen.
  process_result not_modified =
      get({"-o", "/dev/null", "-w", "%{http_code}", "-H", "If-None-Match: " + etag});
  EXPECT_EQ(not_modified.out, "304");
  process_result since =
      get({"-o", "/dev/null", "-w", "%{http_code}", "-H", "If-Modified-Since: " + date});
  EXPECT_EQ(since.out, "304");
  process_result ranged = get({"-r", "10-19", "-H", "If-Range: " + etag});
  EXPECT_EQ(ranged.out, changed.substr(10, 10));
  process_result matched = get({"-r", "10-19", "-H", "If-Match: " + etag});
  EXPECT_EQ(matched.out, changed.substr(10, 10));
  // Validators that do not: what a server does with stale ones.
  process_result other_range = get({"-r", "10-19", "-H", "If-Range: \"other\""});
  EXPECT_EQ(other_range.out, changed);
  process_result failed =
      get({"-o", "/dev/null", "-w", "%{http_code}", "-r", "0-1", "-H", "If-Match: \"other\""});
  EXPECT_EQ(failed.out, "412");
}

// Over TLS the proxy speaks https to its clients, and plain HTTP to the server behind it.
TEST_F(tampering_proxy_test, over_tls_it_replaces_the_bytes_as_well) {
  std::string why = why_no_web_server(true);
  if (!why.empty()) {
    GTEST_SKIP() << why;
  }
  std::filesystem::create_directories(dir.file("tls"));
  ASSERT_EQ(make_certificate(dir.file("tls")), "");
  tampering_proxy secure(dir.file("tls"), *server, tampering_proxy_options{true});
  ASSERT_EQ(secure.problem(), "");
  ASSERT_EQ(secure.url("data").rfind("https://", 0), 0u);
  secure.replace_bytes("/data", 0, "XYZ");
  process_result got = run_process(
      {CURL, "-s", "-S", "--cacert", dir.file("tls/server.pem"), "-r", "0-9", secure.url("data")});
  ASSERT_EQ(got.status, 0) << got.err;
  EXPECT_EQ(got.out, "XYZ" + file.substr(3, 7));
}

}  // namespace
