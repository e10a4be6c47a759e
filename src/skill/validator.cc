#include "skill/validator.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/dir_walk.h"
#include "base/files.h"
#include "base/path.h"
#include "base/strings.h"
#include "skill/artifact.h"
#include "skill/ignore.h"
#include "skill/validator_sensitive.h"
#include "skill/version.h"

namespace vex::skill {
namespace {

// What one pass over the tree tells: the sensitive entries and the size.
struct TreeScan {
  std::vector<std::string> sensitive;
  SizeEstimate size;
};

// What .skillignore leaves out is not part of the skill: neither counted
// nor checked.
base::TreeWalkOptions SkillWalkOptions(const IgnoreRules& rules) {
  base::TreeWalkOptions options;
  options.leave_out = [&rules](const base::TreeEntry& e) {
    return rules.LeavesOut(e.rel, S_ISDIR(e.st.st_mode));
  };
  return options;
}

base::Result<TreeScan> ScanTree(const std::string& root, bool want_sensitive) {
  TreeScan scan;
  auto rules = IgnoreRules::Load(root);
  if (!rules.ok()) return rules.status();
  // The root is visited too: a tree given as a file is counted as that file.
  base::TreeWalkOptions options = SkillWalkOptions(*rules);
  options.visit_root = true;
  base::Status st = base::WalkTree(root, options, [&](const base::TreeEntry& e) {
    if (want_sensitive && internal::IsSensitiveEntry(e.name, e.rel)) scan.sensitive.push_back(e.rel);
    if (!S_ISDIR(e.st.st_mode)) {
      scan.size.total_bytes += e.st.st_size;
      scan.size.file_count++;
    }
    return base::Status::OK();
  });
  if (!st.ok()) return st;
  return scan;
}

bool IsNameText(const std::string& name) {
  if (name.empty() || name.front() == '-' || name.back() == '-') return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

void AddIssue(ValidationResult* r, const ValidationIssue& issue) {
  r->Issues.push_back(issue);
  if (issue.IsError()) {
    r->HasErrors = true;
    r->Errors.push_back(issue.Message);
  } else {
    r->Warnings.push_back(issue.Message);
  }
}

}  // namespace

Validator NewValidator(const std::string& source_dir) { return Validator(source_dir, 0); }

Validator NewValidatorWithSize(const std::string& source_dir, int64_t max_size) {
  return Validator(source_dir, max_size);
}

base::Result<SkillMDCheck> Validator::ValidateSkillMD() const {
  SkillMDCheck check;
  std::string path = base::JoinPath(source_dir_, "SKILL.md");
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return check;
    return base::Wrap("failed to stat SKILL.md", base::ErrnoStatus("lstat", path, errno));
  }
  check.path = path;
  if (S_ISLNK(st.st_mode)) {
    check.is_link = true;
    return check;
  }
  if (S_ISDIR(st.st_mode) || st.st_size == 0) return check;
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW));
  check.valid = fd.valid();
  return check;
}

base::Result<std::vector<std::string>> Validator::DetectSensitiveFiles() const {
  auto scan = ScanTree(source_dir_, true);
  if (!scan.ok()) return base::Wrap("failed to walk directory", scan.status());
  return std::move(scan->sensitive);
}

base::Result<std::vector<std::string>> Validator::DetectSecretFiles() const {
  auto rules = IgnoreRules::Load(source_dir_);
  if (!rules.ok()) return base::Wrap("failed to walk directory", rules.status());
  std::vector<std::string> secrets;
  base::Status st = base::WalkTree(source_dir_, SkillWalkOptions(*rules), [&](const base::TreeEntry& e) {
    if (!S_ISREG(e.st.st_mode) || e.st.st_size == 0) return base::Status::OK();  // nothing to leak
    internal::SecretCheck check = internal::ClassifySecret(e.name, e.rel);
    if (check == internal::SecretCheck::kUnlessPublicPEM) {
      auto pub = internal::HoldsOnlyPublicPEM(e.path);
      if (!pub.ok()) return pub.status();
      if (*pub) check = internal::SecretCheck::kNone;
    }
    if (check != internal::SecretCheck::kNone) secrets.push_back(e.rel);
    return base::Status::OK();
  });
  if (!st.ok()) return base::Wrap("failed to walk directory", st);
  return secrets;
}

base::Result<SizeEstimate> Validator::EstimateSize() const {
  auto scan = ScanTree(source_dir_, false);
  if (!scan.ok()) return base::Wrap("failed to estimate size", scan.status());
  return scan->size;
}

SizeLimitCheck Validator::CheckSizeLimit(int64_t max_bytes) const {
  SizeLimitCheck check;
  auto size = EstimateSize();
  if (!size.ok()) return check;  // an unreadable tree is not held against the limit
  check.total_bytes = size->total_bytes;
  check.exceeded = check.total_bytes > max_bytes;
  return check;
}

