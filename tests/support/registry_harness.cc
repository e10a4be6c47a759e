#include "support/registry_harness.h"

#include <sys/socket.h>
#include <unistd.h>
#include <arpa/inet.h>
#include <netinet/in.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <tuple>
#include <nlohmann/json.hpp>

#include "base/sha256.h"
#include "support/child_process.h"

namespace vex::testing {

namespace {

constexpr char kPython[] = "/usr/bin/python3";
constexpr char kService[] = "harness-registry";
constexpr char kIssuer[] = "harness-token-issuer";
// Applies to each server separately, so a whole launch can take longer.
constexpr auto kStartTimeout = std::chrono::seconds(15);

std::string HarnessScript(const std::string& name) { return SourceDir() + "/tests/support/harness/" + name; }

// -E -s: ignore PYTHON* variables and the user's site packages, which belong
// to whatever Python the developer has on PATH; -B: no __pycache__ in the tree.
std::vector<std::string> PythonArgv(const std::string& script) {
  return {kPython, "-E", "-s", "-B", HarnessScript(script)};
}

// Marked noreturn, so callers can use a value right after the check that would have failed.
[[noreturn]] void Fail(const std::string& what) { throw std::runtime_error("registry harness: " + what); }

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::stringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    // Dropping empty lines makes an empty log body give no records instead of one blank record.
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

std::vector<std::string> SplitTabs(const std::string& line) {
  std::vector<std::string> fields;
  size_t start = 0;
  while (true) {
    size_t tab = line.find('\t', start);
    // Empty fields are kept, so positions stay fixed: "a\t\tb" gives "a", "" and "b". For the last
    // field tab is npos, and the huge length is cut to the rest of the line.
    fields.push_back(line.substr(start, tab - start));
    if (tab == std::string::npos) return fields;
    start = tab + 1;
  }
}

// Missing fields, which the log readers pad with empty strings, become 0, and so does text that
// does not start with a number.
int ToInt(const std::string& s) { return s.empty() ? 0 : std::atoi(s.c_str()); }

void WriteFileOrFail(const std::string& path, const std::string& content) {
  try {
    // The error is rethrown through Fail so that it carries the harness prefix like the other
    // launch errors.
    WriteTestFile(path, content);
  } catch (const std::exception& e) {
    Fail(e.what());
  }
}

// Parses "listening on 127.0.0.1:PORT[...] control 127.0.0.1:CPORT" lines.
std::pair<int, int> ParsePorts(const std::string& line) {
  static const std::regex re(R"(listening on 127\.0\.0\.1:(\d+)(?:.*control 127\.0\.0\.1:(\d+))?)");
  std::smatch m;
  if (!std::regex_search(line, m, re)) Fail("cannot read the port from: " + line);
  return {ToInt(m[1]), m[2].matched ? ToInt(m[2]) : 0};
}

// A JSON string is also a valid double-quoted YAML scalar, so a path with spaces or colons cannot
// break the config.
std::string YamlQuote(const std::string& s) { return nlohmann::json(s).dump(); }

}  // namespace

// Shared uses the options as a map key. An option missing from these lists would let tests with
// different settings receive the same instance, and both lists must name the fields in the same
// order.
bool RegistryOptions::operator<(const RegistryOptions& o) const {
  return std::tie(auth, redirect_blobs, with_proxy, relative_urls, host_name) <
         std::tie(o.auth, o.redirect_blobs, o.with_proxy, o.relative_urls, o.host_name);
}

// Servers that the options leave out stay unstarted here, and stopping those does nothing.
struct RegistryHarness::Children {
  // Declaration order is stop order in reverse: the proxy goes first.
  ChildProcess token, statics, registry, proxy;
};

RegistryHarness::RegistryHarness(const RegistryOptions& options)
    : options_(options), children_(std::make_unique<Children>()) {}

RegistryHarness::~RegistryHarness() {
  // The servers must be stopped before the directory they use is removed.
  children_.reset();
  // Setting the variable to any value, even an empty one, keeps the directory with its logs and
  // config for inspection.
  if (!dir_.empty() && std::getenv("VEX_HARNESS_KEEP") == nullptr) {
    // The error code overload is used because a destructor must not throw when the removal fails.
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
}

RegistryHarness& RegistryHarness::Shared(const RegistryOptions& options) {
  static std::mutex mu;
  static std::map<RegistryOptions, std::unique_ptr<RegistryHarness>> instances;
  static std::map<RegistryOptions, std::string> failures;
  // The lock is held during the whole launch, so a second test asking for the same options waits
  // for the first instance instead of starting another.
  std::lock_guard<std::mutex> lock(mu);
  if (auto it = instances.find(options); it != instances.end()) return *it->second;
  if (auto it = failures.find(options); it != failures.end()) throw std::runtime_error(it->second);
  try {
    // The servers get SIGKILL when the thread that launched them exits, so the first caller for a
    // set of options must be on a thread that outlives the instance's use.
    auto harness = Start(options);
    return *instances.emplace(options, std::move(harness)).first->second;
  } catch (const std::exception& e) {
    failures[options] = e.what();  // later tests fail fast with the same reason
    throw;
  }
}

std::unique_ptr<RegistryHarness> RegistryHarness::Start(const RegistryOptions& options) {
  // The object owns whatever Launch has set up so far: if Launch throws, the destructor stops the
  // servers already started and removes the directory.
  std::unique_ptr<RegistryHarness> harness(new RegistryHarness(options));
  harness->Launch();
  return harness;
}

void RegistryHarness::Launch() {
  // Registered before anything runs, so RunVex checks for both passwords from the first command
  // against this registry.
  RegisterSecret(password_);
  RegisterSecret(reader_password_);
  // These are the programs that the launch itself needs; skopeo and curl are first run by the
  // client methods.
  for (const char* tool : {"docker-registry", "htpasswd", kPython}) {
    if (FindExecutable(tool).empty()) {
      Fail(std::string("cannot find ") + tool +
           " (run scripts/install-deps.sh to install the test dependencies)");
    }
  }
  const char* tmp = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset. mkdtemp replaces the X characters inside this string, which
  // then holds the real path.
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/vex-registry-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) Fail("cannot create a temporary directory at " + pattern);
  // Set only after the directory exists, so the destructor never removes a path that was not
  // created here.
  dir_ = pattern;
  ca_file_ = dir_ + "/ca.pem";
  cert_dir_ = dir_ + "/certs";
  storage_dir_ = dir_ + "/data";
  std::filesystem::create_directories(storage_dir_);
  std::filesystem::create_directories(dir_ + "/home");

  // Has to come first: the servers and clients below are pointed at ca.pem, server.pem and
  // server.key in dir_, and no other step here writes them.
  std::vector<std::string> make_certs = {kPython, "-E", "-s", "-B", HarnessScript("make_certs.py"), dir_};
  if (!options_.host_name.empty()) make_certs.push_back(options_.host_name);
  ProcessResult certs = RunProcess(make_certs);
  if (certs.exit_code != 0) {
    Fail("making the test certificates failed (python3-cryptography installed?):\n" + certs.err);
  }
  std::string htpasswd;
  for (const auto& [user, pass] :
       {std::pair(username_, password_), std::pair(reader_username_, reader_password_)}) {
    ProcessResult line = RunProcess({"htpasswd", "-Bbn", user, pass});
    if (line.exit_code != 0) Fail("htpasswd failed: " + line.err);
    // htpasswd -n may follow the entry with a blank line, so the output is cut at the first line
    // break: "user:hash\n\n" is stored as "user:hash\n".
    htpasswd += line.out.substr(0, line.out.find_first_of("\r\n")) + "\n";
  }
  WriteFileOrFail(dir_ + "/htpasswd", htpasswd);
  // Lets skopeo accept images without signatures; Skopeo passes this file with --policy.
  WriteFileOrFail(dir_ + "/policy.json", R"({"default": [{"type": "insecureAcceptAnything"}]})"
                                         "\n");

  // The helpers come up in parallel; the registry's config needs their ports.
  auto start = [this](ChildProcess& child, const std::vector<std::string>& argv, const std::string& name,
                      const std::map<std::string, std::string>& env = {}) {
    // An empty error means only that the fork worked. A program that cannot run or dies early is
    // noticed later by wait.
    std::string error = child.Start(argv, dir_ + "/" + name + ".log", env);
    if (!error.empty()) Fail(error);
  };
  auto wait = [](ChildProcess& child, const std::string& name) {
    std::optional<std::string> line = child.WaitForLine("listening on 127.0.0.1:", kStartTimeout);
    // The log tail goes into the message because the temporary directory is normally gone by the
    // time someone reads it.
    if (!line) Fail(name + " did not start; its output:\n" + child.LogTail());
    return ParsePorts(*line);
  };
  bool bearer = options_.auth == RegistryOptions::Auth::kBearer;
  if (bearer) {
    std::vector<std::string> argv = PythonArgv("token_server.py");
    argv.insert(argv.end(),
                {"--dir", dir_, "--issuer", kIssuer, "--service", kService, "--user",
                 username_ + ":" + password_, "--reader", reader_username_ + ":" + reader_password_});
    start(children_->token, argv, "token");
  }
  if (options_.redirect_blobs) {
    std::vector<std::string> argv = PythonArgv("static_server.py");
    argv.insert(argv.end(),
                {"--root", storage_dir_, "--cert", dir_ + "/server.pem", "--key", dir_ + "/server.key"});
    start(children_->statics, argv, "static");
  }
  // Port 0 lets the kernel choose, so parallel test runs do not collide. The log level must stay
  // at info or lower, since the chosen port is read from the registry's "listening on" message.
  std::string config =
      "version: 0.1\n"
      "log: {level: info}\n"
      "storage:\n"
      "  filesystem: {rootdirectory: " +
      YamlQuote(storage_dir_) +
      "}\n"
      "  delete: {enabled: true}\n"
      "http:\n"
      "  addr: 127.0.0.1:0\n"
      "  tls: {certificate: " +
      YamlQuote(dir_ + "/server.pem") + ", key: " + YamlQuote(dir_ + "/server.key") + "}\n";
  if (bearer) {
    // The wait comes only here, after both helpers were started, and before the registry config
    // that needs the port is finished.
    auto [port, control] = wait(children_->token, "the token server");
    token_host_ = "127.0.0.1:" + std::to_string(port);
    token_control_port_ = control;
    // The realm is the address that the registry sends clients to for a token. It uses the host
    // name when one is set, while token_host_ keeps the numeric form for FetchToken.
    std::string realm_host = options_.host_name.empty() ? token_host_ : NamedHost(token_host_);
    // Service and issuer must equal the values given to the token server, because the registry
    // compares them with those in each token, whose signature it checks against rootcertbundle.
    config += "auth:\n  token:\n    realm: " + YamlQuote("https://" + realm_host + "/token") +
              "\n    service: " + kService + "\n    issuer: " + kIssuer +
              "\n    rootcertbundle: " + YamlQuote(ca_file_) + "\n";
  } else if (options_.auth == RegistryOptions::Auth::kBasic) {
    config += "auth:\n  htpasswd: {realm: basic-realm, path: " + YamlQuote(dir_ + "/htpasswd") + "}\n";
  }
  if (options_.redirect_blobs) {
    auto [port, control] = wait(children_->statics, "the redirect target");
    static_host_ = "localhost:" + std::to_string(port);
    static_control_port_ = control;
    config += "middleware:\n  storage:\n    - name: redirect\n      options: {baseurl: " +
              YamlQuote("https://" + static_host_ + "/") + "}\n";
  }
  WriteFileOrFail(dir_ + "/config.yml", config);

  std::map<std::string, std::string> env;
  // docker-registry lets REGISTRY_ variables override its config file; this one sets
  // http.relativeurls.
  if (options_.relative_urls) env["REGISTRY_HTTP_RELATIVEURLS"] = "true";
  start(children_->registry, {"docker-registry", "serve", dir_ + "/config.yml"}, "registry", env);
  registry_host_ = "127.0.0.1:" + std::to_string(wait(children_->registry, "docker-registry").first);

  // The proxy comes last because it needs the registry's address as its upstream.
  if (options_.with_proxy) {
    std::vector<std::string> argv = PythonArgv("fault_proxy.py");
    argv.insert(argv.end(), {"--upstream", registry_host_, "--dir", dir_});
    start(children_->proxy, argv, "proxy");
    auto [port, control] = wait(children_->proxy, "the fault proxy");
    proxy_host_ = "127.0.0.1:" + std::to_string(port);
    proxy_control_port_ = control;
  }
  // With a proxy, clients are given its address instead of the registry's, so their requests show
  // up in ProxyLog and meet the faults set there. client_host_ has the same port under the
  // configured name.
  direct_host_ = options_.with_proxy ? proxy_host_ : registry_host_;
  client_host_ = options_.host_name.empty() ? direct_host_ : NamedHost(direct_host_);
}

// "127.0.0.1:PORT" as "<host_name>:PORT".
std::string RegistryHarness::NamedHost(const std::string& address) const {
  return options_.host_name + address.substr(address.rfind(':'));
}

// A nullopt removes a variable. Inherited proxy settings could send loopback requests elsewhere,
// and an inherited SSL_CERT_DIR could add other trusted certificates to the test CA.
std::map<std::string, std::optional<std::string>> RegistryHarness::ClientEnv() const {
  std::map<std::string, std::optional<std::string>> env = {{"SSL_CERT_FILE", ca_file_},
                                                           {"SSL_CERT_DIR", std::nullopt}};
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                           "no_proxy", "NO_PROXY"}) {
    env[name] = std::nullopt;
  }
  return env;
}

