// Every message README.md and the man page (scripts/gen-docs.sh) quote is one
// the tool prints.
//
// A quote is a code span, or a line of a plain or `text` code block, that
// reads like a message (it holds a space and one of kMessageWords). Each must
// be witnessed in one of two ways:
//   - it is one string literal of src/ as a whole, with the literal's printf
//     directives and the quote's placeholders (<...>, "...", "…") standing
//     for any text ("failed to check N skill(s)" by "failed to check %d
//     skill(s)");
//   - or it is a case of kRunCases below: the case is run through the built
//     binary against a real registry, a fake forward proxy or a broken file,
//     and its output holds the quote, read as a pattern: placeholders match
//     any text, and the example hosts (127.0.0.1:43299, registry.example.com,
//     proxy.corp.example:3128) stand for the ones of the run.
// A quote with neither witness fails the test, and so does a run case whose
// quote the documents no longer hold.
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "cmd/install_support.h"
#include "support/squid_proxy.h"

namespace vex::testing {
namespace {

namespace fs = std::filesystem;

const std::vector<std::string> kMessageWords = {"failed",
                                                "invalid ",
                                                "is required",
                                                "not found",
                                                "cannot ",
                                                "must ",
                                                "Unauthorized",
                                                "unknown",
                                                "refused",
                                                "no such",
                                                "not supported",
                                                "interrupted:",
                                                "hint:",
                                                "x509",
                                                "SSL",
                                                "already ",
                                                "symbolic link",
                                                "not installed",
                                                "no versions",
                                                "credential",
                                                "missing ",
                                                "closed the connection",
                                                "Error:",
                                                "not a regular",
                                                "exceeds ",
                                                "not closed",
                                                "is installed at",
                                                "does not exist",
                                                "larger than",
                                                "Waiting for"};

// Quotes that read like messages but are not: each with the reason.
const std::map<std::string, std::string> kNotMessages = {
    {"Error: <text>", "the form of every failure, not a message"},
    {"name unknown", "an error code as the registry's answer reads, named in prose"},
    {"  -f, --force              Force overwrite if already installed", "a flag's help line"},
    {"  -r, --registry string   Registry the credentials are for", "a flag's help line"},
};

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buf;
  buf << in.rdbuf();
  return buf.str();
}

bool ReadsLikeMessage(const std::string& text) {
  if (text.find(' ') == std::string::npos) return false;
  for (const std::string& w : kMessageWords) {
    if (text.find(w) != std::string::npos) return true;
  }
  return false;
}

// Code spans of a paragraph (its lines joined, so a span may wrap) and the
// lines of plain or `text` code blocks.
std::vector<std::string> MarkdownQuotes(const std::string& text) {
  std::vector<std::string> quotes;
  std::istringstream in(text);
  std::string paragraph;
  auto flush = [&] {
    static const std::regex kSpan("`([^`]+)`");
    for (std::sregex_iterator it(paragraph.begin(), paragraph.end(), kSpan), end; it != end; ++it) {
      quotes.push_back((*it)[1].str());
    }
    paragraph.clear();
  };
  bool in_block = false, plain_block = false;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("```")) {
      if (!in_block) flush();
      plain_block = !in_block && (line == "```" || line == "```text");
      in_block = !in_block;
      continue;
    }
    if (in_block) {
      if (plain_block) quotes.push_back(line);
      continue;
    }
    const size_t start = line.find_first_not_of(" \t");
    if (start == std::string::npos) {
      flush();
    } else {
      paragraph += (paragraph.empty() ? "" : " ") + line.substr(start);
    }
  }
  flush();
  return quotes;
}

// The text lines of the roff the man page script writes: its fixed sections
// with font requests and escapes taken off.
std::vector<std::string> ManPageQuotes(const std::string& script) {
  std::vector<std::string> quotes;
  std::istringstream in(script);
  bool in_roff = false;  // inside one of the script's <<'EOT' documents
  for (std::string line; std::getline(in, line);) {
    if (!in_roff) {
      in_roff = line.ends_with("<<'EOT'");
      continue;
    }
    if (line == "EOT") {
      in_roff = false;
      continue;
    }
    // ".B" sets a line in bold, as the page does for a message; other
    // requests (".BR" name lists, ".TP", ".RS" ...) carry no message.
    if (line.starts_with(".B ")) {
      line = line.substr(3);
    } else if (line.starts_with(".")) {
      continue;
    }
    line = std::regex_replace(line, std::regex(R"(\\-)"), "-");
    line = std::regex_replace(line, std::regex(R"(\\f[BRI])"), "");
    quotes.push_back(line);
  }
  return quotes;
}

