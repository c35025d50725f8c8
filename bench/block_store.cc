// The three ways a persistent cache of compressed blocks could be kept on disk, measured
// side by side at the scale a mount meets: LMDB, SQLite, and plain files renamed into
// place, one a block, under fan-out directories. bench/block_store.sh runs it.
//
//     block_store BACKEND DIR COUNT SIZE
//
// BACKEND is lmdb (data synced at each commit, MDB_NOMETASYNC), lmdb-nosync (MDB_NOSYNC),
// sqlite (WAL, synchronous=NORMAL), files, or mivex-store, the store of lib/store as built
// (whose fill is one entry per transaction, and whose eviction is inside put). DIR must not exist.
// It fills DIR with COUNT entries of SIZE bytes (32-byte keys, in batches, as fast as the store
// takes them), then measures on the filled store: the time to open it again, lookups of random keys
// (median and 99th percentile), inserts of one entry per transaction as a cache makes them, the
// eviction of the 10,000 least recently used entries, the bytes on disk, and two processes
// reading and writing the one directory at once. It prints one line per figure.
#include <dirent.h>
#include <fcntl.h>
#include <lmdb.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "lib/store/block_store.h"

namespace {

using clock_type = std::chrono::steady_clock;

double seconds_since(clock_type::time_point start) {
  return std::chrono::duration<double>(clock_type::now() - start).count();
}

struct key32 {
  uint8_t bytes[32];
};

uint64_t mix(uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

// Entry i's key: 32 bytes that look like a digest.
key32 key_of(uint64_t i) {
  key32 key;
  for (int word = 0; word < 4; word++) {
    uint64_t value = mix(i * 4 + word);
    memcpy(key.bytes + 8 * word, &value, 8);
  }
  return key;
}

std::string hex_of(const key32& key) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t byte : key.bytes) {
    out += digits[byte >> 4];
    out += digits[byte & 15];
  }
  return out;
}

// Entry sizes: SIZE bytes each, or with SIZE as MIN-MAX, entry i's drawn between them, as
// the streams of an image's blocks differ.
struct size_range {
  size_t least = 0, most = 0;
  size_t of(uint64_t i) const { return least + size_t(mix(i ^ 0x5157) % (most - least + 1)); }
};

void fill_value(uint64_t i, std::vector<uint8_t>* value) {
  for (size_t at = 0; at + 8 <= value->size(); at += 8) {
    uint64_t word = mix(i ^ (at << 40));
    memcpy(value->data() + at, &word, 8);
  }
}

[[noreturn]] void die(const std::string& what) {
  fprintf(stderr, "block_store: %s\n", what.c_str());
  exit(1);
}

// One backend: each function returns false on a failure it has already reported.
struct store {
  virtual ~store() = default;
  virtual void open(bool create) = 0;
  virtual void close() = 0;
  virtual void begin() = 0;
  virtual void commit() = 0;
  virtual void put(uint64_t stamp, const key32& key, const std::vector<uint8_t>& value) = 0;
  virtual bool get(const key32& key, std::vector<uint8_t>* value) = 0;
  // Removes the `count` entries of the oldest stamps, as LRU eviction would; false where
  // eviction happens only inside put.
  virtual bool evict_oldest(size_t count) = 0;
};

// LMDB: the blocks by key, and an index from a big-endian stamp to the key, the order of
// eviction.
struct lmdb_store : store {
  std::string dir;
  unsigned flags;
  size_t map_size;
  MDB_env* env = nullptr;
  MDB_dbi blocks = 0, ages = 0;
  MDB_txn* txn = nullptr;

