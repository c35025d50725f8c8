// The images the filter serves, the export names that reach them, and their lifetimes.
//
// An image with a manifest is known by the manifest's root digest, which names its every
// byte: every name whose manifest has that root reaches one reader, whose blocks all their
// connections share, and a name reaches another reader as soon as its manifest names another
// root. Every stream such a reader inflates, through whichever connection, is checked first
// against the manifest's digest, so no block of another image is ever served by it. The
// names' files may still differ (a copy damaged on one disk): a block one name's connection
// finds damaged is damaged for that name alone, so that a bad copy never makes a good one
// unreadable, and is known to the name's later connections while the image is served.
//
// An image without a manifest has a reader of its own for each export name, which keeps
// its blocks in the one cache of the whole server under an owner number of its own. Two
// names may reach files of the same size, header and index whose blocks differ
// (incompressible data is stored, so that every stream has the same length), and nothing
// cheaper than reading every block would tell them apart: so such blocks are never shared
// across names. A reader no connection uses is kept while it is among the few used last,
// so that a client that connects again finds its blocks and damage known, and is freed with
// its blocks after. A name is kept while a connection to it is open, or while its image is
// kept and it is among the few names used last, so that names made up by clients never pile
// up, even over a plugin that ignores the name (file IMAGE).
//
// A connection to a name whose image is open is checked against that image at a bounded
// cost (its size, header and a few pages of its index), and refused when the image behind
// it has changed while connections still use the old one. Once the old image's last
// connection has gone, the next connection opens the new image. Without a manifest, a
// replacement of the same size, header and index is told block by block: each connection
// confirms, on its first hit of a block filled through another connection, the block's
// stored checksum through its own context (block_checks). A mismatch retires the reader,
// whose reads all fail from then on, and the next connection to the name opens the image
// anew: blocks of two images never meet.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lib/serve/block_cache.h"
#include "lib/serve/random_reader.h"
#include "lib/serve/readahead_pool.h"
#include "lib/trust/trusted_manifest.h"
#include "plugins/nbdkit/plugin_source.h"

namespace mivex {

// Says `problem` of the export `name` ("" for the default export). Called from any thread.
using export_report_function =
    std::function<void(const std::string& name, const std::string& problem)>;

struct registry_settings {
  std::shared_ptr<block_cache> cache;    // shared by every reader; null: nothing is cached
  std::shared_ptr<readahead_pool> pool;  // shared by every reader; null: nothing is read ahead
  export_report_function on_damage;      // a damaged block, named by the export that opened it
  // Whether each export name reaches a file of its own (the file plugin's dir=): names of
  // one manifest root then share a reader but may hold different copies, and a block one
  // name's copy shows damaged is that name's alone, told by its block_checks.
  bool copies_per_name = false;
  // Told of the export name by which an image is opened with a manifest that no trusted key
  // has signed; may be empty.
  std::function<void(const std::string& name)> on_unsigned;
};

// One image being served: its reader, and the contexts of the connections that use it.
struct served_image {
  std::string opened_as;  // the export name it was opened by, for its damage reports
  std::string root;       // its manifest's root digest in hex, "" without a manifest
  context_lender lender;
  size_t users = 0;        // connections attached to it (or checking it), under the registry's lock
  uint64_t last_used = 0;  // when its last user left, under the registry's lock
  bool retired = false;    // found changed, reached by no name, freed with its last user
  // With damage kept per name: the blocks each name's copy has shown damaged, shared by the
  // name's connections while the image is served, as an image of one copy keeps its
  // damage, so that a bad block is read and told once, not once a connection.
  std::mutex damage_lock;
  std::map<std::string, std::shared_ptr<block_checks>> damage_by_name;
  // Last, so that it goes first: its read-ahead borrows from the lender until it has left.
  std::unique_ptr<random_reader> reader;
};

// An export name while connections to it are open.
struct export_entry {
  std::string name;
  size_t connections = 0;         // under the registry's lock
  served_image* image = nullptr;  // the image it reaches, once open; under the registry's lock
  uint64_t last_used = 0;         // when its last connection left, under the registry's lock
  std::mutex open_lock;           // held while its image is opened, so that it is opened once
};

class export_registry {
 public:
  explicit export_registry(registry_settings settings);
  // Every connection has been closed by then.
  ~export_registry();
  export_registry(const export_registry&) = delete;
  export_registry& operator=(const export_registry&) = delete;

  // A connection to `name` opens; null when there is no memory to note it.
  export_entry* enter(const std::string& name);
  // The connection closes, after detach.
  void leave(export_entry* entry);

  // Gives the connection whose context is `context` the image its name reaches, and the
  // context its client number: the image already open for that name (or, with a manifest,
  // for the manifest's root), once the connection has been found to see the same image, or
  // else the image opened through the connection, checked against `manifest` when it is
  // not null. Null, with *problem (and *refusal) set, when the image cannot be served.
  served_image* attach(export_entry* entry, plugin_context* context,
                       const std::shared_ptr<const trusted_manifest>& manifest,
                       std::string* problem, open_refusal* refusal);
  // Withdraws the connection's context, and frees the image with its last connection.
  void detach(served_image* image, plugin_context* context);
  // The checks the connection to `name` whose context is `context` reads its attached
  // `image` with: with a manifest in dir= mode, the name's record, made by its first
  // connection and told through `on_damage`; else one of the connection's own. Null when
  // there is no memory for it.
  std::shared_ptr<block_checks> checks_for(served_image* image, const std::string& name,
                                           const plugin_context& context,
                                           damage_function on_damage);

 private:
  served_image* pin_reached(export_entry* entry, const std::string& root);
  served_image* find_root(const std::string& root) const;
  void retire(export_entry* entry, served_image* image);
  void unpin(served_image* image);
  bool retire_unused(served_image* image);
  served_image* open_image(export_entry* entry, plugin_context* context,
                           const std::shared_ptr<const trusted_manifest>& manifest,
                           std::string* problem, open_refusal* refusal);
  random_reader_options reader_options(served_image* image,
                                       const std::shared_ptr<const trusted_manifest>& manifest);
  served_image* keep(export_entry* entry, std::unique_ptr<served_image>* fresh);
  void take_user(served_image* image);
  std::unique_ptr<served_image> forget(served_image* image);
  std::unique_ptr<served_image> keep_few_idle();
  void keep_few_idle_names();

  registry_settings settings_;
  std::mutex lock_;
  std::map<std::string, std::unique_ptr<export_entry>> entries_;
  std::vector<std::unique_ptr<served_image>> images_;
  size_t active_ = 0;     // images with users
  uint64_t clock_ = 0;    // counts the times an image or a name was left
  uint64_t clients_ = 0;  // connections attached so far
};

}  // namespace mivex