// A literal's text with its escapes decoded (\n, \t, \", \\, \uXXXX).
std::string DecodeEscapes(const std::string& raw) {
  std::string decoded;
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '\\' || i + 1 == raw.size()) {
      decoded += raw[i];
      continue;
    }
    const char c = raw[++i];
    if (c == 'n') {
      decoded += '\n';
    } else if (c == 't') {
      decoded += '\t';
    } else if (c == 'u' && i + 4 < raw.size()) {
      const unsigned cp = std::stoul(raw.substr(i + 1, 4), nullptr, 16);
      i += 4;
      if (cp < 0x800) {
        decoded += static_cast<char>(0xC0 | (cp >> 6));
        decoded += static_cast<char>(0x80 | (cp & 0x3F));
      } else {
        decoded += static_cast<char>(0xE0 | (cp >> 12));
        decoded += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        decoded += static_cast<char>(0x80 | (cp & 0x3F));
      }
    } else {
      decoded += c;
    }
  }
  return decoded;
}

// The string literals of one source text, adjacent ones joined: a scan that
// passes over comments, character literals and raw strings.
void CollectLiterals(const std::string& text, std::vector<std::string>* out) {
  std::string current;
  bool open = false;  // a literal was read and may be continued by the next
  size_t i = 0;
  auto close = [&] {
    if (open) out->push_back(DecodeEscapes(current));
    current.clear();
    open = false;
  };
  while (i < text.size()) {
    const char c = text[i];
    if (c == '/' && i + 1 < text.size() && text[i + 1] == '/') {
      i = text.find('\n', i);
      if (i == std::string::npos) break;
    } else if (c == '/' && i + 1 < text.size() && text[i + 1] == '*') {
      i = text.find("*/", i + 2);
      if (i == std::string::npos) break;
      i += 2;
    } else if (c == 'R' && i + 1 < text.size() && text[i + 1] == '"') {
      close();
      const size_t paren = text.find('(', i + 2);
      if (paren == std::string::npos) break;
      const std::string end = ")" + text.substr(i + 2, paren - i - 2) + "\"";
      i = text.find(end, paren);
      if (i == std::string::npos) break;
      i += end.size();
    } else if (c == '\'') {
      close();
      ++i;
      while (i < text.size() && text[i] != '\'') i += text[i] == '\\' ? 2 : 1;
      ++i;
    } else if (c == '"') {
      ++i;
      const size_t start = i;
      while (i < text.size() && text[i] != '"' && text[i] != '\n') i += text[i] == '\\' ? 2 : 1;
      current += text.substr(start, i - start);
      open = true;
      ++i;
    } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      ++i;
    } else {
      close();
      ++i;
    }
  }
  close();
}

// The string literals of the sources.
std::vector<std::string> SourceLiterals() {
  std::vector<std::string> literals;
  for (const auto& e : fs::recursive_directory_iterator(std::string(VEX_SOURCE_DIR) + "/src")) {
    const std::string ext = e.path().extension().string();
    if (ext == ".cc" || ext == ".h" || ext == ".cpp") CollectLiterals(ReadFile(e.path().string()), &literals);
  }
  return literals;
}