// Changes the environment of the test process itself, which later children inherit. setenv is not
// thread-safe, so no other thread should be using the environment during the call.
void RegistryHarness::ApplyClientEnv() const {
  for (const auto& [name, value] : ClientEnv()) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
}

std::string RegistryHarness::DockerRef(const std::string& repo_and_tag) const {
  // Uses the numeric address even when a host name is configured.
  return "docker://" + direct_host_ + "/" + repo_and_tag;
}

ProcessResult RegistryHarness::Skopeo(const std::vector<std::string>& args) const {
  std::vector<std::string> argv = {"skopeo", "--policy", dir_ + "/policy.json"};
  if (args.empty()) return RunProcess(argv);
  // The subcommand goes first because the options added below belong to it, unlike --policy, which
  // precedes it.
  argv.push_back(args[0]);
  bool creds = options_.auth != RegistryOptions::Auth::kNone;
  std::string user_pass = username_ + ":" + password_;
  if (args[0] == "copy" && args.size() >= 3) {
    const std::string& src = args[args.size() - 2];
    const std::string& dest = args[args.size() - 1];
    for (const auto& [side, ref] : {std::pair<std::string, std::string>("src", src), {"dest", dest}}) {
      if (ref.rfind("docker://", 0) != 0) continue;
      argv.insert(argv.end(), {"--" + side + "-cert-dir", cert_dir_});
      if (creds) argv.insert(argv.end(), {"--" + side + "-creds", user_pass});
    }
  } else if (args[0] != "copy") {
    argv.insert(argv.end(), {"--cert-dir", cert_dir_});
    if (creds) argv.insert(argv.end(), {"--creds", user_pass});
  }
  argv.insert(argv.end(), args.begin() + 1, args.end());
  ProcessOptions options;
  options.env = ClientEnv();
  // HOME and the auth file point into the harness directory, so skopeo neither uses nor changes
  // the developer's own logins.
  options.env["HOME"] = dir_ + "/home";
  options.env["REGISTRY_AUTH_FILE"] = dir_ + "/home/auth.json";
  options.timeout_seconds = 120;
  return RunProcess(argv, options);
}

