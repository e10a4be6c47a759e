// Flag registration, value conversion and the parser. The parser follows the
// rules and error wording of the common Go flag library so that scripts and
// users see the messages they know: boolean flags take no separate value,
// "--" ends flag parsing, and flags may follow positional arguments.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <utility>

#include "base/strings.h"
#include "cli/command.h"
#include "cli/executor.h"

namespace vex::cli {

namespace {

// Go's strconv.ParseBool.
bool ParseBool(const std::string& text, bool* out) {
  static const char* const kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static const char* const kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (const char* t : kTrue) {
    if (text == t) return *out = true, true;
  }
  for (const char* f : kFalse) {
    if (text == f) return *out = false, true;
  }
  return false;
}

// Go's strconv.ParseInt with base 0: optional sign, then 0x/0o/0b prefixes or
// a leading 0 for octal. Returns "" on success, else the reason.
std::string ParseInt(const std::string& text, int* out) {
  std::string digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.erase(0, 1);
  }
  int base = 10;
  if (digits.size() > 2 && digits[0] == '0') {
    char p = static_cast<char>(digits[1] | 0x20);
    if (p == 'x') base = 16;
    if (p == 'o') base = 8;
    if (p == 'b') base = 2;
    if (base != 10) digits.erase(0, 2);
  }
  if (base == 10 && digits.size() > 1 && digits[0] == '0') {
    base = 8;
    digits.erase(0, 1);
  }
  if (digits.empty()) return "invalid syntax";
  long long value = 0;
  bool overflow = false;
  for (char c : digits) {
    int d = -1;
    if (c >= '0' && c <= '9') d = c - '0';
    if (c >= 'a' && c <= 'z') d = c - 'a' + 10;
    if (c >= 'A' && c <= 'Z') d = c - 'A' + 10;
    if (d < 0 || d >= base) return "invalid syntax";
    if (value > (LLONG_MAX - d) / base) {
      overflow = true;
    } else {
      value = value * base + d;
    }
  }
  if (negative) value = -value;
  if (overflow || value > INT_MAX || value < INT_MIN) return "value out of range";
  *out = static_cast<int>(value);
  return "";
}

// The %q of a single byte in Go: a quoted character literal.
std::string QuoteChar(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  if (c == '\'') return "'\\''";
  if (c == '\\') return "'\\\\'";
  if (u >= 0x20 && u < 0x7f) return std::string("'") + c + "'";
  return base::Sprintf("'\\x%02x'", u);
}

std::string TypeWord(const Flag& flag) {
  switch (flag.type) {
    case FlagType::kBool: return "";
    case FlagType::kString: return "string";
    case FlagType::kInt: return "int";
  }
  return "";
}

bool DefaultIsZero(const Flag& flag) {
  switch (flag.type) {
    case FlagType::kBool: return flag.default_text == "false";
    case FlagType::kString: return flag.default_text.empty();
    case FlagType::kInt: return flag.default_text == "0";
  }
  return true;
}

// A `name` in back quotes inside the usage text names the value in the flag
// list; the quotes are dropped from the text.
void UnquoteUsage(const Flag& flag, std::string* name, std::string* usage) {
  *usage = flag.usage;
  size_t open = usage->find('`');
  if (open != std::string::npos) {
    size_t close = usage->find('`', open + 1);
    if (close != std::string::npos) {
      *name = usage->substr(open + 1, close - open - 1);
      *usage = usage->substr(0, open) + *name + usage->substr(close + 1);
      return;
    }
  }
  *name = TypeWord(flag);
}

}  // namespace

void FlagSet::Bool(bool* target, const std::string& name, const std::string& shorthand, bool def,
                   const std::string& usage) {
  *target = def;
  Flag f{name, shorthand, usage, FlagType::kBool, def ? "true" : "false"};
  f.bool_target = target;
  flags_.push_back(std::move(f));
}

