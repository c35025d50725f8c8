// Work done on a thread of its own beside the caller's, such as a request to the server
// while another is in flight, until finish(); done on the caller's thread at finish() when
// no thread can be had. Always finished before the program forks into the background,
// since threads do not survive a fork.
#pragma once

#include <functional>
#include <system_error>
#include <thread>
#include <utility>

namespace mivex {

class side_work {
 public:
  explicit side_work(std::function<void()> work) : work_(std::move(work)) {
    try {
      thread_ = std::thread(work_);
    } catch (const std::system_error&) {
      // Done at finish() instead.
    }
  }
  side_work(const side_work&) = delete;
  side_work& operator=(const side_work&) = delete;
  ~side_work() { finish(); }

  void finish() {
    if (thread_.joinable()) {
      thread_.join();
    } else if (work_) {
      work_();
    }
    work_ = nullptr;
  }

 private:
  std::function<void()> work_;
  std::thread thread_;
};

}  // namespace mivex