std::string EscapeRegex(const std::string& text) {
  static const std::regex kSpecial(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(text, kSpecial, R"(\$&)");
}

// Placeholders of a quote: <...>, "..." and "…".
const std::regex& Placeholder() {
  static const std::regex kPlaceholder(R"(<[^<>]+>|\.\.\.|…)");
  return kPlaceholder;
}

// The fixed pieces of a source literal between its printf directives.
std::vector<std::string> LiteralPieces(const std::string& literal) {
  static const std::regex kDirective(R"(%[-+ #0-9.]*(?:z|l|ll|h)?[sdifuxqv])");
  std::vector<std::string> pieces;
  size_t from = 0;
  for (std::sregex_iterator it(literal.begin(), literal.end(), kDirective), end; it != end; ++it) {
    pieces.push_back(literal.substr(from, it->position() - from));
    from = it->position() + it->length();
  }
  pieces.push_back(literal.substr(from));
  return pieces;
}

// Whether text is the pieces with any text between them.
bool MatchesPieces(const std::string& text, const std::vector<std::string>& pieces) {
  if (pieces.size() == 1) return text == pieces[0];
  if (!text.starts_with(pieces.front()) || !text.ends_with(pieces.back())) return false;
  if (text.size() < pieces.front().size() + pieces.back().size()) return false;
  size_t at = pieces.front().size();
  const size_t limit = text.size() - pieces.back().size();
  for (size_t i = 1; i + 1 < pieces.size(); ++i) {
    at = text.find(pieces[i], at);
    if (at == std::string::npos || at + pieces[i].size() > limit) return false;
    at += pieces[i].size();
  }
  return true;
}

bool WitnessedBySource(const std::string& quote, const std::vector<std::string>& literals) {
  // "..." stands for any text, or is the message's own ellipsis ("Waiting
  // for another run to finish with %s...").
  static const std::regex kAngleOrEllipsis(R"(<[^<>]+>|…)");
  const std::string samples[] = {std::regex_replace(quote, Placeholder(), "X"),
                                 std::regex_replace(quote, kAngleOrEllipsis, "X")};
  for (std::string literal : literals) {
    while (!literal.empty() && literal.back() == '\n') literal.pop_back();  // a printed line's end
    if (literal.size() < 8 || literal.find(' ') == std::string::npos) continue;
    for (const std::string& sample : samples) {
      if (MatchesPieces(sample, LiteralPieces(literal))) return true;
    }
  }
  return false;
}

// ---- the run cases ----

// A forward proxy that answers every CONNECT with `answer` ("" closes the
// connection without one).
class FakeProxy {
 public:
  explicit FakeProxy(std::string answer) : answer_(std::move(answer)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("fake proxy: cannot listen");
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~FakeProxy() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  void Serve() {
    while (!stop_) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      char buf[4096];
      std::string request;
      while (request.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        request.append(buf, static_cast<size_t>(n));
      }
      if (!answer_.empty()) (void)!::write(c, answer_.data(), answer_.size());
      ::close(c);
    }
  }
  std::string answer_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// What a case's run printed, and the hosts its quote's examples stand for.
struct RunOutput {
  std::string output;
  std::map<std::string, std::string> hosts;
};

RegistryHarness& Registry() { return RegistryHarness::Shared(); }
RegistryHarness& Proxied() { return RegistryHarness::Shared({.with_proxy = true}); }

// A sandbox on `h` whose namespace is "demo", as the README's examples.
RunOutput InDemo(RegistryHarness& h, const std::function<ProcessResult(VexSandbox&)>& act) {
  VexSandbox box(h, "demo");
  ProcessResult r = act(box);
  return RunOutput{r.out + r.err, {{"127.0.0.1:43299", h.host()}, {"registry.example.com", h.host()}}};
}

RunOutput ThroughProxy(const std::string& answer, const std::vector<std::string>& args,
                       const std::string& proxy_url = "") {
  FakeProxy proxy(answer);
  VexSandbox box(Registry(), "skills");
  box.env()["HTTPS_PROXY"] = proxy_url.empty() ? "http://" + proxy.address() : proxy_url;
  ProcessResult r = box.Run(args);
  return RunOutput{r.out + r.err, {{"proxy.corp.example:3128", proxy.address()}}};
}

const std::vector<std::string> kInstallThroughProxy = {"install", "hello-skill", "-r", "registry.example.com",
                                                       "-n",      "skills"};

// NAME_UNKNOWN on the first upload, or MANIFEST_INVALID on the manifest, from
// the proxy in front of the registry.
RunOutput PushRefused(const std::string& code) {
  RegistryHarness& h = Proxied();
  h.ClearFaults();
  if (code == "NAME_UNKNOWN") {
    h.SetFault("status=404&count=-1&match=POST%20/v2/skills/my-skill/&body=" +
               PercentEncode(R"({"errors":[{"code":"NAME_UNKNOWN","message":"repository name not known to )"
                             R"(registry","detail":{"name":"skills/my-skill"}}]})"));
  } else {
    h.SetFault("status=400&count=-1&match=PUT%20/v2/skills/my-skill/manifests/&body=" +
               PercentEncode(R"({"errors":[{"code":"MANIFEST_INVALID","message":"manifest invalid",)"
                             R"("detail":"unsupported media type"}]})"));
  }
  VexSandbox box(h, "skills");
  WriteTestFile(box.root() + "/my-skill/SKILL.md", "---\nname: my-skill\ndescription: Mine.\n---\n");
  ProcessResult r = box.Run({"publish", "--dir", box.root() + "/my-skill", "--version", "1.0.0"});
  h.ClearFaults();
  return RunOutput{r.out + r.err, {{"registry.example.com", h.host()}}};
}