ProcessResult RegistryHarness::Curl(const std::vector<std::string>& args) const {
  // -sS hides the progress meter but still prints errors. No credentials are added; the caller
  // passes them if needed.
  std::vector<std::string> argv = {"curl", "-sS", "--cacert", ca_file_};
  argv.insert(argv.end(), args.begin(), args.end());
  ProcessOptions options;
  options.env = ClientEnv();
  options.timeout_seconds = 60;
  return RunProcess(argv, options);
}

std::string RegistryHarness::FetchToken(const std::vector<std::string>& scopes) const {
  if (token_host_.empty()) return "";
  std::string url = "https://" + token_host_ + "/token?service=" + kService;
  for (const auto& scope : scopes) url += "&scope=" + scope;  // scopes hold no characters that need escaping
  // -f turns an HTTP error status into a nonzero exit code, so a refused request ends as an empty
  // token. So does a request after StopTokenServer, which leaves token_host_ set.
  ProcessResult r = Curl({"-f", "-u", username_ + ":" + password_, url});
  if (r.exit_code != 0) return "";
  // Without exceptions, invalid JSON gives a discarded value, which fails the is_object test
  // below.
  nlohmann::json doc = nlohmann::json::parse(r.out, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object() || !doc.contains("token") || !doc["token"].is_string()) return "";
  return doc["token"].get<std::string>();
}

