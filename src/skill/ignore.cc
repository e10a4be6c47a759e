#include "skill/ignore.h"

#include <sys/stat.h>

#include <cctype>
#include <cerrno>

#include "base/files.h"
#include "base/path.h"
#include "base/wildcard.h"

namespace vex::skill {

namespace {

constexpr std::string_view kSkillMDName = "SKILL.md";

// The pattern split at each '/' that no '\' escapes; escapes stay in the
// pieces for the tokenizer.
std::vector<std::string_view> splitPattern(std::string_view pattern) {
  std::vector<std::string_view> pieces;
  size_t start = 0;
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '\\') {
      ++i;  // the next byte is literal, a '/' included
    } else if (pattern[i] == '/') {
      pieces.push_back(pattern.substr(start, i - start));
      start = i + 1;
    }
  }
  pieces.push_back(pattern.substr(start));
  return pieces;
}

// Whether byte c belongs to the class "[:name:]"; false for a name that is
// no class (the caller then refuses the pattern).
bool classByte(std::string_view name, unsigned char c, bool* known) {
  *known = true;
  if (name == "alnum") return std::isalnum(c) != 0;
  if (name == "alpha") return std::isalpha(c) != 0;
  if (name == "blank") return c == ' ' || c == '\t';
  if (name == "cntrl") return std::iscntrl(c) != 0;
  if (name == "digit") return std::isdigit(c) != 0;
  if (name == "graph") return std::isgraph(c) != 0;
  if (name == "lower") return std::islower(c) != 0;
  if (name == "print") return std::isprint(c) != 0;
  if (name == "punct") return std::ispunct(c) != 0;
  if (name == "space") return std::isspace(c) != 0;
  if (name == "upper") return std::isupper(c) != 0;
  if (name == "xdigit") return std::isxdigit(c) != 0;
  *known = false;
  return false;
}

// Trailing spaces go unless the last one is escaped.
std::string_view trimTrailingSpaces(std::string_view line) {
  while (!line.empty() && line.back() == ' ') {
    size_t backslashes = 0;
    for (size_t i = line.size() - 1; i > 0 && line[i - 1] == '\\'; --i) ++backslashes;
    if (backslashes % 2 == 1) break;
    line.remove_suffix(1);
  }
  return line;
}

std::vector<std::string_view> splitPath(std::string_view rel) {
  std::vector<std::string_view> elems;
  size_t start = 0;
  for (size_t slash = rel.find('/'); slash != std::string_view::npos; slash = rel.find('/', start)) {
    elems.push_back(rel.substr(start, slash - start));
    start = slash + 1;
  }
  elems.push_back(rel.substr(start));
  return elems;
}

std::string_view lastElement(std::string_view rel) {
  size_t slash = rel.rfind('/');
  return slash == std::string_view::npos ? rel : rel.substr(slash + 1);
}

}  // namespace

base::Result<IgnoreRules> IgnoreRules::Parse(std::string_view text) {
  IgnoreRules rules;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    Rule rule;
    if (parseLine(text.substr(start, end - start), &rule)) {
      if (rules.rules_.size() == kMaxIgnorePatterns) {
        return base::Status::Invalid("more than " + std::to_string(kMaxIgnorePatterns) + " patterns");
      }
      rules.rules_.push_back(std::move(rule));
    }
    start = end + 1;
  }
  return rules;
}

base::Result<IgnoreRules> IgnoreRules::Load(const std::string& skill_dir) {
  const std::string path = base::JoinPath(skill_dir, kIgnoreFileName);
  auto failed = [](const base::Status& st) {
    return st.Wrap("failed to read " + std::string(kIgnoreFileName));
  };
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return IgnoreRules();
    return failed(base::ErrnoStatus("lstat", path, errno));
  }
  if (S_ISLNK(st.st_mode)) return failed(base::Status::Invalid(path + ": is a symbolic link, not followed"));
  auto text = base::ReadRegularFile(path, static_cast<int64_t>(kMaxIgnoreFileBytes));
  if (!text.ok()) return failed(text.status());
  auto rules = Parse(*text);
  if (!rules.ok()) return failed(rules.status());
  return rules;
}

