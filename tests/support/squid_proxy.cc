#include "support/squid_proxy.h"

#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>
#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/child_process.h"
#include "support/process.h"

namespace vex::testing {

namespace {

constexpr auto kStartTimeout = std::chrono::seconds(20);
constexpr auto kLogTimeout = std::chrono::seconds(20);
constexpr char kListening[] = "Accepting HTTP Socket connections at";
constexpr char kMarkerDomain[] = ".marker.invalid";

[[noreturn]] void Fail(const std::string& what) { throw std::runtime_error("squid fixture: " + what); }

std::string Squid() {
  for (const char* candidate : {"squid", "/usr/sbin/squid"}) {
    std::string path = FindExecutable(candidate);
    if (!path.empty()) return path;
  }
  Fail("cannot find squid (run scripts/install-deps.sh to install the test dependencies)");
}

// A socket connected to 127.0.0.1:port, with a 10 s read time-out, or -1.
int ConnectLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  timeval timeout{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Squid's native log line: time elapsed client result/status bytes method URL user hierarchy type.
std::optional<SquidRequest> ParseLogLine(const std::string& line) {
  std::istringstream in(line);
  std::string time, elapsed, client, code, bytes;
  SquidRequest r;
  if (!(in >> time >> elapsed >> client >> code >> bytes >> r.method >> r.target >> r.user))
    return std::nullopt;
  size_t slash = code.find('/');
  r.result = code.substr(0, slash);
  r.status = slash == std::string::npos ? 0 : std::atoi(code.c_str() + slash + 1);
  if (r.user == "-") r.user.clear();
  return r;
}

std::string Config(const SquidOptions& options, const std::string& dir, int port) {
  std::string c = "http_port 127.0.0.1:" + std::to_string(port) +
                  "\n"
                  "visible_hostname vex-test-proxy\n"
                  "hosts_file " +
                  dir +
                  "/hosts\n"
                  // Names outside the hosts file are never looked up in the real DNS.
                  "dns_nameservers 127.0.0.1\n"
                  "cache deny all\n"
                  "pid_filename " +
                  dir + "/squid.pid\ncache_log stdio:" + dir + "/cache.log\naccess_log stdio:" + dir +
                  "/access.log squid\n"
                  "coredump_dir " +
                  dir +
                  "\n"
                  "netdb_filename none\n"
                  "pinger_enable off\n"
                  "shutdown_lifetime 0 seconds\n"
                  "acl marker dstdomain " +
                  kMarkerDomain + "\nacl refused dstdomain " + kRefusedName +
                  "\n"
                  "http_access deny marker\n"
                  "http_access deny refused\n";
  if (options.basic_auth) {
    c += "auth_param basic program /usr/lib/squid/basic_ncsa_auth " + dir +
         "/htpasswd\n"
         // One helper from the start, so that the lifetime test sees it.
         "auth_param basic children 2 startup=1\n"
         "auth_param basic realm vex-test-proxy\n"
         "acl authed proxy_auth REQUIRED\n"
         "http_access allow localhost authed\n";
  } else {
    c += "http_access allow localhost\n";
  }
  return c + "http_access deny all\n";
}

}  // namespace

int FreeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (fd >= 0) ::close(fd);
    Fail("cannot find a free port");
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

std::string PercentEncode(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

struct SquidProxy::Child {
  ChildProcess process;
};

SquidProxy::SquidProxy(const SquidOptions& options) : options_(options), child_(std::make_unique<Child>()) {}

SquidProxy::~SquidProxy() {
  child_.reset();
  if (!dir_.empty() && std::getenv("VEX_HARNESS_KEEP") == nullptr) {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
}

SquidProxy& SquidProxy::Shared(const SquidOptions& options) {
  static std::mutex mu;
  static std::map<SquidOptions, std::unique_ptr<SquidProxy>> instances;
  static std::map<SquidOptions, std::string> failures;
  std::lock_guard<std::mutex> lock(mu);
  if (auto it = instances.find(options); it != instances.end()) return *it->second;
  if (auto it = failures.find(options); it != failures.end()) throw std::runtime_error(it->second);
  try {
    return *instances.emplace(options, Start(options)).first->second;
  } catch (const std::exception& e) {
    failures[options] = e.what();
    throw;
  }
}

std::unique_ptr<SquidProxy> SquidProxy::Start(const SquidOptions& options) {
  std::unique_ptr<SquidProxy> proxy(new SquidProxy(options));
  proxy->Launch();
  return proxy;
}

void SquidProxy::Launch() {
  RegisterSecret(password_);
  RegisterSecret(PercentEncode(password_));
  std::string squid = Squid();
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/vex-squid-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) Fail("cannot create a temporary directory at " + pattern);
  dir_ = pattern;
  WriteTestFile(dir_ + "/hosts", std::string("127.0.0.1 ") + kProxyOnlyName + " " + kRefusedName + "\n");
  if (options_.basic_auth) {
    ProcessResult line = RunProcess({"htpasswd", "-Bbn", username_, password_});
    if (line.exit_code != 0) Fail("htpasswd failed: " + line.err);
    WriteTestFile(dir_ + "/htpasswd", line.out.substr(0, line.out.find_first_of("\r\n")) + "\n");
  }
  if (::geteuid() == 0) {
    // squid drops to this user; it writes its logs and pid file here.
    const passwd* user = ::getpwnam("proxy");
    if (user == nullptr || ::chown(dir_.c_str(), user->pw_uid, user->pw_gid) != 0) {
      Fail("cannot hand " + dir_ + " to the user proxy");
    }
  }
  std::string failure;
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (TryPort(squid, FreeLoopbackPort(), &failure)) return;
  }
  Fail(failure);
}

// Starts squid on `port`; false (with squid's output) when it did not come up,
// for instance because another process took the port in the meantime.
bool SquidProxy::TryPort(const std::string& squid, int port, std::string* failure) {
  WriteTestFile(dir_ + "/squid.conf", Config(options_, dir_, port));
  std::vector<std::string> argv;
  if (::geteuid() == 0) {
    argv = {"setpriv", "--reuid=proxy", "--regid=proxy", "--clear-groups", "--pdeathsig=KILL"};
  }
  argv.insert(argv.end(), {squid, "-f", dir_ + "/squid.conf", "-N", "-d1"});
  child_ = std::make_unique<Child>();
  std::string error = child_->process.Start(argv, dir_ + "/squid.out");
  if (!error.empty()) Fail(error);
  if (child_->process.WaitForLine(kListening, kStartTimeout)) {
    address_ = "127.0.0.1:" + std::to_string(port);
    return true;
  }
  *failure = "squid did not start; its output:\n" + child_->process.LogTail();
  child_->process.Stop();
  return false;
}

pid_t SquidProxy::pid() const { return child_->process.pid(); }

std::string SquidProxy::Url() const { return "http://" + address_; }

std::string SquidProxy::UrlWithCredentials(const std::string& user, const std::string& password) const {
  return "http://" + PercentEncode(user) + ":" + PercentEncode(password) + "@" + address_;
}

std::vector<SquidRequest> SquidProxy::ReadLog() {
  std::vector<SquidRequest> out;
  std::istringstream in(ReadAll(dir_ + "/access.log"));
  for (std::string line; std::getline(in, line);) {
    if (std::optional<SquidRequest> r = ParseLogLine(line)) out.push_back(std::move(*r));
  }
  return out;
}

std::vector<SquidRequest> SquidProxy::AccessLog() {
  // A CONNECT that squid refuses at once, made after everything the caller
  // did: squid has closed out the earlier connections by the time it logs it.
  std::string marker = "m" + std::to_string(++markers_) + kMarkerDomain + ":443";
  int port = std::atoi(address_.substr(address_.rfind(':') + 1).c_str());
  int fd = ConnectLoopback(port);
  if (fd < 0) Fail("cannot connect to squid at " + address_);
  std::string request =
      "CONNECT " + marker + " HTTP/1.1\r\nHost: " + marker + "\r\nProxy-Connection: close\r\n\r\n";
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    char buf[4096];
    while (::read(fd, buf, sizeof buf) > 0) {}
  }
  ::close(fd);
  auto deadline = std::chrono::steady_clock::now() + kLogTimeout;
  while (true) {
    std::vector<SquidRequest> all = ReadLog();
    auto mark =
        std::find_if(all.begin(), all.end(), [&](const SquidRequest& r) { return r.target == marker; });
    if (mark != all.end()) {
      std::vector<SquidRequest> out;
      for (auto it = all.begin() + static_cast<std::ptrdiff_t>(std::min(log_offset_, all.size())); it < mark;
           ++it) {
        if (it->target.find(kMarkerDomain) == std::string::npos) out.push_back(*it);
      }
      return out;
    }
    if (std::chrono::steady_clock::now() >= deadline) Fail("squid never logged its marker request");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void SquidProxy::ResetLog() {
  AccessLog();
  log_offset_ = ReadLog().size();
}

}  // namespace vex::testing
