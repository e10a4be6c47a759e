// Real OCI registries for integration tests, started on 127.0.0.1 with
// ephemeral ports and a throwaway CA made at start-up.
//
// A RegistryHarness runs Debian's `docker-registry` (TLS, and Basic or Bearer
// auth) plus, as the options ask, the Python helpers in tests/support/harness/:
// a token server for Bearer auth, a static TLS server that receives blob
// redirects on the host name "localhost", and a fault-injecting HTTPS proxy in
// front of the registry. Every child dies with the test process.
//
// The client under test reaches the registry at host() and trusts the CA
// through SSL_CERT_FILE, exactly as a user would: pass ClientEnv() to
// RunProcess/RunVex, or set it in the test process before using the library.
//
// Shared(options) starts one instance per distinct options per test binary
// and keeps it until exit; tests within a binary share it, so each test should
// use its own repository names (for example from the test's name). Start()
// makes a private instance. Start-up failures (a missing binary, a server
// that does not come up) throw std::runtime_error with the reason and the
// server's log, which GoogleTest reports as the test's failure.
//
// The registry offers HTTP/2 (ALPN); the Python helpers speak HTTP/1.1 only,
// so a client reaches the registry over h2 directly and over HTTP/1.1 through
// the proxy. Each helper also listens on a plain-HTTP control port on
// 127.0.0.1, which the query methods below use; debugging: set
// VEX_HARNESS_KEEP=1 to keep work_dir() (server logs *.log, config.yml).
//
// Call Shared()/Start() from the thread that runs the tests (children are
// tied to the creating thread's lifetime). The query methods are safe to call
// from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/process.h"

namespace vex::testing {

struct RegistryOptions {
  enum class Auth { kBasic, kBearer, kNone };
  Auth auth = Auth::kBasic;
  // Blob GET/HEAD answer 307 to https://localhost:<static port>/..., served
  // by a static server that records whether an Authorization header came.
  bool redirect_blobs = false;
  // A fault-injecting proxy sits in front of the registry; host() is its address.
  bool with_proxy = false;
  // Upload Locations are relative ("/v2/...") instead of absolute.
  bool relative_urls = false;
  // When set (e.g. "registry.test"), the client addresses the registry, and
  // the Bearer token realm, by this name and the servers' certificate names
  // it. Nothing but a forward proxy's own hosts file (SquidProxy) maps it to
  // 127.0.0.1, so a request arrives only through such a proxy. The harness's
  // own tools (Skopeo, Curl, FetchToken) still go to 127.0.0.1 directly;
  // skopeo cannot follow a named Bearer instance's realm.
  std::string host_name;

  bool operator<(const RegistryOptions& o) const;
};

// One request as the proxy saw it.
struct ProxyRequest {
  int connection = 0;  // 1-based index of the client connection that carried it
  std::string method;
  std::string target;         // path and query as sent
  int status = 0;             // status sent back; 0 when the connection was dropped
  std::string fault;          // "" or the action that applied: "status", "drop", "cut", "body_limit", ...
  std::string authorization;  // scheme of the Authorization header ("Basic", "Bearer") or ""
  std::string user_agent;
};

struct ProxyStats {
  int connections = 0;  // TCP connections accepted from clients
  int handshakes = 0;   // TLS handshakes completed
  int resumed = 0;      // of those, resumed TLS sessions
  int requests = 0;
};

// One request that reached the redirect target.
struct StaticRequest {
  std::string method;
  std::string path;
  int status = 0;
  std::string authorization;  // scheme of the Authorization header, "" when none (as it should be)
};

// One token request the token server answered.
struct TokenRequest {
  std::string user;                 // from Basic credentials, "" when none
  std::vector<std::string> scopes;  // as requested
  int status = 0;                   // 200, or 401 for bad credentials
};

class RegistryHarness {
 public:
  static RegistryHarness& Shared(const RegistryOptions& options = {});
  static std::unique_ptr<RegistryHarness> Start(const RegistryOptions& options = {});

  ~RegistryHarness();
  RegistryHarness(const RegistryHarness&) = delete;
  RegistryHarness& operator=(const RegistryHarness&) = delete;