// A plain HTTP/1.0 GET to a helper's control port on 127.0.0.1.
std::string RegistryHarness::Control(int port, const std::string& target) const {
  // Reached when the options did not ask for the helper, or after StopTokenServer has set its port
  // to 0.
  if (port == 0) Fail("this instance does not run the server asked for (check the RegistryOptions)");
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) Fail("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string response;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    std::string request = "GET " + target + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    // MSG_NOSIGNAL makes a closed connection an error here instead of a SIGPIPE that would end the
    // test process. The reply is read until the server closes the connection, so no Content-Length
    // is needed.
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
      char buf[8192];
      ssize_t n;
      while ((n = ::read(fd, buf, sizeof buf)) > 0) response.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  size_t body = response.find("\r\n\r\n");
  // A failed connect or send leaves the response empty and fails here too. The version is part of
  // the check, so a helper must answer with HTTP/1.0.
  if (response.rfind("HTTP/1.0 200", 0) != 0 || body == std::string::npos) {
    Fail("control request " + target + " failed: " + (response.empty() ? "no answer" : response));
  }
  return response.substr(body + 4);
}

void RegistryHarness::SetFault(const std::string& query) {
  // The query is sent as given, so the caller must escape special characters.
  Control(proxy_control_port_, "/__fault?" + query);
}
void RegistryHarness::ClearFaults() { Control(proxy_control_port_, "/__clear"); }
std::vector<std::string> RegistryHarness::SyntheticManifests(int count, int64_t size) {
  return SplitLines(Control(proxy_control_port_,
                            "/__synth?count=" + std::to_string(count) + "&size=" + std::to_string(size)));
}
void RegistryHarness::ResetProxy() { Control(proxy_control_port_, "/__reset"); }

