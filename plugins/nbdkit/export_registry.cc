#include "plugins/nbdkit/export_registry.h"

#include <malloc.h>

#include <algorithm>
#include <new>
#include <utility>

namespace mivex {

namespace {

// Images no connection uses are kept while they are among the few used last, with their
// names, so that a client connecting again finds its image open, its blocks cached and its
// damaged blocks known.
constexpr size_t IDLE_IMAGES = 4;
constexpr size_t IDLE_NAMES = 64;

std::string changed_since_served(const std::string& what) {
  return "the image has changed since it was first served (" + what +
         "): restart nbdkit to serve the new one";
}

std::string changed_under_cache(const std::string& what) {
  return "the image has changed since it was first served (" + what +
         "): reads of the old one fail, and new connections serve the new one";
}

// Whether the connection sees the image that is served under its name: "" or what differs.
// Each connection opens the plugin anew, so a file replaced under nbdkit would otherwise be
// read at the old index's offsets. The size tells at no cost; the header and a few pages of
// the index tell a same-size replacement at the cost of a few reads.
std::string image_change(const served_image& image, plugin_context* context) {
  uint64_t was = image.reader->identity().file_size;
  if (context->size != was) {
    return changed_since_served(std::to_string(was) + " bytes, now " +
                                std::to_string(context->size));
  }
  std::string differs = image.reader->check_same(source_of(context), context->size);
  return differs.empty() ? "" : changed_since_served(differs);
}

void refuse_for_memory(std::string* problem, open_refusal* refusal) {
  *problem = "out of memory";
  *refusal = open_refusal::no_memory;
}

}  // namespace

export_registry::export_registry(registry_settings settings) : settings_(std::move(settings)) {}

export_registry::~export_registry() = default;

export_entry* export_registry::enter(const std::string& name) {
  std::lock_guard<std::mutex> hold(lock_);
  try {
    std::unique_ptr<export_entry>& entry = entries_[name];
    if (!entry) {
      entry = std::make_unique<export_entry>();
      entry->name = name;
    }
    ++entry->connections;
    return entry.get();
  } catch (const std::bad_alloc&) {
    // An entry left empty by a failed allocation is taken by the next connection to the name.
    return nullptr;
  }
}

void export_registry::leave(export_entry* entry) {
  std::lock_guard<std::mutex> hold(lock_);
  if (--entry->connections > 0) {
    return;
  }
  if (entry->image == nullptr) {
    entries_.erase(entry->name);
    return;
  }
  entry->last_used = ++clock_;
  keep_few_idle_names();
}

// Under the lock.
void export_registry::take_user(served_image* image) {
  if (image->users++ == 0) {
    ++active_;
  }
}

// Under the lock: the image open for the manifest's root, or null.
served_image* export_registry::find_root(const std::string& root) const {
  for (const auto& held : images_) {
    if (!held->retired && held->root == root) {
      return held.get();
    }
  }
  return nullptr;
}

// The image the name reaches, kept from being freed while the connection checks it: the
// one of the manifest's root, or without a manifest the name's own.
served_image* export_registry::pin_reached(export_entry* entry, const std::string& root) {
  std::lock_guard<std::mutex> hold(lock_);
  served_image* image = root.empty() ? entry->image : find_root(root);
  if (image != nullptr && image->root != root) {
    // The name's manifest is gone: its image is no longer told by a root.
    image = nullptr;
  }
  if (image != nullptr) {
    take_user(image);
    entry->image = image;
  }
  return image;
}

// Once no connection uses any image, the memory freed goes back to the system, which the C
// library would otherwise keep in the arenas of the threads that served the connections.
void export_registry::unpin(served_image* image) {
  std::unique_ptr<served_image> gone;
  bool none_used = false;
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (--image->users > 0) {
      return;
    }
    image->last_used = ++clock_;
    none_used = --active_ == 0;
    gone = image->retired ? forget(image) : keep_few_idle();
  }
  gone.reset();
  if (none_used) {
    malloc_trim(0);
  }
}

