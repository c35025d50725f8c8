// Compressed streams fetched ahead of a sequential stream from a distant source, held in
// memory until their blocks are inflated.
//
// Over a source a round trip away, a stream is read at most at the rate of the bytes in
// flight over that round trip. Blocks inflated ahead take room in the cache (and are held
// to a share of it, so as not to push out what it holds for others); a block's compressed
// stream is smaller, and needs no room in the cache until it is inflated. So the streams
// far ahead of a sequential stream are fetched apart, in large range requests, into room
// of their own, and the blocks are inflated from there as the stream comes near them: by
// the read-ahead jobs, or by a reader that gets there first.
//
// Each request is a record of its blocks [first, end), the bytes at [start, start +
// length) of the image. Its room is taken when it is asked for, so that the records never
// hold more than the room given, and a reader that wants one of its blocks while its bytes
// are on their way waits for them rather than fetching the block again. A block's stream
// is copied out once, and a block the reader got elsewhere (from the cache, say) is passed:
// a record whose blocks have all been taken or passed is dropped, and so is one its stream
// has gone past, or one left unused while nothing was taken for a second, when room is
// wanted.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace mivex {

class readahead_fetches {
 public:
  // At most `room_bytes` of streams at once; 0: nothing is ever fetched apart.
  void configure(uint64_t room_bytes) { room_ = room_bytes; }
  uint64_t room() const { return room_; }
  // The room not yet taken by a record.
  uint64_t free_bytes() const;

  // The first run of blocks within [first, end) that no record holds (empty at `end`).
  std::pair<uint64_t, uint64_t> free_run(uint64_t first, uint64_t end) const;

  // Takes room for the request of blocks [first, end), whose streams are `length` bytes
  // from `start`. False, taking nothing, when the room is not there or a record holds
  // one of the blocks already.
  bool begin(uint64_t first, uint64_t end, uint64_t start, uint64_t length);
  // The bytes of the request begun at `first` came (`bytes`, all `length` of them), or
  // it failed or was never made (`bytes` null): its waiters go on, to fetch its blocks
  // themselves then.
  void land(uint64_t first, std::unique_ptr<uint8_t[]> bytes, uint64_t length);

  // Copies block `block`'s stream, `length` bytes from `start`, into `*out` when a record
  // holds it, waiting while its bytes are on their way (for MAX_WAIT at most: a request
  // that was never made). False when no record holds it, or its request failed.
  bool take(uint64_t block, uint64_t start, uint64_t length, std::vector<uint8_t>* out);
  // The reader has block `block` without its stream: a record that holds it no longer
  // keeps room for it.
  void pass(uint64_t block);

  // Drops the records that came and lie wholly before block `block`, and those unused
  // while no record was taken from for a second: a stream has gone past them, or none is
  // coming. (A record far ahead of a stream may wait longer than that for it.)
  void drop_stale(uint64_t block);

  // Fails the requests on their way, waking their waiters, and begins no more: for a
  // reader that is going away, whose requests queued will never be made.
  void close();

  static constexpr std::chrono::seconds MAX_WAIT{120};

 private:
  struct record {
    uint64_t first = 0;
    uint64_t end = 0;
    uint64_t start = 0;
    uint64_t length = 0;
    bool landed = false;
    std::unique_ptr<uint8_t[]> bytes;
    std::vector<bool> taken;
    uint64_t taken_count = 0;
    std::chrono::steady_clock::time_point used;
  };

  record* find(uint64_t block);
  void mark_taken(record* r, uint64_t block);
  void drop(size_t index);

  uint64_t room_ = 0;
  mutable std::mutex lock_;
  std::condition_variable landed_;
  std::vector<record> records_;
  uint64_t held_ = 0;  // the room the records take
  bool closed_ = false;
  std::chrono::steady_clock::time_point last_taken_;  // from any record
  std::atomic<size_t> record_count_{0};  // read without the lock: none, nothing to look up
};

}  // namespace mivex
