// nbdkit-mivex-filter: serves the uncompressed image that a compressed block image holds,
// read-only, over whatever plugin provides the compressed bytes (file, curl, ssh, ...).
//
// Every connection to one export reads through the same random_reader, so that they all
// share its cache of inflated blocks. The compressed bytes are read through the plugin
// contexts of the connections themselves: a context shared among connections would not
// know the export's name, which plugins such as file's dir= mode serve by. A connection's
// thread reads through its own context; the reader's read-ahead threads borrow the
// context of any connection to the export, which stays open until they give it back.
#include <nbdkit-filter.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lib/random_reader.h"

namespace {

// Extents are answered a run of blocks at a time; the client asks again for the rest.
// Telling a zero block costs a look at its few compressed bytes, and one answer stays
// bounded even for an image of small blocks.
constexpr uint64_t MAX_EXTENT_BLOCKS = 65536;

// Reads into the plugin are split so that no single request is unreasonably large.
constexpr uint64_t MAX_PLUGIN_READ = 32u << 20;

// A connection's context into the plugin, and the plugin's size as that context sees it.
struct plugin_context {
  nbdkit_next* next = nullptr;
  uint64_t size = 0;
  unsigned borrowed = 0;  // read-ahead reads in flight through it
};

// One export's image: the reader over it and the contexts it may read through.
struct shared_export {
  std::string name;
  size_t connections = 0;   // open connections to the export, under the exports' lock
  uint64_t image_size = 0;  // the plugin's size when the reader was opened
  // Held while the reader is opened, which reads the whole index through the plugin.
  std::mutex open_lock;
  bool opened = false;
  // The contexts of the connections to the export that are ready to serve.
  std::mutex contexts_lock;
  std::condition_variable context_returned;
  std::vector<plugin_context*> contexts;
  size_t next_lender = 0;
  // Last, so that it goes first: its read-ahead threads use the locks above until joined.
  std::unique_ptr<mivex::random_reader> reader;
};

struct filter_state {
  uint64_t cache_bytes = mivex::DEFAULT_CACHE_BYTES;
  int thread_model = NBDKIT_THREAD_MODEL_PARALLEL;
  std::mutex exports_lock;
  std::map<std::string, std::unique_ptr<shared_export>> exports;
};

filter_state* state = nullptr;

struct connection_handle {
  shared_export* image = nullptr;
  plugin_context context;
};

// The context of the connection whose request this thread is serving, if any.
thread_local plugin_context* serving_context = nullptr;

// Marks the thread as serving a connection's request while it lasts.
class serving_connection {
 public:
  explicit serving_connection(plugin_context* context) { serving_context = context; }
  ~serving_connection() { serving_context = nullptr; }
  serving_connection(const serving_connection&) = delete;
  serving_connection& operator=(const serving_connection&) = delete;
};

// "mivex: PROBLEM", with the export's name when it has one.
void report(const shared_export& image, const std::string& problem) {
  if (image.name.empty()) {
    nbdkit_error("mivex: %s", problem.c_str());
  } else {
    nbdkit_error("mivex: export \"%s\": %s", image.name.c_str(), problem.c_str());
  }
}

// nbdkit refuses reads past the plugin's end, so they are cut short here, as a file's are.
int64_t read_through(const plugin_context& context, uint8_t* buffer, size_t length,
                     uint64_t offset) {
  if (offset >= context.size) {
    return 0;
  }
  uint64_t wanted = std::min<uint64_t>(length, context.size - offset);
  uint64_t done = 0;
  while (done < wanted) {
    uint32_t piece = static_cast<uint32_t>(std::min(wanted - done, MAX_PLUGIN_READ));
    int error = 0;
    if (context.next->pread(context.next, buffer + done, piece, offset + done, 0, &error) == -1) {
      return -(error != 0 ? error : EIO);
    }
    done += piece;
  }
  return static_cast<int64_t>(done);
}

// A read-ahead thread has no connection of its own: it borrows one of the export's.
plugin_context* borrow_context(shared_export* image) {
  std::lock_guard<std::mutex> hold(image->contexts_lock);
  if (image->contexts.empty()) {
    return nullptr;
  }
  plugin_context* context = image->contexts[image->next_lender++ % image->contexts.size()];
  ++context->borrowed;
  return context;
}

void give_back_context(shared_export* image, plugin_context* context) {
  {
    std::lock_guard<std::mutex> hold(image->contexts_lock);
    --context->borrowed;
  }
  image->context_returned.notify_all();
}

int64_t read_plugin(shared_export* image, uint8_t* buffer, size_t length, uint64_t offset) {
  if (serving_context != nullptr) {
    return read_through(*serving_context, buffer, length, offset);
  }
  // With every connection gone there is nothing to read through; the block is read
  // again by the next request that needs it.
  plugin_context* context = borrow_context(image);
  if (context == nullptr) {
    return -EIO;
  }
  int64_t got = read_through(*context, buffer, length, offset);
  give_back_context(image, context);
  return got;
}

// Opens the export's reader through the serving connection's context, which checks the
// image. Returns false, having said why, when the image cannot be served.
bool open_reader(shared_export* image) {
  mivex::random_reader_options options;
  options.cache_bytes = state->cache_bytes;
  options.on_damage = [image](const std::string& problem) { report(*image, problem); };
  // Read-ahead threads would call into the plugin beside nbdkit's own requests, which a
  // plugin that is not fully parallel does not allow.
  if (state->thread_model < NBDKIT_THREAD_MODEL_PARALLEL) {
    options.readahead_threads = 0;
  }
  auto read_at = [image](uint8_t* buffer, size_t length, uint64_t offset) {
    return read_plugin(image, buffer, length, offset);
  };
  std::string problem;
  image->reader = mivex::random_reader::open(read_at, serving_context->size, options, &problem);
  if (!image->reader) {
    report(*image, problem);
    return false;
  }
  image->image_size = serving_context->size;
  return true;
}

// Each connection opens the plugin anew, so a file replaced under nbdkit would be read at
// the old index's offsets, through the old image's cache. A size that differs tells.
bool same_image(const shared_export& image, uint64_t size) {
  if (size == image.image_size) {
    return true;
  }
  report(image, "the image has changed since it was first served (" +
                    std::to_string(image.image_size) + " bytes, now " + std::to_string(size) +
                    "): restart nbdkit to serve the new one");
  return false;
}

// The export's entry, made empty on its first connection. Once its image is open it is
// kept until nbdkit shuts down, with its cache.
shared_export* join_export(const std::string& name) {
  std::lock_guard<std::mutex> hold(state->exports_lock);
  std::unique_ptr<shared_export>& entry = state->exports[name];
  if (!entry) {
    entry = std::make_unique<shared_export>();
    entry->name = name;
  }
  ++entry->connections;
  return entry.get();
}

// An export whose image could not be opened is forgotten with its last connection, so
// that names made up by clients do not pile up.
void leave_export(shared_export* image) {
  std::lock_guard<std::mutex> hold(state->exports_lock);
  if (--image->connections == 0 && !image->opened) {
    state->exports.erase(image->name);
  }
}

// Every connection has gone by now, and with them the contexts the readers read through.
void close_all_exports() {
  std::lock_guard<std::mutex> hold(state->exports_lock);
  state->exports.clear();
}

void mivex_load() {
  state = new filter_state;
}

void mivex_unload() {
  delete state;
  state = nullptr;
}

void mivex_cleanup(nbdkit_backend*) {
  close_all_exports();
}

int mivex_config(nbdkit_next_config* next, nbdkit_backend* backend, const char* key,
                 const char* value) {
  if (std::string(key) != "mivex-cache") {
    return next(backend, key, value);
  }
  int64_t bytes = nbdkit_parse_size(value);
  if (bytes == -1) {
    return -1;
  }
  state->cache_bytes = static_cast<uint64_t>(bytes);
  return 0;
}

int mivex_thread_model() {
  return NBDKIT_THREAD_MODEL_PARALLEL;
}

int mivex_get_ready(int thread_model) {
  state->thread_model = thread_model;
  return 0;
}

void* mivex_open(nbdkit_next_open* next, nbdkit_context* context, int, const char* export_name,
                 int) {
  // Never writable, whatever the client asked for.
  if (next(context, 1, export_name) == -1) {
    return nullptr;
  }
  auto* handle = new connection_handle;
  handle->image = join_export(export_name);
  return handle;
}

// The export's reader is opened on its first connection, through that connection's
// context. Connections to other exports go on meanwhile; those to this one wait, so that
// it is opened once. A failed open is not kept, so that a later connection tries again
// (the image may have been mended meanwhile).
int mivex_prepare(nbdkit_next* next, void* handle, int) {
  auto* connection = static_cast<connection_handle*>(handle);
  shared_export* image = connection->image;
  int64_t size = next->get_size(next);
  if (size < 0) {
    return -1;
  }
  connection->context.next = next;
  connection->context.size = static_cast<uint64_t>(size);
  {
    serving_connection serving(&connection->context);
    std::lock_guard<std::mutex> hold(image->open_lock);
    if (!image->opened) {
      image->opened = open_reader(image);
    }
    if (!image->opened || !same_image(*image, connection->context.size)) {
      return -1;
    }
  }
  std::lock_guard<std::mutex> hold(image->contexts_lock);
  image->contexts.push_back(&connection->context);
  return 0;
}

// Takes the connection's context out of those the read-ahead threads may borrow, and
// waits until they have given it back. A connection whose handshake failed after its
// prepare is closed without being finalized, so both call this; the second time it finds
// nothing to do.
void withdraw_context(connection_handle* connection) {
  shared_export* image = connection->image;
  std::unique_lock<std::mutex> hold(image->contexts_lock);
  auto& contexts = image->contexts;
  contexts.erase(std::remove(contexts.begin(), contexts.end(), &connection->context),
                 contexts.end());
  image->context_returned.wait(hold, [&] { return connection->context.borrowed == 0; });
}

// The connection's context closes after this.
int mivex_finalize(nbdkit_next*, void* handle) {
  withdraw_context(static_cast<connection_handle*>(handle));
  return 0;
}

void mivex_close(void* handle) {
  auto* connection = static_cast<connection_handle*>(handle);
  withdraw_context(connection);
  leave_export(connection->image);
  delete connection;
}

mivex::random_reader& reader_of(void* handle) {
  return *static_cast<connection_handle*>(handle)->image->reader;
}

int64_t mivex_get_size(nbdkit_next*, void* handle) {
  return static_cast<int64_t>(reader_of(handle).size());
}

// A power-of-two block size is the natural request size; others are not advertised.
int mivex_block_size(nbdkit_next*, void* handle, uint32_t* minimum, uint32_t* preferred,
                     uint32_t* maximum) {
  uint32_t blocksize = reader_of(handle).blocksize();
  bool advertised = (blocksize & (blocksize - 1)) == 0 && blocksize <= (32u << 20);
  *minimum = advertised ? 1 : 0;
  *preferred = advertised ? blocksize : 0;
  *maximum = advertised ? 0xffffffffu : 0;
  return 0;
}

int mivex_refuse(nbdkit_next*, void*) {
  return 0;
}

int mivex_accept(nbdkit_next*, void*) {
  return 1;
}

int mivex_can_fua(nbdkit_next*, void*) {
  return NBDKIT_FUA_NONE;
}

// nbdkit answers a cache request by reading, which fills this filter's cache.
int mivex_can_cache(nbdkit_next*, void*) {
  return NBDKIT_CACHE_EMULATE;
}

int mivex_pread(nbdkit_next*, void* handle, void* buffer, uint32_t count, uint64_t offset, uint32_t,
                int* error) {
  serving_connection serving(&static_cast<connection_handle*>(handle)->context);
  int64_t got = reader_of(handle).read(static_cast<uint8_t*>(buffer), count, offset);
  if (got != static_cast<int64_t>(count)) {
    *error = got < 0 ? static_cast<int>(-got) : EIO;
    return -1;
  }
  return 0;
}

// All-zero blocks are holes that read as zeros. A damaged block counts as data: its
// reads fail, and its damage has been reported.
int mivex_extents(nbdkit_next*, void* handle, uint32_t count, uint64_t offset, uint32_t flags,
                  nbdkit_extents* extents, int* error) {
  serving_connection serving(&static_cast<connection_handle*>(handle)->context);
  mivex::random_reader& reader = reader_of(handle);
  uint64_t blocksize = reader.blocksize();
  uint64_t end = std::min(offset + count, reader.size());
  uint64_t first = offset / blocksize;
  uint64_t last = std::min((end + blocksize - 1) / blocksize, first + MAX_EXTENT_BLOCKS);
  if (flags & NBDKIT_FLAG_REQ_ONE) {
    last = first + 1;
  }
  for (uint64_t block = first; block < last; ++block) {
    int zero = reader.is_zero_block(block);
    uint32_t type = zero == 1 ? NBDKIT_EXTENT_HOLE | NBDKIT_EXTENT_ZERO : 0;
    if (nbdkit_add_extent(extents, block * blocksize, blocksize, type) == -1) {
      *error = errno;
      return -1;
    }
  }
  return 0;
}

nbdkit_filter make_filter() {
  nbdkit_filter filter{};
  filter.name = "mivex";
  filter.longname = "nbdkit mivex filter";
  filter.description = "serves the uncompressed image of a compressed block image";
  filter.load = mivex_load;
  filter.unload = mivex_unload;
  filter.config = mivex_config;
  filter.config_help = "mivex-cache=SIZE      Inflated blocks kept in memory (default 64M).";
  filter.thread_model = mivex_thread_model;
  filter.get_ready = mivex_get_ready;
  filter.cleanup = mivex_cleanup;
  filter.open = mivex_open;
  filter.prepare = mivex_prepare;
  filter.finalize = mivex_finalize;
  filter.close = mivex_close;
  filter.get_size = mivex_get_size;
  filter.block_size = mivex_block_size;
  filter.can_write = mivex_refuse;
  filter.can_flush = mivex_refuse;
  filter.is_rotational = mivex_refuse;
  filter.can_trim = mivex_refuse;
  filter.can_zero = mivex_refuse;
  filter.can_fast_zero = mivex_refuse;
  filter.can_extents = mivex_accept;
  filter.can_fua = mivex_can_fua;
  filter.can_multi_conn = mivex_accept;
  filter.can_cache = mivex_can_cache;
  filter.pread = mivex_pread;
  filter.extents = mivex_extents;
  return filter;
}

nbdkit_filter filter = make_filter();

}  // namespace

NBDKIT_REGISTER_FILTER(filter)
