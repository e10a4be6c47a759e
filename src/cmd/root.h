// Pieces of the command shell that tests reach directly: the prefix
// rewriting, the error sink used under a non-default prefix, the version
// stamp rules and the root command. Start-up is single-threaded; the sink is
// used from the main thread only.
#pragma once

#include <memory>
#include <ostream>
#include <streambuf>
#include <string>
#include <string_view>

#include "base/status.h"
#include "cli/command.h"
#include "cmd/commands.h"

namespace vex::cmd {

// The name the framework always builds paths and messages with.
inline constexpr std::string_view kDefaultCmdName = "vex-skill";

// Replaces the default name at the head of a command path or use line by
// `prefix` ("vex-skill" alone, or "vex-skill " and the rest); anything else,
// and any later occurrence, is left alone.
std::string rewriteCmdPrefix(const std::string& text, const std::string& prefix);
// The same with CmdPrefix().
std::string rewriteCmdPrefix(const std::string& text);
// The command path and use line of `cmd` as the usage block shows them.
std::string fixCmdPath(const cli::Command& cmd);
std::string fixUseLine(const cli::Command& cmd);

// Every "vex-skill" in `text` replaced by `prefix`.
std::string ReplaceCmdName(const std::string& text, const std::string& prefix);

// The root's error sink under a non-default prefix: each chunk written to it
// is passed on to `w` in one write with every "vex-skill" replaced by the
// prefix. Callers write whole lines in one call so no name is split.
class compatErrWriter : public std::streambuf {
 public:
  compatErrWriter(std::ostream* w, std::string prefix) : w_(w), prefix_(std::move(prefix)) {}

  // Writes `data` rewritten; returns the size of `data` (not of what was
  // written) and sets *status to the inner write's result.
  size_t Write(std::string_view data, base::Status* status);

 protected:
  std::streamsize xsputn(const char* s, std::streamsize n) override;
  int_type overflow(int_type c) override;
  int sync() override;

 private:
  std::ostream* w_;
  std::string prefix_;
};

// An error text as the "Error:" line and the last line show it: control
// characters escaped as ui::DisplayText does (error texts carry registry
// answers, lock and configuration values), except the line breaks and tabs
// of the framework's "Did you mean this?" block of command names.
std::string DisplayErrorText(const std::string& text);

// The version stamp and commit rules over given build values (empty values
// fall back to the defaults / "unknown").
std::string FullVersionOf(std::string_view version, std::string_view commit);
std::string commitPartOf(std::string_view commit);

// The whole command tree, set up for `prefix`.
std::unique_ptr<cli::Command> NewRootCommand(const std::string& prefix, const Services& services = {});

}  // namespace vex::cmd
