#include "support/loopback.h"

#include <sys/socket.h>
#include <unistd.h>
#include <arpa/inet.h>
#include <netinet/in.h>

#include <stdexcept>

namespace vex::testing {

namespace {

// Binds a socket of `type` to 127.0.0.1 port 0; stores the port the kernel
// gave. Returns the descriptor, or -1 (closing it) on failure.
int BindLoopback(int type, bool listen, int* port) {
  int fd = ::socket(AF_INET, type, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || (listen && ::listen(fd, 16) != 0) ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    return -1;
  }
  *port = ntohs(addr.sin_port);
  return fd;
}

}  // namespace

int ListenOnLoopback(int* port, int extra_type_flags) {
  return BindLoopback(SOCK_STREAM | SOCK_CLOEXEC | extra_type_flags, true, port);
}

int FreeLoopbackPort() {
  int port = 0;
  int fd = BindLoopback(SOCK_STREAM | SOCK_CLOEXEC, false, &port);
  if (fd < 0) throw std::runtime_error("cannot find a free port on 127.0.0.1");
  ::close(fd);
  return port;
}

}  // namespace vex::testing