// Under the lock: takes the image out of the registry, to be freed outside it, and out of
// the names that reach it; those no connection uses go with it.
std::unique_ptr<served_image> export_registry::forget(served_image* image) {
  for (auto at = entries_.begin(); at != entries_.end();) {
    export_entry& entry = *at->second;
    if (entry.image == image && entry.connections == 0) {
      at = entries_.erase(at);
      continue;
    }
    if (entry.image == image) {
      entry.image = nullptr;
    }
    ++at;
  }
  auto at = std::find_if(images_.begin(), images_.end(),
                         [image](const auto& held) { return held.get() == image; });
  std::unique_ptr<served_image> gone = std::move(*at);
  images_.erase(at);
  return gone;
}

// Under the lock: the image no connection uses beyond the few used last, to be freed. One
// image at most becomes idle at a time, so one at most is more than the few.
std::unique_ptr<served_image> export_registry::keep_few_idle() {
  served_image* oldest = nullptr;
  size_t idle = 0;
  for (const auto& held : images_) {
    if (held->users == 0) {
      ++idle;
      if (oldest == nullptr || held->last_used < oldest->last_used) {
        oldest = held.get();
      }
    }
  }
  return idle > IDLE_IMAGES ? forget(oldest) : nullptr;
}

// Under the lock: names no connection uses beyond the few used last are forgotten.
void export_registry::keep_few_idle_names() {
  for (;;) {
    auto oldest = entries_.end();
    size_t idle = 0;
    for (auto at = entries_.begin(); at != entries_.end(); ++at) {
      if (at->second->connections == 0) {
        ++idle;
        if (oldest == entries_.end() || at->second->last_used < oldest->second->last_used) {
          oldest = at;
        }
      }
    }
    if (idle <= IDLE_NAMES) {
      return;
    }
    entries_.erase(oldest);
  }
}

// Under no lock: the name no longer reaches the pinned image, which goes with its last user.
void export_registry::retire(export_entry* entry, served_image* image) {
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (entry->image == image) {
      entry->image = nullptr;
    }
    image->retired = true;
  }
  unpin(image);
}

// Frees the image when the connection that pinned it is its only user, as it is once every
// connection to a replaced image has gone. Returns whether it did.
bool export_registry::retire_unused(served_image* image) {
  std::unique_ptr<served_image> gone;
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (image->users > 1) {
      return false;
    }
    image->users = 0;
    --active_;
    gone = forget(image);
  }
  return true;
}

served_image* export_registry::attach(export_entry* entry, plugin_context* context,
                                      const std::shared_ptr<const trusted_manifest>& manifest,
                                      std::string* problem, open_refusal* refusal) {
  std::string root = manifest ? manifest->contents.root_hex() : "";
  *refusal = open_refusal::none;
  {
    std::lock_guard<std::mutex> hold(lock_);
    context->client = ++clients_;
  }
  for (;;) {
    served_image* image = pin_reached(entry, root);
    if (image == nullptr) {
      // Connections to this name wait while its image opens, so that it is opened once;
      // those to other names go on (and a root opened twice at once is kept once).
      std::lock_guard<std::mutex> opening(entry->open_lock);
      image = pin_reached(entry, root);
      if (image == nullptr) {
        return open_image(entry, context, manifest, problem, refusal);
      }
    }
    if (image->reader->changed()) {
      retire(entry, image);
      continue;
    }
    std::string change = image_change(*image, context);
    if (change.empty()) {
      if (image->lender.lend(context)) {
        return image;
      }
      refuse_for_memory(problem, refusal);
      unpin(image);
      return nullptr;
    }
    // The image kept for the name has changed: while connections read the old one, the new
    // one is refused; with none, the old one goes and the new one is opened.
    if (!retire_unused(image)) {
      *problem = change;
      unpin(image);
      return nullptr;
    }
  }
}

