#include "base/json.h"

#include "base/strings.h"

namespace vex::base::json {

std::string QuoteString(std::string_view text, bool escape_html) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size();) {
    DecodedRune d = DecodeRune(text, i);
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (d.rune == kInvalidRune && d.length == 1 && c >= 0x80) {
      out += "\\ufffd";
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || (escape_html && (c == '<' || c == '>' || c == '&'))) {
      out += Sprintf("\\u%04x", static_cast<unsigned>(c));
    } else if (d.rune == 0x2028 || d.rune == 0x2029) {
      out += Sprintf("\\u%04x", static_cast<unsigned>(d.rune));
    } else {
      out.append(text.substr(i, d.length));
    }
    i += d.length;
  }
  out += '"';
  return out;
}

namespace {

void WriteValue(const Value& v, const WriteOptions& opt, int depth, std::string& out);

void Newline(const WriteOptions& opt, int depth, std::string& out) {
  if (opt.indent <= 0) return;
  out += '\n';
  out.append(static_cast<size_t>(opt.indent * depth), ' ');
}

void WriteObject(const Value& v, const WriteOptions& opt, int depth, std::string& out) {
  if (v.empty()) {
    out += "{}";
    return;
  }
  out += '{';
  bool first = true;
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (!first) out += ',';
    first = false;
    Newline(opt, depth + 1, out);
    out += QuoteString(it.key(), opt.escape_html);
    out += opt.indent > 0 ? ": " : ":";
    WriteValue(it.value(), opt, depth + 1, out);
  }
  Newline(opt, depth, out);
  out += '}';
}

void WriteArray(const Value& v, const WriteOptions& opt, int depth, std::string& out) {
  if (v.empty()) {
    out += "[]";
    return;
  }
  out += '[';
  bool first = true;
  for (const auto& item : v) {
    if (!first) out += ',';
    first = false;
    Newline(opt, depth + 1, out);
    WriteValue(item, opt, depth + 1, out);
  }
  Newline(opt, depth, out);
  out += ']';
}

void WriteValue(const Value& v, const WriteOptions& opt, int depth, std::string& out) {
  switch (v.type()) {
    case Value::value_t::object: WriteObject(v, opt, depth, out); break;
    case Value::value_t::array: WriteArray(v, opt, depth, out); break;
    case Value::value_t::string: out += QuoteString(v.get_ref<const std::string&>(), opt.escape_html); break;
    default: out += v.dump(); break;  // numbers, booleans, null
  }
}

}  // namespace

std::string Write(const Value& value, const WriteOptions& options) {
  std::string out;
  WriteValue(value, options, 0, out);
  return out;
}

Result<Value> Parse(std::string_view text) {
  try {
    return Value::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    return Status::Invalid(e.what());
  }
}

const char* TypeName(const Value& v) {
  switch (v.type()) {
    case Value::value_t::object: return "object";
    case Value::value_t::array: return "array";
    case Value::value_t::string: return "string";
    case Value::value_t::boolean: return "bool";
    case Value::value_t::null: return "null";
    default: return "number";
  }
}

const Value* FindMember(const Value& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto exact = object.find(std::string(key));
  if (exact != object.end()) return &*exact;
  std::string lowered = ToLowerASCII(key);
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (ToLowerASCII(it.key()) == lowered) return &it.value();
  }
  return nullptr;
}

}  // namespace vex::base::json
