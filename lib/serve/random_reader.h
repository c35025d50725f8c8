// Random access to the uncompressed image that a compressed image holds.
//
// The builder and the checker walk an image once, in order. The FUSE mount and the
// nbdkit filter instead answer reads at any offset, from many threads at once, the way
// the kernel's driver does: they open the image here, which checks its header and its
// whole index and keeps the index (4 bytes a block), and then read through a cache of
// inflated blocks that all their callers share.
//
// The compressed bytes come through a function, so that the image may lie in a file,
// behind another nbdkit plugin, or anywhere else that can be read at an offset. Nothing
// here prints: problems come back as sentences, which the program reports.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "lib/serve/image_source.h"
#include "lib/trust/trusted_manifest.h"

namespace mivex {

class block_cache;
class readahead_pool;

constexpr uint64_t DEFAULT_CACHE_BYTES = 64ull << 20;
// A block's first inflation costs the check that zlib would accept its stream on top of the
// inflating itself; with eight threads a first sequential pass keeps the rate that four
// gave without that check.
constexpr unsigned DEFAULT_READAHEAD_THREADS = 8;

// Bytes from the start of an image, fetched before the reader opened it.
struct fetched_head {
  struct fetch {
    uint64_t bytes = 0;
    uint64_t nanoseconds = 0;
  };
  std::vector<uint8_t> bytes;  // from offset 0
  std::vector<fetch> fetches;  // that brought them