// The README's teammate flow in the "demo" namespace: hello-skill and pdf
// installed from the registry, then `then` on that installation.
RunOutput TeamFlow(const std::function<ProcessResult(VexSandbox&)>& then) {
  RegistryHarness& h = Registry();
  for (const char* name : {"hello-skill", "pdf"}) PushSkill(h, "demo", name, "1.0.0", VexSandbox(h).root());
  return InDemo(h, [&](VexSandbox& box) {
    for (const char* name : {"hello-skill", "pdf"}) box.Run({"install", name, "--version", "1.0.0"});
    return then(box);
  });
}

// An edit to the installed hello-skill, as the README's restore and verify
// examples make one.
void EditHelloSkill(VexSandbox& box) {
  std::ofstream(box.Path("skills/hello-skill/SKILL.md"), std::ios::app) << "Also greet in French.\n";
}

ProcessResult RestoreEmpty(VexSandbox& box) {
  std::filesystem::remove_all(box.Path("skills"));
  return box.Run({"restore"});
}
ProcessResult RestoreAgain(VexSandbox& box) { return box.Run({"restore"}); }
ProcessResult RestoreEdited(VexSandbox& box) {
  EditHelloSkill(box);
  return box.Run({"restore"});
}

// An install of `name` (at `version`, or the highest) for which the proxy
// answers the request `what` ("tags/list", "manifests/1.0.0") with `body`.
RunOutput InstallAnswered(const std::string& name, const std::string& version, const std::string& what,
                          const std::string& body) {
  RegistryHarness& h = Proxied();
  h.ClearFaults();
  VexSandbox box(h, "skills");
  const std::string file = box.root() + "/answer.json";
  WriteTestFile(file, body);
  h.SetFault("status=200&count=-1&body_file=" + PercentEncode(file) +
             "&match=" + PercentEncode("GET /v2/skills/" + name + "/" + what));
  ProcessResult r = box.Run({"install", name, "--version", version});
  h.ClearFaults();
  return RunOutput{r.out + r.err, {}};
}

struct RunCase {
  std::string quote;
  std::function<RunOutput()> run;
};