std::vector<ProxyRequest> RegistryHarness::ProxyLog() const {
  std::vector<ProxyRequest> out;
  for (const auto& line : SplitLines(Control(proxy_control_port_, "/__log"))) {
    std::vector<std::string> f = SplitTabs(line);
    // Padding to seven fields makes the indexing below valid for short lines; missing values
    // become "" or 0.
    f.resize(7);
    out.push_back({ToInt(f[0]), f[1], f[2], ToInt(f[3]), f[4], f[5], f[6]});
  }
  return out;
}

ProxyStats RegistryHarness::GetProxyStats() const {
  ProxyStats stats;
  for (const auto& line : SplitLines(Control(proxy_control_port_, "/__stats"))) {
    std::string name = line.substr(0, line.find(' '));
    // Lines have the form "name value", so "resumed 2" sets resumed to 2. Names not listed below
    // are ignored.
    int value = ToInt(line.substr(line.find(' ') + 1));
    if (name == "connections") stats.connections = value;
    if (name == "handshakes") stats.handshakes = value;
    if (name == "resumed") stats.resumed = value;
  }
  // Counted from a second control request, so it can include requests that came in after the
  // statistics were read.
  stats.requests = static_cast<int>(ProxyLog().size());
  return stats;
}

std::vector<TokenRequest> RegistryHarness::TokenLog() const {
  std::vector<TokenRequest> out;
  for (const auto& line : SplitLines(Control(token_control_port_, "/__log"))) {
    std::vector<std::string> f = SplitTabs(line);
    f.resize(3);
    TokenRequest request{f[0], {}, ToInt(f[2])};
    std::stringstream scopes(f[1]);
    // Scopes are separated by spaces within one tab field: "x\ta b\t200" gives the scopes "a" and
    // "b" and status 200.
    for (std::string scope; scopes >> scope;) request.scopes.push_back(scope);
    out.push_back(std::move(request));
  }
  return out;
}