// One line of the file; false when it holds no pattern (blank, a comment,
// or a pattern that can never match, such as an unclosed "[").
bool IgnoreRules::parseLine(std::string_view line, Rule* rule) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.empty() || line.front() == '#') return false;
  line = trimTrailingSpaces(line);
  if (!line.empty() && line.front() == '!') {
    rule->negate = true;
    line.remove_prefix(1);
  }
  if (!line.empty() && line.back() == '/') {
    rule->dir_only = true;
    line.remove_suffix(1);
  }
  if (line.empty()) return false;

  std::vector<std::string_view> pieces = splitPattern(line);
  rule->anchored = pieces.size() > 1;
  if (rule->anchored && pieces.front().empty()) pieces.erase(pieces.begin());  // "/a": anchored, no element
  for (std::string_view piece : pieces) {
    if (piece.empty()) continue;  // "a//b" is "a/b"
    Segment seg;
    if (piece == "**") {
      if (!rule->segments.empty() && rule->segments.back().kind == Segment::Kind::kGlobstar) continue;
      seg.kind = Segment::Kind::kGlobstar;
      rule->segments.push_back(std::move(seg));
      continue;
    }
    for (size_t i = 0; i < piece.size(); ++i) {
      Token tok;
      const char c = piece[i];
      if (c == '\\') {
        tok.c = i + 1 < piece.size() ? piece[++i] : '\\';
      } else if (c == '?') {
        tok.kind = Token::Kind::kAnyChar;
      } else if (c == '*') {
        if (!seg.tokens.empty() && seg.tokens.back().kind == Token::Kind::kStar) continue;
        tok.kind = Token::Kind::kStar;
      } else if (c == '[') {
        tok.kind = Token::Kind::kSet;
        size_t j = i + 1;
        bool negate = false;
        if (j < piece.size() && (piece[j] == '!' || piece[j] == '^')) {
          negate = true;
          ++j;
        }
        bool closed = false;
        for (bool first = true; j < piece.size(); first = false) {
          unsigned char lo = static_cast<unsigned char>(piece[j]);
          if (lo == ']' && !first) {
            closed = true;
            break;
          }
          if (lo == '[' && j + 1 < piece.size() && piece[j + 1] == ':') {
            size_t end = piece.find(":]", j + 2);
            if (end == std::string_view::npos) return false;
            std::string_view name = piece.substr(j + 2, end - j - 2);
            bool known = false;
            for (int b = 0; b < 256; ++b) {
              if (classByte(name, static_cast<unsigned char>(b), &known)) tok.set.set(static_cast<size_t>(b));
              if (!known) return false;
            }
            j = end + 2;
            continue;
          }
          if (lo == '\\' && j + 1 < piece.size()) lo = static_cast<unsigned char>(piece[++j]);
          ++j;
          unsigned char hi = lo;
          if (j + 1 < piece.size() && piece[j] == '-' && piece[j + 1] != ']') {
            hi = static_cast<unsigned char>(piece[j + 1]);
            j += 2;
            if (hi == '\\' && j < piece.size()) hi = static_cast<unsigned char>(piece[j++]);
          }
          for (unsigned b = lo; b <= hi; ++b) tok.set.set(b);
        }
        if (!closed) return false;  // an unclosed set matches nothing, as in git
        if (negate) tok.set.flip();
        i = j;
      } else {
        tok.c = c;
      }
      if (tok.kind != Token::Kind::kStar) ++seg.min_length;
      seg.tokens.push_back(std::move(tok));
    }
    rule->segments.push_back(std::move(seg));
  }
  if (rule->segments.empty()) return false;
  // A trailing "**" after other elements is everything inside: at least one
  // more element, then any number.
  if (rule->segments.size() > 1 && rule->segments.back().kind == Segment::Kind::kGlobstar) {
    Segment any;
    any.kind = Segment::Kind::kAnySegment;
    rule->segments.insert(rule->segments.end() - 1, std::move(any));
  }
  // A lone "**" without a '/' is one '*'.
  if (!rule->anchored && rule->segments.front().kind == Segment::Kind::kGlobstar) {
    Segment star;
    Token tok;
    tok.kind = Token::Kind::kStar;
    star.tokens.push_back(tok);
    rule->segments.front() = std::move(star);
  }
  return true;
}

// The tokens against one path element: each token but '*' takes one byte.
bool IgnoreRules::matchSegment(const Segment& seg, std::string_view name) {
  if (seg.kind != Segment::Kind::kGlob) return true;
  if (name.size() < seg.min_length) return false;
  const std::vector<Token>& toks = seg.tokens;
  return base::WildcardMatch(
      toks.size(), name.size(), [&](size_t p) { return toks[p].kind == Token::Kind::kStar; },
      [&](size_t p, size_t t) {
        const Token& tok = toks[p];
        const auto c = static_cast<unsigned char>(name[t]);
        if (tok.kind == Token::Kind::kChar) return static_cast<unsigned char>(tok.c) == c;
        if (tok.kind == Token::Kind::kSet) return tok.set.test(c);
        return true;  // kAnyChar
      });
}

// The same one level up: path elements for bytes, "**" for '*'.
bool IgnoreRules::matchPath(const std::vector<Segment>& segs, const std::vector<std::string_view>& elems) {
  return base::WildcardMatch(
      segs.size(), elems.size(), [&](size_t p) { return segs[p].kind == Segment::Kind::kGlobstar; },
      [&](size_t p, size_t t) { return matchSegment(segs[p], elems[t]); });
}

bool IgnoreRules::matchesHere(std::string_view rel, bool is_dir) const {
  std::vector<std::string_view> elems;
  for (auto it = rules_.rbegin(); it != rules_.rend(); ++it) {
    const Rule& rule = *it;
    if (rule.dir_only && !is_dir) continue;
    bool hit = false;
    if (rule.anchored) {
      if (elems.empty()) elems = splitPath(rel);
      hit = matchPath(rule.segments, elems);
    } else {
      hit = matchSegment(rule.segments.front(), lastElement(rel));
    }
    if (hit) return !rule.negate;
  }
  return false;
}

bool IgnoreRules::Ignored(std::string_view rel, bool is_dir) const {
  if (rules_.empty()) return false;
  for (size_t slash = rel.find('/'); slash != std::string_view::npos; slash = rel.find('/', slash + 1)) {
    if (matchesHere(rel.substr(0, slash), true)) return true;
  }
  return matchesHere(rel, is_dir);
}

bool IgnoreRules::LeavesOut(std::string_view rel, bool is_dir) const {
  if (!is_dir && rel == kIgnoreFileName) return true;
  if (rel == kSkillMDName) return false;
  return !rules_.empty() && matchesHere(rel, is_dir);
}

}  // namespace vex::skill