const std::vector<RunCase>& RunCases() {
  static const std::vector<RunCase> cases = {
      {"SKILL.md: failed to parse frontmatter: failed to unmarshal YAML: yaml: line 3, column 22: invalid "
       "nested "
       "block mapping on the same line",
       [] {
         return InDemo(Registry(), [](VexSandbox& box) {
           WriteTestFile(box.root() + "/s/SKILL.md", "---\nname: s\ndescription: Use when: x\n---\n");
           return box.Run({"validate", "-d", box.root() + "/s"});
         });
       }},
      {"failed to list tags: failed to list tags: GET "
       "\"https://127.0.0.1:43299/v2/demo/hello-skill/tags/list\": "
       "response status code 401: unauthorized: authentication required: [map[Action:pull Class: "
       "Name:demo/hello-skill Type:repository]]",
       [] {
         return InDemo(Registry(), [](VexSandbox& box) {
           box.env()["REGISTRY_PASSWORD"] = "wrong";
           return box.Run({"install", "hello-skill"});
         });
       }},
      {"failed to push to registry: failed to perform \"FetchReference\" on destination: GET "
       "\"https://127.0.0.1:43299/v2/demo/hello-skill/manifests/1.0.0\": "
       "response status code 401: unauthorized: authentication required: [map[Action:pull Class: "
       "Name:demo/hello-skill Type:repository]]",
       [] {
         return InDemo(Registry(), [](VexSandbox& box) {
           box.env()["REGISTRY_PASSWORD"] = "wrong";
           return box.Run({"publish", "--dir", std::string(VEX_SOURCE_DIR) + "/examples/hello-skill"});
         });
       }},
      {"   ✗ Install failed: failed to pull artifact: failed to perform \"FetchReference\" on source: "
       "127.0.0.1:43299/demo/hello-skill:9.9.9: not found",
       [] {
         RegistryHarness& h = Registry();
         PushSkill(h, "demo", "hello-skill", "1.0.0", VexSandbox(h).root());
         return InDemo(h, [](VexSandbox& box) { return box.Run({"install", "hello-skill", "-v", "9.9.9"}); });
       }},
      {"failed to list tags: failed to list tags: GET \"https://127.0.0.1:43299/v2/demo/nosuch/tags/list\": "
       "response status code 404: name unknown: repository name not known to registry: map[name:demo/nosuch]",
       [] { return InDemo(Registry(), [](VexSandbox& box) {
              return box.Run({"install", "nosuch"});
            }); }},
      {"failed to list tags: failed to list tags: Get "
       "\"https://127.0.0.1:43299/v2/demo/hello-skill/tags/list\": "
       "tls: failed to verify certificate: x509: certificate signed by unknown authority",
       [] {
         return InDemo(Registry(), [](VexSandbox& box) {
           box.env()["SSL_CERT_FILE"] = std::nullopt;
           return box.Run({"install", "hello-skill"});
         });
       }},
      {"SSL: no alternative certificate subject name matches target host name",
       [] {
         // The IPv4-mapped form reaches 127.0.0.1, but is no address the
         // certificate lists.
         RegistryHarness& h = Registry();
         const std::string port = h.host().substr(h.host().rfind(':'));
         return InDemo(h, [&](VexSandbox& box) {
           return box.Run({"install", "hello-skill", "-r", "[::ffff:127.0.0.1]" + port});
         });
       }},
      {"   ✗ Publish failed: failed to push to registry: failed to perform \"Push\" on destination: POST "
       "\"https://registry.example.com/v2/skills/my-skill/blobs/uploads/"
       "?mount=sha256%3A…&from=skills%2Fmy-skill\": "
       "response "
       "status code 404: name unknown: repository name not known to registry: map[name:skills/my-skill]",
       [] { return PushRefused("NAME_UNKNOWN"); }},
      {"   hint: the repository \"skills/my-skill\" may have to be created in the registry first (some "
       "registries "
       "do not create repositories on push)",
       [] { return PushRefused("NAME_UNKNOWN"); }},
      {"   ✗ Publish failed: failed to push to registry: failed to perform \"Push\" on destination: PUT "
       "\"https://registry.example.com/v2/skills/my-skill/manifests/1.0.0\": response status code 400: "
       "manifest "
       "invalid: manifest invalid: unsupported media type",
       [] { return PushRefused("MANIFEST_INVALID"); }},
      {"   hint: the registry may not accept the artifact type application/vnd.agent.skill.v1+json; it must "
       "be "
       "allowed in the registry's settings (some registries store only the artifact types they allow)",
       [] { return PushRefused("MANIFEST_INVALID"); }},
      {"Error: failed to list tags: failed to list tags: Get "
       "\"https://registry.example.com/v2/skills/hello-skill/tags/list\": proxyconnect tcp: proxy "
       "proxy.corp.example:3128 refused CONNECT registry.example.com:443: 403 Forbidden",
       [] {
         RunOutput r =
             ThroughProxy("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n", kInstallThroughProxy);
         r.hosts.emplace("registry.example.com", "registry.example.com");
         return r;
       }},
      {"proxyconnect tcp: proxy <proxy> refused CONNECT <registry>: 403 Forbidden",
       [] {
         return ThroughProxy("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n", kInstallThroughProxy);
       }},
      {"... refused CONNECT <registry>: 407 Proxy Authentication Required",
       [] {
         return ThroughProxy("HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n",
                             kInstallThroughProxy);
       }},
      {"... refused CONNECT <registry>: 503 Service Unavailable",
       [] {
         return ThroughProxy("HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n",
                             kInstallThroughProxy);
       }},
      {"proxyconnect tcp: dial tcp <proxy>: connect: connection refused",
       [] { return ThroughProxy("", kInstallThroughProxy, "http://127.0.0.1:1"); }},
      {"proxyconnect tcp: dial tcp: lookup <proxy host>: no such host",
       [] { return ThroughProxy("", kInstallThroughProxy, "http://proxy.invalid:3128"); }},
      {"proxyconnect tcp: proxy <proxy> closed the connection before answering CONNECT <registry>",
       [] { return ThroughProxy("", kInstallThroughProxy); }},
      {"invalid proxy URL in HTTPS_PROXY: ...",
       [] { return ThroughProxy("", kInstallThroughProxy, "http://[::1"); }},
      {"invalid version \"1:2\": version cannot contain '/' or ':'",
       [] { return InDemo(Registry(), [](VexSandbox& box) {
              return box.Run({"install", "r/n/s:1:2"});
            }); }},
      {"invalid skill name \"..\\x00x\": name cannot contain control characters",
       [] {
         return InDemo(Registry(), [](VexSandbox& box) {
           WriteTestFile(
               box.Path("skill-lock.json"),
               R"({"version":1,"skills":[{"name":"..\u0000x","version":"1.0.0","registry":"r","namespace":"n"}]})");
           return box.Run({"update", "--all"});
         });
       }},
      {"failed to create repository: invalid reference: invalid repository \"Team/x\"",
       [] {
         return InDemo(Registry(), [](VexSandbox& box) { return box.Run({"install", "x", "-n", "Team"}); });
       }},
      {"invalid registry \"http://registry.example.com\": plain HTTP is not supported; registries are "
       "reached over "
       "HTTPS only (give the host, with its port if any)",
       [] {
         RunOutput r = InDemo(Registry(), [](VexSandbox& box) {
           return box.Run({"install", "x", "-r", "http://registry.example.com"});
         });
         r.hosts.clear();  // the quote's host is the one given here
         return r;
       }},
      {"invalid registry \"registry.example.com/team\": a registry is a host name with an optional port "
       "(registry.example.com:5000), without a path; give the path as the namespace",
       [] {
         RunOutput r = InDemo(Registry(), [](VexSandbox& box) {
           return box.Run({"install", "x", "-r", "registry.example.com/team"});
         });
         r.hosts.clear();  // the quote's host is the one given here
         return r;
       }},
      {"failed to initialize parameter resolver: failed to load config: failed to parse config file: ...",
       [] {
         return InDemo(Registry(), [](VexSandbox& box) {
           WriteTestFile(box.root() + "/home/.vex-skill/config.json", "{\"current\": ");
           return box.Run({"install", "hello-skill"});
         });
       }},
      {"'skills' is a symbolic link, not followed; ...",
       [] {
         RegistryHarness& h = Registry();
         PushSkill(h, "demo", "hello-skill", "1.0.0", VexSandbox(h).root());
         return InDemo(h, [](VexSandbox& box) {
           std::filesystem::create_symlink("..", box.Path("skills"));
           return box.Run({"install", "hello-skill"});
         });
       }},
      {"failed to load lock file: skill-lock.json is a symbolic link to \"...\", which is not a lock file",
       [] {
         return InDemo(Registry(), [](VexSandbox& box) {
           WriteTestFile(box.root() + "/other.json", "{}");
           std::filesystem::create_symlink(box.root() + "/other.json", box.Path("skill-lock.json"));
           return box.Run({"list"});
         });
       }},
      {"  Restored 2 skill(s), 0 already in place, 0 failed.", [] { return TeamFlow(RestoreEmpty); }},
      {"   ✓ hello-skill@1.0.0 already in place at skills/hello-skill",
       [] { return TeamFlow(RestoreAgain); }},
      {"   ✓ pdf@1.0.0 already in place at skills/pdf", [] { return TeamFlow(RestoreAgain); }},
      {"  Restored 0 skill(s), 2 already in place, 0 failed.", [] { return TeamFlow(RestoreAgain); }},
      {"  Restored 0 skill(s), 1 already in place, 1 failed.", [] { return TeamFlow(RestoreEdited); }},
      {"Error: failed to restore 1 skill(s)", [] { return TeamFlow(RestoreEdited); }},
      {"  Restored 1 skill(s), 0 already in place, 0 failed.",
       [] {
         return TeamFlow([](VexSandbox& box) {
           EditHelloSkill(box);
           return box.Run({"restore", "hello-skill", "--force"});
         });
       }},
      {"  2 skill(s) checked, 1 match, 1 differ or failed.",
       [] {
         return TeamFlow([](VexSandbox& box) {
           EditHelloSkill(box);
           return box.Run({"verify"});
         });
       }},
      {"  2 skill(s) checked, 2 match, 0 differ or failed.",
       [] { return TeamFlow([](VexSandbox& box) { return box.Run({"verify"}); }); }},
      {"which does not exist",
       [] {
         return InDemo(Registry(), [](VexSandbox& box) {
           std::filesystem::create_symlink(box.root() + "/nothing.json", box.Path("skill-lock.json"));
           return box.Run({"list"});
         });
       }},
      {"...: failed to decode response: unexpected EOF",
       [] {
         // One page over the 4 MiB a page may have.
         return InstallAnswered(
             "qm-big-page", "latest", "tags/list",
             R"({"name":"skills/qm-big-page","tags":[")" + std::string(5 << 20, '1') + "\"]}");
       }},
      {"...: tag list exceeds the limit of 10000 tags",
       [] {
         std::string page = R"({"name":"skills/qm-many-tags","tags":["1.0.0")";
         for (int i = 1; i <= 10000; ++i) page += ",\"1.0." + std::to_string(i) + "\"";
         return InstallAnswered("qm-many-tags", "latest", "tags/list", page + "]}");
       }},
      {"catalog exceeds the limit of 10000 repositories",
       [] {
         RegistryHarness& h = Proxied();
         h.ClearFaults();
         VexSandbox box(h, "skills");
         std::string page = R"({"repositories":["skills/r0")";
         for (int i = 1; i <= 10000; ++i) page += ",\"skills/r" + std::to_string(i) + "\"";
         const std::string file = box.root() + "/catalog.json";
         WriteTestFile(file, page + "]}");
         h.SetFault("status=200&count=-1&body_file=" + PercentEncode(file) +
                    "&match=" + PercentEncode("GET /v2/_catalog"));
         ProcessResult r = box.Run({"search"});
         h.ClearFaults();
         return RunOutput{r.out + r.err, {}};
       }},
      {"content size ... exceeds MaxMetadataBytes 4194304: size exceeds limit",
       [] {
         return InstallAnswered("qm-big-manifest", "1.0.0", "manifests/1.0.0",
                                R"({"schemaVersion":2,"padding":")" + std::string(5 << 20, 'p') + "\"}");
       }},
      {"failed to extract layer: layer exceeds the limit of 1 GiB of file data",
       [] {
         RegistryHarness& h = Registry();
         return InDemo(h, [&](VexSandbox& box) {
           PushArtifact(h, "demo/qm-bomb", "1.0.0", ZerosLayer("qm-bomb", (int64_t{1} << 30) + 1),
                        PushOptions{.title = "qm-bomb"}, box.root());
           return box.Run({"install", "qm-bomb", "--version", "1.0.0"});
         });
       }},
      {"frontmatter is not closed within the first 1 MiB of SKILL.md",
       [] {
         return InDemo(Registry(), [](VexSandbox& box) {
           std::string text = "---\nname: s\n";
           while (text.size() <= (1 << 20)) text += "# a line of a frontmatter that never closes\n";
           WriteTestFile(box.root() + "/s/SKILL.md", text);
           return box.Run({"validate", "-d", box.root() + "/s"});
         });
       }},
      {"skill 'x' is installed at 'vendor/skills/x', not at 'skills/x'; update it with --directory "
       "vendor/skills",
       [] {
         RegistryHarness& h = Registry();
         return InDemo(h, [&](VexSandbox& box) {
           PushSkill(h, "demo", "x", "1.0.0", box.root());
           EXPECT_EQ(box.Run({"install", "x", "--dir", "vendor/skills"}).exit_code, 0);
           PushSkill(h, "demo", "x", "1.1.0", box.root());
           return box.Run({"update", "x"});
         });
       }},
      {"failed to load lock file: failed to read lock file: read skill-lock.json: not a regular file",
       [] {
         return InDemo(Registry(), [](VexSandbox& box) {
           ::mkfifo(box.Path("skill-lock.json").c_str(), 0600);
           return box.Run({"update", "--all"});
         });
       }},
      {"failed to load lock file: failed to read lock file: read skill-lock.json: file larger than 16777216 "
       "bytes",
       [] {
         return InDemo(Registry(), [](VexSandbox& box) {
           WriteTestFile(box.Path("skill-lock.json"), "{}");
           std::filesystem::resize_file(box.Path("skill-lock.json"), (16 << 20) + 1);
           return box.Run({"list"});
         });
       }},
      {"failed to read config file: ...",
       [] {
         return InDemo(Registry(), [](VexSandbox& box) {
           std::filesystem::create_directories(box.root() + "/home/.vex-skill");
           ::mkfifo((box.root() + "/home/.vex-skill/config.json").c_str(), 0600);
           return box.Run({"install", "hello-skill"});
         });
       }},
      {"invalid installation directory \"...\": ...",
       [] {
         return InDemo(Registry(), [](VexSandbox& box) {
           return box.Run({"install", "hello-skill", "-d", "\xff"});
         });
       }},
  };
  return cases;
}