  const RegistryOptions& options() const { return options_; }
  // "127.0.0.1:PORT" the client should talk to: the proxy's when with_proxy;
  // "<host_name>:PORT" when host_name is set.
  const std::string& host() const { return client_host_; }
  // The registry itself, bypassing the proxy.
  const std::string& registry_host() const { return registry_host_; }
  // "127.0.0.1:PORT" of the token server (Bearer only; the realm the registry
  // names is "<host_name>:PORT" when host_name is set), "localhost:PORT" of the
  // redirect target (redirect_blobs only); empty otherwise.
  const std::string& token_host() const { return token_host_; }
  const std::string& static_host() const { return static_host_; }

  const std::string& ca_file() const { return ca_file_; }    // PEM; pass as SSL_CERT_FILE
  const std::string& cert_dir() const { return cert_dir_; }  // holds only ca.crt (skopeo --cert-dir)
  const std::string& work_dir() const { return dir_; }       // the instance's private temp dir
  // Registry storage root; blobs live under docker/registry/v2/blobs/sha256/.
  const std::string& storage_dir() const { return storage_dir_; }

  // Full access. A second user, reader, gets pull-only tokens from the token
  // server (with Basic auth the registry cannot tell them apart).
  const std::string& username() const { return username_; }
  const std::string& password() const { return password_; }
  const std::string& reader_username() const { return reader_username_; }
  const std::string& reader_password() const { return reader_password_; }

  // Environment for a client process: SSL_CERT_FILE=ca_file(), SSL_CERT_DIR
  // and every proxy variable unset. Merge into ProcessOptions::env.
  std::map<std::string, std::optional<std::string>> ClientEnv() const;
  // The same, applied to this process (setenv/unsetenv), for tests that call
  // the library in-process. Not thread-safe, like setenv itself.
  void ApplyClientEnv() const;

  // "docker://<host>/<repo_and_tag>" for skopeo: host() by its address
  // 127.0.0.1 (which the certificate also names).
  std::string DockerRef(const std::string& repo_and_tag) const;

  // Runs skopeo with its own policy file and HOME, adding trust in the CA and
  // the credentials after the subcommand (--cert-dir/--creds, or the --src-/
  // --dest- forms for copy, for whichever side is docker://).
  ProcessResult Skopeo(const std::vector<std::string>& args) const;

  // Runs the curl CLI with the CA trusted (-sS --cacert); add -u or headers yourself.
  ProcessResult Curl(const std::vector<std::string>& args) const;

  // Fetches a Bearer token for the scopes ("repository:ns/name:pull,push") as
  // username(); empty on failure. Bearer instances only.
  std::string FetchToken(const std::vector<std::string>& scopes) const;

  // --- Fault proxy (with_proxy only) ---
  // Adds a fault rule; the query uses these keys (values URL-encoded):
  //   match=<prefix of "METHOD /path?query">   (default: every request)
  //   contains=<substring of "METHOD /path?query">
  //   count=N      how many matching answers the rule replaces (default 1, -1: all)
  //   skip=N       let the first N matching requests pass untouched (default 0)
  //   if_header=<Name: prefix>  only requests whose header Name starts with prefix
  // and one action:
  //   status=NNN [retry_after=S] [location=<url>] [www_authenticate=<challenge>]
  //              [body=<text> | body_file=<path>] [header=<Name: value>]
  //                                answer NNN without forwarding (request body drained), with
  //                                the given headers and body (or the file's bytes, read when
  //                                the rule is added) instead of an OCI error document; e.g. a
  //                                307 to another port, or a tag list holding escape characters
  //   stall=headers                read the request, then never answer (the connection stays
  //                                open until the client closes it)
  //   stall=body                   forward, send the answer's headers, then never the body
  //   trickle=MS                   forward, then send the body one byte every MS milliseconds
  //   drop=1                       close the connection without an answer
  //   cut=BYTES                    forward, send the headers, then only BYTES of the body, then close
  //   cut_request=BYTES            read about BYTES of the request body, then close without an answer
  //   corrupt=OFFSET               forward, flipping one bit of the answer body's byte at OFFSET
  //   link=<header value>          add a Link header to the upstream answer
  //   body_limit=BYTES             a request body longer than BYTES is drained and answered 413
  //                                (an HTML page, as a proxy with a size limit sends); shorter
  //                                ones are forwarded; count defaults to -1 here
  //   add_header=<Name: value>     forward, adding the header to the answer
  //   replace_status=NNN           forward (the registry acts on the request), then answer NNN
  //                                with an OCI error document instead of the registry's answer
  //   paginate=N [absolute=1]      serve tags/list in sorted pages of N honoring
  //                                ?n= and ?last=, with rel="next" Links (relative
  //                                unless absolute=1); count defaults to -1 here
  //   synthetic=1                  answer a GET of .../<digest> with the synthetic
  //                                manifest of that digest (SyntheticManifests), 404
  //                                for any other digest
  // e.g. SetFault("status=503&count=2&retry_after=1&match=PUT%20/v2/").
  // Rules are tried in the order added; the first with answers left applies.
  void SetFault(const std::string& query);
  void ClearFaults();
  // Has the proxy make `count` distinct image manifests of exactly `size`
  // bytes each (valid JSON, without layers) and returns their digests, for
  // synthetic rules to serve: a registry holding many large manifests
  // without anyone storing them.
  std::vector<std::string> SyntheticManifests(int count, int64_t size);
  std::vector<ProxyRequest> ProxyLog() const;
  ProxyStats GetProxyStats() const;
  int ProxyConnectionCount() const { return GetProxyStats().connections; }
  // Empties the request log and zeroes the counters (faults stay).
  void ResetProxy();

