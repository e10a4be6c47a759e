// Reading the YAML frontmatter of SKILL.md into a SkillFrontmatter.
//
// YamlTree (libfyaml) reads the text into nodes; the typing rules (scalars of
// any YAML type kept as written for text fields, lists and maps checked by
// shape, repeated keys refused, aliases followed within a budget) are applied
// here while walking that tree.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <set>

#include "base/files.h"
#include "base/path.h"
#include "base/strings.h"
#include "skill/validator.h"
#include "skill/yaml_tree.h"

namespace vex::skill {
namespace {

constexpr char kTagPrefix[] = "tag:yaml.org,2002:";

// A decoding problem; collected as a message, turned into a Status at the edge.
struct DecodeError {
  std::string message;
};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The YAML 1.1 float form [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
// as a single forward scan: the text is a value from the user's file and may
// be megabytes long, which a backtracking regex engine would recurse through.
bool IsFloatText(std::string_view s) {
  size_t i = 0;
  auto digits = [&] {
    size_t start = i;
    while (i < s.size() && IsDigit(s[i])) ++i;
    return i - start;
  };
  auto take = [&](std::string_view chars) {
    if (i < s.size() && chars.find(s[i]) != std::string_view::npos) {
      ++i;
      return true;
    }
    return false;
  };
  take("+-");
  if (take(".")) {
    if (digits() == 0) return false;
  } else {
    if (digits() == 0) return false;
    if (take(".")) digits();
  }
  if (take("eE")) {
    take("+-");
    if (digits() == 0) return false;
  }
  return i == s.size();
}

bool IsSpecialFloat(const std::string& s) {
  static const std::set<std::string> kWords = {".inf",  ".Inf",  ".INF",  "+.inf", "+.Inf", "+.INF",
                                               "-.inf", "-.Inf", "-.INF", ".nan",  ".NaN",  ".NAN"};
  return kWords.count(s) > 0;
}

// Integer forms: decimal, 0x, 0o, 0b and a leading 0 for octal, with an
// optional sign and '_' separators.
bool IsIntText(const std::string& text) {
  std::string s;
  for (char c : text) {
    if (c != '_') s += c;
  }
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  if (i >= s.size()) return false;
  int base = 10;
  if (s.size() - i > 2 && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X')) {
    base = 16;
    i += 2;
  } else if (s.size() - i > 2 && s[i] == '0' && (s[i + 1] == 'o' || s[i + 1] == 'O')) {
    base = 8;
    i += 2;
  } else if (s.size() - i > 2 && s[i] == '0' && (s[i + 1] == 'b' || s[i + 1] == 'B')) {
    base = 2;
    i += 2;
  } else if (s.size() - i > 1 && s[i] == '0') {
    base = 8;
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    int d = (c >= '0' && c <= '9')   ? c - '0'
            : (c >= 'a' && c <= 'f') ? c - 'a' + 10
            : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                     : 99;
    if (d >= base) return false;
  }
  return true;
}

YamlValue::Kind ResolvePlain(const std::string& s) {
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return YamlValue::Kind::kNull;
  if (s == "true" || s == "True" || s == "TRUE" || s == "false" || s == "False" || s == "FALSE") {
    return YamlValue::Kind::kBool;
  }
  if (IsIntText(s)) return YamlValue::Kind::kInt;
  if (IsFloatText(s) || IsSpecialFloat(s)) return YamlValue::Kind::kFloat;
  return YamlValue::Kind::kString;
}

// How the decoder sees the tree: nodes by reference, their children through
// the tree.
struct Doc {
  const YamlTree& tree;
  const YamlNode& child(const YamlNode& node, size_t i) const { return tree.node(node.children[i]); }
};

YamlValue::Kind ScalarKind(const YamlNode& node) {
  if (node.type == YamlNode::Type::kEmpty) return YamlValue::Kind::kNull;
  if (node.tag.empty()) return node.plain ? ResolvePlain(node.text) : YamlValue::Kind::kString;
  if (node.tag.rfind(kTagPrefix, 0) == 0) {
    std::string t = node.tag.substr(sizeof(kTagPrefix) - 1);
    if (t == "null") return YamlValue::Kind::kNull;
    if (t == "bool") return YamlValue::Kind::kBool;
    if (t == "int") return YamlValue::Kind::kInt;
    if (t == "float") return YamlValue::Kind::kFloat;
  }
  return YamlValue::Kind::kString;  // quoted, !!str, or a tag of the user's own
}

bool IsScalar(const YamlNode& node) { return node.type == YamlNode::Type::kScalar; }
bool IsCollection(const YamlNode& node) {
  return node.type == YamlNode::Type::kSequence || node.type == YamlNode::Type::kMapping;
}

std::string ShortTag(const YamlNode& node) {
  switch (node.type) {
    case YamlNode::Type::kSequence: return "!!seq";
    case YamlNode::Type::kMapping: return "!!map";
    case YamlNode::Type::kEmpty: return "!!null";
    default: break;
  }
  switch (ScalarKind(node)) {
    case YamlValue::Kind::kNull: return "!!null";
    case YamlValue::Kind::kBool: return "!!bool";
    case YamlValue::Kind::kInt: return "!!int";
    case YamlValue::Kind::kFloat: return "!!float";
    default: return "!!str";
  }
}

// A scalar as a type error quotes it: whole when it is at most 10
// characters, else its first 7 and "..." (as common YAML decoders do), so
// that a long value, such as a key file taken for frontmatter, is not echoed.
std::string ShownValue(const std::string& value) {
  constexpr size_t kWhole = 10, kHead = 7;
  size_t chars = 0, head_bytes = 0;
  for (size_t i = 0; i < value.size(); ++chars) {
    i += base::DecodeRune(value, i).length;
    if (chars + 1 == kHead) head_bytes = i;
  }
  if (chars <= kWhole) return value;
  return value.substr(0, head_bytes) + "...";
}

DecodeError TypeError(const YamlNode& node, const std::string& target) {
  std::string what = ShortTag(node);
  if (IsScalar(node)) what += " `" + ShownValue(node.text) + "`";
  return DecodeError{
      base::Sprintf("line %d: cannot unmarshal %s into %s", node.line, what.c_str(), target.c_str())};
}

bool IsNullNode(const YamlNode& node) {
  return !IsCollection(node) && ScalarKind(node) == YamlValue::Kind::kNull;
}

// A mapping must not name the same scalar key twice.
std::optional<DecodeError> CheckUniqueKeys(const Doc& doc, const YamlNode& map) {
  std::map<std::string, int> seen;
  for (size_t i = 0; i + 1 < map.children.size(); i += 2) {
    const YamlNode& key = doc.child(map, i);
    if (IsCollection(key)) continue;
    // An empty key has no position of its own: it is where its mapping is.
    const int line = key.line != 0 ? key.line : map.line;
    auto [pos, inserted] = seen.emplace(key.text, line);
    if (!inserted) {
      return DecodeError{base::Sprintf("line %d: mapping key %s already defined at line %d", line,
                                       base::Quote(key.text).c_str(), pos->second)};
    }
  }
  return std::nullopt;
}

std::optional<DecodeError> DecodeString(const YamlNode& node, std::string* out) {
  if (IsNullNode(node)) {
    out->clear();
    return std::nullopt;
  }
  if (!IsScalar(node)) return TypeError(node, "string");
  *out = node.text;
  return std::nullopt;
}

// How a list field takes a single line of text, the form the public skill
// format writes it in ("compatibility: Requires Python 3.11+",
// "allowed-tools: Bash, Read, Write").
enum class ScalarList {
  kOneItem,  // the text is the list's one item, as written
  kSplit,    // the text is the list: its parts between commas and white space
};

bool IsToolSeparator(char c) { return c == ',' || c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Splits at commas and white space, dropping empty parts. A separator inside
// parentheses belongs to its part, so a tool with arguments such as
// "Bash(git add:*)" stays one tool.
std::vector<std::string> SplitToolList(const std::string& text) {
  std::vector<std::string> parts;
  std::string part;
  int depth = 0;
  for (char c : text) {
    if (c == '(') ++depth;
    if (c == ')' && depth > 0) --depth;
    if (depth == 0 && IsToolSeparator(c)) {
      if (!part.empty()) parts.push_back(std::move(part));
      part.clear();
      continue;
    }
    part += c;
  }
  if (!part.empty()) parts.push_back(std::move(part));
  return parts;
}

std::optional<DecodeError> DecodeStringList(const Doc& doc, const YamlNode& node, ScalarList scalar_form,
                                            std::vector<std::string>* out, bool* set) {
  out->clear();
  *set = false;
  if (IsNullNode(node)) return std::nullopt;
  if (IsScalar(node)) {
    if (scalar_form == ScalarList::kSplit) {
      *out = SplitToolList(node.text);
    } else {
      out->push_back(node.text);
    }
    *set = true;
    return std::nullopt;
  }
  if (node.type != YamlNode::Type::kSequence) return TypeError(node, "[]string");
  for (size_t i = 0; i < node.children.size(); ++i) {
    std::string item;
    if (auto err = DecodeString(doc.child(node, i), &item)) return err;
    out->push_back(std::move(item));
  }
  *set = true;
  return std::nullopt;
}

// Aliases let a short document stand for a huge (or, through a self
// reference, endless) tree; the budget and depth bound keep decoding finite.
struct DecodeBudget {
  size_t nodes_left;
  int depth = 0;
};

constexpr int kMaxDepth = 1000;

std::optional<DecodeError> DecodeValue(const Doc& doc, const YamlNode& node, YamlValue* out,
                                       DecodeBudget* budget);

std::optional<DecodeError> DecodeChild(const Doc& doc, const YamlNode& node, YamlValue* out,
                                       DecodeBudget* budget) {
  if (budget->nodes_left == 0) return DecodeError{"document contains excessive aliasing"};
  if (budget->depth >= kMaxDepth) return DecodeError{"document nests too deeply"};
  budget->nodes_left--;
  budget->depth++;
  auto err = DecodeValue(doc, node, out, budget);
  budget->depth--;
  return err;
}

std::optional<DecodeError> DecodeValue(const Doc& doc, const YamlNode& node, YamlValue* out,
                                       DecodeBudget* budget) {
  *out = YamlValue();
  switch (node.type) {
    case YamlNode::Type::kSequence:
      out->kind = YamlValue::Kind::kSequence;
      for (size_t i = 0; i < node.children.size(); ++i) {
        out->items.emplace_back();
        if (auto err = DecodeChild(doc, doc.child(node, i), &out->items.back(), budget)) return err;
      }
      return std::nullopt;
    case YamlNode::Type::kMapping:
      if (auto err = CheckUniqueKeys(doc, node)) return err;
      out->kind = YamlValue::Kind::kMapping;
      for (size_t i = 0; i + 1 < node.children.size(); i += 2) {
        out->entries.emplace_back();
        auto& [key, value] = out->entries.back();
        if (auto err = DecodeChild(doc, doc.child(node, i), &key, budget)) return err;
        if (auto err = DecodeChild(doc, doc.child(node, i + 1), &value, budget)) return err;
      }
      return std::nullopt;
    case YamlNode::Type::kScalar:
      out->kind = ScalarKind(node);
      if (out->kind != YamlValue::Kind::kNull) out->text = node.text;
      return std::nullopt;
    default: return std::nullopt;  // empty
  }
}

std::optional<DecodeError> DecodeMetadata(const Doc& doc, const YamlNode& node, SkillFrontmatter* fm,
                                          DecodeBudget* budget) {
  fm->Metadata.clear();
  fm->MetadataSet = false;
  if (IsNullNode(node)) return std::nullopt;
  if (node.type != YamlNode::Type::kMapping) return TypeError(node, "map[string]interface {}");
  if (auto err = CheckUniqueKeys(doc, node)) return err;
  for (size_t i = 0; i + 1 < node.children.size(); i += 2) {
    std::string key;
    if (auto err = DecodeString(doc.child(node, i), &key)) return err;
    YamlValue value;
    if (auto err = DecodeChild(doc, doc.child(node, i + 1), &value, budget)) return err;
    fm->Metadata[key] = std::move(value);  // a later equal key wins, as in a map assignment
  }
  fm->MetadataSet = true;
  return std::nullopt;
}

std::optional<DecodeError> DecodeField(const Doc& doc, const std::string& key, const YamlNode& value,
                                       SkillFrontmatter* fm, DecodeBudget* budget) {
  if (key == "name") return DecodeString(value, &fm->Name);
  if (key == "description") return DecodeString(value, &fm->Description);
  if (key == "version") return DecodeString(value, &fm->Version);
  if (key == "license") return DecodeString(value, &fm->License);
  if (key == "compatibility") {
    return DecodeStringList(doc, value, ScalarList::kOneItem, &fm->Compatibility, &fm->CompatibilitySet);
  }
  if (key == "allowed-tools") {
    return DecodeStringList(doc, value, ScalarList::kSplit, &fm->AllowedTools, &fm->AllowedToolsSet);
  }
  if (key == "metadata") return DecodeMetadata(doc, value, fm, budget);
  return std::nullopt;  // keys of no interest are ignored
}

std::optional<DecodeError> DecodeDocument(const Doc& doc, SkillFrontmatter* fm, DecodeBudget* budget) {
  const YamlNode* root = doc.tree.root();
  if (root == nullptr || IsNullNode(*root)) return std::nullopt;
  if (root->type != YamlNode::Type::kMapping) return TypeError(*root, "SkillFrontmatter");
  if (auto err = CheckUniqueKeys(doc, *root)) return err;
  for (size_t i = 0; i + 1 < root->children.size(); i += 2) {
    std::string key;
    if (auto err = DecodeString(doc.child(*root, i), &key)) return err;
    if (auto err = DecodeField(doc, key, doc.child(*root, i + 1), fm, budget)) return err;
  }
  return std::nullopt;
}

// The line of `text` (from 1) that byte `pos` is on; "\r\n", "\r" and "\n"
// each end a line, as in YAML.
int LineAt(const std::string& text, size_t pos) {
  int line = 1;
  for (size_t i = 0; i < pos && i < text.size(); ++i) {
    if (text[i] == '\n' || (text[i] == '\r' && (i + 1 >= text.size() || text[i + 1] != '\n'))) ++line;
  }
  return line;
}

// The first bytes of a file, and whether they are all of it.
struct FileHead {
  std::string text;
  bool complete = false;
};

// At most the first `limit` bytes of a regular file: SKILL.md may be of any
// size (a sparse file of gigabytes costs its owner nothing), and only its
// head can hold the frontmatter. A symbolic link is refused without being
// followed (O_NOFOLLOW), so a SKILL.md that points at a key or any other
// file of the user's is never read; a pipe or device is refused too.
base::Result<FileHead> ReadFileHead(const std::string& path, size_t limit) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd.valid()) {
    if (errno == ELOOP) return base::Status::Invalid("open " + path + ": is a symbolic link");
    return base::ErrnoStatus("open", path, errno);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return base::ErrnoStatus("stat", path, errno);
  if (!S_ISREG(st.st_mode)) return base::Status::Invalid("open " + path + ": not a regular file");
  // One byte more than the limit tells a file of exactly `limit` bytes from a longer one.
  std::string data;
  char buf[65536];
  while (data.size() <= limit) {
    ssize_t n = ::read(fd.get(), buf, std::min(sizeof buf, limit + 1 - data.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::ErrnoStatus("read", path, errno);
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  FileHead head;
  head.complete = data.size() <= limit;
  data.resize(std::min(data.size(), limit));
  head.text = std::move(data);
  return head;
}

}  // namespace

base::Result<SkillFrontmatter> DecodeFrontmatter(const std::string& yaml_text, int first_line) {
  SkillFrontmatter fm;
  std::optional<DecodeError> err;
  try {
    auto tree = YamlTree::Parse(yaml_text, first_line);
    if (!tree.ok()) {
      err = DecodeError{"yaml: " + tree.status().message()};
    } else {
      // A document without aliases has fewer nodes than bytes.
      DecodeBudget budget{std::max<size_t>(100000, yaml_text.size())};
      err = DecodeDocument(Doc{*tree}, &fm, &budget);
    }
  } catch (const std::exception& e) {  // e.g. allocation failure on absurd input
    err = DecodeError{e.what()};
  }
  if (err) return base::Wrap("failed to unmarshal YAML", base::Status::Invalid(err->message));
  return fm;
}

base::Result<std::optional<SkillFrontmatter>> Validator::ParseFrontmatter() const {
  auto head = ReadFileHead(base::JoinPath(source_dir_, "SKILL.md"), kMaxFrontmatterBytes);
  if (!head.ok()) return base::Wrap("failed to read SKILL.md", head.status());
  const std::string& text = head->text;
  if (text.size() < 3 || text.compare(0, 3, "---") != 0) return std::optional<SkillFrontmatter>();
  size_t close = text.find("\n---", 3);
  if (close == std::string::npos && !head->complete) {
    return base::Status::Invalid("frontmatter is not closed within the first " +
                                 base::ByteLimitText(kMaxFrontmatterBytes) + " of SKILL.md");
  }
  if (close == std::string::npos) return std::optional<SkillFrontmatter>();
  size_t begin = 3;
  size_t end = close + 1;  // the line feed before the closing line belongs to the YAML
  while (begin < end && (text[begin] == '\r' || text[begin] == '\n')) ++begin;
  auto fm = DecodeFrontmatter(text.substr(begin, end - begin), LineAt(text, begin));
  if (!fm.ok()) return fm.status();
  return std::optional<SkillFrontmatter>(std::move(fm).value());
}

}  // namespace vex::skill