  // Copies `length` bytes at `offset` when all of them are held; false otherwise.
  bool copy(uint8_t* buffer, size_t length, uint64_t offset) const;
};

struct random_reader_options {
  // When `cache` is null, the budget of a cache of the reader's own: inflated bytes kept,
  // at most. 0 keeps no cache at all: every read inflates what it needs with zlib, in
  // pieces, so that memory stays small whatever block size an image claims. With a
  // manifest a stream must be held whole to be digested before zlib sees it, so each
  // reading thread then holds the stream of the block it reads, at most
  // compressed_room(block size) bytes (the block size, a thousandth of it and 12 bytes:
  // 65,613 for blocks of 64 KiB), on top of zlib's pieces; a longer stream is damaged.
  // Room up to 256 KiB is kept between reads, for up to 64 threads; more is given back
  // when the read ends.
  uint64_t cache_bytes = DEFAULT_CACHE_BYTES;
  // A cache shared with other readers; its budget is the one that counts then.
  std::shared_ptr<block_cache> cache;
  // Threads shared with other readers that inflate blocks ahead of sequential reads and
  // the rest of the blocks a long read touches. When null, the reader has a pool of its
  // own of `readahead_threads` (0: all inflating is left to the reading threads). Threads
  // start with the first read that wants them, not at open, so that a program may open
  // the image and then go into the background by forking.
  std::shared_ptr<readahead_pool> pool;
  unsigned readahead_threads = DEFAULT_READAHEAD_THREADS;
  damage_function on_damage;  // may be empty
  // Told once, when a client's own source shows a cached block to be another image's (see
  // block_checks); every read fails from then on. May be empty.
  damage_function on_change;
  // Whether clients read with block_checks of their own, which costs 12 bytes a block;
  // without it, checks given to read are not used.
  bool client_checks = false;
  // Whether the clients' sources may be different copies of the one image, each read by
  // clients of its own: a manifest's, which every stream is checked against, reached
  // through several names. A bad copy must not make a good one unreadable, so a block
  // found damaged through a client's source is that client's alone: kept in its
  // block_checks, and told to its on_damage (else to the reader's). One found damaged
  // through read-ahead's read is not kept at all: the client that wants it fetches it
  // through its own source. A client without checks then keeps no damage: each of its
  // reads of the block fetches it again.
  bool damage_per_client = false;
  // Read-ahead's reads, when clients read through sources of their own; empty: read_at.
  client_read_function readahead_read;
  // When set, the image must be the one the manifest describes: open refuses an image whose
  // size, header or index differ (refusal manifest_mismatch, a sentence that names what
  // differs), and every block's compressed stream is checked against its digest before it
  // is inflated; a block that does not match is damaged ("block N does not match the
  // signed manifest", or "the manifest" when it is not signed), never cached nor served.
  // Like any damaged block it is fetched once more, alone, before it counts as damaged.
  // A zero block is answered as zeros only when its digest is that of the zero block its
  // stream was learnt from. Every source's bytes are checked so, and the root digest is
  // the identity: client_checks and on_change are not used. The digest is the strict
  // inflater's record as well, so a block costs one SHA-256 of its stream at each
  // inflation, as without a manifest, and the memory of the manifest's 32 bytes a block
  // takes the place of the records' 16 (a bit a block is kept instead).
  std::shared_ptr<const trusted_manifest> manifest;
  // A store of compressed streams kept beside the reader (a disk cache), by block number;
  // all three empty: none. Before a block's stream is fetched, look_up_stream is asked for
  // it (true: `*stream` holds it); what it gives is checked at every use as if it came
  // from the source (with a manifest by its digest, else by the strict inflater), and one
  // that fails is told to refuse_stream and fetched as without a store. Every sound
  // stream fetched from the source is given to keep_stream. A damaged block's second look
  // is at the source alone. Called from any reading thread; they must not throw.
  std::function<bool(uint64_t block, std::vector<uint8_t>* stream)> look_up_stream;
  std::function<void(uint64_t block, const uint8_t* stream, size_t length)> keep_stream;
  std::function<void(uint64_t block)> refuse_stream;
  // Streams found in other images on this machine (seeds, older versions of this one), by
  // block number; both empty: none. Meant for a reader with a manifest, whose digests then
  // say which seed stream is which block's. Asked before the store, since a seed's look-up
  // costs no query and its blocks then leave the store's room to what only the source
  // has; what it gives is checked at every use as the store's is, and one that fails is
  // told to refuse_seed_stream, and the block looked for in the store, then fetched. A
  // seed's streams are never given to keep_stream: they are on this machine already.
  std::function<bool(uint64_t block, std::vector<uint8_t>* stream)> look_up_seed_stream;
  std::function<void(uint64_t block)> refuse_seed_stream;
  // Whether the seeds hold a stream of the block, from memory (may be empty): what miss
  // spans, keep_ahead and the streams fetched ahead of a sequential reader leave out, so
  // that only what the seeds lack is fetched. A stream it names is still checked.
  std::function<bool(uint64_t block)> seed_holds_stream;
  // Whether the store holds a stream of the block, without reading it (may be empty):
  // what keep_ahead, miss spans and the streams fetched ahead skip. A stream it holds is still
  // checked when it is used.
  std::function<bool(uint64_t block)> holds_stream;
  // With a store: a read that misses a block in memory and in the store, and that follows
  // no stream of reads (read-ahead serves those), fetches the blocks around it in the same
  // request: those in the aligned stretch of this many bytes of the compressed image that
  // holds the block's stream, less those the reader has seen in the store. The block asked
  // for is inflated; every other stream is checked as a fetched one is (with a manifest its
  // digest; else inflated, into room of one block, and dropped) and given to keep_stream,
  // never to the cache of inflated blocks, and one that fails is left out. At most
  // MISS_SPANS stretches are fetched at once (each held whole while it is checked); a read
  // that misses a block another is fetching waits for it. 0: a missed block is fetched
  // alone.
  uint64_t miss_span_bytes = 0;
  // Spans only while the source's round trip (the quickest tenth of its fetches) takes at
  // least this: over a near source a round trip costs less than keeping the neighbours.
  uint64_t miss_span_round_trip_ns = 0;
  // The image's first bytes as the source has already given them (with the request that
  // found it, say), and the fetches they took: open reads from them what they hold (the
  // header, the index, a stream it looks at for zero blocks) and the source for the rest,
  // and counts those fetches as its own, so that a round trip is measured by real fetches
  // alone. Reads after open always go to the source. Null: all from the source.
  std::shared_ptr<const fetched_head> head;
};

// Miss spans fetched at once, at most (random_reader_options::miss_span_bytes); a miss
// beyond them is fetched alone.
constexpr unsigned MISS_SPANS = 4;

// The blocks whose cached copies one client of a reader has confirmed through its own
// source. Clients that each open the image anew (a server's connections) may see another
// file than the one a cached block was filled from, when the image was replaced by one of
// the same size, header and index. On its first hit of a block that another source filled,
// a client reads the 4 bytes that end the block's zlib stream, the Adler-32 of the block's
// bytes, and compares them with those of the stream the cached copy was inflated from.
class block_checks {
 public:
  // `client` is never 0, and no two clients of a reader have the same number. With
  // random_reader_options::damage_per_client, `on_damage` is told of the blocks found
  // damaged through this client's source (may be empty).
  explicit block_checks(uint64_t client, damage_function on_damage = nullptr)
      : client_(client), on_damage_(std::move(on_damage)) {}
  block_checks(const block_checks&) = delete;
  block_checks& operator=(const block_checks&) = delete;