  // --- Token server (Bearer only) ---
  std::vector<TokenRequest> TokenLog() const;
  int TokenFetchCount() const;  // successful (200) token answers
  void ResetTokenLog();
  // Adds a fault rule to the token server, in SetFault's query form with the
  // actions status=NNN [body=<text>] (200 with a broken body included) and
  // drop=1; e.g. SetTokenFault("status=200&count=-1&body=%7B%7D").
  void SetTokenFault(const std::string& query);
  void ClearTokenFaults();
  // Kills the token server for good: its port then refuses connections.
  // Meant for a private instance from Start().
  void StopTokenServer();

  // --- Redirect target (redirect_blobs only) ---
  std::vector<StaticRequest> StaticLog() const;
  void ResetStaticLog();
  // Adds a fault rule to the redirect target, in SetFault's query form with
  // the action status=NNN [www_authenticate=<challenge>] [location=<url>]
  // [body=<text>]; e.g. a 401 Bearer challenge whose realm is the redirect
  // target itself. Faulted requests are logged too.
  void SetStaticFault(const std::string& query);
  void ClearStaticFaults();

 private:
  struct Children;
  explicit RegistryHarness(const RegistryOptions& options);
  void Launch();                                                   // throws std::runtime_error
  std::string Control(int port, const std::string& target) const;  // throws on failure
  std::string NamedHost(const std::string& address) const;

  RegistryOptions options_;
  std::string dir_, ca_file_, cert_dir_, storage_dir_;
  std::string registry_host_, proxy_host_, token_host_, static_host_;
  std::string direct_host_;  // host() by address: 127.0.0.1:PORT
  std::string client_host_;  // host() as the client writes it
  int proxy_control_port_ = 0, token_control_port_ = 0, static_control_port_ = 0;
  std::string username_ = "harness", password_ = "harness-pass-1";
  std::string reader_username_ = "reader", reader_password_ = "reader-pass-1";
  std::unique_ptr<Children> children_;
};

// --- OCI layouts for skopeo (how tests push content the tool would never make) ---

struct LayoutBlob {
  std::string media_type;
  std::string data;
  std::map<std::string, std::string> annotations;
};

// "sha256:<hex>" of the bytes.
std::string DigestOf(const std::string& data);

// An OCI image manifest (schemaVersion 2) naming the config and layers by
// digest and size; empty artifact_type/annotations are left out.
std::string BuildManifest(const LayoutBlob& config, const std::vector<LayoutBlob>& layers,
                          const std::map<std::string, std::string>& annotations = {},
                          const std::string& artifact_type = "");

// Writes an OCI image layout at dir (oci-layout, index.json, blobs/sha256/...)
// holding the manifest tagged `tag` and the given blobs (config and layers);
// returns the manifest's digest. Push it with
// Skopeo({"copy", "oci:" + dir + ":" + tag, DockerRef("ns/name:" + tag)}).
std::string WriteOciLayout(const std::string& dir, const std::string& tag, const std::string& manifest,
                           const std::vector<std::string>& blobs);

}  // namespace vex::testing
