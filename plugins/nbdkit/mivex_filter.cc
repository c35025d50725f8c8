// nbdkit-mivex-filter: serves the uncompressed image that a compressed block image holds,
// read-only, over whatever plugin provides the compressed bytes (file, curl, ssh, ...).
//
// The callbacks here are thin: the images served and the export names that reach them are
// export_registry's, reading through the plugin is plugin_source's. The whole server has
// one cache of inflated blocks and one pool of read-ahead threads, which every reader
// shares; a connection's own state is its handle, and nothing else is global.
//
// No C++ exception may reach nbdkit, which is C: the few paths that may still throw one
// (the standard library's allocations) end at the callback's edge as an error.
#include <nbdkit-filter.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <new>
#include <string>

#include "lib/serve/block_cache.h"
#include "lib/serve/random_reader.h"
#include "lib/serve/readahead_pool.h"
#include "plugins/nbdkit/export_registry.h"
#include "plugins/nbdkit/manifest_files.h"
#include "plugins/nbdkit/plugin_source.h"

namespace mivex {

namespace {

// Extents are answered a run of blocks at a time; the client asks again for the rest.
// Telling a zero block costs a look at its few compressed bytes, and one answer stays
// bounded even for an image of small blocks.
constexpr uint64_t MAX_EXTENT_BLOCKS = 65536;

// More read-ahead threads than this would only wait on one another.
constexpr int64_t MAX_READAHEAD_THREADS = 1024;

struct filter_state {
  uint64_t cache_bytes = DEFAULT_CACHE_BYTES;
  unsigned readahead_threads = DEFAULT_READAHEAD_THREADS;
  bool serves_by_name = false;  // the file plugin's dir=: an image for each export name
  std::string directory;        // dir=, made absolute
  std::string manifest_path;    // mivex-manifest=
  std::string key_path;         // mivex-trust=
  // Read from those files before the server starts.
  std::unique_ptr<minisign_public_key> key;          // null: manifests are taken unsigned
  std::shared_ptr<const trusted_manifest> manifest;  // the one image's, of mivex-manifest=
  std::unique_ptr<export_registry> registry;         // from get_ready to cleanup
};

filter_state* state = nullptr;

struct connection_handle {
  std::string name;
  std::shared_ptr<const trusted_manifest> manifest;  // the image's, when it has one
  export_entry* entry = nullptr;
  served_image* image = nullptr;  // once prepared
  plugin_context context;
  read_at_function source;  // reads through `context`, for the reader's per-call source
  // Once prepared: of an image without a manifest, the cached blocks it has confirmed; of
  // one with a manifest, the blocks found damaged through its name's copy.
  std::shared_ptr<block_checks> checks;
};

// "mivex: PROBLEM", with the export's name when it has one.
void report(const std::string& name, const std::string& problem) {
  if (name.empty()) {
    nbdkit_error("mivex: %s", problem.c_str());
  } else {
    nbdkit_error("mivex: export \"%s\": %s", name.c_str(), problem.c_str());
  }
}

// Runs a callback's body for the export `name`, turning an exception that escaped it into
// nbdkit's error.
template <typename Body>
int guarded(const std::string& name, int* error, Body body) {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    report(name, "out of memory");
    *error = ENOMEM;
  } catch (...) {
    report(name, "unexpected failure");
    *error = EIO;
  }
  return -1;
}

void mivex_load() {
  state = new (std::nothrow) filter_state;
}

void mivex_unload() {
  delete state;
  state = nullptr;
}

// Every connection has gone by now, and with them the contexts the readers read through.
void mivex_cleanup(nbdkit_backend*) {
  state->registry.reset();
}

int parse_threads(const char* value) {
  int64_t threads = 0;
  if (nbdkit_parse_int64_t("mivex-threads", value, &threads) == -1) {
    return -1;
  }
  if (threads < 0 || threads > MAX_READAHEAD_THREADS) {
    nbdkit_error("mivex-threads must be from 0 to %d", static_cast<int>(MAX_READAHEAD_THREADS));
    return -1;
  }
  state->readahead_threads = static_cast<unsigned>(threads);
  return 0;
}

// The plugin's dir= is noted, and passed on: its images are served by export name.
int note_directory(nbdkit_next_config* next, nbdkit_backend* backend, const char* value) {
  state->serves_by_name = true;
  std::error_code failed;
  state->directory = std::filesystem::absolute(value, failed).string();
  return next(backend, "dir", value);
}

int mivex_config(nbdkit_next_config* next, nbdkit_backend* backend, const char* key,
                 const char* value) {
  if (state == nullptr) {
    nbdkit_error("mivex: out of memory");
    return -1;
  }
  std::string name = key;
  if (name == "dir") {
    return note_directory(next, backend, value);
  }
  if (name == "mivex-threads") {
    return parse_threads(value);
  }
  if (name == "mivex-manifest" || name == "mivex-trust") {
    (name == "mivex-manifest" ? state->manifest_path : state->key_path) = value;
    return 0;
  }
  if (name != "mivex-cache") {
    return next(backend, key, value);
  }
  int64_t bytes = nbdkit_parse_size(value);
  if (bytes == -1) {
    return -1;
  }
  state->cache_bytes = static_cast<uint64_t>(bytes);
  return 0;
}

// The key and the one image's manifest are read before the server starts, and any
// problem with them stops it, under --run too: the command is then never run.
std::string load_trust() {
  if (!state->manifest_path.empty() && state->serves_by_name) {
    return "mivex-manifest= is the manifest of a server of one image; in dir= mode each "
           "image's manifest is NAME.manifest beside it";
  }
  if (!state->key_path.empty() && state->manifest_path.empty() && !state->serves_by_name) {
    return "mivex-trust= needs the image's manifest, mivex-manifest=FILE, signed in "
           "FILE.minisig";
  }
  if (!state->key_path.empty()) {
    state->key = std::make_unique<minisign_public_key>();
    std::string problem = load_trust_key(state->key_path, state->key.get());
    if (!problem.empty()) {
      return problem;
    }
  }
  if (state->manifest_path.empty()) {
    return "";
  }
  std::string problem =
      load_local_manifest(state->manifest_path, state->key.get(), &state->manifest);
  if (problem.empty() && !state->manifest->is_signed) {
    report("", unsigned_notice(state->manifest_path));
  }
  return problem;
}

int mivex_config_complete(nbdkit_next_config_complete* next, nbdkit_backend* backend) {
  int error = 0;
  int loaded = guarded("", &error, [&] {
    std::string problem = load_trust();
    if (!problem.empty()) {
      report("", problem);
      return -1;
    }
    return 0;
  });
  return loaded == -1 ? -1 : next(backend);
}

int mivex_thread_model() {
  return NBDKIT_THREAD_MODEL_PARALLEL;
}

// The cache and the pool are made here, once the plugin's thread model is known; the
// pool's threads start with the first read ahead, after nbdkit has gone into the background.
int mivex_get_ready(int thread_model) {
  if (state == nullptr) {
    nbdkit_error("mivex: out of memory");
    return -1;
  }
  int error = 0;
  return guarded("", &error, [&] {
    registry_settings settings;
    if (state->cache_bytes > 0) {
      settings.cache = std::make_shared<block_cache>(state->cache_bytes);
    }
    // Read-ahead threads would call into the plugin beside nbdkit's own requests, which a
    // plugin that is not fully parallel does not allow. Without a cache nothing is kept
    // of what would be read ahead.
    if (thread_model >= NBDKIT_THREAD_MODEL_PARALLEL && state->readahead_threads > 0 &&
        settings.cache) {
      settings.pool = std::make_shared<readahead_pool>(state->readahead_threads);
    }
    settings.on_damage = report;
    settings.copies_per_name = state->serves_by_name;
    if (state->serves_by_name && !state->key) {
      settings.on_unsigned = [](const std::string& name) {
        report(name, unsigned_notice(name + ".manifest"));
      };
    }
    state->registry = std::make_unique<export_registry>(std::move(settings));
    return 0;
  });
}

// A refused image's problem, with what the operator can do about it when there is such a
// thing.
std::string with_remedy(const std::string& problem, open_refusal refusal) {
  if (refusal != open_refusal::cache_too_small) {
    return problem;
  }
  return problem +
         ": raise it with mivex-cache= to at least the block size, or serve uncached with "
         "mivex-cache=0";
}

// Why the image of the default export cannot be served, read through `next`: "" when it
// can. Only its header and whole index are read.
std::string default_image_problem(nbdkit_next* next) {
  int64_t size = next->get_size(next);
  if (size < 0) {
    return "";
  }
  plugin_context context;
  context.next = next;
  context.size = static_cast<uint64_t>(size);
  random_reader_options options;
  options.cache_bytes = state->cache_bytes;
  options.readahead_threads = 0;
  options.manifest = state->manifest;
  std::string problem;
  open_refusal refusal = open_refusal::none;
  std::unique_ptr<random_reader> reader =
      random_reader::open(source_of(&context), context.size, options, &problem, &refusal);
  return with_remedy(problem, refusal);
}

// Whether this server runs under --run: nbdkit forks the server off itself, and runs the
// command in the parent, which has the socket open and waits for the command alone.
bool forked_by_nbdkit() {
  std::error_code failed;
  std::filesystem::path parent =
      std::filesystem::read_symlink("/proc/" + std::to_string(getppid()) + "/exe", failed);
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", failed);
  return !failed && parent == self;
}

// A server of one image checks it before it serves, so that an image that cannot be
// served stops nbdkit at start-up with the reason (on stderr in the foreground, in syslog
// in the background) rather than failing every connection. Under --run the server goes on,
// refusing every connection with the reason, since a server that ended would leave the
// command waiting on a socket that nobody answers; the command's failure ends nbdkit. A
// plugin that serves an image for each export name has its images checked as they are
// asked for. A plugin that cannot open the default export now has said why, and its
// connections will say it again.
int mivex_after_fork(nbdkit_backend* backend) {
  if (state->serves_by_name) {
    return 0;
  }
  nbdkit_next* next = nbdkit_next_context_open(backend, 1, "", 0);
  if (next == nullptr) {
    return 0;
  }
  int error = 0;
  int result = -1;
  if (next->prepare(next) != -1) {
    result = guarded("", &error, [&] {
      std::string problem = default_image_problem(next);
      if (!problem.empty()) {
        report("", problem);
        return -1;
      }
      return 0;
    });
    next->finalize(next);
  }
  nbdkit_next_context_close(next);
  return result == -1 && forked_by_nbdkit() ? 0 : result;
}

// The manifest the connection's image must match: mivex-manifest='s, or in dir= mode the
// one beside the image, required with mivex-trust=. Null, with *problem "", when there is
// none; null with *problem set when the connection is refused.
std::shared_ptr<const trusted_manifest> manifest_of(const std::string& name,
                                                    nbdkit_backend* backend, std::string* problem) {
  if (!state->serves_by_name) {
    return state->manifest;
  }
  std::shared_ptr<const trusted_manifest> manifest;
  manifest_finding finding =
      find_manifest_beside({backend, state->directory, name}, state->key.get(), &manifest, problem);
  if (finding == manifest_finding::absent && state->key) {
    *problem = "no manifest " + name + ".manifest beside the image, which mivex-trust= requires";
  }
  return manifest;
}

// The manifest is read before the connection's context into the plugin is opened, since
// nbdkit lets a connection have one context of its own at a time.
void* mivex_open(nbdkit_next_open* next, nbdkit_context* context, int, const char* export_name,
                 int) {
  auto* handle = new (std::nothrow) connection_handle;
  if (handle == nullptr) {
    report(export_name, "out of memory");
    return nullptr;
  }
  int error = 0;
  int found = guarded(export_name, &error, [&] {
    handle->name = export_name;
    handle->source = source_of(&handle->context);
    std::string problem;
    handle->manifest = manifest_of(handle->name, nbdkit_context_get_backend(context), &problem);
    if (!problem.empty()) {
      report(export_name, problem);
      return -1;
    }
    return 0;
  });
  // Never writable, whatever the client asked for.
  if (found == -1 || next(context, 1, export_name) == -1) {
    delete handle;
    return nullptr;
  }
  handle->entry = state->registry->enter(handle->name);
  if (handle->entry == nullptr) {
    report(export_name, "out of memory");
    delete handle;
    return nullptr;
  }
  return handle;
}

// The image is opened on the first connection to an export name (or, with a manifest, to
// its root) that reaches it, through that connection's context; a failed open is not kept,
// so that a later connection tries again (the image may have been mended meanwhile).
int mivex_prepare(nbdkit_next* next, void* handle, int) {
  auto* connection = static_cast<connection_handle*>(handle);
  int error = 0;
  return guarded(connection->name, &error, [&] {
    int64_t size = next->get_size(next);
    if (size < 0) {
      return -1;
    }
    connection->context.next = next;
    connection->context.size = static_cast<uint64_t>(size);
    std::string problem;
    open_refusal refusal = open_refusal::none;
    connection->image = state->registry->attach(connection->entry, &connection->context,
                                                connection->manifest, &problem, &refusal);
    if (connection->image == nullptr) {
      report(connection->name, with_remedy(problem, refusal));
      return -1;
    }
    // With a manifest, the blocks its name's copy shows damaged, in a directory where
    // another name's connections may read sound copies of them.
    damage_function on_damage;
    if (connection->manifest) {
      on_damage = [name = connection->name](const std::string& damage) { report(name, damage); };
    }
    connection->checks = state->registry->checks_for(connection->image, connection->name,
                                                     connection->context, std::move(on_damage));
    if (!connection->checks) {
      report(connection->name, "out of memory");
      return -1;
    }
    return 0;
  });
}

// The connection's context closes after this: it is taken out of those the read-ahead
// threads may borrow, once they have given it back. A connection whose handshake failed
// after its prepare is closed without being finalized, so close withdraws it too.
int mivex_finalize(nbdkit_next*, void* handle) {
  auto* connection = static_cast<connection_handle*>(handle);
  if (connection->image != nullptr) {
    connection->image->lender.withdraw(&connection->context);
  }
  return 0;
}

void mivex_close(void* handle) {
  auto* connection = static_cast<connection_handle*>(handle);
  if (connection->image != nullptr) {
    state->registry->detach(connection->image, &connection->context);
  }
  state->registry->leave(connection->entry);
  delete connection;
}

random_reader& reader_of(void* handle) {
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
  auto* connection = static_cast<connection_handle*>(handle);
  int64_t got = connection->image->reader->read(static_cast<uint8_t*>(buffer), count, offset,
                                                &connection->source, connection->checks.get());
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
  auto* connection = static_cast<connection_handle*>(handle);
  random_reader& reader = *connection->image->reader;
  uint64_t blocksize = reader.blocksize();
  uint64_t end = std::min(offset + count, reader.size());
  uint64_t first = offset / blocksize;
  uint64_t last = std::min((end + blocksize - 1) / blocksize, first + MAX_EXTENT_BLOCKS);
  if (flags & NBDKIT_FLAG_REQ_ONE) {
    last = first + 1;
  }
  for (uint64_t block = first; block < last; ++block) {
    int zero = reader.is_zero_block(block, &connection->source);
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
  filter.config_complete = mivex_config_complete;
  filter.config_help =
      "mivex-cache=SIZE      Inflated blocks kept in memory, for all exports (default 64M).\n"
      "mivex-threads=N       Read-ahead threads, for all exports (default 8).\n"
      "mivex-manifest=FILE   The image's manifest; every block is checked against it.\n"
      "mivex-trust=KEYFILE   The minisign public key that must have signed the manifests.";
  filter.thread_model = mivex_thread_model;
  filter.get_ready = mivex_get_ready;
  filter.after_fork = mivex_after_fork;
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

}  // namespace mivex

NBDKIT_REGISTER_FILTER(mivex::filter)
