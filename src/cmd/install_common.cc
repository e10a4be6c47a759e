#include "cmd/install_common.h"

#include <sys/stat.h>

#include <filesystem>
#include <system_error>

#include "base/files.h"
#include "base/strings.h"
#include "cmd/commands.h"
#include "oci/useragent.h"

namespace vex::cmd {

base::Result<std::vector<std::string>> listSkillTags(const registry::Context& ctx,
                                                     const std::string& registry, const std::string& ns,
                                                     const std::string& name, const std::string& username,
                                                     const std::string& password) {
  auto repo = oci::NewAuthenticatedRepo(registry, ns, name, username, password, FullVersion());
  if (!repo.ok()) return repo.status();
  auto tags = (*repo)->Tags(ctx);
  if (!tags.ok()) return tags.status().Wrap("failed to list tags");
  return tags;
}

void PullReporter::Attach(oci::Unpacker& unpacker) {
  unpacker.OnStage = [this](const std::string& stage) { onStage(stage); };
  unpacker.OnProgress = [this](const registry::Descriptor& desc) { onProgress(desc); };
}

void PullReporter::onStage(const std::string& stage) {
  if (stage == "pulling") {
    printer_.Step("📥", "Pulling %s", ref_.c_str());
    bar_ = ui::NewProgressBar(-1, "   Downloading", quiet_);
  } else if (stage == "extracting") {
    FinishBar();
    printer_.Step("📂", "Extracting to %s", install_path_.c_str());
  }
}

void PullReporter::onProgress(const registry::Descriptor& desc) {
  if (bar_) bar_->Add64(desc.size);
  if (desc.digest.empty()) return;
  std::lock_guard<std::mutex> lock(digest_mu_);
  digest_ = desc.digest;
}

void PullReporter::FinishBar() {
  if (bar_) bar_->Finish();
}

std::string PullReporter::digest() const {
  std::lock_guard<std::mutex> lock(digest_mu_);
  return digest_;
}

std::string withCmdPrefix(std::string_view text) {
  constexpr std::string_view kSlot = "%[1]s";
  std::string out;
  size_t pos = 0;
  for (size_t hit; (hit = text.find(kSlot, pos)) != std::string_view::npos; pos = hit + kSlot.size()) {
    out.append(text.substr(pos, hit - pos));
    out += CmdPrefix();
  }
  out.append(text.substr(pos));
  return out;
}

base::Status checkInstallName(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos) {
    return base::Status::Invalid(
        base::Sprintf("invalid skill name %s: the installation directory must be a single directory "
                      "inside the base directory",
                      base::Quote(name).c_str()));
  }
  return base::Status::OK();
}

bool installPathExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

base::Status removeInstallation(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec) {
    return base::Status::IOError("remove " + path + ": " + base::ErrnoText(ec.value()))
        .Wrap("failed to remove existing installation");
  }
  return base::Status::OK();
}

base::Status recordInstallation(const skill::SkillLockEntry& entry) {
  base::Status st = skill::UpdateLockFile(skill::kLockFileName, [&entry](skill::SkillLock& lock) {
    lock.AddOrUpdate(entry);
    return base::Status::OK();
  });
  if (st.ok()) return st;
  if (st.HasPhrase("failed to read lock file") || st.HasPhrase("failed to parse lock file")) {
    return st.Wrap("failed to load lock file");
  }
  return st.Wrap("failed to save lock file");
}

base::Status requireParams(const auth::ResolvedParams& p) {
  if (p.registry.empty()) {
    return base::Status::Invalid(
        "registry is required. Please set it via --registry flag or VEX_SKILL_REGISTRY environment variable");
  }
  if (p.namespace_.empty()) {
    return base::Status::Invalid(
        "namespace is required. Please set it via --namespace flag or VEX_SKILL_NAMESPACE environment "
        "variable");
  }
  if (p.username.empty()) {
    return base::Status::Invalid(
        "username is required. Please set it via --username flag or REGISTRY_USERNAME environment variable");
  }
  if (p.password.empty()) {
    return base::Status::Invalid(
        "password is required. Please set it via --password flag or REGISTRY_PASSWORD environment variable");
  }
  return base::Status::OK();
}

}  // namespace vex::cmd
