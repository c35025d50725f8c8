#include "lib/store/block_store.h"

#include <errno.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <utility>

#include "lib/format/helpers.h"

namespace mivex {

namespace {

constexpr int READER_CONNECTIONS = 4;
constexpr int DATABASE_VERSION = 1;
// A lookup waits for SQLite's own brief locks; a write that another process holds up
// longer than WRITE_WAIT_MS is left out rather than hold up the read that fetched it.
constexpr int BUSY_TIMEOUT_MS = 2000;
constexpr int WRITE_WAIT_MS = 200;
constexpr int CACHE_KIB_PER_READER = 256;
// The writer's page cache holds a whole transaction's pages, which SQLite would otherwise
// write to the log twice, once when the cache spills and again at the commit.
constexpr int CACHE_KIB_OF_WRITER = 4096;
// No part of the database is mapped: the kernel's read-ahead over a mapping read more
// around each entry than a lookup wants (bench/block_store.sh: 3,000 lookups a second from
// a cold page cache against 4,300 with reads), and a file cut short or a disk that fails
// under a mapping ends the process with SIGBUS where a read returns an error.
constexpr int64_t MAP_BYTES = 0;
// The store's own thread does every write, so that neither a lookup nor a put waits for
// one. Puts wait for it in a queue of at most QUEUE_BYTES, and are written up to
// ENTRIES_PER_TRANSACTION or BYTES_PER_TRANSACTION at a time (fewer transactions, and
// each leaf page that several entries share written once); a put that finds the queue
// full is left out.
// Recency notes are written NOTES_PER_TRANSACTION to a transaction, so that one
// transaction never grows the log by much, at the next write, every NOTES_PERIOD, or as
// soon as NOTES_BEFORE_WRITE wait; at most MAX_NOTES wait in memory.
constexpr size_t QUEUE_BYTES = 4 << 20;
// How long a put that waits for room (put_waits_for_room) waits at most: a loaded disk
// may take seconds for a checkpoint, and the writer may be
// waiting for another process's transaction.
constexpr int ROOM_WAIT_MS = 10000;
constexpr size_t ENTRIES_PER_TRANSACTION = 64;
constexpr int64_t BYTES_PER_TRANSACTION = 2 << 20;
// The largest entry kept, and the log's length before a checkpoint, at most.
constexpr int64_t ENTRY_BYTES = 4 << 20;
constexpr int64_t LOG_BYTES = 64 << 20;
// New stores' pages (new_page_size).
constexpr int64_t LARGEST_NEW_PAGE = 16384;
constexpr int64_t SMALLEST_PAGE = 4096;
constexpr uint64_t MIN_PAGES_IN_BOUND = 4096;
constexpr size_t NOTES_PER_TRANSACTION = 64;
constexpr size_t NOTES_BEFORE_WRITE = 512;
constexpr size_t MAX_NOTES = 2048;
constexpr std::chrono::seconds NOTES_PERIOD{1};
// Entries evicted at a time when room is wanted.
constexpr int EVICTION_BATCH = 16;
// Pages a write may need besides its entry's: the leaf and index pages it splits.
constexpr int64_t SPARE_PAGES = 8;

const char* const SCHEMA =
    "CREATE TABLE blocks (id INTEGER PRIMARY KEY, used INTEGER NOT NULL, entry BLOB NOT NULL);"
    "CREATE INDEX blocks_by_use ON blocks (used);"
    "PRAGMA user_version = 1;";

struct recency_note {
  int64_t id;
  int64_t used;
};

struct queued_entry {
  int64_t id;
  std::vector<uint8_t> entry;
  size_t contents_length;
};

// A connection and the statements it runs, used by one thread at a time.
struct connection {
  std::mutex lock;
  sqlite3* db = nullptr;
  sqlite3_stmt* select = nullptr;
  sqlite3_stmt* exists = nullptr;
  sqlite3_stmt* insert = nullptr;
  sqlite3_stmt* remove = nullptr;
  sqlite3_stmt* oldest = nullptr;
  sqlite3_stmt* touch = nullptr;
  sqlite3_stmt* page_count = nullptr;
  sqlite3_stmt* free_pages = nullptr;
  sqlite3_stmt* oldest_use = nullptr;
};

void close_connection(connection* c) {
  for (sqlite3_stmt* statement : {c->select, c->exists, c->insert, c->remove, c->oldest, c->touch,
                                  c->page_count, c->free_pages, c->oldest_use}) {
    sqlite3_finalize(statement);
  }
  sqlite3_close_v2(c->db);
  c->db = nullptr;
}

// The row of a key: its first 8 bytes.
int64_t row_of(const block_key& key) {
  uint64_t row = 0;
  for (int i = 0; i < 8; i++) {
    row = row << 8 | key.bytes[i];
  }
  return int64_t(row);
}

int64_t now_microseconds() {
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  return int64_t(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

std::string errmsg(sqlite3* db) {
  return db != nullptr ? sqlite3_errmsg(db) : "out of memory";
}

bool is_damage(int code) {
  int primary = code & 0xff;
  return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

}  // namespace

struct block_store::state {
  std::string directory;
  std::function<void(const std::string&)> stopped;
  bool put_waits_for_room = false;
  int64_t max_pages = 0;        // the database's page limit
  int64_t max_entry_pages = 0;  // pages of the largest entry kept
  int64_t page_size = 0;
  size_t batch_bytes = 0;  // of the entries a transaction writes, but for one larger alone
  connection readers[READER_CONNECTIONS];
  std::atomic<unsigned> next_reader{0};
  connection writer;

  // What the store's thread writes, under queue_lock.
  std::mutex queue_lock;
  std::condition_variable work_wanted;  // an entry or many notes wait, or the store closes
  std::condition_variable drained;      // the queue is empty and nothing is being written
  bool closing = false;
  std::vector<recency_note> notes;
  std::deque<queued_entry> queue;
  // The entries the thread is writing now, taken from the queue: read by lookups under
  // queue_lock, and by the thread without it, and changed only under it while no batch is
  // being written.
  std::vector<queued_entry> in_write;
  size_t queued_bytes = 0;  // of the entries queued, not of those being written
  bool writing_batch = false;
  std::thread writer_thread;

  std::atomic<int64_t> oldest_used{0};  // learn_oldest_use's
  std::once_flag told;
  std::atomic<bool> writes_stopped{false};
  std::atomic<bool> reads_stopped{false};

  std::atomic<uint64_t> hits{0}, misses{0}, entries_written{0}, bytes_written{0}, left_out{0},
      evictions{0}, erased{0}, errors{0};

  ~state() {
    for (connection& reader : readers) {
      close_connection(&reader);
    }
    close_connection(&writer);
  }
};

namespace {

using store_state = block_store::state;

void stop(store_state* s, bool reads_too, const std::string& sentence) {
  s->writes_stopped = true;
  if (reads_too) {
    s->reads_stopped = true;
  }
  std::call_once(s->told, [&] {
    if (s->stopped) {
      s->stopped(sentence);
    }
  });
}

// Stops the store after `code` from SQLite, which `c` gave while writing.
void stop_after_write(store_state* s, connection* c, int code) {
  s->errors++;
  if (is_damage(code)) {
    stop(s, true,
         "the cache in " + s->directory + " is damaged (" + errmsg(c->db) +
             "): it is no longer used");
  } else if ((code & 0xff) == SQLITE_FULL) {
    stop(s, false,
         "the cache directory " + s->directory + " is full: blocks are no longer kept on disk");
  } else {
    stop(s, false,
         "cannot write to the cache directory " + s->directory + " (" + errmsg(c->db) +
             "): blocks are no longer kept on disk");
  }
}

bool run(sqlite3* db, const char* sql) {
  return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

int64_t query_number(sqlite3_stmt* statement) {
  int64_t value = -1;
  if (sqlite3_step(statement) == SQLITE_ROW) {
    value = sqlite3_column_int64(statement, 0);
  }
  sqlite3_reset(statement);
  return value;
}

// The time of use of the store's oldest entry, as the writer sees it now.
void learn_oldest_use(store_state* s) {
  int64_t oldest = query_number(s->writer.oldest_use);
  s->oldest_used = oldest >= 0 ? oldest : 0;
}

// Opens the database with the settings every connection shares; "" or what failed.
std::string open_connection(const std::string& path, int cache_kib, int64_t map_bytes,
                            connection* c) {
  int rc =
      sqlite3_open_v2(path.c_str(), &c->db,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    return errmsg(c->db);
  }
  sqlite3_busy_timeout(c->db, BUSY_TIMEOUT_MS);
  if (sqlite3_db_readonly(c->db, "main") == 1) {
    return "it is not writable";
  }
  std::string settings = "PRAGMA mmap_size = " + std::to_string(map_bytes) +
                         "; PRAGMA cache_size = -" + std::to_string(cache_kib) +
                         "; PRAGMA synchronous = NORMAL;";
  if (!run(c->db, settings.c_str())) {
    return errmsg(c->db);
  }
  return "";
}

std::string prepare(connection* c, const char* sql, sqlite3_stmt** statement) {
  if (sqlite3_prepare_v3(c->db, sql, -1, SQLITE_PREPARE_PERSISTENT, statement, nullptr) !=
      SQLITE_OK) {
    return errmsg(c->db);
  }
  return "";
}

// Makes the schema in a new database, or checks the version of an existing one.
std::string check_schema(connection* c, const std::string& directory) {
  if (!run(c->db, "BEGIN IMMEDIATE")) {
    return errmsg(c->db);
  }
  sqlite3_stmt* version_query = nullptr;
  std::string problem = prepare(c, "PRAGMA user_version", &version_query);
  int64_t version = problem.empty() ? query_number(version_query) : -1;
  sqlite3_finalize(version_query);
  if (problem.empty() && version == 0 && !run(c->db, SCHEMA)) {
    problem = errmsg(c->db);
  } else if (problem.empty() && version != 0 && version != DATABASE_VERSION) {
    problem = directory + " holds a block store of version " + number(uint64_t(version)) +
              ", which this mivex does not know";
  }
  if (problem.empty() && !run(c->db, "COMMIT")) {
    problem = errmsg(c->db);
  }
  if (!problem.empty()) {
    run(c->db, "ROLLBACK");
  }
  return problem;
}

// The page size of a new store. Larger pages hold a block's stream (20 to 60 KiB at 64
// KiB blocks) in fewer pages, which a lookup from a cold page cache reads one after
// another, and fewer pages make fewer writes; but the unused end of an entry's last page
// grows with them, and so does the room kept for the log, which a small bound cannot
// spare: at least MIN_PAGES_IN_BOUND pages fit in the bound.
int64_t new_page_size(uint64_t size_bound) {
  int64_t page = LARGEST_NEW_PAGE;
  while (page > SMALLEST_PAGE && size_bound / uint64_t(page) < MIN_PAGES_IN_BOUND) {
    page /= 2;
  }
  return page;
}

// The writer: WAL mode, the schema, the statements, and the bound as SQLite's page limit,
// less room for the log, which is checkpointed every `log_pages` pages and cut back to
// that size.
std::string open_writer(store_state* s, const std::string& path, uint64_t size_bound) {
  connection* c = &s->writer;
  std::string problem = open_connection(path, CACHE_KIB_OF_WRITER, MAP_BYTES, c);
  if (!problem.empty()) {
    return problem;
  }
  // A page size takes only in a database without tables: one made before keeps its own.
  std::string page_setting = "PRAGMA page_size = " + std::to_string(new_page_size(size_bound));
  if (!run(c->db, page_setting.c_str())) {
    return errmsg(c->db);
  }
  // Made, or its version checked, with the longer wait: another process may be making it.
  sqlite3_stmt* mode = nullptr;
  problem = prepare(c, "PRAGMA journal_mode = WAL", &mode);
  bool wal = problem.empty() && sqlite3_step(mode) == SQLITE_ROW &&
             strcmp(reinterpret_cast<const char*>(sqlite3_column_text(mode, 0)), "wal") == 0;
  sqlite3_finalize(mode);
  if (!wal) {
    return problem.empty() ? errmsg(c->db) : problem;
  }
  problem = check_schema(c, s->directory);
  if (!problem.empty()) {
    return problem;
  }
  for (auto [sql, statement] : {
           std::pair{"INSERT OR REPLACE INTO blocks (id, used, entry) VALUES (?, ?, ?)",
                     &c->insert},
           std::pair{"DELETE FROM blocks WHERE id = ?", &c->remove},
           std::pair{"SELECT id FROM blocks ORDER BY used LIMIT ?", &c->oldest},
           std::pair{"UPDATE blocks SET used = ? WHERE id = ?", &c->touch},
           std::pair{"PRAGMA page_count", &c->page_count},
           std::pair{"SELECT min(used) FROM blocks", &c->oldest_use},
           std::pair{"PRAGMA freelist_count", &c->free_pages},
       }) {
    problem = prepare(c, sql, statement);
    if (!problem.empty()) {
      return problem;
    }
  }
  sqlite3_stmt* size_query = nullptr;
  problem = prepare(c, "PRAGMA page_size", &size_query);
  s->page_size = problem.empty() ? query_number(size_query) : -1;
  sqlite3_finalize(size_query);
  if (s->page_size <= 0) {
    return problem.empty() ? errmsg(c->db) : problem;
  }
  // The log grows to log_pages before it is checkpointed, and by one transaction more: a
  // batch of entries, the largest entry, a batch of recency notes and the pages that their
  // leaves, evictions and splits touch. Room is left for it twice over, for a checkpoint
  // that another process's reader held back, and for its frames' headers and its index in
  // DIR/blocks.sqlite-shm.
  int64_t page = s->page_size;
  int64_t bound_pages = int64_t(size_bound / uint64_t(page));
  // A longer log means fewer checkpoints, each with its two syncs: 4 MiB (SQLite's default
  // of 1000 pages) to 64 MiB gave 4,600 inserts a second instead of 2,900
  // (bench/block_store.sh).
  int64_t log_pages = std::max<int64_t>(64, std::min(LOG_BYTES / page, bound_pages / 64));
  s->max_entry_pages = std::min(ENTRY_BYTES / page, bound_pages / 16);
  // A batch of entries is a 64th of the bound at most, and each of its entries' pages may
  // take a leaf and an index page besides.
  s->batch_bytes = size_t(std::min<int64_t>(BYTES_PER_TRANSACTION, int64_t(size_bound / 64)));
  int64_t transaction_pages = s->max_entry_pages + 2 * int64_t(s->batch_bytes) / page +
                              2 * int64_t(NOTES_PER_TRANSACTION) + 64;
  int64_t log_room = 2 * (log_pages + transaction_pages);
  s->max_pages = bound_pages - log_room - log_room / 128 - 16;
  std::string limits = "PRAGMA wal_autocheckpoint = " + std::to_string(log_pages) +
                       "; PRAGMA journal_size_limit = " + std::to_string(log_pages * s->page_size) +
                       "; PRAGMA max_page_count = " + std::to_string(s->max_pages) + ";";
  if (!run(c->db, limits.c_str())) {
    return errmsg(c->db);
  }
  learn_oldest_use(s);
  sqlite3_busy_timeout(c->db, WRITE_WAIT_MS);
  return "";
}

std::string open_databases(store_state* s, const block_store_options& options);

std::string open_state(store_state* s, const block_store_options& options) {
  if (options.size_bound < BLOCK_STORE_MIN_SIZE) {
    return "the cache directory's size must be at least " + number(BLOCK_STORE_MIN_SIZE >> 20) +
           " MiB";
  }
  // Another process may make it at the same time.
  struct stat status;
  const char* directory = options.directory.c_str();
  if (stat(directory, &status) != 0 &&
      (errno != ENOENT || (mkdir(directory, 0755) != 0 && errno != EEXIST) ||
       stat(directory, &status) != 0)) {
    return "cannot make the cache directory " + options.directory + ": " + strerror(errno);
  }
  if (!S_ISDIR(status.st_mode)) {
    return "the cache directory " + options.directory + " is not a directory";
  }
  if (access(options.directory.c_str(), W_OK | X_OK) != 0) {
    return "the cache directory " + options.directory + " is not writable: " + strerror(errno);
  }
  // Processes open the store one at a time: making it, and turning on its log, takes
  // locks that SQLite does not wait for. The lock goes with the descriptor, or the process.
  int lock_fd =
      open((options.directory + "/open.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (lock_fd < 0) {
    return "the cache directory " + options.directory + " is not writable: " + strerror(errno);
  }
  while (flock(lock_fd, LOCK_EX) != 0 && errno == EINTR) {
  }
  std::string problem = open_databases(s, options);
  close(lock_fd);
  return problem;
}

std::string open_databases(store_state* s, const block_store_options& options) {
  std::string path = options.directory + "/blocks.sqlite";
  std::string problem = open_writer(s, path, options.size_bound);
  if (!problem.empty()) {
    // A version we do not know is a sentence of its own; anything else names the database.
    return problem.rfind(options.directory, 0) == 0
               ? problem
               : "cannot use the cache in " + options.directory + ": " + problem;
  }
  for (connection& reader : s->readers) {
    problem = open_connection(path, CACHE_KIB_PER_READER, MAP_BYTES, &reader);
    if (problem.empty()) {
      problem = prepare(&reader, "SELECT used, entry FROM blocks WHERE id = ?", &reader.select);
    }
    if (problem.empty()) {
      problem = prepare(&reader, "SELECT 1 FROM blocks WHERE id = ?", &reader.exists);
    }
    if (!problem.empty()) {
      return "cannot use the cache in " + options.directory + ": " + problem;
    }
  }
  return "";
}

// Writes up to `count` of the waiting recency notes in the writer's open transaction.
// Notes of rows since evicted update nothing.
bool write_notes(store_state* s, size_t count) {
  std::vector<recency_note> batch;
  {
    std::lock_guard<std::mutex> hold(s->queue_lock);
    count = std::min(count, s->notes.size());
    batch.assign(s->notes.end() - long(count), s->notes.end());
    s->notes.resize(s->notes.size() - count);
  }
  connection* c = &s->writer;
  for (const recency_note& note : batch) {
    sqlite3_bind_int64(c->touch, 1, note.used);
    sqlite3_bind_int64(c->touch, 2, note.id);
    int rc = sqlite3_step(c->touch);
    sqlite3_reset(c->touch);
    if (rc != SQLITE_DONE) {
      stop_after_write(s, c, rc);
      return false;
    }
  }
  return true;
}

void note_use(store_state* s, int64_t id) {
  if (s->writes_stopped) {
    return;
  }
  std::lock_guard<std::mutex> hold(s->queue_lock);
  if (s->notes.size() < MAX_NOTES) {
    s->notes.push_back({id, now_microseconds()});
  }
  if (s->notes.size() == NOTES_BEFORE_WRITE) {
    s->work_wanted.notify_one();
  }
}

// Whether an entry last used at `used` is among the older half of the store's by time of
// use, where eviction will come to it before the others: only such a hit is noted. An
// entry in the newer half would go after all of the older half anyway, so that its use
// need not be written yet; a store read over and over writes little.
bool in_older_half(store_state* s, int64_t used) {
  int64_t oldest = s->oldest_used;
  return used <= oldest + (now_microseconds() - oldest) / 2;
}

size_t notes_waiting(store_state* s) {
  std::lock_guard<std::mutex> hold(s->queue_lock);
  return s->notes.size();
}

// Pages that hold no row or lie below the limit: what a write may take without growing
// past the bound.
int64_t pages_free(store_state* s) {
  int64_t count = query_number(s->writer.page_count);
  int64_t free_list = query_number(s->writer.free_pages);
  if (count < 0 || free_list < 0) {
    return -1;
  }
  return free_list + (s->max_pages - count);
}

// Deletes the least recently used entries until `wanted` pages are free. False when the
// store holds nothing more to evict or a statement failed (then told).
bool make_room(store_state* s, int64_t wanted) {
  connection* c = &s->writer;
  for (;;) {
    int64_t free_now = pages_free(s);
    if (free_now < 0) {
      stop_after_write(s, c, sqlite3_errcode(c->db));
      return false;
    }
    if (free_now >= wanted) {
      return true;
    }
    std::vector<int64_t> victims;
    sqlite3_bind_int(c->oldest, 1, EVICTION_BATCH);
    int rc;
    while ((rc = sqlite3_step(c->oldest)) == SQLITE_ROW) {
      victims.push_back(sqlite3_column_int64(c->oldest, 0));
    }
    sqlite3_reset(c->oldest);
    if (rc != SQLITE_DONE) {
      stop_after_write(s, c, rc);
      return false;
    }
    if (victims.empty()) {
      return false;
    }
    for (int64_t id : victims) {
      sqlite3_bind_int64(c->remove, 1, id);
      rc = sqlite3_step(c->remove);
      sqlite3_reset(c->remove);
      if (rc != SQLITE_DONE) {
        stop_after_write(s, c, rc);
        return false;
      }
      s->evictions++;
    }
  }
}

enum class write_outcome { written, left_out, failed };

// Within an open transaction: room for the entry, then the entry.
write_outcome insert_entry(store_state* s, int64_t id, const std::vector<uint8_t>& entry,
                           int64_t spare) {
  connection* c = &s->writer;
  int64_t wanted = int64_t(entry.size()) / (s->page_size - 64) + 1 + spare;
  if (wanted - spare > s->max_entry_pages) {
    return write_outcome::left_out;  // larger than any block: not kept
  }
  if (!make_room(s, wanted)) {
    return s->writes_stopped ? write_outcome::failed : write_outcome::left_out;
  }
  sqlite3_bind_int64(c->insert, 1, id);
  sqlite3_bind_int64(c->insert, 2, now_microseconds());
  sqlite3_bind_blob(c->insert, 3, entry.data(), int(entry.size()), SQLITE_STATIC);
  int rc = sqlite3_step(c->insert);
  sqlite3_reset(c->insert);
  sqlite3_clear_bindings(c->insert);
  if (rc == SQLITE_DONE) {
    return write_outcome::written;
  }
  // Past the page limit although the pages counted free: the tree wanted more pages than
  // foreseen. The disk being full gives the same code, and is told apart by a second try
  // with more room.
  if ((rc & 0xff) == SQLITE_FULL && spare == SPARE_PAGES) {
    return insert_entry(s, id, entry, 8 * SPARE_PAGES + wanted);
  }
  stop_after_write(s, c, rc);
  return write_outcome::failed;
}

// Runs `work` in a write transaction of its own, committed when it returns written.
// Whether it was committed.
template <typename function>
bool in_write_transaction(store_state* s, function work) {
  connection* c = &s->writer;
  std::lock_guard<std::mutex> hold(c->lock);
  if (s->writes_stopped) {
    return false;
  }
  int rc = sqlite3_exec(c->db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
  if ((rc & 0xff) == SQLITE_BUSY) {
    return false;  // another process has written for as long as we wait: left out
  }
  if (rc != SQLITE_OK) {
    stop_after_write(s, c, rc);
    return false;
  }
  write_outcome outcome = work();
  if (outcome == write_outcome::written) {
    rc = sqlite3_exec(c->db, "COMMIT", nullptr, nullptr, nullptr);
    if (rc == SQLITE_OK) {
      return true;
    }
    stop_after_write(s, c, rc);
  }
  if (sqlite3_get_autocommit(c->db) == 0) {
    run(c->db, "ROLLBACK");
  }
  return false;
}

// Writes a batch of queued entries, and recency notes, in one transaction.
void write_batch(store_state* s, const std::vector<queued_entry>& batch) {
  uint64_t written = 0, bytes = 0;
  bool committed = in_write_transaction(s, [&] {
    if (!write_notes(s, NOTES_PER_TRANSACTION)) {
      return write_outcome::failed;
    }
    for (const queued_entry& queued : batch) {
      write_outcome outcome = insert_entry(s, queued.id, queued.entry, SPARE_PAGES);
      if (outcome == write_outcome::failed) {
        return outcome;
      }
      if (outcome == write_outcome::written) {
        written++;
        bytes += queued.contents_length;
      }
    }
    learn_oldest_use(s);
    return write_outcome::written;
  });
  if (!committed) {
    written = bytes = 0;
  }
  s->entries_written += written;
  s->bytes_written += bytes;
  s->left_out += batch.size() - written;
}

}  // namespace

block_store::block_store(std::unique_ptr<state> opened) : state_(std::move(opened)) {}

namespace {

// The store's thread: writes the queued entries and the recency notes until the store
// closes, and then what is still queued.
void write_until_closed(store_state* s) {
  std::unique_lock<std::mutex> hold(s->queue_lock);
  for (;;) {
    s->work_wanted.wait_for(hold, NOTES_PERIOD, [s] {
      return s->closing || !s->queue.empty() || s->notes.size() >= NOTES_BEFORE_WRITE;
    });
    if (s->closing && s->queue.empty()) {
      return;
    }
    size_t batch_bytes = 0;
    while (!s->queue.empty() && s->in_write.size() < ENTRIES_PER_TRANSACTION &&
           (s->in_write.empty() || batch_bytes + s->queue.front().entry.size() <= s->batch_bytes)) {
      batch_bytes += s->queue.front().entry.size();
      s->in_write.push_back(std::move(s->queue.front()));
      s->queue.pop_front();
    }
    // The batch leaves the queue's room to the puts, which would otherwise wait while it is
    // written (the reads that made them too): QUEUE_BYTES wait beside it.
    s->queued_bytes -= batch_bytes;
    s->drained.notify_all();
    if (s->writes_stopped) {
      s->notes.clear();  // never to be written: they must not keep the thread awake
    }
    if (s->in_write.empty() && s->notes.empty()) {
      continue;
    }
    s->writing_batch = true;
    hold.unlock();
    write_batch(s, s->in_write);
    hold.lock();
    s->writing_batch = false;
    s->in_write.clear();
    // Both who wait for the queue to empty and puts that wait for room.
    s->drained.notify_all();
  }
}

// The newest entry of `key` still waiting to be written, or being written, copied out of
// the queue: a block put a moment ago is found before it reaches the disk. Checked as an
// entry read back is, though it never left memory.
bool find_queued(store_state* s, const block_key& key, std::vector<uint8_t>* contents) {
  int64_t id = row_of(key);
  std::lock_guard<std::mutex> hold(s->queue_lock);
  const queued_entry* found = nullptr;
  for (auto it = s->queue.rbegin(); it != s->queue.rend() && found == nullptr; ++it) {
    if (it->id == id) {
      found = &*it;
    }
  }
  for (auto it = s->in_write.rbegin(); it != s->in_write.rend() && found == nullptr; ++it) {
    if (it->id == id) {
      found = &*it;
    }
  }
  const uint8_t* held = nullptr;
  size_t held_length = 0;
  if (found == nullptr ||
      !parse_store_entry(key, found->entry.data(), found->entry.size(), &held, &held_length)
           .empty()) {
    return false;
  }
  try {
    contents->assign(held, held + held_length);
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

bool is_queued(store_state* s, int64_t id) {
  std::lock_guard<std::mutex> hold(s->queue_lock);
  for (const queued_entry& queued : s->queue) {
    if (queued.id == id) {
      return true;
    }
  }
  for (const queued_entry& queued : s->in_write) {
    if (queued.id == id) {
      return true;
    }
  }
  return false;
}

// A reader connection, the first free one, else the one whose turn it is.
connection* take_reader(store_state* s) {
  unsigned first = s->next_reader++ % READER_CONNECTIONS;
  for (int i = 0; i < READER_CONNECTIONS; i++) {
    connection* candidate = &s->readers[(first + i) % READER_CONNECTIONS];
    if (candidate->lock.try_lock()) {
      return candidate;
    }
  }
  connection* c = &s->readers[first];
  c->lock.lock();
  return c;
}

}  // namespace

block_store::~block_store() {
  if (state_->writer_thread.joinable()) {
    {
      std::lock_guard<std::mutex> hold(state_->queue_lock);
      state_->closing = true;
    }
    state_->work_wanted.notify_one();
    state_->writer_thread.join();
  }
  write_recency();
}

namespace {

enum class lookup { found, none, damaged };

// The entry of `key` read by the reader `c`, which the caller holds, into `*contents`,
// counted as a hit or a miss; a hit on an older entry is noted. A damaged entry is the
// caller's to drop (drop_damaged), once it has let the reader go.
lookup read_entry(store_state* s, connection* c, const block_key& key,
                  std::vector<uint8_t>* contents) {
  int64_t id = row_of(key);
  sqlite3_bind_int64(c->select, 1, id);
  int rc = sqlite3_step(c->select);
  lookup outcome = lookup::none;
  int64_t used = 0;
  if (rc == SQLITE_ROW) {
    used = sqlite3_column_int64(c->select, 0);
    auto bytes = static_cast<const uint8_t*>(sqlite3_column_blob(c->select, 1));
    size_t length = size_t(sqlite3_column_bytes(c->select, 1));
    const uint8_t* held = nullptr;
    size_t held_length = 0;
    if (!store_entry_names(key, bytes, length)) {
      // Another key of the same first 8 bytes: a plain miss.
    } else if (parse_store_entry(key, bytes, length, &held, &held_length).empty()) {
      try {
        contents->assign(held, held + held_length);
        outcome = lookup::found;
      } catch (const std::bad_alloc&) {
        s->errors++;
      }
    } else {
      outcome = lookup::damaged;
    }
  } else if (rc != SQLITE_DONE) {
    s->errors++;
    if (is_damage(rc)) {
      stop(s, true,
           "the cache in " + s->directory + " is damaged (" + errmsg(c->db) +
               "): it is no longer used");
    }
  }
  sqlite3_reset(c->select);
  if (outcome == lookup::found) {
    s->hits++;
    if (in_older_half(s, used)) {
      note_use(s, id);
    }
  } else {
    s->misses++;
  }
  return outcome;
}

void drop_damaged(store_state* s, const block_key& key) {
  s->errors++;
  in_write_transaction(s, [&] {
    sqlite3_bind_int64(s->writer.remove, 1, row_of(key));
    int removed = sqlite3_step(s->writer.remove);
    sqlite3_reset(s->writer.remove);
    return removed == SQLITE_DONE ? write_outcome::written : write_outcome::failed;
  });
}

}  // namespace

bool block_store::get(const block_key& key, std::vector<uint8_t>* contents) {
  state* s = state_.get();
  if (s->reads_stopped) {
    s->misses++;
    return false;
  }
  if (find_queued(s, key, contents)) {
    s->hits++;
    return true;
  }
  connection* c = take_reader(s);
  lookup outcome = read_entry(s, c, key, contents);
  c->lock.unlock();
  if (outcome == lookup::damaged) {
    drop_damaged(s, key);
  }
  return outcome == lookup::found;
}

size_t block_store::get_many(const std::vector<block_key>& keys,
                             std::vector<std::vector<uint8_t>>* contents,
                             std::vector<bool>* found) {
  state* s = state_.get();
  contents->resize(keys.size());
  found->assign(keys.size(), false);
  std::vector<size_t> damaged;
  size_t hits = 0;
  connection* c = nullptr;
  for (size_t i = 0; i < keys.size(); i++) {
    if (s->reads_stopped) {
      s->misses++;
    } else if (find_queued(s, keys[i], &(*contents)[i])) {
      s->hits++;
      (*found)[i] = true;
    } else {
      if (c == nullptr) {
        // One read transaction for them all: one look at the log's index, not one a key.
        c = take_reader(s);
        run(c->db, "BEGIN");
      }
      lookup outcome = read_entry(s, c, keys[i], &(*contents)[i]);
      (*found)[i] = outcome == lookup::found;
      if (outcome == lookup::damaged) {
        damaged.push_back(i);
      }
    }
    hits += (*found)[i];
  }
  if (c != nullptr) {
    if (sqlite3_get_autocommit(c->db) == 0) {
      run(c->db, "COMMIT");
    }
    c->lock.unlock();
  }
  for (size_t i : damaged) {
    drop_damaged(s, keys[i]);
  }
  return hits;
}

void block_store::put(const block_key& key, const uint8_t* contents, size_t length) {
  state* s = state_.get();
  if (s->writes_stopped) {
    return;
  }
  queued_entry queued{row_of(key), {}, length};
  if (!encode_store_entry(key, contents, length, &queued.entry)) {
    s->left_out++;
    return;
  }
  std::unique_lock<std::mutex> hold(s->queue_lock);
  if (s->put_waits_for_room) {
    size_t size = queued.entry.size();
    s->drained.wait_for(hold, std::chrono::milliseconds(ROOM_WAIT_MS), [s, size] {
      return s->queued_bytes + size <= QUEUE_BYTES || s->writes_stopped || s->closing;
    });
  }
  if (s->queued_bytes + queued.entry.size() > QUEUE_BYTES) {
    s->left_out++;  // the disk is behind the network: this one is not kept
    return;
  }
  try {
    s->queue.push_back(std::move(queued));
  } catch (const std::bad_alloc&) {
    s->left_out++;
    return;
  }
  s->queued_bytes += s->queue.back().entry.size();
  s->work_wanted.notify_one();
}

bool block_store::holds(const block_key& key) {
  state* s = state_.get();
  if (s->reads_stopped) {
    return false;
  }
  int64_t id = row_of(key);
  if (is_queued(s, id)) {
    return true;
  }
  connection* c = take_reader(s);
  std::lock_guard<std::mutex> hold(c->lock, std::adopt_lock);
  sqlite3_bind_int64(c->exists, 1, id);
  bool found = sqlite3_step(c->exists) == SQLITE_ROW;
  sqlite3_reset(c->exists);
  return found;
}

uint64_t block_store::capacity() const {
  return uint64_t(std::max<int64_t>(state_->max_pages, 0)) * uint64_t(state_->page_size);
}

void block_store::flush() {
  state* s = state_.get();
  {
    std::unique_lock<std::mutex> hold(s->queue_lock);
    s->work_wanted.notify_one();
    s->drained.wait(hold, [s] { return s->queue.empty() && !s->writing_batch; });
  }
  write_recency();
}

void block_store::erase(const block_key& key) {
  state* s = state_.get();
  s->erased++;
  {
    std::lock_guard<std::mutex> hold(s->queue_lock);
    int64_t id = row_of(key);
    for (auto it = s->queue.begin(); it != s->queue.end();) {
      if (it->id == id) {
        s->queued_bytes -= it->entry.size();
        it = s->queue.erase(it);
      } else {
        ++it;
      }
    }
  }
  s->drained.notify_all();  // puts that wait for room may have it now
  in_write_transaction(s, [&] {
    sqlite3_bind_int64(s->writer.remove, 1, row_of(key));
    int rc = sqlite3_step(s->writer.remove);
    sqlite3_reset(s->writer.remove);
    if (rc != SQLITE_DONE) {
      stop_after_write(s, &s->writer, rc);
      return write_outcome::failed;
    }
    return write_outcome::written;
  });
}

void block_store::write_recency() {
  state* s = state_.get();
  // A busy database leaves the notes waiting: they are tried a bounded number of times.
  for (size_t tries = 0;
       tries <= MAX_NOTES / NOTES_PER_TRANSACTION && !s->writes_stopped && notes_waiting(s) > 0;
       tries++) {
    in_write_transaction(s, [&] {
      return write_notes(s, NOTES_PER_TRANSACTION) ? write_outcome::written : write_outcome::failed;
    });
  }
}

block_store_counters block_store::counters() const {
  const state* s = state_.get();
  block_store_counters out;
  out.hits = s->hits;
  out.misses = s->misses;
  out.entries_written = s->entries_written;
  out.bytes_written = s->bytes_written;
  out.left_out = s->left_out;
  out.evictions = s->evictions;
  out.erased = s->erased;
  out.errors = s->errors;
  return out;
}

bool block_store::writing() const {
  return !state_->writes_stopped;
}

std::string open_block_store(const block_store_options& options,
                             std::unique_ptr<block_store>* store) {
  std::unique_ptr<block_store::state> s(new (std::nothrow) block_store::state);
  if (s == nullptr) {
    return "cannot use the cache in " + options.directory + ": out of memory";
  }
  s->directory = options.directory;
  s->stopped = options.stopped;
  s->put_waits_for_room = options.put_waits_for_room;
  std::string problem = open_state(s.get(), options);
  if (!problem.empty()) {
    return problem;
  }
  store_state* started = s.get();
  store->reset(new (std::nothrow) block_store(std::move(s)));
  if (*store == nullptr) {
    return "cannot use the cache in " + options.directory + ": out of memory";
  }
  try {
    started->writer_thread = std::thread(write_until_closed, started);
  } catch (const std::system_error& error) {
    store->reset();
    return "cannot use the cache in " + options.directory + ": " + error.what();
  }
  return "";
}

}  // namespace mivex
