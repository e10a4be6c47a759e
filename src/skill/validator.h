// Validator: inspects a skill directory on disk before it is published or when
// the user asks for a check. It answers, in order: is there a usable SKILL.md,
// do any entries carry names that suggest secrets, how many files and bytes
// does the tree hold, does SKILL.md open with well-formed YAML frontmatter, and
// does the tree stay under an optional size limit. Findings are data in a
// ValidationResult; an operation fails only when the directory cannot be read.
// Nothing on disk is ever changed. What the skill's .skillignore leaves out
// (skill/ignore.h), like a .git directory, is neither counted nor checked.
//
// A Validator is a small immutable value built for one use; its methods share
// nothing and may be called from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/status.h"

namespace vex::skill {

// One YAML value as written in the frontmatter, with the type YAML resolves it
// to, so a caller can tell `author: Jane` from `author: 42` or a list.
struct YamlValue {
  enum class Kind { kNull, kBool, kInt, kFloat, kString, kSequence, kMapping };

  // Defined out of line (yaml_value.cc), where the type is complete: clang
  // with libstdc++ rejects the implicit members of a vector of pairs of the
  // type being defined.
  YamlValue();
  YamlValue(const YamlValue&);
  YamlValue(YamlValue&&) noexcept;
  YamlValue& operator=(const YamlValue&);
  YamlValue& operator=(YamlValue&&) noexcept;
  ~YamlValue();

  Kind kind = Kind::kNull;
  // Scalars: the text as written (quotes removed). Empty for null and collections.
  std::string text;
  std::vector<YamlValue> items;                          // kSequence
  std::vector<std::pair<YamlValue, YamlValue>> entries;  // kMapping, in document order

  bool IsString() const { return kind == Kind::kString; }
  bool IsNull() const { return kind == Kind::kNull; }
};

// The YAML block at the top of SKILL.md. Only read, never written.
struct SkillFrontmatter {
  std::string Name;
  std::string Description;
  std::string Version;
  std::string License;
  std::vector<std::string> Compatibility;
  // Keys sorted; values keep their YAML type and nesting.
  std::map<std::string, YamlValue> Metadata;
  std::vector<std::string> AllowedTools;

  // Whether the list or map was given as a collection (possibly empty), as
  // opposed to absent or null. Only the JSON report cares ([] against null).
  bool CompatibilitySet = false;
  bool MetadataSet = false;
  bool AllowedToolsSet = false;
};

// What part of the skill a finding is about, for readers that group them
// (the text report lists the frontmatter's findings under it).
enum class IssueField {
  kOther,        // the tree: sensitive files, the size limit, SKILL.md itself
  kFrontmatter,  // the frontmatter as a whole: unparsable or absent
  kName,
  kDescription,
  kVersion,
};

struct ValidationIssue {
  std::string Level;  // "error" or "warning"
  std::string Message;
  IssueField Field = IssueField::kOther;  // not part of the JSON report

  bool IsError() const { return Level == kIssueError; }
  bool IsFrontmatterField() const { return Field != IssueField::kOther; }

  static constexpr std::string_view kIssueError = "error";
};

// The outcome of one Validate. Empty lists mean "none" (written as null).
struct ValidationResult {
  bool SkillMDValid = false;
  std::string SkillMDPath;
  std::vector<std::string> SensitiveFiles;
  int64_t TotalSize = 0;
  int64_t FileCount = 0;
  bool HasErrors = false;
  std::vector<std::string> Errors;
  std::vector<std::string> Warnings;
  std::optional<SkillFrontmatter> Frontmatter;
  std::vector<ValidationIssue> Issues;
  int64_t SizeLimit = 0;
  bool SizeLimitExceeded = false;
};

// What a publish would create.
struct ManifestPreview {
  std::string MediaType;
  int LayerCount = 0;
  int64_t TotalSize = 0;
  std::map<std::string, std::string> Annotations;
};

struct SkillMDCheck {
  bool valid = false;
  std::string path;      // empty when SKILL.md does not exist
  bool is_link = false;  // SKILL.md is a symbolic link (never valid, never followed)
};

// The error finding for a SKILL.md that is a symbolic link. The layer would
// store the link itself, which installs as no file at all; and its target,
// wherever it points, is never read (it may be any file of the user's).
inline constexpr std::string_view kSkillMDLinkError =
    "SKILL.md: is a symbolic link; it would be published as a link, not as a file (replace it with a "
    "regular file)";

// How much of SKILL.md is read for its frontmatter.
inline constexpr size_t kMaxFrontmatterBytes = 1024 * 1024;

struct SizeEstimate {
  int64_t total_bytes = 0;
  int64_t file_count = 0;
};

struct SizeLimitCheck {
  bool exceeded = false;
  int64_t total_bytes = 0;
};

class Validator {
 public:
  Validator(std::string source_dir, int64_t max_size)
      : source_dir_(std::move(source_dir)), MaxSize(max_size) {}