int RegistryHarness::TokenFetchCount() const {
  int count = 0;
  // Adds 1 for a request answered with 200, so refused requests do not count.
  for (const auto& request : TokenLog()) count += request.status == 200;
  return count;
}

void RegistryHarness::ResetTokenLog() { Control(token_control_port_, "/__reset"); }
void RegistryHarness::SetTokenFault(const std::string& query) {
  Control(token_control_port_, "/__fault?" + query);
}
void RegistryHarness::ClearTokenFaults() { Control(token_control_port_, "/__clear"); }
void RegistryHarness::StopTokenServer() {
  children_->token.Stop();
  // Makes later token log and fault calls fail with a clear message, so read TokenLog before
  // stopping. On a shared instance the server stays down for later tests with the same options.
  token_control_port_ = 0;
}

std::vector<StaticRequest> RegistryHarness::StaticLog() const {
  std::vector<StaticRequest> out;
  for (const auto& line : SplitLines(Control(static_control_port_, "/__log"))) {
    std::vector<std::string> f = SplitTabs(line);
    // Same padding as in ProxyLog, here to four fields.
    f.resize(4);
    out.push_back({f[0], f[1], ToInt(f[2]), f[3]});
  }
  return out;
}

void RegistryHarness::ResetStaticLog() { Control(static_control_port_, "/__reset"); }
void RegistryHarness::SetStaticFault(const std::string& query) {
  Control(static_control_port_, "/__fault?" + query);
}
void RegistryHarness::ClearStaticFaults() { Control(static_control_port_, "/__clear"); }

// --- OCI layouts ---

std::string DigestOf(const std::string& data) { return base::Sha256Digest(data); }

std::string BuildManifest(const LayoutBlob& config, const std::vector<LayoutBlob>& layers,
                          const std::map<std::string, std::string>& annotations,
                          const std::string& artifact_type) {
  auto descriptor = [](const LayoutBlob& blob) {
    // Digest and size both come from the blob's bytes, so the descriptor matches what
    // WriteOciLayout stores for the same data.
    nlohmann::ordered_json d = {
        {"mediaType", blob.media_type}, {"digest", DigestOf(blob.data)}, {"size", blob.data.size()}};
    if (!blob.annotations.empty()) d["annotations"] = blob.annotations;
    return d;
  };
  // ordered_json keeps the insertion order, so equal input gives the same bytes and the same
  // digest. Optional fields are left out when empty.
  nlohmann::ordered_json m = {{"schemaVersion", 2},
                              {"mediaType", "application/vnd.oci.image.manifest.v1+json"}};
  if (!artifact_type.empty()) m["artifactType"] = artifact_type;
  m["config"] = descriptor(config);
  m["layers"] = nlohmann::ordered_json::array();
  for (const auto& layer : layers) m["layers"].push_back(descriptor(layer));
  if (!annotations.empty()) m["annotations"] = annotations;
  return m.dump();
}

std::string WriteOciLayout(const std::string& dir, const std::string& tag, const std::string& manifest,
                           const std::vector<std::string>& blobs) {
  auto write_blob = [&dir](const std::string& data) {
    std::string digest = DigestOf(data);
    // substr(7) drops the "sha256:" prefix, leaving the hex digest as the file name. Equal blobs
    // therefore land in one file.
    WriteTestFile(dir + "/blobs/sha256/" + digest.substr(7), data);
    return digest;
  };
  // The manifest's config and layers are stored only if the caller lists their data in blobs.
  for (const auto& blob : blobs) write_blob(blob);
  std::string digest = write_blob(manifest);
  WriteTestFile(dir + "/oci-layout", R"({"imageLayoutVersion":"1.0.0"})");
  nlohmann::ordered_json entry = {{"mediaType", "application/vnd.oci.image.manifest.v1+json"},
                                  {"digest", digest},
                                  {"size", manifest.size()},
                                  {"annotations", {{"org.opencontainers.image.ref.name", tag}}}};
  // The index holds this one manifest, and a second call on the same directory replaces it, while
  // blobs written earlier stay.
  nlohmann::ordered_json index = {{"schemaVersion", 2}, {"manifests", {entry}}};
  WriteTestFile(dir + "/index.json", index.dump());
  return digest;
}

}  // namespace vex::testing
