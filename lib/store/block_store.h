// A persistent store of compressed blocks in a directory, bounded in bytes on disk, that
// outlives a mount and that several processes may use at once.
//
// The blocks are entries (store_entry.h) in one SQLite database, DIR/blocks.sqlite, in WAL
// mode: a lookup is one descent of the table's tree (the key's first 8 bytes are the row's
// id, and the whole key is inside the entry), readers never wait for a writer, writers in
// any number of processes take turns, and a commit is atomic, so that a process killed in
// the middle of a write leaves the last committed state behind. Every entry read back is
// checked against its own header and checksum as well: one that is torn or damaged on
// disk is dropped, never returned. What is returned is still only what was stored: the
// caller checks every entry it gets (by the manifest's digest, or by inflating it) and
// erases one that fails.
//
// Bounded. The database may not grow past the bound less room for its write-ahead log
// (SQLite's max_page_count); before an entry is written, the least recently used entries
// are deleted until the pages it needs are free, and the next entries reuse their pages.
// Recency is kept without a write per hit: a hit on an entry in the older half of the
// store (by time of last use, where eviction will reach first) notes the row in memory,
// and the notes are written, a few dozen at a time, with the next entries written, or
// every second (or as soon as 512 wait); a hit in the newer half needs no note yet.
// Eviction is therefore approximate: a hit not yet written counts from its earlier use.
//
// Writes are the store's own thread's: a put queues its entry and returns, and the thread
// writes what is queued, up to 64 entries or 2 MiB (a 64th of the bound, if less) to a
// transaction, so that neither a read nor a fetch waits for the disk. When the disk falls
// behind, a put that finds 4 MiB queued (beside the batch being written) is left out (and
// counted), or waits for room when the options ask. A lookup looks in the queue first, so
// that a block put is found at once, written or not.
//
// Pages. A new store takes SQLite pages of 16 KiB (of less under a bound below 64 MiB, so
// that the room kept for the log stays a small part of it): a block's stream of 20 to 60
// KiB is then 2 to 4 pages, which a lookup from a cold page cache reads one after another,
// where 4 KiB pages made 5 to 15. A store made before keeps the pages it has.
//
// Memory: no part of the database is mapped but SQLite's shared index of the log (32 KiB
// for each 4096 pages of log); each of the store's 4 connections for lookups keeps a page
// cache of at most 256 KiB, and the one for writes one of 4 MiB, which holds a whole
// transaction; the queue of puts holds at most 4 MiB, beside the batch being written (2
// MiB, or one larger entry); and a lookup holds one entry while it copies it out. About 11
// MiB in all, beside the entries being looked up.
//
// Degrading. A directory that cannot be used is a sentence from open, and the caller goes
// on without it. Once open, a full disk or a write that fails stops the writes, and a
// damaged database stops the store altogether: `stopped` is told once why, and every call
// after that is a miss or does nothing. No function throws.
//
// A store is used from any number of threads; it is never carried across fork().
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "lib/store/store_entry.h"

namespace mivex {

// The smallest bound open takes: room for the database, its log and a large block.
constexpr uint64_t BLOCK_STORE_MIN_SIZE = 16 << 20;

struct block_store_options {
  std::string directory;    // made when missing (its parent must exist)
  uint64_t size_bound = 0;  // bytes its files may take on disk, at least BLOCK_STORE_MIN_SIZE
  // Told once, from the thread that meets it, when the store stops keeping blocks: one
  // sentence that names the directory and what happened. Never told of open's refusals.
  std::function<void(const std::string& sentence)> stopped;
  // Whether a put that finds the queue full waits for the writer to make room (up to 10
  // seconds) rather than leave its entry out: for a caller that would rather fetch at the
  // disk's pace than fetch the same blocks again the next time.
  bool put_waits_for_room = false;
};

struct block_store_counters {
  uint64_t hits = 0;             // lookups that found a sound entry
  uint64_t misses = 0;           // lookups that found none (damaged entries included)
  uint64_t entries_written = 0;  // entries put and committed
  uint64_t bytes_written = 0;    // their contents' bytes
  uint64_t left_out = 0;         // entries put and not written: queue full, too large, busy
  uint64_t evictions = 0;        // entries deleted to keep within the bound
  uint64_t erased = 0;           // entries the caller found wrong and erased
  uint64_t errors = 0;           // damaged entries dropped, lookups and writes that failed
};

class block_store {
 public:
  struct state;
  explicit block_store(std::unique_ptr<state> opened);
  ~block_store();  // writes what is queued and the recency notes still held
  block_store(const block_store&) = delete;
  block_store& operator=(const block_store&) = delete;

  // Looks `key` up. True: `*contents` holds the bytes stored under it, sound as far as the
  // entry's own checksum tells. False: none (or a damaged one, dropped); `*contents` is
  // left as it was. An entry put and not yet written is found too, in the queue.
  bool get(const block_key& key, std::vector<uint8_t>* contents);

  // Looks up every one of `keys` as get does, in one read of the database, for a caller
  // that wants several blocks at once: `(*found)[i]` says whether `(*contents)[i]` holds
  // the bytes of keys[i] (each left as it was for a miss; both resized to the keys').
  // Returns how many were found.
  size_t get_many(const std::vector<block_key>& keys, std::vector<std::vector<uint8_t>>* contents,
                  std::vector<bool>* found);

  // Whether the store holds an entry in the row of `key` (queued, or on disk), without
  // reading it: cheap enough to ask of every block of an image, and only as sure as a row
  // of another key with the same first 8 bytes allows, so that what it answers is a plan,
  // never a promise: get still checks the entry.
  bool holds(const block_key& key);

  // The bytes the database may take on disk, its log's room left out: what its entries
  // (with their headers and SQLite's pages around them) can fill.
  uint64_t capacity() const;

  // Queues `length` bytes to be stored under `key`, replacing what it held, evicting as
  // needed; returns at once. Best effort: a put that finds the queue full, or whose write
  // waits too long for another process's or cannot be made, is left out.
  void put(const block_key& key, const uint8_t* contents, size_t length);

  // Waits until every entry put so far is written (or left out), and the recency notes.
  void flush();

  // Removes the entry of `key`, and any put of it still queued: the caller found its
  // contents wrong.
  void erase(const block_key& key);

  // Writes the recency notes held in memory now (the destructor does it too).
  void write_recency();

  block_store_counters counters() const;
  // False once the store has stopped writing (and `stopped` has been told).
  bool writing() const;

 private:
  std::unique_ptr<state> state_;
};

// Opens the store in options.directory, making it when missing. Returns "" and sets
// `*store`, or a sentence saying why the directory cannot be used ("cannot make the cache
// directory D: ...", "the cache directory D is not writable", "D holds a block store of
// another version, ...").
std::string open_block_store(const block_store_options& options,
                             std::unique_ptr<block_store>* store);

}  // namespace mivex