  const std::string& sourceDir() const { return source_dir_; }

  // Fails only when the directory cannot be examined.
  base::Result<ValidationResult> Validate() const;
  // SKILL.md is looked up without following a symbolic link: a link is
  // reported (is_link), never opened.
  base::Result<SkillMDCheck> ValidateSkillMD() const;
  // Paths relative to the source directory, in walk order; empty when none.
  base::Result<std::vector<std::string>> DetectSensitiveFiles() const;
  // The files a publish refuses to ship unless told to: regular, non-empty
  // files whose names DetectSensitiveFiles would report, and every file
  // below a ".ssh" directory, except templates (a name part "example",
  // "sample", "template", "tmpl", "tpl", "dist" or "default", as in
  // .env.example), public keys (*.pub), source code and text (credentials.py,
  // credentials.md), and *.pem / *.key files that hold only certificates or
  // public keys. Paths relative to the source directory, in walk order.
  base::Result<std::vector<std::string>> DetectSecretFiles() const;
  base::Result<SizeEstimate> EstimateSize() const;
  // nullopt when SKILL.md has no frontmatter block. SKILL.md must be a
  // regular file: a symbolic link is refused without reading its target.
  // Only its first kMaxFrontmatterBytes are read: a frontmatter block that
  // opens there and does not close there fails ("frontmatter is not closed
  // within the first 1 MiB of SKILL.md"). The size counts stay those of
  // the whole file.
  base::Result<std::optional<SkillFrontmatter>> ParseFrontmatter() const;
  std::vector<ValidationIssue> ValidateFrontmatter(const SkillFrontmatter& frontmatter) const;
  SizeLimitCheck CheckSizeLimit(int64_t max_bytes) const;
  ManifestPreview PreviewManifest(const std::string& name, const std::string& version) const;

 private:
  std::string source_dir_;

 public:
  int64_t MaxSize;  // bytes; zero or negative: no limit
};

// A validator without a size limit.
Validator NewValidator(const std::string& source_dir);
Validator NewValidatorWithSize(const std::string& source_dir, int64_t max_size);

// Decodes the YAML text of a frontmatter block (without its "---" lines).
// Positions in errors count lines from first_line, the line of SKILL.md on
// which the text begins. Errors read "failed to unmarshal YAML: " and then
// "yaml: line L, column C: <what the parser found>" for malformed YAML,
// "line L: cannot unmarshal <tag> [`<value>`] into <type>" for a value of
// the wrong shape, or "line L: mapping key \"<key>\" already defined at line M".
base::Result<SkillFrontmatter> DecodeFrontmatter(const std::string& yaml_text, int first_line = 1);

// The JSON form of the reports: every field under its own name, in record
// order, absent lists and maps as null. Fails when a value has no JSON form
// (a nested mapping with non-string keys, an infinite or NaN number).
base::Result<base::json::Value> YamlValueToJson(const YamlValue& value);
base::Result<base::json::Value> FrontmatterToJson(const SkillFrontmatter& frontmatter);
base::Result<base::json::Value> ValidationResultToJson(const ValidationResult& result);

}  // namespace vex::skill
