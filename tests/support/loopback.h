// Sockets on 127.0.0.1 for tests that play a server or need a dead port.
#pragma once

namespace vex::testing {

// A listening TCP socket on 127.0.0.1 at a port the kernel picks, with
// `extra_type_flags` (SOCK_NONBLOCK, ...) added to SOCK_CLOEXEC. Returns the
// descriptor and stores the port, or returns -1 when any step fails.
int ListenOnLoopback(int* port, int extra_type_flags = 0);

// A port on 127.0.0.1 that was free a moment ago (nothing listens on it).
int FreeLoopbackPort();

}  // namespace vex::testing
