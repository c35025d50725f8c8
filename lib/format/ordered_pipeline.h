// An ordered pipeline: one reader, a pool of workers, one writer.
//
// The work is cut into units numbered 0, 1, 2, ... The reader fills units in order,
// any worker may process any unit, and the writer takes them strictly in order, so the
// result is the same as doing the units one after another, whatever the number of
// workers and however the system schedules them.
//
// Units live in a fixed ring of slots: unit n always uses slot n % slots. The reader may
// run at most `slots` units ahead of the writer, so memory is bounded by the number of
// slots and never by the length of the input. The writer waits only for the next unit
// in order; a unit that a worker finishes early simply waits in its slot.
//
// Any stage can end the run: the reader by declaring a unit the last one, the writer by
// refusing a unit. After the writer refuses, no new unit is read or handed to a worker,
// workers stop after the unit they hold, and every thread is joined before returning.
//
// With one worker (or too few slots to keep a worker busy) no thread is started at all:
// each unit is read, processed and written in turn on the calling thread.
#pragma once

#include <cstdint>

namespace mivex {

class ordered_work {
 public:
  virtual ~ordered_work() = default;

  // Reader: fills `slot` with unit `seq`. Returns false when `seq` is the last unit.
  virtual bool read_unit(unsigned slot, uint64_t seq) = 0;

  // Worker: processes the unit in `slot`. Runs on several threads at once, each time
  // on a different slot; `worker` (0 to workers - 1) names the thread, so that each can
  // keep state of its own.
  virtual void process_unit(unsigned slot, unsigned worker) = 0;

  // Writer: consumes the unit in `slot`; units arrive in order. Returning false ends
  // the run after this unit.
  virtual bool write_unit(unsigned slot) = 0;

  // Called once, from the writer's thread, when the writer ends the run early while
  // the reader may still be waiting for input. It must make that wait end soon.
  virtual void cancel_reading() {}
};

// The most workers a run may ask for; the programs refuse more on their command lines.
constexpr uint32_t MAX_THREADS = 1024;

// Runs all units through `work` with `workers` worker threads and `slots` slots. The
// work object must have room for `slots` units. Returns when every thread has ended.
void run_ordered_pipeline(ordered_work& work, unsigned workers, unsigned slots);

// The number of slots the pipeline wants for `workers` workers: one for each worker's
// unit, one each for the reader and the writer, and three more per worker, so that when
// the unit the writer waits for is slow, or its worker is put off the processor for a
// moment by other work on the machine, the others can go on for several units.
inline unsigned preferred_slots(unsigned workers) {
  return 4 * workers + 2;
}

struct pipeline_plan {
  unsigned workers = 1;
  unsigned slots = 1;
};

// Fits the pipeline to a memory budget: `wanted` workers (0 means one per processor
// available), each slot taking `slot_bytes`, all slots together at most `budget`
// bytes. When the budget cannot keep two workers busy, the plan is one worker and one
// slot: everything in turn, with the memory of a single unit.
pipeline_plan plan_pipeline(unsigned wanted, uint64_t slot_bytes, uint64_t budget);

// The processors this process may run on (its CPU affinity), at least 1.
unsigned available_processors();

}  // namespace mivex