std::vector<ValidationIssue> Validator::ValidateFrontmatter(const SkillFrontmatter& fm) const {
  std::vector<ValidationIssue> issues;
  auto error = [&](IssueField field, std::string msg) { issues.push_back({"error", std::move(msg), field}); };
  // Lengths count characters, as the messages say and as skills written to
  // the public format's limits (1024 characters of description) expect.
  const size_t name_length = base::CountRunes(fm.Name);
  const size_t description_length = base::CountRunes(fm.Description);
  if (fm.Name.empty()) {
    error(IssueField::kName, "SKILL.md: missing required field 'name'");
  } else if (name_length > 64) {
    error(IssueField::kName,
          base::Sprintf("SKILL.md: field 'name' must be 1-64 characters, got %zu", name_length));
  } else {
    if (!IsNameText(fm.Name)) {
      error(IssueField::kName,
            "SKILL.md: field 'name' must match pattern ^[a-z0-9]([a-z0-9-]*[a-z0-9])?$ (lowercase "
            "alphanumeric with hyphens, cannot start/end with hyphen)");
    }
    if (fm.Name.find("--") != std::string::npos) {
      error(IssueField::kName, "SKILL.md: field 'name' cannot contain consecutive hyphens");
    }
  }
  if (fm.Description.empty()) {
    error(IssueField::kDescription, "SKILL.md: missing required field 'description'");
  } else if (description_length > 1024) {
    error(IssueField::kDescription,
          base::Sprintf("SKILL.md: field 'description' must be 1-1024 characters, got %zu",
                        description_length));
  }
  if (!fm.Version.empty() && !IsVersionText(fm.Version)) {
    issues.push_back({"warning",
                      "SKILL.md: field 'version' should be a valid semantic version (e.g., 1.0.0), got '" +
                          fm.Version + "'",
                      IssueField::kVersion});
  }
  return issues;
}

base::Result<ValidationResult> Validator::Validate() const {
  ValidationResult r;
  auto md = ValidateSkillMD();
  if (!md.ok()) return md.status();
  r.SkillMDValid = md->valid;
  r.SkillMDPath = md->path;
  if (md->is_link) {
    AddIssue(&r, {"error", std::string(kSkillMDLinkError)});
  } else if (!r.SkillMDValid) {
    r.HasErrors = true;
    r.Errors.push_back("SKILL.md not found or empty");
  }

  // One pass answers both the sensitive-file and the size question; a tree
  // that cannot be walked fails here, where the sensitive scan would.
  auto scan = ScanTree(source_dir_, true);
  if (!scan.ok()) return base::Wrap("failed to walk directory", scan.status());
  r.SensitiveFiles = std::move(scan->sensitive);
  if (!r.SensitiveFiles.empty()) {
    r.Warnings.push_back(base::Sprintf("Found %zu sensitive file(s)", r.SensitiveFiles.size()));
    for (const std::string& f : r.SensitiveFiles)
      r.Issues.push_back({"warning", "Sensitive file detected: " + f});
  }
  r.TotalSize = scan->size.total_bytes;
  r.FileCount = scan->size.file_count;

  if (r.SkillMDValid) {
    auto fm = ParseFrontmatter();
    if (!fm.ok()) {
      std::string cause = fm.status().message();
      r.Issues.push_back(
          {"error", "SKILL.md: failed to parse frontmatter: " + cause, IssueField::kFrontmatter});
      r.HasErrors = true;
      r.Errors.push_back("Failed to parse frontmatter: " + cause);
    } else if (!fm->has_value()) {
      r.Warnings.push_back("SKILL.md has no YAML frontmatter");
      r.Issues.push_back({"warning", "SKILL.md: no YAML frontmatter found", IssueField::kFrontmatter});
    } else {
      r.Frontmatter = std::move(*fm).value();
      for (const ValidationIssue& issue : ValidateFrontmatter(*r.Frontmatter)) AddIssue(&r, issue);
    }
  }

  if (MaxSize > 0) {
    r.SizeLimit = MaxSize;
    // The tree was just measured; a second walk would report the same total.
    r.SizeLimitExceeded = r.TotalSize > MaxSize;
    if (r.SizeLimitExceeded) {
      AddIssue(
          &r, {"error", base::Sprintf("Size limit exceeded: %lld bytes (limit: %lld bytes)",
                                      static_cast<long long>(r.TotalSize), static_cast<long long>(MaxSize))});
    }
  }
  return r;
}

ManifestPreview Validator::PreviewManifest(const std::string& name, const std::string& version) const {
  ManifestPreview p;
  p.MediaType = std::string(kArtifactTypeSkill);
  p.LayerCount = 1;
  auto size = EstimateSize();
  if (size.ok()) p.TotalSize = size->total_bytes;
  p.Annotations[std::string(kAnnotationSkillName)] = name;
  p.Annotations[std::string(kAnnotationSkillVersion)] = version;
  return p;
}

}  // namespace vex::skill
