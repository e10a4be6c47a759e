#include <cctype>

#include "base/clock.h"
#include "base/sha256.h"
#include "registry/copy.h"

namespace vex::registry {

namespace {

bool Digits(std::string_view s, size_t pos, size_t n) {
  if (pos + n > s.size()) return false;
  for (size_t i = pos; i < pos + n; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
  }
  return true;
}

int Num(std::string_view s, size_t pos, size_t n) {
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) v = v * 10 + (s[i] - '0');
  return v;
}

// RFC 3339 date-time: YYYY-MM-DDTHH:MM:SS[.frac](Z|+HH:MM|-HH:MM), with the
// field ranges checked (seconds up to 60 for a leap second).
bool IsRFC3339(std::string_view s) {
  if (!Digits(s, 0, 4) || s.size() < 20 || s[4] != '-' || !Digits(s, 5, 2) || s[7] != '-' ||
      !Digits(s, 8, 2) || (s[10] != 'T' && s[10] != 't') || !Digits(s, 11, 2) || s[13] != ':' ||
      !Digits(s, 14, 2) || s[16] != ':' || !Digits(s, 17, 2)) {
    return false;
  }
  int year = Num(s, 0, 4), month = Num(s, 5, 2), day = Num(s, 8, 2);
  static const int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12 || day < 1 || day > kDays[month - 1]) return false;
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (month == 2 && day == 29 && !leap) return false;
  if (Num(s, 11, 2) > 23 || Num(s, 14, 2) > 59 || Num(s, 17, 2) > 60) return false;
  size_t pos = 19;
  if (s[pos] == '.') {
    size_t start = ++pos;
    while (pos < s.size() && std::isdigit(static_cast<unsigned char>(s[pos]))) ++pos;
    if (pos == start) return false;
  }
  if (pos >= s.size()) return false;
  if ((s[pos] == 'Z' || s[pos] == 'z') && pos + 1 == s.size()) return true;
  if ((s[pos] == '+' || s[pos] == '-') && pos + 6 == s.size() && Digits(s, pos + 1, 2) && s[pos + 3] == ':' &&
      Digits(s, pos + 4, 2)) {
    return Num(s, pos + 1, 2) <= 23 && Num(s, pos + 4, 2) <= 59;
  }
  return false;
}

// The empty config as the manifest names it: with its two bytes inline.
Descriptor InlineEmptyJSON() {
  Descriptor d = EmptyJSONDescriptor();
  d.data = std::string(kEmptyJSON);
  return d;
}

}  // namespace

base::Result<Descriptor> PackManifest(FileStore& store, const PackOptions& opts) {
  if (opts.artifact_type.empty()) return base::Status::Invalid("missing artifact type");
  std::map<std::string, std::string> annotations = opts.annotations;
  auto created = annotations.find(std::string(kAnnotationCreated));
  if (created == annotations.end()) {
    annotations[std::string(kAnnotationCreated)] = base::NowRFC3339();
  } else if (!IsRFC3339(created->second)) {
    return base::Status::Invalid("invalid date and time format: " + std::string(kAnnotationCreated) + ": " +
                                 created->second + " is not RFC 3339");
  }

  Descriptor config = InlineEmptyJSON();
  if (!store.Exists(config)) {
    base::Status st = store.PushBytes(config, kEmptyJSON);
    if (!st.ok()) return st.Wrap("failed to push config");
  }
  std::vector<Descriptor> layers = opts.layers;
  if (layers.empty()) layers.push_back(InlineEmptyJSON());

  base::json::Value manifest = base::json::Value::object();
  manifest["schemaVersion"] = 2;
  manifest["mediaType"] = std::string(kMediaTypeImageManifest);
  manifest["artifactType"] = opts.artifact_type;
  manifest["config"] = DescriptorToJson(config);
  base::json::Value layer_array = base::json::Value::array();
  for (const Descriptor& layer : layers) layer_array.push_back(DescriptorToJson(layer));
  manifest["layers"] = std::move(layer_array);
  if (!annotations.empty()) {
    base::json::Value ann = base::json::Value::object();
    for (const auto& [key, value] : annotations) ann[key] = value;
    manifest["annotations"] = std::move(ann);
  }
  std::string bytes = base::json::Write(manifest, {.indent = 0, .escape_html = true});

  Descriptor desc;
  desc.media_type = std::string(kMediaTypeImageManifest);
  desc.digest = base::Sha256Digest(bytes);
  desc.size = static_cast<int64_t>(bytes.size());
  desc.artifact_type = opts.artifact_type;
  desc.annotations = annotations;
  VEX_RETURN_IF_ERROR(store.PushBytes(desc, bytes));
  return desc;
}

}  // namespace vex::registry