  lmdb_store(std::string d, unsigned f, size_t m) : dir(std::move(d)), flags(f), map_size(m) {}
  static void check(int rc, const char* what) {
    if (rc != 0)
      die(std::string(what) + ": " + mdb_strerror(rc));
  }
  void open(bool create) override {
    if (create)
      mkdir(dir.c_str(), 0755);
    check(mdb_env_create(&env), "mdb_env_create");
    check(mdb_env_set_mapsize(env, map_size), "mdb_env_set_mapsize");
    check(mdb_env_set_maxdbs(env, 2), "mdb_env_set_maxdbs");
    check(mdb_env_open(env, dir.c_str(), flags | MDB_NORDAHEAD, 0644), "mdb_env_open");
    MDB_txn* t;
    check(mdb_txn_begin(env, nullptr, 0, &t), "mdb_txn_begin");
    check(mdb_dbi_open(t, "blocks", MDB_CREATE, &blocks), "mdb_dbi_open");
    check(mdb_dbi_open(t, "ages", MDB_CREATE, &ages), "mdb_dbi_open");
    check(mdb_txn_commit(t), "mdb_txn_commit");
  }
  void close() override {
    mdb_env_close(env);
    env = nullptr;
  }
  void begin() override { check(mdb_txn_begin(env, nullptr, 0, &txn), "mdb_txn_begin"); }
  void commit() override {
    check(mdb_txn_commit(txn), "mdb_txn_commit");
    txn = nullptr;
  }
  void put(uint64_t stamp, const key32& key, const std::vector<uint8_t>& value) override {
    uint8_t age[8];
    for (int i = 0; i < 8; i++)
      age[i] = uint8_t(stamp >> (56 - 8 * i));
    MDB_val k{32, (void*)key.bytes}, v{value.size(), (void*)value.data()};
    check(mdb_put(txn, blocks, &k, &v, 0), "mdb_put");
    MDB_val a{8, age};
    check(mdb_put(txn, ages, &a, &k, 0), "mdb_put");
  }
  bool get(const key32& key, std::vector<uint8_t>* value) override {
    MDB_txn* t;
    check(mdb_txn_begin(env, nullptr, MDB_RDONLY, &t), "mdb_txn_begin");
    MDB_val k{32, (void*)key.bytes}, v;
    int rc = mdb_get(t, blocks, &k, &v);
    if (rc == 0)
      value->assign((uint8_t*)v.mv_data, (uint8_t*)v.mv_data + v.mv_size);
    mdb_txn_abort(t);
    return rc == 0;
  }
  bool evict_oldest(size_t count) override {
    begin();
    MDB_cursor* cursor;
    check(mdb_cursor_open(txn, ages, &cursor), "mdb_cursor_open");
    MDB_val a, k;
    for (size_t i = 0; i < count && mdb_cursor_get(cursor, &a, &k, MDB_FIRST) == 0; i++) {
      check(mdb_del(txn, blocks, &k, nullptr), "mdb_del");
      check(mdb_cursor_del(cursor, 0), "mdb_cursor_del");
    }
    mdb_cursor_close(cursor);
    commit();
    return true;
  }
};

// SQLite: the key's first 8 bytes are the row's id, so that a lookup is one descent of
// the table's tree; the whole key is a column, compared on every lookup.
struct sqlite_store : store {
  static int64_t row_of(const key32& key) {
    int64_t row;
    memcpy(&row, key.bytes, 8);
    return row;
  }
  std::string dir;
  sqlite3* db = nullptr;
  sqlite3_stmt *insert = nullptr, *select = nullptr;

