// nbdkit-mivex-filter: serves the uncompressed image that a compressed block image holds,
// read-only, over whatever plugin provides the compressed bytes (file, curl, ssh, ...).
//
// Every connection to one export reads through the same random_reader, so that they all
// share its cache of inflated blocks. A connection's own context into the plugin ends
// with the connection, so the reader reads instead through a shared context that this
// filter opens on the export's first connection and keeps until nbdkit shuts down.
#include <nbdkit-filter.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "lib/random_reader.h"

namespace {

// Extents are answered a run of blocks at a time; the client asks again for the rest.
// Telling a zero block costs a look at its few compressed bytes, and one answer stays
// bounded even for an image of small blocks.
constexpr uint64_t MAX_EXTENT_BLOCKS = 65536;

// Reads into the plugin are split so that no single request is unreasonably large.
constexpr uint64_t MAX_PLUGIN_READ = 32u << 20;

// One export's image: the shared context into the plugin and the reader over it.
struct shared_export {
  std::string name;
  nbdkit_next* plugin = nullptr;
  uint64_t plugin_size = 0;
  std::unique_ptr<mivex::random_reader> reader;
  // A plugin that is not fully parallel must not see two calls on one context at once.
  bool serialize_reads = false;
  std::mutex plugin_lock;
  // Held while the export is opened, which reads its whole index through the plugin.
  std::mutex open_lock;
  bool opened = false;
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
};

// "mivex: PROBLEM", with the export's name when it has one.
void report(const shared_export& image, const std::string& problem) {
  if (image.name.empty()) {
    nbdkit_error("mivex: %s", problem.c_str());
  } else {
    nbdkit_error("mivex: export \"%s\": %s", image.name.c_str(), problem.c_str());
  }
}

int64_t read_plugin_chunk(shared_export* image, uint8_t* buffer, uint32_t length, uint64_t offset) {
  int error = 0;
  int result;
  if (image->serialize_reads) {
    std::lock_guard<std::mutex> hold(image->plugin_lock);
    result = image->plugin->pread(image->plugin, buffer, length, offset, 0, &error);
  } else {
    result = image->plugin->pread(image->plugin, buffer, length, offset, 0, &error);
  }
  if (result == -1) {
    return -(error != 0 ? error : EIO);
  }
  return length;
}

// nbdkit refuses reads past the plugin's end, so they are cut short here, as a file's are.
int64_t read_plugin(shared_export* image, uint8_t* buffer, size_t length, uint64_t offset) {
  if (offset >= image->plugin_size) {
    return 0;
  }
  uint64_t wanted = std::min<uint64_t>(length, image->plugin_size - offset);
  uint64_t done = 0;
  while (done < wanted) {
    uint32_t piece = static_cast<uint32_t>(std::min(wanted - done, MAX_PLUGIN_READ));
    int64_t got = read_plugin_chunk(image, buffer + done, piece, offset + done);
    if (got < 0) {
      return got;
    }
    done += piece;
  }
  return static_cast<int64_t>(done);
}

void close_plugin_context(nbdkit_next* plugin) {
  plugin->finalize(plugin);
  nbdkit_next_context_close(plugin);
}

// Opens the plugin for the export, checks the image and sets up its reader. Returns
// false, having said why, when the image cannot be served.
bool open_shared_export(nbdkit_backend* backend, shared_export* image) {
  image->plugin = nbdkit_next_context_open(backend, 1, image->name.c_str(), 1);
  if (image->plugin == nullptr) {
    return false;
  }
  if (image->plugin->prepare(image->plugin) == -1) {
    nbdkit_next_context_close(image->plugin);
    image->plugin = nullptr;
    return false;
  }
  int64_t size = image->plugin->get_size(image->plugin);
  if (size < 0) {
    close_plugin_context(image->plugin);
    image->plugin = nullptr;
    return false;
  }
  image->plugin_size = static_cast<uint64_t>(size);
  image->serialize_reads = state->thread_model < NBDKIT_THREAD_MODEL_PARALLEL;
  mivex::random_reader_options options;
  options.cache_bytes = state->cache_bytes;
  options.on_damage = [image](const std::string& problem) { report(*image, problem); };
  auto read_at = [image](uint8_t* buffer, size_t length, uint64_t offset) {
    return read_plugin(image, buffer, length, offset);
  };
  std::string problem;
  image->reader = mivex::random_reader::open(read_at, image->plugin_size, options, &problem);
  if (!image->reader) {
    report(*image, problem);
    close_plugin_context(image->plugin);
    image->plugin = nullptr;
    return false;
  }
  return true;
}

// The export's entry, made empty on its first connection and kept until nbdkit shuts down.
shared_export* entry_for(const std::string& name) {
  std::lock_guard<std::mutex> hold(state->exports_lock);
  std::unique_ptr<shared_export>& entry = state->exports[name];
  if (!entry) {
    entry = std::make_unique<shared_export>();
    entry->name = name;
  }
  return entry.get();
}

// The export's shared reader, opened on its first connection. Connections to other
// exports go on meanwhile; those to this one wait, so that it is opened once. A failed
// open is not kept, so that a later connection tries again (the image may have been
// mended meanwhile).
shared_export* find_or_open_export(nbdkit_backend* backend, const std::string& name) {
  shared_export* image = entry_for(name);
  std::lock_guard<std::mutex> hold(image->open_lock);
  if (!image->opened) {
    image->opened = open_shared_export(backend, image);
  }
  return image->opened ? image : nullptr;
}

void close_all_exports() {
  std::lock_guard<std::mutex> hold(state->exports_lock);
  for (auto& entry : state->exports) {
    shared_export& image = *entry.second;
    image.reader.reset();
    if (image.plugin != nullptr) {
      close_plugin_context(image.plugin);
      image.plugin = nullptr;
    }
  }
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
  shared_export* image = find_or_open_export(nbdkit_context_get_backend(context), export_name);
  if (image == nullptr) {
    return nullptr;
  }
  return new connection_handle{image};
}

void mivex_close(void* handle) {
  delete static_cast<connection_handle*>(handle);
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