void FlagSet::String(std::string* target, const std::string& name, const std::string& shorthand,
                     const std::string& def, const std::string& usage) {
  *target = def;
  Flag f{name, shorthand, usage, FlagType::kString, def};
  f.string_target = target;
  flags_.push_back(std::move(f));
}

void FlagSet::Bool(const std::string& name, const std::string& shorthand, bool def,
                   const std::string& usage) {
  owned_.push_back(std::make_shared<bool>(def));
  Bool(owned_.back().get(), name, shorthand, def, usage);
}

void FlagSet::MarkSecret(const std::string& name) {
  if (Flag* f = Lookup(name)) f->secret = true;
}

void FlagSet::SetChoices(const std::string& name, std::vector<std::string> values) {
  if (Flag* f = Lookup(name)) f->choices = std::move(values);
}

void FlagSet::Int(int* target, const std::string& name, const std::string& shorthand, int def,
                  const std::string& usage) {
  *target = def;
  Flag f{name, shorthand, usage, FlagType::kInt, std::to_string(def)};
  f.int_target = target;
  flags_.push_back(std::move(f));
}

bool FlagSet::Changed(const std::string& name) const {
  for (const Flag& f : flags_) {
    if (f.name == name) return f.changed;
  }
  return false;
}

Flag* FlagSet::Lookup(const std::string& name) {
  for (Flag& f : flags_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

Flag* FlagSet::LookupShort(const std::string& shorthand) {
  if (shorthand.empty()) return nullptr;
  for (Flag& f : flags_) {
    if (f.shorthand == shorthand) return &f;
  }
  return nullptr;
}

bool FlagSet::HasVisible() const {
  return std::any_of(flags_.begin(), flags_.end(), [](const Flag& f) { return !f.hidden; });
}

base::Status FlagSet::Set(Flag* flag, const std::string& value) {
  std::string reason;
  switch (flag->type) {
    case FlagType::kBool: {
      bool b = false;
      if (!ParseBool(value, &b)) {
        reason = "strconv.ParseBool: parsing " + base::Quote(value) + ": invalid syntax";
      } else if (flag->bool_target != nullptr) {
        *flag->bool_target = b;
      }
      break;
    }
    case FlagType::kInt: {
      int n = 0;
      std::string why = ParseInt(value, &n);
      if (!why.empty()) {
        reason = "strconv.ParseInt: parsing " + base::Quote(value) + ": " + why;
      } else if (flag->int_target != nullptr) {
        *flag->int_target = n;
      }
      break;
    }
    case FlagType::kString:
      if (flag->string_target != nullptr) *flag->string_target = value;
      break;
  }
  if (!reason.empty()) {
    std::string shown =
        flag->shorthand.empty() ? "--" + flag->name : "-" + flag->shorthand + ", --" + flag->name;
    return base::Status::Invalid("invalid argument " + base::Quote(value) + " for " + base::Quote(shown) +
                                 " flag: " + reason);
  }
  flag->changed = true;
  return base::Status::OK();
}

namespace {

// One "--name", "--name=value" or "--name value" argument. *rest holds the
// arguments after it; a consumed value is removed from its front.
base::Status ParseLong(FlagSet* set, const std::string& arg, std::vector<std::string>* rest) {
  std::string name = arg.substr(2);
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    return base::Status::Invalid("bad flag syntax: " + arg);
  }
  size_t eq = name.find('=');
  bool has_value = eq != std::string::npos;
  std::string value = has_value ? name.substr(eq + 1) : "";
  if (has_value) name.resize(eq);
  Flag* flag = set->Lookup(name);
  if (flag == nullptr) return base::Status::Invalid("unknown flag: --" + name);
  if (!has_value) {
    if (flag->type == FlagType::kBool) {
      value = "true";
    } else if (!rest->empty()) {
      value = rest->front();
      rest->erase(rest->begin());
    } else {
      return base::Status::Invalid("flag needs an argument: " + arg);
    }
  }
  return set->Set(flag, value);
}

// One "-abc" group of shorthands; a value-taking shorthand takes the rest of
// the group ("-dvalue", "-d=value") or the next argument.
base::Status ParseShort(FlagSet* set, const std::string& arg, std::vector<std::string>* rest) {
  std::string shorts = arg.substr(1);
  while (!shorts.empty()) {
    char c = shorts[0];
    Flag* flag = set->LookupShort(std::string(1, c));
    if (flag == nullptr) {
      return base::Status::Invalid("unknown shorthand flag: " + QuoteChar(c) + " in -" + shorts);
    }
    std::string value;
    std::string next = shorts.substr(1);
    if (shorts.size() > 2 && shorts[1] == '=') {
      value = shorts.substr(2);
      next.clear();
    } else if (flag->type == FlagType::kBool) {
      value = "true";
    } else if (shorts.size() > 1) {
      value = shorts.substr(1);
      next.clear();
    } else if (!rest->empty()) {
      value = rest->front();
      rest->erase(rest->begin());
    } else {
      return base::Status::Invalid("flag needs an argument: " + QuoteChar(c) + " in -" + shorts);
    }
    VEX_RETURN_IF_ERROR(set->Set(flag, value));
    shorts = next;
  }
  return base::Status::OK();
}

}  // namespace

base::Status FlagSet::Parse(const std::vector<std::string>& args, std::vector<std::string>* positional) {
  std::vector<std::string> rest(args.begin(), args.end());
  while (!rest.empty()) {
    std::string arg = rest.front();
    rest.erase(rest.begin());
    if (arg.size() < 2 || arg[0] != '-') {
      positional->push_back(arg);
      continue;
    }
    if (arg == "--") {
      positional->insert(positional->end(), rest.begin(), rest.end());
      break;
    }
    base::Status st = arg[1] == '-' ? ParseLong(this, arg, &rest) : ParseShort(this, arg, &rest);
    if (!st.ok()) return st;
  }
  return base::Status::OK();
}

void FlagSet::ResetToDefaults() {
  for (Flag& f : flags_) {
    if (f.bool_target != nullptr) *f.bool_target = f.default_text == "true";
    if (f.string_target != nullptr) *f.string_target = f.default_text;
    if (f.int_target != nullptr) *f.int_target = std::atoi(f.default_text.c_str());
    f.changed = false;
  }
}

std::string FlagSet::FlagUsages() const {
  std::vector<const Flag*> sorted;
  for (const Flag& f : flags_) {
    if (!f.hidden) sorted.push_back(&f);
  }
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const Flag* a, const Flag* b) { return a->name < b->name; });

  struct Line {
    std::string head;
    std::string usage;
  };
  std::vector<Line> lines;
  size_t width = 0;
  for (const Flag* f : sorted) {
    Line line;
    line.head = f->shorthand.empty() ? "      --" + f->name : "  -" + f->shorthand + ", --" + f->name;
    std::string value_name;
    UnquoteUsage(*f, &value_name, &line.usage);
    if (!value_name.empty()) line.head += " " + value_name;
    width = std::max(width, line.head.size());
    if (!DefaultIsZero(*f)) {
      line.usage += f->type == FlagType::kString ? " (default " + base::Quote(f->default_text) + ")"
                                                 : " (default " + f->default_text + ")";
    }
    lines.push_back(std::move(line));
  }
  // Usage texts start three columns after the longest head; a multi-line
  // usage text keeps that column on its continuation lines.
  const size_t column = width + 3;
  std::string out;
  for (const Line& line : lines) {
    std::string usage;
    for (char c : line.usage) {
      usage += c;
      if (c == '\n') usage += std::string(column, ' ');
    }
    out += line.head + std::string(column - line.head.size(), ' ') + usage + "\n";
  }
  return out;
}

}  // namespace vex::cli
