#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/status.h"
#include "cmd/commands.h"
#include "cmd/install_common.h"
#include "skill/lock.h"
#include "ui/display.h"
#include "ui/tabwriter.h"
#include "ui/yamlwriter.h"

namespace vex::cmd {

namespace {

struct ListOptions {
  std::string directory;
  std::string format;
};

base::Status StreamStatus(std::ostream& out) {
  out.flush();
  if (!out) return base::Status::IOError("write error on standard output");
  return base::Status::OK();
}

base::Status outputListTable(std::ostream& out, const std::vector<skill::SkillLockEntry>& skills) {
  ui::TabWriter w(out, 0, 2, ' ');
  w.Write("NAME\tVERSION\tREGISTRY\tNAMESPACE\tINSTALLED_AT\tINSTALL_DIR\n");
  std::string rule;
  for (int i = 0; i < 116; ++i) rule += "\u2500";
  w.Write(rule + "\n");
  // Lock entries are anyone's text: each cell shows its control characters
  // (a tab or line break in a value would also break the columns).
  for (const skill::SkillLockEntry& s : skills) {
    std::string line;
    for (const std::string* cell : {&s.name, &s.version, &s.registry, &s.namespace_, &s.installed_at}) {
      line += ui::DisplayCell(*cell) + "\t";
    }
    w.Write(line + ui::DisplayCell(s.install_dir) + "\n");
  }
  return w.Flush();
}

base::Status outputListJSON(std::ostream& out, const std::vector<skill::SkillLockEntry>& skills) {
  base::json::Value array = base::json::Value::array();
  for (const skill::SkillLockEntry& s : skills) array.push_back(skill::EntryToJson(s));
  out << base::json::Write(array) << "\n";
  return StreamStatus(out);
}

base::Status outputListYAML(std::ostream& out, const std::vector<skill::SkillLockEntry>& skills) {
  std::vector<ui::YamlMapping> items;
  items.reserve(skills.size());
  for (const skill::SkillLockEntry& s : skills) {
    items.push_back({{"name", s.name},
                     {"version", s.version},
                     {"registry", s.registry},
                     {"namespace", s.namespace_},
                     {"digest", s.digest},
                     {"installedat", s.installed_at},
                     {"installdir", s.install_dir}});
    // As in the lock file and the JSON form: there only when pinned.
    if (s.pinned) items.back().push_back(ui::YamlField::Bool("pinned", true));
  }
  out << ui::YamlSequenceOfMappings(items);
  return StreamStatus(out);
}

base::Status runList(cli::Command& cmd, const ListOptions& opts) {
  if (opts.format != "table" && opts.format != "json" && opts.format != "yaml") {
    return base::Status::Invalid("invalid format: " + opts.format + ". Supported formats: table, json, yaml");
  }
  auto lock = loadSweptLock(opts.directory);
  if (!lock.ok()) return base::Wrap("failed to load lock file", lock.status());
  std::ostream& out = cmd.OutOrStdout();
  if (lock->skills.empty()) {
    out << "No skills installed.\n";
    out << "Tip: Use '" << CmdPrefix() << " install <skill-name>' to install a skill.\n";
    return StreamStatus(out);
  }
  if (opts.format == "json") return outputListJSON(out, lock->skills);
  if (opts.format == "yaml") return outputListYAML(out, lock->skills);
  return outputListTable(out, lock->skills);
}

}  // namespace

std::vector<std::string> installedSkillNames() {
  auto lock = skill::LoadLock(skill::kLockFileName);
  if (!lock.ok()) return {};
  std::vector<std::string> names;
  for (const skill::SkillLockEntry& e : lock->skills) names.push_back(e.name);
  return names;
}

std::unique_ptr<cli::Command> NewListCommand() {
  auto cmd = std::make_unique<cli::Command>();
  auto opts = std::make_shared<ListOptions>();
  cmd->use = "list";
  cmd->short_desc = "List installed skills";
  cmd->long_desc = "Display a list of all installed skills from skill-lock.json.";
  cmd->args = cli::NoArgs();
  // The directory is shown in the help for context only; the listing comes
  // from the lock file in the working directory alone.
  cmd->Flags().String(&opts->directory, "directory", "d", "./skills",
                      "Skill installation directory (for context display)");
  cmd->Flags().String(&opts->format, "format", "", "table", "Output format (table|json|yaml)");
  cmd->Flags().SetChoices("format", {"table", "json", "yaml"});
  cmd->run = [opts](cli::Command& c, const std::vector<std::string>&) { return runList(c, *opts); };
  return cmd;
}

}  // namespace vex::cmd
