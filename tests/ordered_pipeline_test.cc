#include "lib/format/ordered_pipeline.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace mivex {
namespace {

// Units carry their number through the slots; the writer records what reaches it.
class counting_work : public ordered_work {
 public:
  counting_work(unsigned slots, uint64_t units, uint64_t refuse_at)
      : slot_units_(slots), units_(units), refuse_at_(refuse_at) {}

  bool read_unit(unsigned slot, uint64_t seq) override {
    slot_units_[slot] = seq;
    units_read_ = seq + 1;
    return seq + 1 < units_;
  }
  void process_unit(unsigned slot, unsigned) override {
    // Uneven work makes later units finish before earlier ones.
    if (slot_units_[slot] % 3 == 0) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    slot_units_[slot] *= 10;
    ++processed_;
  }
  bool write_unit(unsigned slot) override {
    written_.push_back(slot_units_[slot] / 10);
    return written_.back() != refuse_at_;
  }
  void cancel_reading() override { ++cancels_; }

  std::vector<uint64_t> slot_units_;
  uint64_t units_;
  uint64_t refuse_at_;
  std::atomic<uint64_t> units_read_{0};
  std::atomic<uint64_t> processed_{0};
  std::vector<uint64_t> written_;
  int cancels_ = 0;
};

std::vector<uint64_t> first_units(uint64_t count) {
  std::vector<uint64_t> units;
  for (uint64_t i = 0; i < count; ++i) {
    units.push_back(i);
  }
  return units;
}

TEST(ordered_pipeline, writer_sees_every_unit_in_order) {
  for (unsigned workers : {1u, 2u, 7u, 16u}) {
    unsigned slots = workers == 1 ? 1 : preferred_slots(workers);
    counting_work work(slots, 500, UINT64_MAX);
    run_ordered_pipeline(work, workers, slots);
    EXPECT_EQ(work.written_, first_units(500)) << workers;
    EXPECT_EQ(work.cancels_, 0);
  }
}

TEST(ordered_pipeline, single_unit_runs) {
  counting_work work(preferred_slots(4), 1, UINT64_MAX);
  run_ordered_pipeline(work, 4, preferred_slots(4));
  EXPECT_EQ(work.written_, first_units(1));
}

TEST(ordered_pipeline, refusal_stops_reading_within_the_ring) {
  for (unsigned workers : {1u, 4u, 15u}) {
    unsigned slots = workers == 1 ? 1 : preferred_slots(workers);
    counting_work work(slots, 100000, 40);
    run_ordered_pipeline(work, workers, slots);
    EXPECT_EQ(work.written_, first_units(41)) << workers;
    // Nothing is read more than a ring's length past the refused unit.
    EXPECT_LE(work.units_read_.load(), 41u + slots);
    EXPECT_LE(work.processed_.load(), work.units_read_.load());
    EXPECT_EQ(work.cancels_, workers == 1 ? 0 : 1);
  }
}

TEST(ordered_pipeline, plan_fits_the_memory_budget) {
  struct plan_case {
    unsigned wanted;
    uint64_t slot_bytes;
    uint64_t budget;
    unsigned workers;
    unsigned slots;
  };
  const plan_case cases[] = {
      {15, 131072, 64 << 20, 15, 62},  // the defaults: the budget is no limit
      {1, 131072, 64 << 20, 1, 1},     // one worker: everything in turn
      {15, 8 << 20, 64 << 20, 6, 8},   // big blocks: fewer slots, and workers to match
      {15, 16 << 20, 64 << 20, 2, 4},
      {15, 32 << 20, 64 << 20, 1, 1},  // too big for two workers: in turn, one block
      {1024, 131072, 64 << 20, 510, 512},
  };
  for (const plan_case& c : cases) {
    pipeline_plan plan = plan_pipeline(c.wanted, c.slot_bytes, c.budget);
    EXPECT_EQ(plan.workers, c.workers) << c.wanted << " " << c.slot_bytes;
    EXPECT_EQ(plan.slots, c.slots) << c.wanted << " " << c.slot_bytes;
    EXPECT_LE(uint64_t{plan.slots} * c.slot_bytes, std::max(c.budget, c.slot_bytes));
  }
  // Zero asks for one worker per processor this process may use.
  unsigned processors = available_processors();
  EXPECT_EQ(plan_pipeline(0, 1, 1 << 30).workers, processors >= 2 ? processors : 1);
}

}  // namespace
}  // namespace mivex
