// A real forward proxy for integration tests: Debian's squid, started on
// 127.0.0.1 with a free port and a private temp dir, optionally demanding
// Basic proxy authentication.
//
// The proxy's own hosts file maps kProxyOnlyName ("registry.test") and
// kRefusedName to 127.0.0.1; nothing else on the machine resolves them, so a
// RegistryHarness started with host_name = kProxyOnlyName is reachable only
// through this proxy. Every CONNECT to kRefusedName is refused with 403
// (before any authentication), and squid's other rules let any client on
// 127.0.0.1 through (with valid credentials, when basic_auth).
//
// Lifetime: squid runs in the foreground (-N) as a ChildProcess of the
// creating thread. Started as root, it runs as the unprivileged user
// "proxy" by way of setpriv, which sets the parent-death signal after the
// change of user (the kernel clears it on such a change), so squid, and with
// it its authentication helper, never outlives the test process; the
// destructor stops it and removes the temp dir (VEX_HARNESS_KEEP=1 keeps it)
// and squid's shared-memory segments. Each instance has a service name of
// its own, so that squids of tests running in parallel never share those
// segments.
//
// Shared(options) starts one instance per distinct options per test binary;
// Start() makes a private one. Start-up failures throw std::runtime_error
// with squid's output. Call everything from the thread that runs the tests.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

namespace vex::testing {

inline constexpr char kProxyOnlyName[] = "registry.test";
inline constexpr char kRefusedName[] = "refused.test";

struct SquidOptions {
  // Every request but those to kRefusedName needs Basic credentials of
  // username()/password().
  bool basic_auth = false;
  // Clients speak TLS to the proxy itself (an https:// proxy URL); its
  // certificate, for 127.0.0.1, comes from a CA of its own (ca_file()).
  bool tls = false;

  bool operator<(const SquidOptions& o) const {
    return std::tie(basic_auth, tls) < std::tie(o.basic_auth, o.tls);
  }
};

// One line of squid's access log.
struct SquidRequest {
  std::string method;  // "CONNECT"
  std::string target;  // "registry.test:PORT"
  std::string result;  // squid's result code: "TCP_TUNNEL", "TCP_DENIED", ...
  int status = 0;      // the status squid answered: 200, 403, 407, 503, ...
  std::string user;    // the authenticated user, "" when none
};

class SquidProxy {
 public:
  static SquidProxy& Shared(const SquidOptions& options = {});
  static std::unique_ptr<SquidProxy> Start(const SquidOptions& options = {});

  ~SquidProxy();
  SquidProxy(const SquidProxy&) = delete;
  SquidProxy& operator=(const SquidProxy&) = delete;

  // "127.0.0.1:PORT".
  const std::string& address() const { return address_; }
  // "http://127.0.0.1:PORT" ("https://" with tls), without credentials.
  std::string Url() const;
  // "http://<user>:<password>@127.0.0.1:PORT", both percent-encoded as a URL needs.
  std::string UrlWithCredentials(const std::string& user, const std::string& password) const;
  // The proxy user (basic_auth). The password holds characters that must be
  // percent-encoded in a URL ('@', ':', '/', '%'); both its plain and its
  // encoded form are registered as secrets that no vex-skill output may hold.
  const std::string& username() const { return username_; }
  const std::string& password() const { return password_; }

  // The access log from the start, or from the last ResetLog(): every
  // request made before the call is in it (squid writes a tunnel's line only
  // when it closes, so this first makes a marker request of its own with
  // curl, which squid refuses, and waits for its line; it is left out).
  // Test thread only, like ResetLog().
  std::vector<SquidRequest> AccessLog();
  void ResetLog();

  pid_t pid() const;  // squid's process id
  const std::string& work_dir() const { return dir_; }
  // squid's service name (-n), unique to the instance; it prefixes the
  // shared-memory segments squid makes in /dev/shm.
  const std::string& service_name() const { return service_; }
  // The PEM file of the CA that signed the proxy's certificate (tls only).
  std::string ca_file() const { return dir_ + "/ca.pem"; }

 private:
  struct Child;
  explicit SquidProxy(const SquidOptions& options);
  void Launch();  // throws std::runtime_error
  bool TryPort(const std::string& squid, int port, std::string* failure);
  std::vector<SquidRequest> ReadLog();

  SquidOptions options_;
  std::string dir_, address_, service_;
  std::string username_ = "proxy-user", password_ = "pr0xy@pass:w/rd%41";
  std::unique_ptr<Child> child_;
  std::atomic<int> markers_{0};
  size_t log_offset_ = 0;  // entries hidden by ResetLog()
};

// Removes the shared-memory segments of a squid with this service name.
void RemoveSharedMemory(const std::string& service);

// Percent-encodes everything but RFC 3986's unreserved characters.
std::string PercentEncode(const std::string& text);

}  // namespace vex::testing
