#include "registry/challenge.h"

#include <algorithm>
#include <set>

#include "base/strings.h"

namespace vex::registry {

namespace {

bool IsTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// A cursor over the header value.
class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}
  bool AtEnd() const { return pos_ >= s_.size(); }
  char Peek() const { return AtEnd() ? '\0' : s_[pos_]; }
  void Skip() { ++pos_; }
  size_t pos() const { return pos_; }
  void Reset(size_t pos) { pos_ = pos; }
  void SkipSpace() {
    while (!AtEnd() && (s_[pos_] == ' ' || s_[pos_] == '\t')) ++pos_;
  }
  std::string Token() {
    size_t start = pos_;
    while (!AtEnd() && IsTokenChar(s_[pos_])) ++pos_;
    return std::string(s_.substr(start, pos_ - start));
  }
  // A quoted-string with backslash escapes; false when unterminated.
  bool Quoted(std::string* out) {
    Skip();  // opening quote
    while (!AtEnd()) {
      char c = s_[pos_++];
      if (c == '"') return true;
      if (c == '\\' && !AtEnd()) c = s_[pos_++];
      out->push_back(c);
    }
    return false;
  }

 private:
  std::string_view s_;
  size_t pos_ = 0;
};

// Parses "name=value" pairs after a scheme until the next scheme starts.
// Returns false on a malformed parameter.
bool ParseParams(Scanner& sc, Challenge& ch) {
  while (true) {
    sc.SkipSpace();
    while (sc.Peek() == ',') {
      sc.Skip();
      sc.SkipSpace();
    }
    if (sc.AtEnd()) return true;
    size_t mark = sc.pos();
    std::string name = sc.Token();
    if (name.empty()) return false;
    sc.SkipSpace();
    if (sc.Peek() != '=') {
      sc.Reset(mark);  // the start of the next challenge
      return true;
    }
    sc.Skip();
    sc.SkipSpace();
    std::string value;
    if (sc.Peek() == '"') {
      if (!sc.Quoted(&value)) return false;
    } else {
      value = sc.Token();
      while (sc.Peek() == '=') {  // token68 padding
        value.push_back('=');
        sc.Skip();
      }
    }
    ch.params[base::ToLowerASCII(name)] = value;
    sc.SkipSpace();
    if (!sc.AtEnd() && sc.Peek() != ',') return false;
  }
}

}  // namespace

std::vector<Challenge> ParseChallenges(std::string_view header) {
  std::vector<Challenge> out;
  Scanner sc(header);
  while (true) {
    sc.SkipSpace();
    while (sc.Peek() == ',') {
      sc.Skip();
      sc.SkipSpace();
    }
    if (sc.AtEnd()) break;
    std::string scheme = sc.Token();
    if (scheme.empty()) break;
    Challenge ch;
    ch.scheme = base::ToLowerASCII(scheme);
    bool ok = ParseParams(sc, ch);
    out.push_back(std::move(ch));
    if (!ok) break;
  }
  return out;
}

std::vector<std::string> NormalizeScopes(const std::vector<std::string>& scopes) {
  std::map<std::pair<std::string, std::string>, std::set<std::string>> resources;
  std::set<std::string> plain;
  for (const std::string& scope : scopes) {
    if (scope.empty()) continue;
    size_t first = scope.find(':');
    size_t last = scope.rfind(':');
    if (first == std::string::npos || first == last) {
      plain.insert(scope);
      continue;
    }
    auto& actions = resources[{scope.substr(0, first), scope.substr(first + 1, last - first - 1)}];
    for (const std::string& a : base::Split(scope.substr(last + 1), ',')) {
      if (!a.empty()) actions.insert(a);
    }
  }
  std::vector<std::string> out(plain.begin(), plain.end());
  for (const auto& [res, actions] : resources) {
    if (actions.empty()) continue;
    std::string joined;
    if (actions.count("*")) {
      joined = "*";
    } else {
      for (const std::string& a : actions) joined += (joined.empty() ? "" : ",") + a;
    }
    out.push_back(res.first + ":" + res.second + ":" + joined);
  }
  std::sort(out.begin(), out.end());
  return out;
}

base::Result<std::string> ParseNextLink(std::string_view link) {
  if (link.empty() || link[0] != '<') {
    return base::Status::Invalid("invalid next link " + base::Quote(link) + ": missing '<'");
  }
  size_t close = link.find('>');
  if (close == std::string_view::npos) {
    return base::Status::Invalid("invalid next link " + base::Quote(link) + ": missing '>'");
  }
  return std::string(link.substr(1, close - 1));
}

}  // namespace vex::registry