// How the reader of `image` reads, checks and reports.
random_reader_options export_registry::reader_options(
    served_image* image, const std::shared_ptr<const trusted_manifest>& manifest) {
  random_reader_options options;
  options.cache = settings_.cache;
  options.cache_bytes = 0;
  options.pool = settings_.pool;
  if (!options.pool) {
    options.readahead_threads = 0;
  }
  if (settings_.on_damage) {
    options.on_damage = [image, report = settings_.on_damage](const std::string& damage) {
      report(image->opened_as, damage);
    };
  }
  options.on_change = [image, report = settings_.on_damage](const std::string& change) {
    if (report) {
      report(image->opened_as, changed_under_cache(change));
    }
  };
  // Every stream read through any connection is checked against a manifest's digest: the
  // per-connection checks of cached blocks are for images without one.
  options.manifest = manifest;
  options.client_checks = !manifest;
  // The names that reach it may each reach a copy of their own, and one name's bad copy
  // must leave another's good copy readable.
  options.damage_per_client = manifest != nullptr && settings_.copies_per_name;
  options.readahead_read = [image](uint8_t* buffer, size_t length, uint64_t offset,
                                   uint64_t* client) {
    return image->lender.read_for_client(buffer, length, offset, client);
  };
  return options;
}

// Opens the image through the connection's context, which reads and checks its whole
// index (and matches it with the manifest's).
served_image* export_registry::open_image(export_entry* entry, plugin_context* context,
                                          const std::shared_ptr<const trusted_manifest>& manifest,
                                          std::string* problem, open_refusal* refusal) {
  std::unique_ptr<served_image> fresh(new (std::nothrow) served_image);
  if (!fresh || !fresh->lender.lend(context)) {
    refuse_for_memory(problem, refusal);
    return nullptr;
  }
  fresh->opened_as = entry->name;
  fresh->root = manifest ? manifest->contents.root_hex() : "";
  served_image* raw = fresh.get();
  auto read_at = [raw](uint8_t* buffer, size_t length, uint64_t offset) {
    return raw->lender.read(buffer, length, offset);
  };
  fresh->reader =
      random_reader::open(read_at, context->size, reader_options(raw, manifest), problem, refusal);
  if (!fresh->reader) {
    fresh->lender.withdraw(context);
    return nullptr;
  }
  served_image* image = keep(entry, &fresh);
  if (image == nullptr || image != raw) {
    raw->lender.withdraw(context);
  }
  if (image == nullptr) {
    refuse_for_memory(problem, refusal);
    return nullptr;
  }
  if (image != raw && !image->lender.lend(context)) {
    unpin(image);
    refuse_for_memory(problem, refusal);
    return nullptr;
  }
  if (image == raw && manifest && !manifest->is_signed && settings_.on_unsigned) {
    settings_.on_unsigned(entry->name);
  }
  return image;
}

// Registers the fresh image for the entry's name, unless another connection has opened
// its manifest's root meanwhile: that image is then the name's, and *fresh is left. The
// image returned counts the connection; null, leaving *fresh, when there is no memory to
// register it.
served_image* export_registry::keep(export_entry* entry, std::unique_ptr<served_image>* fresh) {
  std::lock_guard<std::mutex> hold(lock_);
  served_image* image = (*fresh)->root.empty() ? nullptr : find_root((*fresh)->root);
  if (image == nullptr) {
    try {
      images_.push_back(std::move(*fresh));
    } catch (const std::bad_alloc&) {
      return nullptr;
    }
    image = images_.back().get();
  }
  take_user(image);
  entry->image = image;
  return image;
}

void export_registry::detach(served_image* image, plugin_context* context) {
  image->lender.withdraw(context);
  unpin(image);
}

std::shared_ptr<block_checks> export_registry::checks_for(served_image* image,
                                                          const std::string& name,
                                                          const plugin_context& context,
                                                          damage_function on_damage) {
  bool per_name = !image->root.empty() && settings_.copies_per_name;
  std::unique_lock<std::mutex> held(image->damage_lock, std::defer_lock);
  if (per_name) {
    held.lock();
    auto found = image->damage_by_name.find(name);
    if (found != image->damage_by_name.end()) {
      return found->second;
    }
  }
  auto checks = std::make_shared<block_checks>(context.client, std::move(on_damage));
  if (!checks->allocate(image->reader->block_count())) {
    return nullptr;
  }
  if (per_name) {
    image->damage_by_name.emplace(name, checks);
  }
  return checks;
}

}  // namespace mivex