  explicit sqlite_store(std::string d) : dir(std::move(d)) {}
  void exec(const char* sql) {
    char* error = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &error) != SQLITE_OK)
      die(std::string(sql) + ": " + error);
  }
  void open(bool create) override {
    if (create)
      mkdir(dir.c_str(), 0755);
    if (sqlite3_open((dir + "/blocks.db").c_str(), &db) != SQLITE_OK)
      die("sqlite3_open");
    sqlite3_busy_timeout(db, 10000);
    // SQLITE_PAGE_SIZE (bytes) and SQLITE_CACHE_KIB (per connection) try other settings.
    const char* page_size = getenv("SQLITE_PAGE_SIZE");
    const char* cache_kib = getenv("SQLITE_CACHE_KIB");
    std::string settings = "PRAGMA page_size=" + std::string(page_size ? page_size : "4096") +
                           "; PRAGMA journal_mode=WAL; PRAGMA cache_size=-" +
                           std::string(cache_kib ? cache_kib : "2048") + ";";
    const char* synchronous = getenv("SQLITE_SYNCHRONOUS");
    const char* checkpoint = getenv("SQLITE_CHECKPOINT_PAGES");
    settings += "PRAGMA synchronous=" + std::string(synchronous ? synchronous : "NORMAL") +
                "; PRAGMA wal_autocheckpoint=" + std::string(checkpoint ? checkpoint : "1000") +
                ";";
    exec(settings.c_str());
    exec(
        "CREATE TABLE IF NOT EXISTS blocks (id INTEGER PRIMARY KEY, key BLOB NOT NULL, used "
        "INTEGER, value BLOB);"
        "CREATE INDEX IF NOT EXISTS blocks_by_use ON blocks(used);");
    sqlite3_prepare_v2(db,
                       "INSERT OR REPLACE INTO blocks (id, key, used, value) VALUES (?, ?, ?, ?)",
                       -1, &insert, nullptr);
    sqlite3_prepare_v2(db, "SELECT key, value FROM blocks WHERE id = ?", -1, &select, nullptr);
  }
  void close() override {
    sqlite3_finalize(insert);
    sqlite3_finalize(select);
    sqlite3_close(db);
  }
  void begin() override { exec("BEGIN IMMEDIATE"); }
  void commit() override { exec("COMMIT"); }
  void put(uint64_t stamp, const key32& key, const std::vector<uint8_t>& value) override {
    sqlite3_bind_int64(insert, 1, row_of(key));
    sqlite3_bind_blob(insert, 2, key.bytes, 32, SQLITE_STATIC);
    sqlite3_bind_int64(insert, 3, int64_t(stamp));
    sqlite3_bind_blob(insert, 4, value.data(), int(value.size()), SQLITE_STATIC);
    if (sqlite3_step(insert) != SQLITE_DONE)
      die(std::string("insert: ") + sqlite3_errmsg(db));
    sqlite3_reset(insert);
  }
  bool get(const key32& key, std::vector<uint8_t>* value) override {
    sqlite3_bind_int64(select, 1, row_of(key));
    bool found = sqlite3_step(select) == SQLITE_ROW && sqlite3_column_bytes(select, 0) == 32 &&
                 memcmp(sqlite3_column_blob(select, 0), key.bytes, 32) == 0;
    if (found) {
      auto bytes = (const uint8_t*)sqlite3_column_blob(select, 1);
      value->assign(bytes, bytes + sqlite3_column_bytes(select, 1));
    }
    sqlite3_reset(select);
    return found;
  }
  bool evict_oldest(size_t count) override {
    std::string sql = "DELETE FROM blocks WHERE id IN (SELECT id FROM blocks ORDER BY used LIMIT " +
                      std::to_string(count) + ")";
    begin();
    exec(sql.c_str());
    commit();
    return true;
  }
};

// One file a block, DIR/ab/cd/<hex key>, written to a temporary name and renamed over.
// Recency is the file's modification time, and eviction must list every file to find
// the oldest: the scan is timed on its own.
struct files_store : store {
  std::string dir;
  explicit files_store(std::string d) : dir(std::move(d)) {}
  std::string path_of(const key32& key) {
    std::string hex = hex_of(key);
    return dir + "/" + hex.substr(0, 2) + "/" + hex.substr(2, 2) + "/" + hex;
  }
  void open(bool create) override {
    if (!create)
      return;
    mkdir(dir.c_str(), 0755);
    static const char digits[] = "0123456789abcdef";
    for (int a = 0; a < 256; a++) {
      std::string first = dir + "/" + digits[a >> 4] + digits[a & 15];
      mkdir(first.c_str(), 0755);
      for (int b = 0; b < 256; b++)
        mkdir((first + "/" + digits[b >> 4] + digits[b & 15]).c_str(), 0755);
    }
  }
  void close() override {}
  void begin() override {}
  void commit() override {}
  void put(uint64_t, const key32& key, const std::vector<uint8_t>& value) override {
    std::string path = path_of(key);
    std::string temporary = path + ".tmp" + std::to_string(getpid());
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || write(fd, value.data(), value.size()) != ssize_t(value.size()))
      die("write " + temporary);
    ::close(fd);
    if (rename(temporary.c_str(), path.c_str()) != 0)
      die("rename " + path);
  }
  bool get(const key32& key, std::vector<uint8_t>* value) override {
    int fd = ::open(path_of(key).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
      return false;
    struct stat st;
    fstat(fd, &st);
    value->resize(size_t(st.st_size));
    bool whole = pread(fd, value->data(), value->size(), 0) == st.st_size;
    ::close(fd);
    return whole;
  }
  struct listed {
    int64_t mtime_ns;
    std::string path;
  };
  std::vector<listed> list_all(uint64_t* bytes) {
    std::vector<listed> all;
    *bytes = 0;
    DIR* top = opendir(dir.c_str());
    while (dirent* a = readdir(top)) {
      if (a->d_name[0] == '.')
        continue;
      std::string first = dir + "/" + a->d_name;
      DIR* middle = opendir(first.c_str());
      while (dirent* b = readdir(middle)) {
        if (b->d_name[0] == '.')
          continue;
        std::string second = first + "/" + b->d_name;
        DIR* leaf = opendir(second.c_str());
        while (dirent* c = readdir(leaf)) {
          if (c->d_name[0] == '.')
            continue;
          std::string path = second + "/" + c->d_name;
          struct stat st;
          if (stat(path.c_str(), &st) != 0)
            continue;
          *bytes += uint64_t(st.st_blocks) * 512;
          all.push_back({int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec, path});
        }
        closedir(leaf);
      }
      closedir(middle);
    }
    closedir(top);
    return all;
  }
  bool evict_oldest(size_t count) override {
    uint64_t bytes;
    std::vector<listed> all = list_all(&bytes);
    count = std::min(count, all.size());
    std::partial_sort(all.begin(), all.begin() + long(count), all.end(),
                      [](const listed& a, const listed& b) { return a.mtime_ns < b.mtime_ns; });
    for (size_t i = 0; i < count; i++)
      unlink(all[i].path.c_str());
    return true;
  }
};

