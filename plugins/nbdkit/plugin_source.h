// Reading the compressed image through nbdkit's plugin contexts.
//
// Each connection has a context of its own into the plugin, which knows the export's name
// (the file plugin's dir= mode serves by it). A connection's requests read through its own
// context; the reader's read-ahead has no connection, so it borrows the context of any
// connection to the image from a context_lender, which every connection to the image lends
// its context to while it is open.
#pragma once

#include <nbdkit-filter.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "lib/serve/random_reader.h"

namespace mivex {

// A connection's context into the plugin, and the plugin's size as that context sees it.
struct plugin_context {
  nbdkit_next* next = nullptr;
  uint64_t size = 0;
  uint64_t client = 0;    // the connection's number among the readers' clients, never 0
  unsigned borrowed = 0;  // read-ahead reads in flight through it, under its lender's lock
};

// Reads up to `length` bytes at `offset` through `context`: the bytes read, fewer past the
// plugin's end, or -errno.
int64_t read_through(const plugin_context& context, uint8_t* buffer, size_t length,
                     uint64_t offset);

// A read function over one connection's context, for the reader's per-call source.
read_at_function source_of(const plugin_context* context);

// The contexts of the connections to one image, lent to the threads that have none.
class context_lender {
 public:
  context_lender() = default;
  context_lender(const context_lender&) = delete;
  context_lender& operator=(const context_lender&) = delete;

  // False, lending nothing, when there is no memory to note the context.
  bool lend(plugin_context* context);
  // Takes the context out of those lent, and waits until no borrower holds it. Doing it
  // twice is harmless: a connection closed without being finalized withdraws twice.
  void withdraw(plugin_context* context);

  // Reads through a borrowed context, or -EIO when no connection lends one: the block is
  // then read again by the next request that needs it.
  int64_t read(uint8_t* buffer, size_t length, uint64_t offset);
  // The same, and says in *client whose context it read through (0: none).
  int64_t read_for_client(uint8_t* buffer, size_t length, uint64_t offset, uint64_t* client);

 private:
  plugin_context* borrow();
  void give_back(plugin_context* context);

  std::mutex lock_;
  std::condition_variable returned_;
  std::vector<plugin_context*> contexts_;
  size_t next_ = 0;
};

}  // namespace mivex
