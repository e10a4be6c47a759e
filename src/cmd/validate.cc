// The validate command: checks a skill directory on the local disk and prints
// a text report (whose outcome is also the exit status) or JSON.
#include "cmd/validate.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <ostream>

#include "base/files.h"
#include "base/json.h"
#include "base/path.h"
#include "base/strings.h"
#include "cmd/commands.h"
#include "skill/validator.h"
#include "ui/display.h"
#include "ui/format.h"

namespace vex::cmd {
namespace {

// The validate command's flags.
struct ValidateOptions {
  std::string dir;
  std::string max_size;
  bool strict = false;
  std::string format;
};

bool EndsWith(const std::string& s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// A floating-point number (decimal, hexadecimal, "inf" or "nan") that fills
// the whole text.
bool ParseNumber(const std::string& text, double* out) {
  if (text.empty() || std::isspace(static_cast<unsigned char>(text[0]))) return false;
  errno = 0;
  char* end = nullptr;
  double d = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size()) return false;
  if (errno == ERANGE && std::isinf(d)) return false;
  *out = d;
  return true;
}

// Output of the text report, grouped by what the report says about them.
struct IssueSummary {
  std::vector<std::string> fm_errors;
  std::vector<std::string> fm_warnings;
  int errors = 0;
  int warnings = 0;
  bool name_invalid = false;
};

IssueSummary SummarizeIssues(const std::vector<skill::ValidationIssue>& issues) {
  IssueSummary s;
  for (const skill::ValidationIssue& issue : issues) {
    if (issue.IsError()) {
      s.errors++;
    } else {
      s.warnings++;
    }
    if (!issue.IsFrontmatterField()) continue;
    if (issue.IsError()) {
      s.fm_errors.push_back(issue.Message);
      if (issue.Field == skill::IssueField::kName) s.name_invalid = true;
    } else {
      s.fm_warnings.push_back(issue.Message);
    }
  }
  return s;
}

// The report quotes the skill's own text (names, versions, file names, the
// YAML reader's messages); every such value is shown with its control
// characters escaped.
void WriteFrontmatterFindings(std::ostream& out, const IssueSummary& s) {
  for (const std::string& e : s.fm_errors) out << "  ✗ " << ui::DisplayText(e) << "\n";
  for (const std::string& w : s.fm_warnings) out << "  ⚠ " << ui::DisplayText(w) << "\n";
}

void WriteFrontmatterLines(std::ostream& out, const skill::SkillFrontmatter& fm, const IssueSummary& s) {
  out << "  ✓ YAML frontmatter parsed successfully\n";
  if (!fm.Name.empty() && !fm.Description.empty() && !s.name_invalid) {
    out << "  ✓ Required fields: name ✓, description ✓\n";
  } else {
    if (fm.Name.empty()) out << "  ✗ Missing required field: name\n";
    if (fm.Description.empty()) out << "  ✗ Missing required field: description\n";
  }
  if (!fm.Name.empty()) {
    out << (s.name_invalid ? "  ✗ name format invalid: " : "  ✓ name format valid: ")
        << ui::DisplayText(fm.Name) << "\n";
  }
  WriteFrontmatterFindings(out, s);
}

void WriteSizeLine(std::ostream& out, const skill::ValidationResult& r) {
  std::string total = formatBytes(r.TotalSize);
  std::string limit = formatBytes(r.SizeLimit);
  if (r.SizeLimitExceeded) {
    out << "  ✗ Size: " << total << " (limit: " << limit << ") ✗\n";
  } else if (r.SizeLimit < 1) {
    out << "  ✓ Size: " << total << "\n";
  } else {
    out << "  ✓ Size: " << total << " (limit: " << limit << ") ✓\n";
  }
}

// The report says why validation failed; the command fails with nothing
// more to print.
base::Status ReportedFailure(std::ostream& out) {
  out.flush();
  return base::Status::Error(base::ErrorKind::kReported, "validation failed");
}

base::Status outputValidationText(std::ostream& out, const skill::ValidationResult& r, bool strict) {
  IssueSummary s = SummarizeIssues(r.Issues);
  out << "✓ Validating skill structure...\n";
  if (r.SkillMDValid) {
    out << "  ✓ SKILL.md exists and is valid\n";
  } else if (std::find(r.Errors.begin(), r.Errors.end(), skill::kSkillMDLinkError) != r.Errors.end()) {
    out << "  ✗ " << skill::kSkillMDLinkError << "\n";
  } else {
    out << "  ✗ SKILL.md: not found or empty\n";
  }
  if (r.Frontmatter) {
    WriteFrontmatterLines(out, *r.Frontmatter, s);
  } else if (r.SkillMDValid) {
    WriteFrontmatterFindings(out, s);
  }
  for (const std::string& f : r.SensitiveFiles) {
    out << "  ⚠ Sensitive file detected: " << ui::DisplayText(f) << "\n";
  }
  if (r.SensitiveFiles.empty()) out << "  ✓ No sensitive files detected\n";
  WriteSizeLine(out, r);
  out << "\n";

  if (r.HasErrors) {
    if (s.errors > 0 && s.warnings > 0) {
      out << base::Sprintf("Validation failed with %d error(s) and %d warning(s).\n", s.errors, s.warnings);
    } else if (s.errors > 0) {
      out << base::Sprintf("Validation failed with %d error(s).\n", s.errors);
    } else {
      out << base::Sprintf("Validation failed with %d warning(s).\n", s.warnings);
    }
    return ReportedFailure(out);
  }
  if (s.warnings > 0) {
    if (strict) {
      out << base::Sprintf("Validation passed but with %d warning(s) (strict mode).\n", s.warnings);
      return ReportedFailure(out);
    }
    out << base::Sprintf("Validation passed with %d warning(s).\n", s.warnings);
  } else {
    out << "Validation passed!\n";
  }
  out.flush();
  return base::Status::OK();
}

base::Status outputValidationJSON(std::ostream& out, const skill::ValidationResult& r) {
  auto value = skill::ValidationResultToJson(r);
  if (!value.ok()) return value.status();
  out << base::json::Write(*value) << "\n";
  out.flush();
  if (!out) return base::Status::IOError("write /dev/stdout: failed to write the report");
  return base::Status::OK();
}

base::Status runValidate(cli::Command& cmd, const ValidateOptions& opts) {
  auto max_size = parseSize(opts.max_size);
  if (!max_size.ok()) return base::Wrap("invalid max-size", max_size.status());

  auto abs = base::AbsolutePath(opts.dir);
  if (!abs.ok()) return base::Wrap("failed to resolve directory path", abs.status());
  struct stat st;
  if (::stat(abs->c_str(), &st) != 0) {
    if (errno == ENOENT) return base::Status::NotFound("directory does not exist: " + *abs);
    return base::Wrap("failed to stat directory", base::ErrnoStatus("stat", *abs, errno));
  }
  if (!S_ISDIR(st.st_mode)) return base::Status::Invalid("path is not a directory: " + *abs);

  auto result = skill::NewValidatorWithSize(*abs, *max_size).Validate();
  if (!result.ok()) return base::Wrap("validation failed", result.status());

  if (opts.format == "json") return outputValidationJSON(cmd.OutOrStdout(), *result);
  if (opts.format == "text") return outputValidationText(cmd.OutOrStdout(), *result, opts.strict);
  return base::Status::Invalid("invalid format: " + opts.format + " (supported: text, json)");
}

}  // namespace

base::Result<int64_t> parseSize(const std::string& text) {
  std::string s = base::TrimSpace(text);
  if (s.empty()) return base::Status::Invalid("size cannot be empty");
  std::string lower = base::ToLowerASCII(s);
  double multiplier = 1;
  std::string number = s;
  if (EndsWith(lower, "gb")) {
    multiplier = 1024.0 * 1024 * 1024;
    number = s.substr(0, s.size() - 2);
  } else if (EndsWith(lower, "mb")) {
    multiplier = 1024.0 * 1024;
    number = s.substr(0, s.size() - 2);
  } else if (EndsWith(lower, "kb")) {
    multiplier = 1024.0;
    number = s.substr(0, s.size() - 2);
  } else if (EndsWith(lower, "b")) {
    number = s.substr(0, s.size() - 1);
  }
  number = base::TrimSpace(number);
  if (number.empty()) return base::Status::Invalid("invalid size format: " + s);
  double value = 0;
  if (!ParseNumber(number, &value)) return base::Status::Invalid("invalid size number: " + s);
  double bytes = std::trunc(value * multiplier);
  // Out of range (or NaN) places no limit, like zero or a negative count.
  if (!(bytes >= -9223372036854775808.0 && bytes < 9223372036854775808.0)) return int64_t{0};
  return static_cast<int64_t>(bytes);
}

std::string formatBytes(int64_t bytes) { return ui::FormatSizeUpTo(bytes, 3); }

std::unique_ptr<cli::Command> NewValidateCommand() {
  auto cmd = std::make_unique<cli::Command>();
  cmd->use = "validate";
  cmd->short_desc = "Validate a skill directory";
  cmd->long_desc = "Validate the structure, metadata, and content of a skill directory.";
  cmd->args = cli::NoArgs();
  auto opts = std::make_shared<ValidateOptions>();
  cmd->run = [opts](cli::Command& c, const std::vector<std::string>&) { return runValidate(c, *opts); };
  cli::FlagSet& flags = cmd->Flags();
  flags.String(&opts->dir, "directory", "d", ".", "Skill directory path");
  flags.String(&opts->max_size, "max-size", "", "50MB", "Maximum size limit (supports MB/GB)");
  flags.Bool(&opts->strict, "strict", "", false, "Strict mode (treat warnings as failures)");
  flags.String(&opts->format, "format", "", "text", "Output format (text|json)");
  flags.SetChoices("format", {"text", "json"});
  return cmd;
}

}  // namespace vex::cmd