// The store as mivexfuse would use it (lib/store), SQLite with its entry checks, recency
// notes and bound: puts are queued and written by the store's thread, as --prefetch all
// makes them (commit waits until they are written), and eviction happens inside put.
// mivex-store-PAGE makes the database with SQLite pages of PAGE bytes first, as a store
// made by an older mivexfuse is; mivex-store lets the store choose.
struct mivex_store : store {
  std::string dir;
  uint64_t bound;
  int page_size;
  std::unique_ptr<mivex::block_store> opened;
  mivex_store(std::string d, uint64_t b, int p) : dir(std::move(d)), bound(b), page_size(p) {}
  static mivex::block_key key_from(const key32& key) {
    mivex::block_key k;
    memcpy(k.bytes, key.bytes, 32);
    return k;
  }
  void make_with_page_size() {
    mkdir(dir.c_str(), 0755);
    sqlite3* db = nullptr;
    std::string sql =
        "PRAGMA page_size = " + std::to_string(page_size) + "; PRAGMA journal_mode = WAL;";
    if (sqlite3_open((dir + "/blocks.sqlite").c_str(), &db) != SQLITE_OK ||
        sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
      die("cannot make " + dir + "/blocks.sqlite: " + sqlite3_errmsg(db));
    sqlite3_close(db);
  }
  void open(bool create) override {
    if (create && page_size > 0)
      make_with_page_size();
    mivex::block_store_options options;
    options.directory = dir;
    options.size_bound = bound;
    options.put_waits_for_room = true;
    std::string problem = mivex::open_block_store(options, &opened);
    if (!problem.empty())
      die(problem);
  }
  void close() override { opened.reset(); }
  void begin() override {}
  void commit() override { opened->flush(); }
  void put(uint64_t, const key32& key, const std::vector<uint8_t>& value) override {
    opened->put(key_from(key), value.data(), value.size());
  }
  bool get(const key32& key, std::vector<uint8_t>* value) override {
    return opened->get(key_from(key), value);
  }
  bool evict_oldest(size_t) override { return false; }
};

store* make_store(const std::string& backend, const std::string& dir, uint64_t count,
                  size_range sizes) {
  size_t map_size = size_t(double(count) * double(sizes.most + 200) * 1.6) + (size_t(1) << 30);
  if (backend == "lmdb")
    return new lmdb_store(dir, MDB_NOMETASYNC, map_size);
  if (backend == "lmdb-nosync")
    return new lmdb_store(dir, MDB_NOSYNC, map_size);
  if (backend == "sqlite")
    return new sqlite_store(dir);
  if (backend == "files")
    return new files_store(dir);
  if (backend == "mivex-store")
    return new mivex_store(dir, map_size, 0);
  if (backend.rfind("mivex-store-", 0) == 0)
    return new mivex_store(dir, map_size, atoi(backend.c_str() + 12));
  die("unknown backend " + backend);
}

uint64_t disk_bytes(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0)
    return 0;
  uint64_t total = uint64_t(st.st_blocks) * 512;
  if (!S_ISDIR(st.st_mode))
    return total;
  DIR* d = opendir(path.c_str());
  while (dirent* e = readdir(d)) {
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
      total += disk_bytes(path + "/" + e->d_name);
  }
  closedir(d);
  return total;
}

