// A TCP relay that puts a round-trip time between its clients and one
// server, so that a benchmark sees a registry on loopback as a user sees a
// hosted one tens of milliseconds away (this kernel has no netem).
//
//   vex_latency_relay --to 127.0.0.1:PORT --rtt-ms 50 [--window-kib 4096]
//
// It listens on an ephemeral port of 127.0.0.1, prints
// "listening on 127.0.0.1:NNNNN" once it accepts connections and
// "connection N" as it accepts the N-th. For every
// client it opens a connection to the server and carries bytes both ways:
//   - each direction delivers what it reads half the RTT later, in order;
//   - a new connection's first client bytes wait one RTT more, standing in
//     for the TCP handshake the relay's own accept skipped;
//   - a byte counts as in flight from its arrival until its (simulated)
//     acknowledgement half an RTT after delivery, and a direction reads no
//     more while a window's worth is in flight: throughput per connection is
//     at most window / RTT, as over TCP with that window, instead of the
//     relay buffering without bound.
// A client that closes its side is passed on as a half-close once the bytes
// before it are delivered. Runs until killed; one thread per direction.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

struct Options {
  std::string to_host = "127.0.0.1";
  int to_port = 0;
  milliseconds rtt{0};
  size_t window = size_t{4} << 20;
};

// One client connection and its server connection. The fds are closed
// when both directions are done with them.
struct Link {
  int client = -1;
  int server = -1;
  std::atomic<bool> broken{false};
  ~Link() {
    ::close(client);
    ::close(server);
  }
  // Ends both directions: a failure on one side ends the whole exchange.
  void Break() {
    broken = true;
    ::shutdown(client, SHUT_RDWR);
    ::shutdown(server, SHUT_RDWR);
  }
};

struct Chunk {
  Clock::time_point due;
  std::string bytes;
  size_t sent = 0;
};

bool WriteSome(int fd, Chunk& c) {
  while (c.sent < c.bytes.size()) {
    ssize_t n = ::send(fd, c.bytes.data() + c.sent, c.bytes.size() - c.sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    c.sent += static_cast<size_t>(n);
  }
  return true;
}

// Carries bytes from `from` to `to` with the delays described above.
void Pump(std::shared_ptr<Link> link, int from, int to, milliseconds extra_first, const Options& opt) {
  const auto half = opt.rtt / 2;
  std::deque<Chunk> queue;                                   // read, not yet delivered
  std::deque<std::pair<Clock::time_point, size_t>> unacked;  // delivered, not yet acknowledged
  size_t in_flight = 0;
  bool eof = false, first = true;
  Clock::time_point last_due{};
  char buf[64 * 1024];
  while (!link->broken) {
    const auto now = Clock::now();
    while (!unacked.empty() && unacked.front().first <= now) {
      in_flight -= unacked.front().second;
      unacked.pop_front();
    }
    while (!queue.empty() && queue.front().due <= now) {
      Chunk& c = queue.front();
      if (!WriteSome(to, c)) return link->Break();
      unacked.emplace_back(c.due + half, c.bytes.size());
      queue.pop_front();
    }
    if (eof && queue.empty()) {
      ::shutdown(to, SHUT_WR);
      return;
    }
    // Sleep until something is readable, a chunk falls due or an acknowledgement frees the window.
    Clock::time_point wake = Clock::time_point::max();
    if (!queue.empty()) wake = queue.front().due;
    if (!unacked.empty()) wake = std::min(wake, unacked.front().first);
    int timeout = -1;
    if (wake != Clock::time_point::max()) {
      auto wait = std::chrono::ceil<milliseconds>(wake - Clock::now());
      timeout = static_cast<int>(std::max<int64_t>(0, wait.count()));
    }
    const bool want = !eof && in_flight < opt.window;
    pollfd p{want ? from : -1, POLLIN, 0};  // a negative fd is skipped: only the timeout wakes
    int ready = ::poll(&p, 1, timeout);
    if (ready < 0 && errno != EINTR) return link->Break();
    if (!want || ready <= 0 || (p.revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
    const size_t room = std::min(sizeof buf, opt.window - in_flight);
    ssize_t n = ::recv(from, buf, room, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return link->Break();
    if (n == 0) {
      eof = true;
      continue;
    }
    auto due = Clock::now() + half + (first ? extra_first : milliseconds(0));
    due = std::max(due, last_due);
    last_due = due;
    first = false;
    in_flight += static_cast<size_t>(n);
    queue.push_back(Chunk{due, std::string(buf, static_cast<size_t>(n))});
  }
}

int ConnectServer(const Options& opt) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(opt.to_port));
  if (::inet_pton(AF_INET, opt.to_host.c_str(), &to.sin_addr) != 1 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void NoDelay(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

void Serve(int client, const Options& opt) {
  int server = ConnectServer(opt);
  if (server < 0) {
    ::close(client);
    return;
  }
  NoDelay(client);
  NoDelay(server);
  auto link = std::make_shared<Link>();
  link->client = client;
  link->server = server;
  std::thread(Pump, link, client, server, opt.rtt, std::cref(opt)).detach();
  std::thread(Pump, link, server, client, milliseconds(0), std::cref(opt)).detach();
}

bool ParseHostPort(const std::string& s, Options& opt) {
  size_t colon = s.rfind(':');
  if (colon == std::string::npos) return false;
  opt.to_host = s.substr(0, colon);
  opt.to_port = std::atoi(s.c_str() + colon + 1);
  return opt.to_port > 0;
}

int Listen() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 128) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::perror("listen");
    std::exit(1);
  }
  std::printf("listening on 127.0.0.1:%d\n", ntohs(addr.sin_port));
  std::fflush(stdout);
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  static Options opt;  // outlives the detached threads
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string key = argv[i], value = argv[i + 1];
    if (key == "--to" && ParseHostPort(value, opt)) continue;
    if (key == "--rtt-ms") {
      opt.rtt = milliseconds(std::atoi(value.c_str()));
    } else if (key == "--window-kib") {
      opt.window = static_cast<size_t>(std::max(64, std::atoi(value.c_str()))) * 1024;
    } else {
      std::fprintf(stderr, "usage: vex_latency_relay --to HOST:PORT --rtt-ms N [--window-kib K]\n");
      return 2;
    }
  }
  if (opt.to_port == 0) {
    std::fprintf(stderr, "vex_latency_relay: --to HOST:PORT is required\n");
    return 2;
  }
  std::signal(SIGPIPE, SIG_IGN);
  int listener = Listen();
  for (int accepted = 1;; ++accepted) {
    int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      --accepted;
      if (errno == EINTR || errno == ECONNABORTED) continue;
      std::perror("accept");
      return 1;
    }
    std::printf("connection %d\n", accepted);  // the benchmark counts connections by this line
    std::fflush(stdout);
    Serve(client, opt);
  }
}
