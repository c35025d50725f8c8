#include "lib/format/ordered_pipeline.h"

#include <sched.h>
#include <unistd.h>
#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace mivex {

namespace {

struct pipeline_state {
  explicit pipeline_state(unsigned slot_count) : slots(slot_count), processed(slot_count, 0) {}

  const unsigned slots;
  std::mutex mutex;
  std::condition_variable slot_free;   // the reader waits here for the writer
  std::condition_variable unit_ready;  // workers wait here for the reader
  std::condition_variable unit_done;   // the writer waits here for the workers

  uint64_t units_read = 0;   // units the reader has finished filling
  bool input_done = false;   // the last unit has been read
  uint64_t units_taken = 0;  // units handed to workers
  uint64_t units_written = 0;
  std::vector<char> processed;  // per slot: its unit is ready for the writer
  bool stopped = false;         // the writer ended the run early
};

void run_in_turn(ordered_work& work) {
  for (uint64_t seq = 0;; ++seq) {
    bool more = work.read_unit(0, seq);
    work.process_unit(0, 0);
    if (!work.write_unit(0) || !more) {
      return;
    }
  }
}

void reader_loop(ordered_work& work, pipeline_state& state) {
  for (uint64_t seq = 0;; ++seq) {
    {
      std::unique_lock lock(state.mutex);
      state.slot_free.wait(
          lock, [&] { return state.stopped || seq - state.units_written < state.slots; });
      if (state.stopped) {
        return;
      }
    }
    bool more = work.read_unit(static_cast<unsigned>(seq % state.slots), seq);
    {
      std::lock_guard lock(state.mutex);
      state.units_read = seq + 1;
      state.input_done = !more;
    }
    if (!more) {
      // Idle workers must see that nothing more is coming, and so must the writer.
      state.unit_ready.notify_all();
      state.unit_done.notify_one();
      return;
    }
    state.unit_ready.notify_one();
  }
}

void worker_loop(ordered_work& work, pipeline_state& state, unsigned worker) {
  for (;;) {
    uint64_t seq;
    {
      std::unique_lock lock(state.mutex);
      state.unit_ready.wait(lock, [&] {
        return state.stopped || state.input_done || state.units_taken < state.units_read;
      });
      if (state.stopped || state.units_taken == state.units_read) {
        return;
      }
      seq = state.units_taken++;
    }
    unsigned slot = static_cast<unsigned>(seq % state.slots);
    work.process_unit(slot, worker);
    bool writer_waits_for_it;
    {
      std::lock_guard lock(state.mutex);
      state.processed[slot] = 1;
      writer_waits_for_it = seq == state.units_written;
    }
    if (writer_waits_for_it) {
      state.unit_done.notify_one();
    }
  }
}

void stop_threads(pipeline_state& state) {
  {
    std::lock_guard lock(state.mutex);
    state.stopped = true;
  }
  state.slot_free.notify_all();
  state.unit_ready.notify_all();
}

void writer_loop(ordered_work& work, pipeline_state& state) {
  for (uint64_t seq = 0;; ++seq) {
    unsigned slot = static_cast<unsigned>(seq % state.slots);
    {
      std::unique_lock lock(state.mutex);
      state.unit_done.wait(lock, [&] {
        return state.processed[slot] || (state.input_done && seq == state.units_read);
      });
      if (!state.processed[slot]) {
        return;  // every unit has been written
      }
    }
    bool go_on = work.write_unit(slot);
    {
      std::lock_guard lock(state.mutex);
      state.processed[slot] = 0;
      state.units_written = seq + 1;
    }
    state.slot_free.notify_one();
    if (!go_on) {
      stop_threads(state);
      work.cancel_reading();
      return;
    }
  }
}

void join_all(std::vector<std::thread>& threads) {
  for (std::thread& thread : threads) {
    thread.join();
  }
}

}  // namespace

unsigned available_processors() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int count = CPU_COUNT(&set);
    if (count > 0) {
      return static_cast<unsigned>(count);
    }
  }
  long online = sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<unsigned>(online) : 1;
}

pipeline_plan plan_pipeline(unsigned wanted, uint64_t slot_bytes, uint64_t budget) {
  if (wanted == 0) {
    wanted = available_processors();
  }
  uint64_t affordable = budget / std::max<uint64_t>(slot_bytes, 1);
  uint64_t slots = std::min<uint64_t>(preferred_slots(wanted), affordable);
  // The reader and the writer each hold a slot; every worker needs one of the others.
  if (wanted < 2 || slots < 4) {
    return {};
  }
  unsigned slot_count = static_cast<unsigned>(slots);
  return {std::min(wanted, slot_count - 2), slot_count};
}

void run_ordered_pipeline(ordered_work& work, unsigned workers, unsigned slots) {
  if (workers <= 1 || slots < 2) {
    run_in_turn(work);
    return;
  }
  pipeline_state state(slots);
  std::vector<std::thread> threads;
  // Threads are started before any unit is read, so if the system refuses one, the
  // run can still go on in turn with nothing lost.
  try {
    for (unsigned i = 0; i < workers; ++i) {
      threads.emplace_back(worker_loop, std::ref(work), std::ref(state), i);
    }
    threads.emplace_back(reader_loop, std::ref(work), std::ref(state));
  } catch (const std::system_error&) {
    stop_threads(state);
    join_all(threads);
    run_in_turn(work);
    return;
  }
  writer_loop(work, state);
  join_all(threads);
}

}  // namespace mivex