// The quote as a pattern over a run's output.
std::regex QuotePattern(const std::string& quote, const std::map<std::string, std::string>& hosts) {
  std::string pattern;
  size_t from = 0;
  for (std::sregex_iterator it(quote.begin(), quote.end(), Placeholder()), end; it != end; ++it) {
    pattern += EscapeRegex(quote.substr(from, it->position() - from)) + ".*?";
    from = it->position() + it->length();
  }
  pattern += EscapeRegex(quote.substr(from));
  for (const auto& [example, actual] : hosts) {
    const std::string escaped = EscapeRegex(example);
    const std::string replacement = EscapeRegex(actual);
    for (size_t at = 0; (at = pattern.find(escaped, at)) != std::string::npos; at += replacement.size()) {
      pattern.replace(at, escaped.size(), replacement);
    }
  }
  return std::regex(pattern);
}

std::vector<std::string> DocumentQuotes() {
  std::vector<std::string> quotes = MarkdownQuotes(ReadFile(std::string(VEX_SOURCE_DIR) + "/README.md"));
  for (std::string& q : ManPageQuotes(ReadFile(std::string(VEX_SOURCE_DIR) + "/scripts/gen-docs.sh"))) {
    quotes.push_back(std::move(q));
  }
  std::vector<std::string> messages;
  std::set<std::string> seen;
  for (std::string& q : quotes) {
    if (!ReadsLikeMessage(q) || kNotMessages.count(q) > 0 || !seen.insert(q).second) continue;
    messages.push_back(std::move(q));
  }
  return messages;
}

