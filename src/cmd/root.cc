// The root command, the command prefix and the process entry. The framework
// always works with the name "vex-skill"; a different prefix reaches the user
// only through the rewriting below (usage block) and the error sink.
#include <cstdlib>
#include <iostream>

#include "base/interrupt.h"
#include "base/strings.h"
#include "cmd/commands.h"
#include "cmd/hide_password.h"
#include "cmd/report.h"
#include "cmd/root.h"
#include "ui/display.h"

namespace vex::cmd {

namespace {

constexpr const char* kPrefixEnv = "VELMORA_CLOUD_VEX_SKILL_COMPAT_MODE";

constexpr const char* kRootLong =
    "%s is a command-line tool for packaging, uploading, downloading, \n"
    "and extracting OCI artifacts. It exclusively supports Velmora Cloud VEX Enterprise Edition.";

}  // namespace

const std::string& CmdPrefix() {
  static const std::string prefix = [] {
    const char* env = std::getenv(kPrefixEnv);
    return env != nullptr && *env != '\0' ? std::string(env) : std::string(kDefaultCmdName);
  }();
  return prefix;
}

std::string rewriteCmdPrefix(const std::string& text, const std::string& prefix) {
  if (prefix == kDefaultCmdName) return text;
  if (text == kDefaultCmdName) return prefix;
  const std::string head = std::string(kDefaultCmdName) + " ";
  if (text.size() >= head.size() && text.compare(0, head.size(), head) == 0) {
    return prefix + text.substr(kDefaultCmdName.size());
  }
  return text;
}

std::string rewriteCmdPrefix(const std::string& text) { return rewriteCmdPrefix(text, CmdPrefix()); }

std::string fixCmdPath(const cli::Command& cmd) { return rewriteCmdPrefix(cmd.CommandPath()); }

std::string fixUseLine(const cli::Command& cmd) { return rewriteCmdPrefix(cmd.UseLine()); }

std::string ReplaceCmdName(const std::string& text, const std::string& prefix) {
  std::string out;
  size_t from = 0;
  for (size_t at; (at = text.find(kDefaultCmdName, from)) != std::string::npos;) {
    out.append(text, from, at - from);
    out += prefix;
    from = at + kDefaultCmdName.size();
  }
  out.append(text, from, std::string::npos);
  return out;
}

std::string DisplayErrorText(const std::string& text) {
  constexpr std::string_view kCommandHead = "unknown command ";
  constexpr std::string_view kSuggestions = "\n\nDid you mean this?\n";
  const size_t block = text.find(kSuggestions);
  if (text.starts_with(kCommandHead) && block != std::string::npos) {
    // The block lists command names, a tab before and a line break after
    // each: those two are the only control characters it may keep.
    const std::string names = text.substr(block + kSuggestions.size());
    std::string lines_removed = names;
    std::erase_if(lines_removed, [](char c) { return c == '\n'; });
    if (ui::DisplayText(lines_removed) == lines_removed) {
      return ui::DisplayText(text.substr(0, block)) + text.substr(block);
    }
  }
  return ui::DisplayText(text);
}

size_t compatErrWriter::Write(std::string_view data, base::Status* status) {
  const std::string text = ReplaceCmdName(std::string(data), prefix_);
  w_->write(text.data(), static_cast<std::streamsize>(text.size()));
  w_->flush();
  *status = w_->good() ? base::Status::OK() : base::Status::IOError("write to error stream failed");
  return data.size();
}

std::streamsize compatErrWriter::xsputn(const char* s, std::streamsize n) {
  base::Status st;
  Write(std::string_view(s, static_cast<size_t>(n)), &st);
  return st.ok() ? n : 0;
}

compatErrWriter::int_type compatErrWriter::overflow(int_type c) {
  if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
  char ch = traits_type::to_char_type(c);
  base::Status st;
  Write(std::string_view(&ch, 1), &st);
  return st.ok() ? c : traits_type::eof();
}

int compatErrWriter::sync() {
  w_->flush();
  return w_->good() ? 0 : -1;
}

std::unique_ptr<cli::Command> NewRootCommand(const std::string& prefix, const Services& services) {
  auto root = std::make_unique<cli::Command>();
  root->use = std::string(kDefaultCmdName);
  root->short_desc = "OCI artifact management tool for skills";
  root->long_desc = base::Sprintf(kRootLong, prefix.c_str());

  auto publish = NewPublishCommand(services);
  auto install = NewInstallCommand(services);
  auto update = NewUpdateCommand(services);
  auto show = NewShowCommand(services);
  auto search = NewSearchCommand(services);
  auto list = NewListCommand();
  auto validate = NewValidateCommand();
  auto restore = NewRestoreCommand(services);
  auto verify = NewVerifyCommand(services);
  auto remove = NewRemoveCommand();
  update->args = cli::MaximumNArgs(1);
  for (cli::Command* c : {update.get(), restore.get(), verify.get(), remove.get()}) {
    c->complete_args = installedSkillNames;
  }

  root->SetCommandPathFunc(
      [prefix](const cli::Command& c) { return rewriteCmdPrefix(c.CommandPath(), prefix); });
  root->SetUseLineFunc([prefix](const cli::Command& c) { return rewriteCmdPrefix(c.UseLine(), prefix); });
  root->version = FullVersion();
  root->SetVersionTemplate(prefix + " version %s\n");
  root->SetErrorTextFunc(DisplayErrorText);
  if (root->Flags().Lookup("version") == nullptr) {
    root->Flags().Bool("version", "v", false, "version for " + prefix);
  }
  root->AddCommand(std::move(publish));
  root->AddCommand(std::move(install));
  root->AddCommand(std::move(update));
  root->AddCommand(std::move(show));
  root->AddCommand(std::move(search));
  root->AddCommand(std::move(list));
  root->AddCommand(std::move(validate));
  root->AddCommand(std::move(restore));
  root->AddCommand(std::move(verify));
  root->AddCommand(std::move(remove));
  root->AddCommand(NewSignCommand(services));
  root->AddCommand(NewKeyCommand());
  root->Flags().Bool("help", "h", false, "help for " + prefix);
  root->AddCommand(NewVersionCommand());
  return root;
}

int Execute(int argc, char** argv, const Services& services) {
  const std::string& prefix = CmdPrefix();
  std::unique_ptr<cli::Command> root = NewRootCommand(prefix, services);
  // Lives until exit: the root writes its errors through it.
  static compatErrWriter compat_buf(&std::cerr, prefix);
  static std::ostream compat_err(&compat_buf);
  if (prefix != kDefaultCmdName) root->SetErr(&compat_err);

  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  HidePasswordArguments(*root, argc, argv);
  base::Status st = root->Execute(args);
  std::cout.flush();
  if (st.ok()) return 0;
  if (st.Is(ErrUpdatesAvailable())) return kExitUpdatesAvailable;
  if (st.IsInterrupted()) {
    // Work was undone after SIGINT, SIGTERM or SIGHUP: say what stayed, then
    // end by that signal, as its default action would have.
    std::cerr << DisplayErrorText(st.message()) << "\n";
    std::cerr.flush();
    base::InterruptScope::ReraiseIfInterrupted();
    return 1;
  }
  if (!st.IsReported()) {
    std::string text = st.message();
    if (prefix != kDefaultCmdName) text = ReplaceCmdName(text, prefix);
    std::cerr << DisplayErrorText(text) << "\n";
  }
  std::cerr.flush();
  return 1;
}

}  // namespace vex::cmd
