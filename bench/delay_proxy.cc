// delay_proxy: a forwarding TCP proxy on 127.0.0.1 that adds a round-trip time without
// limiting the rate, standing in for a distant server where the kernel has no netem.
//
//   delay_proxy LISTEN-PORT TARGET-PORT ROUND-TRIP-MS
//
// Each connection accepted on 127.0.0.1:LISTEN-PORT (0 for any free port) is forwarded to
// 127.0.0.1:TARGET-PORT. Every chunk read from either side is written to the other half
// the round trip after it arrived, so a request and its answer take the whole round trip
// more, while as many chunks as come are in flight at once: the rate is the link's, not
// one chunk per delay. It does not model TCP's windows or losses, so a single stream is
// not slowed the way a real long link slows it. The port listened on is printed as
// "port N" on the first line of standard output once connections are taken.
//
// Each direction of a connection is a reader thread, which stamps what it reads with its
// time of arrival, and a writer thread, which holds each chunk until its time has come;
// the chunks held are bounded, so memory is bounded whatever the rate.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;

constexpr size_t CHUNK_BYTES = 256 << 10;
// Bytes held in one direction at most: 64 MiB over 25 ms is 2.5 GiB/s before it bites.
constexpr size_t HELD_BYTES = 64 << 20;

struct chunk {
  clock_type::time_point due;
  std::vector<char> bytes;  // empty: the sender closed its side
};

// One direction of a connection: from `from` to `to`.
struct direction {
  int from = -1;
  int to = -1;
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<chunk> held;
  size_t held_bytes = 0;
  bool broken = false;  // the writer can no longer write
};

struct connection {
  direction up;    // client to server
  direction down;  // server to client
  ~connection() {
    close(up.from);
    close(up.to);
  }
};

// `keep` holds the connection, and so its sockets, until its four threads are done.
void read_side(std::shared_ptr<connection> keep, direction* d, clock_type::duration delay) {
  (void)keep;
  for (;;) {
    std::vector<char> bytes(CHUNK_BYTES);
    ssize_t n = read(d->from, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) {
      continue;
    }
    bytes.resize(n > 0 ? static_cast<size_t>(n) : 0);
    std::unique_lock<std::mutex> lock(d->mutex);
    d->changed.wait(lock, [&] { return d->broken || d->held_bytes < HELD_BYTES; });
    if (d->broken) {
      return;
    }
    d->held_bytes += bytes.size();
    bool last = bytes.empty();
    d->held.push_back({clock_type::now() + delay, std::move(bytes)});
    d->changed.notify_all();
    if (last) {
      return;
    }
  }
}

bool write_all(int fd, const char* data, size_t length) {
  while (length > 0) {
    ssize_t n = send(fd, data, length, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return false;
    }
    data += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

void write_side(std::shared_ptr<connection> keep, direction* d) {
  (void)keep;
  for (;;) {
    std::unique_lock<std::mutex> lock(d->mutex);
    d->changed.wait(lock, [&] { return !d->held.empty(); });
    chunk next = std::move(d->held.front());
    d->held.pop_front();
    d->held_bytes -= next.bytes.size();
    d->changed.notify_all();
    lock.unlock();
    std::this_thread::sleep_until(next.due);
    if (next.bytes.empty()) {
      shutdown(d->to, SHUT_WR);
      return;
    }
    if (!write_all(d->to, next.bytes.data(), next.bytes.size())) {
      // The receiver is gone: so is the sender's reason to send.
      lock.lock();
      d->broken = true;
      d->changed.notify_all();
      lock.unlock();
      shutdown(d->from, SHUT_RDWR);
      return;
    }
  }
}

sockaddr_in loopback(uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

int connect_to(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = loopback(port);
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

void no_delay(int fd) {
  int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

void forward(int client, uint16_t target, clock_type::duration one_way) {
  int server = connect_to(target);
  if (server < 0) {
    close(client);
    return;
  }
  no_delay(client);
  no_delay(server);
  auto c = std::make_shared<connection>();
  c->up.from = client;
  c->up.to = server;
  c->down.from = server;
  c->down.to = client;
  std::thread(read_side, c, &c->up, one_way).detach();
  std::thread(write_side, c, &c->up).detach();
  std::thread(read_side, c, &c->down, one_way).detach();
  std::thread(write_side, c, &c->down).detach();
}

bool parse_port(const char* text, uint16_t* port) {
  char* end = nullptr;
  long value = std::strtol(text, &end, 10);
  *port = static_cast<uint16_t>(value);
  return *text != '\0' && *end == '\0' && value >= 0 && value <= 65535;
}

}  // namespace

int main(int argc, char** argv) {
  uint16_t listen_port = 0;
  uint16_t target_port = 0;
  char* end = nullptr;
  double round_trip_ms = argc == 4 ? std::strtod(argv[3], &end) : -1;
  if (argc != 4 || !parse_port(argv[1], &listen_port) || !parse_port(argv[2], &target_port) ||
      target_port == 0 || *end != '\0' || round_trip_ms < 0) {
    std::fprintf(stderr, "usage: delay_proxy LISTEN-PORT TARGET-PORT ROUND-TRIP-MS\n");
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address = loopback(listen_port);
  socklen_t length = sizeof address;
  if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      listen(listener, 128) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    std::fprintf(stderr, "delay_proxy: cannot listen on 127.0.0.1:%u: %s\n", listen_port,
                 std::strerror(errno));
    return 1;
  }
  std::printf("port %u\n", ntohs(address.sin_port));
  std::fflush(stdout);
  auto one_way = std::chrono::duration_cast<clock_type::duration>(
      std::chrono::duration<double, std::milli>(round_trip_ms / 2));
  for (;;) {
    int client = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (client >= 0) {
      forward(client, target_port, one_way);
    } else if (errno != EINTR && errno != ECONNABORTED) {
      std::fprintf(stderr, "delay_proxy: accept: %s\n", std::strerror(errno));
      return 1;
    }
  }
}
