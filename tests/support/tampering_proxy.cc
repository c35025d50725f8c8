/*
 * Runs a Python proxy script as a child process, hands it the port of an upstream web server and
 * steers it through files in work_dir. Changes are collected in replacements_ and validators_, and
 * each one rewrites the whole configuration file. The proxy's port comes back through a file the
 * constructor waits for, and the log is read afresh on each query. After a failed start problem_
 * is set and process_ is empty, so the destructor has nothing to stop.
 */
#include "support/tampering_proxy.h"

#include <unistd.h>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <thread>
#include <vector>

#include "support/process.h"

namespace testing_support {

namespace {

const std::string PYTHON = "/usr/bin/python3";
const std::string SCRIPT = TAMPERING_PROXY_SCRIPT;

std::string hex_of(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  // unsigned char keeps both halves within 0 to 15, so they are valid indexes into digits.
  for (unsigned char byte : bytes) {
    hex += digits[byte >> 4];
    hex += digits[byte & 15];
  }
  return hex;
}

size_t count_of(const std::string& text, const std::string& word) {
  size_t count = 0;
  for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) {
    ++count;
  }
  return count;
}

}  // namespace

std::string why_no_tampering_proxy() {
  if (access(PYTHON.c_str(), X_OK) != 0) {
    return PYTHON + " is not installed (Debian package python3)";
  }
  return why_no_web_server(false);
}

tampering_proxy::tampering_proxy(const std::string& work_dir, const web_server& upstream,
                                 const tampering_proxy_options& options)
    : work_dir_(work_dir), options_(options) {
  write_config();
  std::string port_file = work_dir_ + "/proxy.port";
  // A port file left by an earlier run would otherwise be taken for this one's.
  unlink(port_file.c_str());
  std::vector<std::string> argv = {PYTHON,           SCRIPT,
                                   "127.0.0.1",      std::to_string(upstream.port()),
                                   options_.address, work_dir_ + "/proxy.conf",
                                   port_file,        work_dir_ + "/proxy.log"};
  if (options_.tls) {
    argv.push_back(work_dir_ + "/server.pem");
    argv.push_back(work_dir_ + "/server.key");
  }
  spawn_options spawn;
  spawn.stderr_path = work_dir_ + "/proxy.stderr";
  process_ = std::make_unique<child_process>(argv, spawn);
  if (!process_->started()) {
    problem_ = "cannot start " + PYTHON;
    process_.reset();
    return;
  }
  // Python starts slowly on a loaded machine: wait for the port, or for its end.
  for (int tries = 0; tries < 1200 && !process_->ended(); ++tries) {
    // With 1200 tries 50 ms apart, the wait lasts about a minute at most.
    if (file_exists(port_file)) {
      port_ = static_cast<uint16_t>(std::stoi(read_file(port_file)));
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  problem_ = "the tampering proxy did not start: " + read_file(spawn.stderr_path);
  // Destroying the child_process also kills and reaps a proxy that is still running.
  process_.reset();
}

tampering_proxy::~tampering_proxy() {
  if (process_ != nullptr) {
    process_->send_signal(SIGKILL);
    process_->wait();
  }
}

// path should come without a leading slash, as one is added here.
std::string tampering_proxy::url(const std::string& path) const {
  return std::string(options_.tls ? "https" : "http") + "://" + options_.address + ":" +
         std::to_string(port_) + "/" + path;
}

void tampering_proxy::replace_bytes(const std::string& path, uint64_t offset,
                                    const std::string& bytes) {
  // Replacements add up until clear(). Hex keeps blanks and newlines among the bytes from breaking
  // the line: bytes 0a 20 at offset 16 end it as "16 0a20".
  replacements_ += "replace " + path + " " + std::to_string(offset) + " " + hex_of(bytes) + "\n";
  write_config();
}

void tampering_proxy::fix_validators(const std::string& etag, const std::string& last_modified) {
  // Unlike replacements, a new pair takes the place of the old one.
  validators_ = "etag " + etag + "\nlast-modified " + last_modified + "\n";
  write_config();
}

void tampering_proxy::clear() {
  replacements_.clear();
  validators_.clear();
  write_config();
}

std::string tampering_proxy::log() const {
  std::string path = work_dir_ + "/proxy.log";
  return file_exists(path) ? read_file(path) : "";
}

size_t tampering_proxy::tampered_answers() const {
  // The blank and the newline tie the match to the last word of a log line.
  return count_of(log(), " tampered\n");
}

// The proxy reads its configuration for every request: a rename makes the change whole.
void tampering_proxy::write_config() {
  std::string path = work_dir_ + "/proxy.conf";
  write_file(path + ".part", replacements_ + validators_);
  std::rename((path + ".part").c_str(), path.c_str());
}

}  // namespace testing_support
