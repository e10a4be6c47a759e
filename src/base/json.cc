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
    } else if ((d.rune >= 0x80 && d.rune <= 0x9f) || d.rune == 0x2028 || d.rune == 0x2029) {
      // C1 controls (a terminal may take U+009B for ESC [) and the line and
      // paragraph separators never leave as raw bytes.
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

namespace {

// Accepts every event, so that a second pass over a malformed text reaches
// the same error as the parser did and hands over the token it stopped at.
struct ErrorFinder {
  using number_integer_t = Value::number_integer_t;
  using number_unsigned_t = Value::number_unsigned_t;
  using number_float_t = Value::number_float_t;
  using string_t = Value::string_t;
  using binary_t = Value::binary_t;

  bool null() { return true; }
  bool boolean(bool) { return true; }
  bool number_integer(number_integer_t) { return true; }
  bool number_unsigned(number_unsigned_t) { return true; }
  bool number_float(number_float_t, const string_t&) { return true; }
  bool string(string_t&) { return true; }
  bool binary(binary_t&) { return true; }
  bool start_object(std::size_t) { return true; }
  bool key(string_t&) { return true; }
  bool end_object() { return true; }
  bool start_array(std::size_t) { return true; }
  bool end_array() { return true; }
  bool parse_error(std::size_t, const std::string& last_token, const nlohmann::json::exception& e) {
    message = e.what();
    token = last_token;
    return false;
  }

  std::string message;
  std::string token;
};

// The parser's message without the text it quotes: nlohmann's messages end
// lexer errors with "; last read: '<the bytes of the bad token>'", which for
// a configuration file can be a password. What stays is the position (line
// and column) and the reason.
std::string ParseErrorText(std::string_view text, const std::string& fallback) {
  ErrorFinder finder;
  Value::sax_parse(text.begin(), text.end(), &finder);
  std::string message = finder.message.empty() ? fallback : finder.message;
  if (message.starts_with("[json.exception.")) message.erase(0, message.find("] ") + 2);
  const std::string quoted = "; last read: '" + finder.token + "'";
  if (size_t at = message.find(quoted); !finder.message.empty() && at != std::string::npos) {
    message.erase(at, quoted.size());
  } else if (size_t cut = message.find("; last read: "); cut != std::string::npos) {
    message.resize(cut);  // not the token expected: drop everything from the quote on
  }
  return message;
}

}  // namespace

Result<Value> Parse(std::string_view text) {
  try {
    return Value::parse(text.begin(), text.end());
  } catch (const nlohmann::json::parse_error& e) {
    return Status::Invalid(ParseErrorText(text, e.what()));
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
