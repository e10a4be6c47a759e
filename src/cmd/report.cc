#include "cmd/report.h"

#include <sstream>
#include <vector>

#include "base/strings.h"
#include "ui/tabwriter.h"
#include "ui/yamlwriter.h"

namespace vex::cmd {

namespace {

const char* nameOf(Format f) {
  switch (f) {
    case Format::kText: return "text";
    case Format::kJson: return "json";
    case Format::kYaml: return "yaml";
  }
  return "";
}

}  // namespace

std::string formatNames(std::initializer_list<Format> allowed, std::string_view sep) {
  std::vector<std::string> names;
  for (Format f : allowed) names.emplace_back(nameOf(f));
  return base::Join(names, sep);
}

base::Result<Format> parseFormat(const std::string& value, std::initializer_list<Format> allowed) {
  for (Format f : allowed) {
    if (value == nameOf(f)) return f;
  }
  return base::Status::Invalid("invalid format: " + value +
                               ". Supported formats: " + formatNames(allowed, ", "));
}

base::Status writeDocument(std::ostream& out, Format format, const base::json::Value& doc) {
  if (format == Format::kYaml) {
    out << ui::YamlDocument(doc);
  } else {
    out << base::json::Write(doc) << "\n";
  }
  return streamStatus(out);
}

std::string alignedText(std::string_view tab_separated) {
  std::ostringstream table;
  ui::TabWriter w(table, 0, 2, ' ');
  w.Write(tab_separated);
  (void)w.Flush();  // a string stream does not fail
  std::string out;
  for (const std::string& line : base::Split(table.str(), '\n')) {
    std::string_view kept = line;
    while (!kept.empty() && kept.back() == ' ') kept.remove_suffix(1);
    out.append(kept);
    out += '\n';
  }
  out.pop_back();  // Split gives one piece after the final line break
  return out;
}

const base::Status& ErrUpdatesAvailable() {
  static const base::Status mark = base::Status::Error(base::ErrorKind::kReported, "updates are available");
  return mark;
}

base::Status streamStatus(std::ostream& out) {
  out.flush();
  if (!out) return base::Status::IOError("write error on standard output");
  return base::Status::OK();
}

}  // namespace vex::cmd
