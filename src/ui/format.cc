// The size, digest, duration and reference formats of the console lines.
#include "ui/format.h"

#include "base/strings.h"

namespace vex::ui {

std::string FormatSize(int64_t bytes) { return FormatSizeUpTo(bytes, 4); }

std::string FormatSizeUpTo(int64_t bytes, int largest) {
  static constexpr const char* kUnits[] = {"KB", "MB", "GB", "TB"};
  if (bytes < 1024) return base::Sprintf("%lld B", static_cast<long long>(bytes));
  int unit = 0;
  int64_t scale = 1024;
  while (unit + 1 < largest && unit + 1 < 4 && bytes >= scale * 1024) {
    scale *= 1024;
    ++unit;
  }
  return base::Sprintf("%.1f %s", static_cast<double>(bytes) / static_cast<double>(scale), kUnits[unit]);
}

std::string FormatDigest(std::string_view digest) {
  if (digest.size() < 20) return std::string(digest);
  size_t colon = digest.find(':');
  if (colon == std::string_view::npos) return std::string(digest.substr(0, 16)) + "...";
  std::string_view hex = digest.substr(colon + 1);
  if (hex.size() > 7)
    return std::string(digest.substr(0, colon)) + ":" + std::string(hex.substr(0, 7)) + "...";
  return std::string(digest);
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  const int64_t ns = d.count();
  constexpr int64_t kSecond = 1'000'000'000;
  if (ns < kSecond) return base::Sprintf("%.0fms", static_cast<double>(ns) / 1e6);
  if (ns < 60 * kSecond) return base::Sprintf("%.1fs", static_cast<double>(ns) / 1e9);
  const long long minutes = static_cast<long long>(static_cast<double>(ns) / 1e9 / 60);
  const long long seconds = (ns / kSecond) % 60;
  if (seconds == 0) return base::Sprintf("%lldm", minutes);
  return base::Sprintf("%lldm%llds", minutes, seconds);
}

std::string FormatRef(std::string_view registry, std::string_view ns, std::string_view name,
                      std::string_view version) {
  std::string out(registry);
  out += "/";
  if (!ns.empty()) {
    out += ns;
    out += "/";
  }
  out += name;
  out += ":";
  out += version;
  return out;
}

}  // namespace vex::ui
