#include "lib/serve/readahead_pool.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/process.h"

namespace mivex {
namespace {

using testing_support::thread_count;

// A job starting here or further is held on its thread until the journal opens: it keeps
// the pool's threads busy while a test queues what it wants to see served.
constexpr uint64_t HELD = 1000000;

std::string entry(const std::string& name, uint64_t first, uint64_t end) {
  return name + " " + std::to_string(first) + "-" + std::to_string(end);
}

// The jobs clients' work is given, in the order they start.
class journal {
 public:
  readahead_pool::work_function work_of(const std::string& name) {
    return [this, name](uint64_t first, uint64_t end) { note(name, first, end); };
  }

  void note(const std::string& name, uint64_t first, uint64_t end) {
    std::unique_lock<std::mutex> guard(lock_);
    entries_.push_back(entry(name, first, end));
    changed_.notify_all();
    changed_.wait(guard, [&] { return first < HELD || open_; });
  }

  void open() {
    std::lock_guard<std::mutex> guard(lock_);
    open_ = true;
    changed_.notify_all();
  }

  void wait_for(size_t count) {
    std::unique_lock<std::mutex> guard(lock_);
    changed_.wait(guard, [&] { return entries_.size() >= count; });
  }

  std::vector<std::string> entries() {
    std::lock_guard<std::mutex> guard(lock_);
    return entries_;
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<std::string> entries_;
  bool open_ = false;
};

// Holds a pool of one thread on a job of `client` until the journal opens.
void hold_the_thread(readahead_pool& pool, journal& j, uint64_t client) {
  pool.ask(client, HELD, HELD + 1);
  j.wait_for(1);
}

// Asks for `count` jobs of one block, none adjacent to another; returns the entries the
// first `kept` of them make.
std::vector<std::string> ask_apart(readahead_pool& pool, uint64_t client, const std::string& name,
                                   uint64_t count, uint64_t kept) {
  std::vector<std::string> entries;
  for (uint64_t k = 0; k < count; ++k) {
    pool.ask(client, k * 10, k * 10 + 1);
    if (k < kept) {
      entries.push_back(entry(name, k * 10, k * 10 + 1));
    }
  }
  return entries;
}

TEST(readahead_pool, runs_jobs_as_asked_but_not_twice_while_queued) {
  readahead_pool pool(1);
  journal j;
  uint64_t a = pool.join(j.work_of("a"));
  hold_the_thread(pool, j, a);
  pool.ask(a, 0, 1);
  pool.ask(a, 1, 2);  // adjacent: a job of its own
  pool.ask(a, 2, 3);
  pool.ask(a, 5, 40);
  pool.ask(a, 10, 12);  // within a queued job
  pool.ask(a, 7, 7);    // empty
  pool.ask(a, 39, 41);  // overlapping, not within
  pool.ask(a, 0, 1);    // again
  j.open();
  j.wait_for(6);
  pool.leave(a);
  EXPECT_EQ(j.entries(), (std::vector<std::string>{"a 1000000-1000001", "a 0-1", "a 1-2", "a 2-3",
                                                   "a 5-40", "a 39-41"}));
}

TEST(readahead_pool, adjacent_jobs_of_one_client_run_on_several_threads_at_once) {
  readahead_pool pool(3);
  journal j;
  uint64_t a = pool.join(j.work_of("a"));
  for (uint64_t k = 0; k < 3; ++k) {
    pool.ask(a, HELD + k, HELD + k + 1);
  }
  // Each job is held until the journal opens: all three have started only if they run at
  // once.
  j.wait_for(3);
  j.open();
  pool.leave(a);
  std::vector<std::string> entries = j.entries();
  std::sort(entries.begin(), entries.end());
  EXPECT_EQ(entries, (std::vector<std::string>{"a 1000000-1000001", "a 1000001-1000002",
                                               "a 1000002-1000003"}));
}

TEST(readahead_pool, a_range_running_is_not_queued_again_and_asked_jobs_are_split) {
  readahead_pool pool(1);
  journal j;
  uint64_t a = pool.join(j.work_of("a"));
  hold_the_thread(pool, j, a);
  pool.ask(a, HELD, HELD + 1);  // running now
  pool.ask_jobs(a, 0, 5, 2);
  pool.ask_jobs(a, 2, 4, 2);  // queued already
  pool.ask_jobs(a, 6, 6, 2);  // empty
  j.open();
  j.wait_for(4);
  pool.leave(a);
  EXPECT_EQ(j.entries(),
            (std::vector<std::string>{"a 1000000-1000001", "a 0-2", "a 2-4", "a 4-5"}));
}

// One ask of many jobs wakes or starts one thread; the threads hand the rest on.
TEST(readahead_pool, the_jobs_of_one_ask_reach_every_thread) {
  readahead_pool pool(3);
  journal j;
  uint64_t a = pool.join(j.work_of("a"));
  pool.ask(a, 0, 1);
  j.wait_for(1);  // a thread has started, and waits again
  pool.ask_jobs(a, HELD, HELD + 3, 1);
  // Each job is held until the journal opens: all three have started only if they run at
  // once.
  j.wait_for(4);
  j.open();
  pool.leave(a);
  std::vector<std::string> entries = j.entries();
  std::sort(entries.begin(), entries.end());
  EXPECT_EQ(entries, (std::vector<std::string>{"a 0-1", "a 1000000-1000001", "a 1000001-1000002",
                                               "a 1000002-1000003"}));
  EXPECT_EQ(pool.threads_started(), 3u);
}

TEST(readahead_pool, a_full_queue_drops_what_is_asked_for_next) {
  readahead_pool pool(1);
  journal j;
  uint64_t a = pool.join(j.work_of("a"));
  hold_the_thread(pool, j, a);
  std::vector<std::string> expected{"a 1000000-1000001"};
  for (const std::string& e :
       ask_apart(pool, a, "a", readahead_pool::QUEUE_JOBS + 24, readahead_pool::QUEUE_JOBS)) {
    expected.push_back(e);
  }
  j.open();
  j.wait_for(expected.size());
  pool.leave(a);
  EXPECT_EQ(j.entries(), expected);
}

TEST(readahead_pool, clients_are_served_in_turn) {
  readahead_pool pool(1);
  journal j;
  uint64_t a = pool.join(j.work_of("a"));
  uint64_t b = pool.join(j.work_of("b"));
  uint64_t c = pool.join(j.work_of("c"));
  hold_the_thread(pool, j, c);
  // a floods its queue; b and c, asking later, are served between a's jobs.
  std::vector<std::string> of_a =
      ask_apart(pool, a, "a", readahead_pool::QUEUE_JOBS + 84, readahead_pool::QUEUE_JOBS);
  ask_apart(pool, b, "b", 2, 2);
  ask_apart(pool, c, "c", 3, 3);
  j.open();
  std::vector<std::string> expected{"c 1000000-1000001", "a 0-1",   "b 0-1",   "c 0-1",  "a 10-11",
                                    "b 10-11",           "c 10-11", "a 20-21", "c 20-21"};
  expected.insert(expected.end(), of_a.begin() + 3, of_a.end());
  j.wait_for(expected.size());
  for (uint64_t client : {a, b, c}) {
    pool.leave(client);
  }
  EXPECT_EQ(j.entries(), expected);
}

TEST(readahead_pool, leaving_waits_for_running_work_and_drops_queued_work) {
  readahead_pool pool(1);
  journal j;
  uint64_t a = pool.join(j.work_of("a"));
  uint64_t b = pool.join(j.work_of("b"));
  hold_the_thread(pool, j, a);
  pool.ask(a, 0, 1);
  pool.ask(a, 10, 11);
  pool.ask(b, 0, 1);
  // The held job ends only once the journal opens, well after leave has been called.
  std::atomic<bool> opened{false};
  std::thread opener([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    opened.store(true);
    j.open();
  });
  pool.leave(a);
  EXPECT_TRUE(opened.load());
  opener.join();
  pool.ask(a, 20, 21);  // after leaving: nothing
  pool.leave(a);        // again: harmless
  j.wait_for(2);
  pool.leave(b);
  EXPECT_EQ(j.entries(), (std::vector<std::string>{"a 1000000-1000001", "b 0-1"}));
}

TEST(readahead_pool, leaving_does_not_wait_for_other_clients_work) {
  readahead_pool pool(1);
  journal j;
  uint64_t a = pool.join(j.work_of("a"));
  uint64_t b = pool.join(j.work_of("b"));
  hold_the_thread(pool, j, b);
  pool.ask(a, 0, 1);
  pool.leave(a);  // returns while b's work is held
  j.open();
  pool.leave(b);
  EXPECT_EQ(j.entries(), (std::vector<std::string>{"b 1000000-1000001"}));
}

TEST(readahead_pool, threads_start_with_the_jobs_that_want_them_and_stay_bounded) {
  size_t before = thread_count();
  {
    readahead_pool pool(3);
    journal j;
    std::vector<uint64_t> clients;
    for (const char* name : {"a", "b", "c", "d"}) {
      clients.push_back(pool.join(j.work_of(name)));
    }
    EXPECT_EQ(pool.threads_started(), 0u);
    EXPECT_EQ(thread_count(), before);
    pool.ask(clients[0], HELD, HELD + 1);
    EXPECT_EQ(pool.threads_started(), 1u);
    // Jobs held on every thread: the next ones wait for a thread rather than start one.
    for (size_t i = 1; i < clients.size(); ++i) {
      pool.ask(clients[i], HELD, HELD + 1);
    }
    for (uint64_t client : clients) {
      pool.ask(client, 0, 1);
    }
    j.wait_for(3);
    EXPECT_EQ(pool.threads_started(), 3u);
    EXPECT_EQ(thread_count(), before + 3);
    j.open();
    j.wait_for(8);
    for (uint64_t client : clients) {
      pool.leave(client);
    }
    EXPECT_EQ(pool.threads_started(), 3u);
  }
  // A joined thread may linger in the list for a moment, until the system has reaped it.
  for (int tries = 0; tries < 1000 && thread_count() != before; ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(thread_count(), before);
}

TEST(readahead_pool, empty_work_gets_no_place) {
  readahead_pool pool(2);
  uint64_t client = pool.join(readahead_pool::work_function());
  EXPECT_EQ(client, 0u);
  pool.ask(client, 0, 1);
  pool.leave(client);
  EXPECT_EQ(pool.threads_started(), 0u);
}

TEST(readahead_pool, without_threads_asking_does_nothing) {
  readahead_pool pool(0);
  journal j;
  uint64_t a = pool.join(j.work_of("a"));
  EXPECT_NE(a, 0u);
  pool.ask(a, 0, 1);
  pool.leave(a);
  EXPECT_EQ(pool.threads_started(), 0u);
  EXPECT_EQ(j.entries(), std::vector<std::string>{});
}

// Run in a process of its own, started afresh: one that has had threads keeps their
// stacks for new ones, and would need no new memory for them.
int ask_under_an_address_space_limit() {
  // Room for small allocations but not for a thread's stack.
  std::ifstream status("/proc/self/status");
  std::string line;
  uint64_t size_kib = 0;
  while (std::getline(status, line)) {
    if (line.rfind("VmSize:", 0) == 0) {
      size_kib = std::stoull(line.substr(7));
    }
  }
  rlimit limit{(size_kib + 2048) * 1024, (size_kib + 2048) * 1024};
  if (size_kib == 0 || setrlimit(RLIMIT_AS, &limit) != 0) {
    return 3;
  }
  std::atomic<bool> called{false};
  readahead_pool pool(2);
  uint64_t a = pool.join([&](uint64_t, uint64_t) { called.store(true); });
  pool.ask(a, 0, 1);
  pool.ask(a, 5, 6);
  unsigned started = pool.threads_started();
  pool.leave(a);
  return started != 0 ? 4 : called.load() ? 5 : 0;
}

TEST(readahead_pool, a_thread_the_system_refuses_leaves_asking_doing_nothing) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers reserve more address space than the limit this needs";
#endif
  if (getenv("READAHEAD_POOL_TEST_UNDER_LIMIT") != nullptr) {
    _exit(ask_under_an_address_space_limit());
  }
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    setenv("READAHEAD_POOL_TEST_UNDER_LIMIT", "1", 1);
    execl("/proc/self/exe", "readahead_pool_test",
          "--gtest_filter=readahead_pool.a_thread_the_system_refuses_leaves_asking_doing_nothing",
          nullptr);
    _exit(6);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(readahead_pool, many_clients_come_ask_and_leave_at_once) {
  // Work called after its client has left would find the client's state gone: each piece
  // of work checks it is not.
  readahead_pool pool(4);
  std::atomic<int> after_leaving{0};
  std::atomic<uint64_t> blocks{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 200; ++round) {
        auto gone = std::make_shared<std::atomic<bool>>(false);
        uint64_t client = pool.join([&, gone](uint64_t first, uint64_t end) {
          after_leaving += gone->load() ? 1 : 0;
          blocks += end - first;
        });
        for (uint64_t k = 0; k < static_cast<uint64_t>(round % 20); ++k) {
          pool.ask(client, k * 3 + t, k * 3 + t + 2);
        }
        if (round % 3 == 0) {
          std::this_thread::yield();
        }
        pool.leave(client);
        gone->store(true);
      }
    });
  }
  for (std::thread& t : threads) {
    t.join();
  }
  EXPECT_EQ(after_leaving.load(), 0);
  EXPECT_GT(blocks.load(), 0u);
  EXPECT_LE(pool.threads_started(), 4u);
}

}  // namespace
}  // namespace mivex
