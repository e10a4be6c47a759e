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
#include "support/loopback.h"
#include "support/process.h"

namespace vex::testing {

namespace {

constexpr auto kStartTimeout = std::chrono::seconds(20);
constexpr auto kLogTimeout = std::chrono::seconds(20);
constexpr char kListening[] = "Accepting HTTP";  // "... HTTP Socket ..." or "... HTTPS Socket connections at"
constexpr char kMarkerDomain[] = ".marker.invalid";

[[noreturn]] void Fail(const std::string& what) { throw std::runtime_error("squid fixture: " + what); }

std::string Squid() {
  for (const char* candidate : {"squid", "/usr/sbin/squid"}) {
    std::string path = FindExecutable(candidate);
    if (!path.empty()) return path;
  }
  Fail("cannot find squid (run scripts/install-deps.sh to install the test dependencies)");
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
  const std::string listen = "127.0.0.1:" + std::to_string(port);
  std::vector<std::string> lines = {
      options.tls ? "https_port " + listen + " tls-cert=" + dir + "/server.pem tls-key=" + dir + "/server.key"
                  : "http_port " + listen,
      "visible_hostname vex-test-proxy",
      "hosts_file " + dir + "/hosts",
      // Names outside the hosts file are never looked up in the real DNS.
      "dns_nameservers 127.0.0.1",
      "cache deny all",
      "pid_filename " + dir + "/squid.pid",
      "cache_log stdio:" + dir + "/cache.log",
      "access_log stdio:" + dir + "/access.log squid",
      "coredump_dir " + dir,
      "netdb_filename none",
      "pinger_enable off",
      "shutdown_lifetime 0 seconds",
      std::string("acl marker dstdomain ") + kMarkerDomain,
      std::string("acl refused dstdomain ") + kRefusedName,
      "http_access deny marker",
      "http_access deny refused",
  };
  if (options.basic_auth) {
    lines.insert(lines.end(),
                 {
                     "auth_param basic program /usr/lib/squid/basic_ncsa_auth " + dir + "/htpasswd",
                     // One helper from the start, so that the lifetime test sees it.
                     "auth_param basic children 2 startup=1",
                     "auth_param basic realm vex-test-proxy",
                     "acl authed proxy_auth REQUIRED",
                     "http_access allow localhost authed",
                 });
  } else {
    lines.push_back("http_access allow localhost");
  }
  lines.push_back("http_access deny all");
  std::string out;
  for (const std::string& line : lines) out += line + "\n";
  return out;
}

}  // namespace

void RemoveSharedMemory(const std::string& service) {
  if (service.empty()) return;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/dev/shm", ec)) {
    if (entry.path().filename().string().starts_with(service + "-"))
      std::filesystem::remove(entry.path(), ec);
  }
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
  RemoveSharedMemory(service_);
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
  static std::atomic<int> instances{0};
  service_ = "vex" + std::to_string(::getpid()) + "x" + std::to_string(++instances);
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
  if (options_.tls) {
    ProcessResult certs = RunProcess(
        {"/usr/bin/python3", "-E", "-s", "-B", SourceDir() + "/tests/support/harness/make_certs.py", dir_});
    if (certs.exit_code != 0) Fail("making the proxy's certificates failed:\n" + certs.err);
  }
  if (::geteuid() == 0) {
    // squid drops to this user; it reads its key and writes its logs and pid file here.
    const passwd* user = ::getpwnam("proxy");
    bool handed = user != nullptr && ::chown(dir_.c_str(), user->pw_uid, user->pw_gid) == 0;
    if (handed && options_.tls)
      handed = ::chown((dir_ + "/server.key").c_str(), user->pw_uid, user->pw_gid) == 0;
    if (!handed) Fail("cannot hand " + dir_ + " to the user proxy");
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
  argv.insert(argv.end(), {squid, "-n", service_, "-f", dir_ + "/squid.conf", "-N", "-d1"});
  child_ = std::make_unique<Child>();
  std::string error = child_->process.Start(argv, dir_ + "/squid.out");
  if (!error.empty()) Fail(error);
  if (child_->process.WaitForLine(kListening, kStartTimeout)) {
    address_ = "127.0.0.1:" + std::to_string(port);
    return true;
  }
  *failure = "squid did not start; its output:\n" + child_->process.LogTail();
  child_->process.Stop();
  RemoveSharedMemory(service_);  // squid leaves them behind when it fails
  return false;
}

pid_t SquidProxy::pid() const { return child_->process.pid(); }

std::string SquidProxy::Url() const { return (options_.tls ? "https://" : "http://") + address_; }

std::string SquidProxy::UrlWithCredentials(const std::string& user, const std::string& password) const {
  return (options_.tls ? "https://" : "http://") + PercentEncode(user) + ":" + PercentEncode(password) + "@" +
         address_;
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
  std::vector<std::string> curl = {"curl", "-s",        "-o", "/dev/null", "--max-time",
                                   "10",   "--noproxy", "",   "-x",        Url()};
  if (options_.tls) curl.insert(curl.end(), {"--proxy-cacert", ca_file()});
  curl.push_back("https://" + marker + "/");
  RunProcess(curl);  // fails, as it should: squid refuses the tunnel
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