  // False when there is no memory for a record of `block_count` blocks.
  bool allocate(uint64_t block_count);
  uint64_t client() const { return client_; }
  bool confirmed(uint64_t block) const;
  void confirm(uint64_t block);
  // The blocks found damaged through this client's source (damage_per_client):
  // mark_damaged returns true only the first time, to report it once.
  bool damaged(uint64_t block) const;
  bool mark_damaged(uint64_t block);
  const damage_function& on_damage() const { return on_damage_; }

 private:
  uint64_t client_;
  damage_function on_damage_;
  uint64_t block_count_ = 0;
  std::unique_ptr<std::atomic<uint64_t>[]> words_;
  std::unique_ptr<std::atomic<uint64_t>[]> damaged_words_;
};

// What the reader has done so far: for tests, and for the counters a program shows.
struct random_reader_stats {
  uint64_t inflations = 0;        // whole blocks inflated, sound or not
  uint64_t zero_answers = 0;      // blocks answered as zeros from a known zero block's stream
  uint64_t cache_hits = 0;        // the cache's: blocks found there, at once or once filled
  uint64_t cache_misses = 0;      // the cache's: entries claimed and filled, read ahead too
  uint64_t cache_bytes_held = 0;  // memory the cache's blocks take
  uint64_t damaged_blocks = 0;    // distinct damaged blocks reported

  // Of the blocks that reads wanted (zero blocks answered from their stream aside): those
  // found in memory, and those that were not, which the read fetched itself or waited for
  // while read-ahead fetched them. Without a cache every block a read touches is a miss.
  uint64_t read_hits = 0;
  uint64_t read_misses = 0;
  // Where the blocks that were made came from, read-ahead's included: sound blocks
  // inflated from streams fetched from the source (uncached, one for each block a read
  // touched), from a store on disk or from a seed (each checked again at each use). Blocks
  // found in memory are read_hits.
  uint64_t blocks_from_source = 0;
  uint64_t blocks_from_disk = 0;
  uint64_t blocks_from_seed = 0;
  // Streams fetched and refused: not the one the manifest records, or not a sound block.
  // A block refused is fetched once more before it counts as damaged, so one damaged
  // block shows two refusals.
  uint64_t refused_mismatched = 0;
  uint64_t refused_damaged = 0;
  // Compressed bytes read through the sources (the header and the index at open among
  // them), the calls that read them, and the median and 99th percentile of the calls'
  // times, each within a sixteenth (0 before the first call).
  uint64_t bytes_fetched = 0;
  uint64_t fetches = 0;
  uint64_t fetch_median_ns = 0;
  uint64_t fetch_p99_ns = 0;
  // Blocks held in a store on disk, as far as this reader has seen: those it found there
  // or gave to it (an entry another mount left, or one the store evicted since, is not
  // told apart). 0 without a store.
  uint64_t disk_blocks_held = 0;
};

class random_reader {
 public:
  // Reads and checks the header and the whole index of an image of `file_size` bytes,
  // with the rules of unmivex -l. Returns null and sets `*problem` to the sentence
  // unmivex would print when the image cannot be used, and `*refusal` (when given) to
  // why. A block size larger than the cache is refused too, in a sentence that names
  // both sizes and no option: the program says which of its options raises the cache.
  // No exception leaves it: memory that cannot be had is a refusal.
  static std::unique_ptr<random_reader> open(read_at_function read_at, uint64_t file_size,
                                             const random_reader_options& options,
                                             std::string* problem, open_refusal* refusal = nullptr);

  virtual ~random_reader() = default;

  virtual uint32_t blocksize() const = 0;
  virtual uint32_t block_count() const = 0;

  // The uncompressed image's size: block count × block size.
  virtual uint64_t size() const = 0;

