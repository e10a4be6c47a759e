// The version stamp and the `version` subcommand.
#include "base/strings.h"
#include "cli/command.h"
#include "cmd/commands.h"
#include "cmd/root.h"

#include "version_stamp.h"  // VEX_GIT_COMMIT, written by the build (cmake/VersionStamp.cmake)

#ifndef VEX_VERSION
#define VEX_VERSION ""
#endif

namespace vex::cmd {

namespace {

// Set by the build; empty means the build left them unset.
constexpr std::string_view version = VEX_VERSION;
constexpr std::string_view gitCommit = VEX_GIT_COMMIT;

constexpr std::string_view kDefaultVersion = "1.0.0";
constexpr std::string_view kDefaultCommit = "f5ef75ec";

}  // namespace

std::string FullVersionOf(std::string_view v, std::string_view commit) {
  std::string out(v.empty() ? kDefaultVersion : v);
  out += "-";
  out += commit.empty() ? kDefaultCommit : commit;
  return out;
}

std::string commitPartOf(std::string_view commit) { return commit.empty() ? "unknown" : std::string(commit); }

std::string FullVersion() { return FullVersionOf(version, gitCommit); }

std::string commitPart() { return commitPartOf(gitCommit); }

std::unique_ptr<cli::Command> NewVersionCommand() {
  auto cmd = std::make_unique<cli::Command>();
  cmd->use = "version";
  cmd->short_desc = "Print version information";
  cmd->args = cli::NoArgs();
  cmd->run = [](cli::Command& self, const std::vector<std::string>&) {
    std::ostream& out = self.OutOrStdout();
    out << base::Sprintf("%s version %s\n", CmdPrefix().c_str(), FullVersion().c_str());
    out << base::Sprintf("  git commit: %s\n", commitPart().c_str());
    out.flush();
    return base::Status::OK();
  };
  return cmd;
}

}  // namespace vex::cmd