double percentile(std::vector<double> values, double share) {
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, size_t(share * double(values.size())))];
}

// Drops the pages of DIR's files from the page cache (what a reboot, or memory wanted
// elsewhere, does), and of no other file.
void drop_cached(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0)
    return;
  if (S_ISDIR(st.st_mode)) {
    DIR* d = opendir(path.c_str());
    while (dirent* e = readdir(d)) {
      if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
        drop_cached(path + "/" + e->d_name);
    }
    closedir(d);
    return;
  }
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    fdatasync(fd);
    posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
  }
}

// Lookups with the store's files dropped from the page cache first, as a warm mount
// after a reboot meets them: of random keys, and of keys in the order they were put (a
// file read whole asks for its blocks so). Every lookup must find its entry.
void measure_cold_lookups(store* s, const std::string& dir, uint64_t count, size_t lookups) {
  std::vector<double> micros;
  std::vector<uint8_t> value;
  for (const char* pass : {"lookup_cold", "lookup_cold_in_order"}) {
    drop_cached(dir);
    micros.clear();
    uint64_t first = mix(uint64_t(lookups)) % (count - lookups);
    auto start = clock_type::now();
    for (size_t i = 0; i < lookups; i++) {
      uint64_t n = strcmp(pass, "lookup_cold") == 0 ? mix(i + 991) % count : first + i;
      auto one = clock_type::now();
      if (!s->get(key_of(n), &value))
        die(std::string(pass) + " missed an entry");
      micros.push_back(seconds_since(one) * 1e6);
    }
    double total = seconds_since(start);
    printf("%s_median_us %.2f\n%s_p99_us %.2f\n%s_per_s %.0f\n", pass, percentile(micros, 0.5),
           pass, percentile(micros, 0.99), pass, double(lookups) / total);
  }
}

// Lookups of random keys: a first pass, whose pages may have to come from the disk, and
// a second over the same keys, from the page cache, which shows the store's own cost.
void measure_lookups(store* s, uint64_t count, size_t lookups) {
  std::vector<double> micros;
  std::vector<uint8_t> value;
  for (const char* pass : {"lookup", "lookup_again"}) {
    uint64_t found = 0;
    micros.clear();
    for (size_t i = 0; i < lookups; i++) {
      key32 key = key_of(mix(i + 77) % count);
      auto start = clock_type::now();
      found += s->get(key, &value);
      micros.push_back(seconds_since(start) * 1e6);
    }
    if (found != lookups)
      die("lookups found " + std::to_string(found) + " of " + std::to_string(lookups));
    printf("%s_median_us %.2f\n%s_p99_us %.2f\n", pass, percentile(micros, 0.5), pass,
           percentile(micros, 0.99));
  }
  micros.clear();
  for (size_t i = 0; i < lookups / 10; i++) {
    key32 key = key_of(count + 1000000 + i);
    auto start = clock_type::now();
    if (s->get(key, &value))
      die("a key never put was found");
    micros.push_back(seconds_since(start) * 1e6);
  }
  printf("miss_median_us %.2f\nmiss_p99_us %.2f\n", percentile(micros, 0.5),
         percentile(micros, 0.99));
}