  // Copies up to `length` bytes of the uncompressed image at `offset` into `buffer`.
  // Returns the bytes copied, fewer at the end of the image and 0 at or past it, or
  // -EIO when a block the range touches is damaged or its bytes cannot be read. Wrong
  // bytes are never returned. Safe from any number of threads at once.
  //
  // Only sound blocks are kept. A block whose bytes could not be read, or came short,
  // is read again by the next read that touches it, so that a passing fault of the
  // source, or a file that is put back after being cut, does not fail its blocks for
  // good. A block found damaged is fetched once more, alone, and only when it is damaged
  // again does it stay damaged: it is reported to on_damage once, and later reads fail
  // without inflating it again.
  //
  // `source`, when given, reads this call's compressed bytes instead of the reader's own
  // read_at (a server passes the connection's own way to the image); read-ahead always
  // reads through the reader's own. `checks`, when given, are those of the client whose
  // source that is: a cached block another source filled is then served only once its
  // stored checksum, read through `source`, matches the cached copy's. A mismatch fails
  // the read, and every later one, with -EIO (see changed).
  virtual int64_t read(uint8_t* buffer, size_t length, uint64_t offset,
                       const read_at_function* source = nullptr,
                       block_checks* checks = nullptr) = 0;

  // Copies `length` bytes of the uncompressed image at `offset` into `buffer` only when
  // every block they touch is in the cache now or known to be a zero block, and returns
  // whether it did. A quiet look,
  // for a program that passes on bytes nobody asked for yet (into a page cache, say): it
  // fetches and inflates nothing, counts nothing in stats(), leaves the blocks' places in
  // the cache's eviction order as they were, and is no read to the noticing of reads that
  // follow one another, so it starts no read-ahead. False without a cache, for a range
  // that is not wholly within the image, when a block it touches is damaged, absent or
  // still being filled, and with client_checks, whose clients' sources it cannot consult.
  virtual bool peek(uint8_t* buffer, size_t length, uint64_t offset) = 0;

  // Whether block `block` is known to hold only zeros, cheaply: 1 when its compressed
  // bytes are those of an all-zero block this reader has inflated (the reader looks for
  // such blocks at open), 0 otherwise, which includes zero blocks compressed another
  // way and blocks past the end, or -EIO when its bytes cannot be read. It never
  // inflates a block, so that extents over a whole image cost no more than reading the
  // few compressed bytes of its zero blocks, each once (again while they cannot be read
  // whole).
  virtual int is_zero_block(uint64_t block, const read_at_function* source = nullptr) = 0;

  // Inflates the blocks of [first, end) that are neither cached nor on their way into
  // the cache, on the calling thread, as read-ahead does: the streams of adjacent blocks
  // are read at once (64 blocks and 4 MiB at most), through the reader's own source, and
  // checked as any read's. A reader that waits for one of them waits for this read. Does
  // nothing without a cache.
  virtual void fill_ahead(uint64_t first, uint64_t end) = 0;

  // Fetches into the store of streams (random_reader_options::keep_stream) the blocks of
  // [first, end) that it does not hold (holds_stream), that the seeds do not hold
  // (seed_holds_stream) and that this reader has not seen there, on the calling thread: adjacent
  // ones in one read (64 blocks and 4 MiB at most), through the reader's own source, each stream
  // checked as a fetched one is (with a manifest by its digest, else by inflating it into room of
  // one block) before it is kept; one that fails is left out. Nothing goes into the cache of
  // inflated blocks. Returns false, having done nothing, without a store.
  virtual bool keep_ahead(uint64_t first, uint64_t end) = 0;

  virtual random_reader_stats stats() const = 0;

  virtual const image_identity& identity() const = 0;

  // Whether the image that `source` reads, of `file_size` bytes, is still the one this
  // reader serves, at a bounded cost: its size, its header and a few pages of its index
  // (the first, the last and some spread between) are compared with what the reader
  // keeps. Returns "" or a sentence saying what differs or could not be read.
  virtual std::string check_same(const read_at_function& source, uint64_t file_size) const = 0;

  // Whether `other` serves the same image: the same size, header and whole index, or,
  // when either has a manifest, the same root digest.
  virtual bool same_image(const random_reader& other) const = 0;

  // Whether a client's source has shown a cached block to be another image's: the image
  // was replaced under the reader, which then fails every read, to serve no mix of two.
  virtual bool changed() const = 0;
};

}  // namespace mivex