TEST(QuotedMessagesTest, EveryQuotedMessageIsOneTheToolPrints) {
  const std::vector<std::string> quotes = DocumentQuotes();
  ASSERT_GT(quotes.size(), 20u);
  const std::vector<std::string> literals = SourceLiterals();
  std::map<std::string, const RunCase*> by_quote;
  for (const RunCase& c : RunCases()) by_quote[c.quote] = &c;

  for (const std::string& quote : quotes) {
    auto it = by_quote.find(quote);
    if (it == by_quote.end()) {
      EXPECT_TRUE(WitnessedBySource(quote, literals))
          << "quoted, but neither a message of src/ nor a run case: " << quote;
      continue;
    }
    RunOutput run = it->second->run();
    EXPECT_TRUE(std::regex_search(run.output, QuotePattern(quote, run.hosts)))
        << "quoted:\n  " << quote << "\nprinted:\n"
        << run.output;
    by_quote.erase(it);
  }
  for (const auto& [quote, c] : by_quote)
    ADD_FAILURE() << "a run case the documents no longer quote: " << quote;
}

// The extraction itself: spans that wrap, plain blocks, man page requests.
TEST(QuotedMessagesTest, QuotesAreFoundWhereTheDocumentsPutThem) {
  const std::vector<std::string> md = MarkdownQuotes(
      "Text with `a wrapped\nspan` and `x`.\n\n```text\nfailed to do it\n```\n\n```sh\nvex-skill "
      "install\n```\n");
  EXPECT_EQ(md, (std::vector<std::string>{"a wrapped span", "x", "failed to do it"}));
  const std::vector<std::string> man =
      ManPageQuotes("# a comment\ncat <<'EOT'\n.B interrupted: nothing was \\-changed\nEOT\necho x\n");
  EXPECT_EQ(man, (std::vector<std::string>{"interrupted: nothing was -changed"}));
  std::vector<std::string> literals;
  CollectLiterals("a(\"failed to \"  // c\n  \"check %d skill(s)\\n\", 'x', R\"(raw \"q\")\"); /* \"no\" */",
                  &literals);
  EXPECT_EQ(literals, (std::vector<std::string>{"failed to check %d skill(s)\n"}));
  EXPECT_TRUE(WitnessedBySource("failed to check N skill(s)", literals));
  EXPECT_TRUE(WitnessedBySource("proxy <proxy> refused", {"proxy %s refused"}));
  EXPECT_FALSE(WitnessedBySource(
      "SSL certificate problem: unable to get local issuer certificate",
      {"tls: failed to verify certificate: x509: certificate signed by unknown authority"}));
}

}  // namespace
}  // namespace vex::testing