// Two processes at once on the same directory, each opening it on its own: 9 lookups to
// 1 insert of a new key; prints the operations a second both made together.
// The keys below `evicted` are gone (files, whose times are coarse, may have lost a few
// more: the lookups keep above twice that).
void measure_sharing(const std::string& backend, const std::string& dir, uint64_t count,
                     size_range sizes, uint64_t evicted) {
  const int operations = 20000;
  auto start = clock_type::now();
  pid_t children[2];
  for (int child = 0; child < 2; child++) {
    children[child] = fork();
    if (children[child] == 0) {
      store* s = make_store(backend, dir, count, sizes);
      s->open(false);
      std::vector<uint8_t> value;
      for (int i = 0; i < operations; i++) {
        if (i % 10 == 9) {
          uint64_t n = 2 * count + uint64_t(child) * operations + uint64_t(i);
          value.resize(sizes.of(n));
          fill_value(n, &value);
          s->begin();
          s->put(n, key_of(n), value);
          s->commit();
        } else if (!s->get(key_of(2 * evicted +
                                  mix(uint64_t(i) * 3 + uint64_t(child)) % (count - 2 * evicted)),
                           &value)) {
          fprintf(stderr, "block_store: a shared lookup missed\n");
          _exit(1);
        }
      }
      s->close();
      _exit(0);
    }
  }
  int failures = 0;
  for (pid_t child : children) {
    int status;
    waitpid(child, &status, 0);
    failures += !(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  double elapsed = seconds_since(start);
  printf("shared_two_processes_ops_per_s %.0f\nshared_failures %d\n", 2 * operations / elapsed,
         failures);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5)
    die("usage: block_store BACKEND DIR COUNT SIZE|MIN-MAX");
  std::string backend = argv[1], dir = argv[2];
  uint64_t count = strtoull(argv[3], nullptr, 10);
  size_range sizes;
  char* rest = nullptr;
  sizes.least = sizes.most = strtoull(argv[4], &rest, 10);
  if (*rest == '-')
    sizes.most = strtoull(rest + 1, nullptr, 10);
  if (sizes.least == 0 || sizes.most < sizes.least)
    die("SIZE must be a number of bytes, or MIN-MAX");
  struct stat st;
  if (stat(dir.c_str(), &st) == 0)
    die(dir + " exists");
  if (count <= 40000)
    die("COUNT must be over 40000");

  store* s = make_store(backend, dir, count, sizes);
  std::vector<uint8_t> value;
  uint64_t filled_bytes = 0;
  auto start = clock_type::now();
  s->open(true);
  const uint64_t batch = 1000;
  for (uint64_t i = 0; i < count; i += batch) {
    s->begin();
    for (uint64_t j = i; j < std::min(count, i + batch); j++) {
      value.resize(sizes.of(j));
      filled_bytes += value.size();
      fill_value(j, &value);
      s->put(j, key_of(j), value);
    }
    s->commit();
  }
  s->close();
  double fill = seconds_since(start);
  printf("backend %s\nentries %llu\nvalue_bytes %zu-%zu\n", backend.c_str(),
         (unsigned long long)count, sizes.least, sizes.most);
  printf("fill_entries_per_s %.0f\nfill_mib_per_s %.1f\n", double(count) / fill,
         double(filled_bytes) / fill / (1 << 20));

  start = clock_type::now();
  s->open(false);
  printf("open_s %.4f\n", seconds_since(start));
  if (backend == "files") {
    uint64_t bytes;
    start = clock_type::now();
    size_t listed = static_cast<files_store*>(s)->list_all(&bytes).size();
    printf("scan_s %.2f (%zu files)\n", seconds_since(start), listed);
  }
  measure_cold_lookups(s, dir, count, 5000);
  measure_lookups(s, count, 200000);

  const int single = 5000;
  start = clock_type::now();
  for (int i = 0; i < single; i++) {
    uint64_t n = count + uint64_t(i);
    value.resize(sizes.of(n));
    fill_value(n, &value);
    s->begin();
    s->put(n, key_of(n), value);
    s->commit();
  }
  printf("insert_one_per_txn_per_s %.0f\n", single / seconds_since(start));

  start = clock_type::now();
  const uint64_t evicted = 10000;
  if (s->evict_oldest(evicted)) {
    printf("evict_10000_s %.3f\n", seconds_since(start));
  }
  s->close();
  printf("disk_bytes %llu\ndisk_bytes_per_entry %.0f\n", (unsigned long long)disk_bytes(dir),
         double(disk_bytes(dir)) / double(count + single - evicted));

  measure_sharing(backend, dir, count, sizes, evicted);
  delete s;
  return 0;
}
