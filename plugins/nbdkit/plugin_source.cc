/*
 * Reads from the plugin through connection contexts, either one the caller names or one borrowed
 * from a context_lender. Both ways end in read_through(), which clips and splits the request. The
 * lender's lock covers its list and the borrow counts but is not held during the read itself, so
 * several borrowers can read at once.
 */
#include "plugins/nbdkit/plugin_source.h"

#include <algorithm>
#include <cerrno>
#include <new>

namespace mivex {

namespace {

// Reads into the plugin are split so that no single request is unreasonably large.
constexpr uint64_t MAX_PLUGIN_READ = 32u << 20;

}  // namespace

// nbdkit refuses reads past the plugin's end, so they are cut short here, as a file's are.
int64_t read_through(const plugin_context& context, uint8_t* buffer, size_t length,
                     uint64_t offset) {
  if (offset >= context.size) {
    return 0;
  }
  // The subtraction cannot wrap after the check above: size 100, offset 90 and length 20 give 10.
  uint64_t wanted = std::min<uint64_t>(length, context.size - offset);
  uint64_t done = 0;
  while (done < wanted) {
    uint32_t piece = static_cast<uint32_t>(std::min(wanted - done, MAX_PLUGIN_READ));
    int error = 0;
    // A failed piece fails the whole read, even when earlier pieces succeeded.
    if (context.next->pread(context.next, buffer + done, piece, offset + done, 0, &error) == -1) {
      return -(error != 0 ? error : EIO);
    }
    done += piece;
  }
  return static_cast<int64_t>(done);
}

read_at_function source_of(const plugin_context* context) {
  return [context](uint8_t* buffer, size_t length, uint64_t offset) {
    return read_through(*context, buffer, length, offset);
  };
}

bool context_lender::lend(plugin_context* context) {
  std::lock_guard<std::mutex> hold(lock_);
  try {
    contexts_.push_back(context);
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

void context_lender::withdraw(plugin_context* context) {
  std::unique_lock<std::mutex> hold(lock_);
  contexts_.erase(std::remove(contexts_.begin(), contexts_.end(), context), contexts_.end());
  // The context is already off the list, so borrow() can no longer pick it; waiting releases the
  // lock, which give_back() needs to lower the count.
  returned_.wait(hold, [&] { return context->borrowed == 0; });
}

plugin_context* context_lender::borrow() {
  std::lock_guard<std::mutex> hold(lock_);
  if (contexts_.empty()) {
    return nullptr;
  }
  plugin_context* context = contexts_[next_++ % contexts_.size()];
  ++context->borrowed;
  return context;
}

void context_lender::give_back(plugin_context* context) {
  {
    std::lock_guard<std::mutex> hold(lock_);
    --context->borrowed;
  }
  returned_.notify_all();
}

int64_t context_lender::read(uint8_t* buffer, size_t length, uint64_t offset) {
  uint64_t client = 0;
  return read_for_client(buffer, length, offset, &client);
}

int64_t context_lender::read_for_client(uint8_t* buffer, size_t length, uint64_t offset,
                                        uint64_t* client) {
  *client = 0;
  plugin_context* context = borrow();
  if (context == nullptr) {
    return -EIO;
  }
  int64_t got = read_through(*context, buffer, length, offset);
  *client = context->client;
  // Comes after the last use of the context: once the count drops, withdraw() may return and its
  // owner may dispose of it.
  give_back(context);
  return got;
}

}  // namespace mivex
