#include <cmath>
#include <cstdlib>
#include <map>

#include "skill/validator.h"

namespace vex::skill {
namespace {

using base::json::Value;

Value StringList(const std::vector<std::string>& list, bool present) {
  if (!present) return nullptr;
  Value arr = Value::array();
  for (const std::string& s : list) arr.push_back(s);
  return arr;
}

Value IntValue(const std::string& written) {
  std::string s;
  for (char c : written) {
    if (c != '_') s += c;
  }
  bool negative = !s.empty() && s[0] == '-';
  std::string digits = (!s.empty() && (s[0] == '-' || s[0] == '+')) ? s.substr(1) : s;
  int base = 10;
  if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
    base = 16, digits = digits.substr(2);
  } else if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'o' || digits[1] == 'O')) {
    base = 8, digits = digits.substr(2);
  } else if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'b' || digits[1] == 'B')) {
    base = 2, digits = digits.substr(2);
  } else if (digits.size() > 1 && digits[0] == '0') {
    base = 8, digits = digits.substr(1);
  }
  errno = 0;
  char* end = nullptr;
  unsigned long long magnitude = std::strtoull(digits.c_str(), &end, base);
  if (errno == 0 && end != nullptr && *end == '\0' && !digits.empty()) {
    if (!negative) {
      if (magnitude <= static_cast<unsigned long long>(INT64_MAX)) return static_cast<int64_t>(magnitude);
      return static_cast<uint64_t>(magnitude);
    }
    if (magnitude <= static_cast<unsigned long long>(INT64_MAX)) return -static_cast<int64_t>(magnitude);
    if (magnitude == static_cast<unsigned long long>(INT64_MAX) + 1) return INT64_MIN;
  }
  return std::strtod(s.c_str(), nullptr);  // too large for an integer: kept as a float
}

base::Result<Value> FloatValue(const std::string& written) {
  double d;
  std::string lower;
  for (char c : written) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == ".nan") {
    d = NAN;
  } else if (lower == ".inf" || lower == "+.inf") {
    d = INFINITY;
  } else if (lower == "-.inf") {
    d = -INFINITY;
  } else {
    d = std::strtod(written.c_str(), nullptr);
  }
  if (std::isnan(d)) return base::Status::Invalid("json: unsupported value: NaN");
  if (std::isinf(d))
    return base::Status::Invalid(d > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf");
  // Whole numbers print without a fraction, as 1 rather than 1.0.
  if (d == std::trunc(d) && std::fabs(d) < 9.0e18) return Value(static_cast<int64_t>(d));
  return Value(d);
}

// A JSON object of members whose keys are unique and already in order.
// Appended directly: the ordered object's own insertion looks each key up
// first, which made a mapping of n keys cost n² (80,000 metadata keys took
// 20 s).
Value ObjectOfSorted(std::map<std::string, Value> members) {
  Value obj = Value::object();
  auto& list = obj.get_ref<Value::object_t&>();
  list.reserve(members.size());
  for (auto& [key, value] : members) list.push_back({key, std::move(value)});
  return obj;
}

}  // namespace

base::Result<Value> YamlValueToJson(const YamlValue& v) {
  switch (v.kind) {
    case YamlValue::Kind::kNull: return Value(nullptr);
    case YamlValue::Kind::kBool: return Value(v.text == "true" || v.text == "True" || v.text == "TRUE");
    case YamlValue::Kind::kInt: return IntValue(v.text);
    case YamlValue::Kind::kFloat: return FloatValue(v.text);
    case YamlValue::Kind::kString: return Value(v.text);
    case YamlValue::Kind::kSequence: {
      Value arr = Value::array();
      for (const YamlValue& item : v.items) {
        auto j = YamlValueToJson(item);
        if (!j.ok()) return j.status();
        arr.push_back(std::move(*j));
      }
      return arr;
    }
    case YamlValue::Kind::kMapping: {
      std::map<std::string, Value> sorted;
      for (const auto& [key, value] : v.entries) {
        if (key.kind != YamlValue::Kind::kString) {
          return base::Status::Invalid("json: unsupported type: map[interface {}]interface {}");
        }
        auto j = YamlValueToJson(value);
        if (!j.ok()) return j.status();
        sorted[key.text] = std::move(*j);
      }
      return ObjectOfSorted(std::move(sorted));
    }
  }
  return Value(nullptr);
}

base::Result<Value> FrontmatterToJson(const SkillFrontmatter& fm) {
  Value obj = Value::object();
  obj["Name"] = fm.Name;
  obj["Description"] = fm.Description;
  obj["Version"] = fm.Version;
  obj["License"] = fm.License;
  obj["Compatibility"] = StringList(fm.Compatibility, fm.CompatibilitySet);
  if (fm.MetadataSet) {
    std::map<std::string, Value> meta;
    for (const auto& [key, value] : fm.Metadata) {
      auto j = YamlValueToJson(value);
      if (!j.ok()) return j.status();
      meta.emplace(key, std::move(*j));
    }
    obj["Metadata"] = ObjectOfSorted(std::move(meta));
  } else {
    obj["Metadata"] = nullptr;
  }
  obj["AllowedTools"] = StringList(fm.AllowedTools, fm.AllowedToolsSet);
  return obj;
}

base::Result<Value> ValidationResultToJson(const ValidationResult& r) {
  Value obj = Value::object();
  obj["SkillMDValid"] = r.SkillMDValid;
  obj["SkillMDPath"] = r.SkillMDPath;
  obj["SensitiveFiles"] = StringList(r.SensitiveFiles, !r.SensitiveFiles.empty());
  obj["TotalSize"] = r.TotalSize;
  obj["FileCount"] = r.FileCount;
  obj["HasErrors"] = r.HasErrors;
  obj["Errors"] = StringList(r.Errors, !r.Errors.empty());
  obj["Warnings"] = StringList(r.Warnings, !r.Warnings.empty());
  if (r.Frontmatter) {
    auto fm = FrontmatterToJson(*r.Frontmatter);
    if (!fm.ok()) return fm.status();
    obj["Frontmatter"] = std::move(*fm);
  } else {
    obj["Frontmatter"] = nullptr;
  }
  if (r.Issues.empty()) {
    obj["Issues"] = nullptr;
  } else {
    Value issues = Value::array();
    for (const ValidationIssue& issue : r.Issues) {
      Value item = Value::object();
      item["Level"] = issue.Level;
      item["Message"] = issue.Message;
      issues.push_back(std::move(item));
    }
    obj["Issues"] = std::move(issues);
  }
  obj["SizeLimit"] = r.SizeLimit;
  obj["SizeLimitExceeded"] = r.SizeLimitExceeded;
  return obj;
}

}  // namespace vex::skill
