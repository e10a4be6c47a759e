// The built-in `completion` command and the four shell scripts. Each script
// carries a table of the command tree (subcommands, flags, flags that take a
// value) and walks the words typed so far to find where the cursor is, so no
// call back into the binary is needed while completing.
#include <algorithm>
#include <cctype>

#include "base/strings.h"
#include "cli/command.h"
#include "cli/executor.h"

namespace vex::cli {

namespace {

struct FlagInfo {
  std::string name;       // "--dir"
  std::string shorthand;  // "-d" or ""
  std::string usage;
  bool takes_value = false;
};

struct SubInfo {
  std::string name;
  std::string desc;
};

struct NodeInfo {
  std::string path;  // names below the root joined by spaces; "" for the root
  std::vector<SubInfo> subs;
  std::vector<FlagInfo> flags;
};

std::vector<SubInfo> ListSubs(const Command& cmd) {
  std::vector<SubInfo> subs;
  for (const auto& c : cmd.Commands()) {
    if (Executor::IsAvailable(*c) || Executor::IsBuiltinHelp(*c)) subs.push_back({c->Name(), c->short_desc});
  }
  std::sort(subs.begin(), subs.end(), [](const SubInfo& a, const SubInfo& b) { return a.name < b.name; });
  return subs;
}

void Collect(Command& cmd, const std::string& path, std::vector<NodeInfo>* out) {
  Executor::AddHelpFlags(&cmd);
  NodeInfo node;
  node.path = path;
  if (Executor::IsBuiltinHelp(cmd)) {
    for (const SubInfo& s : ListSubs(*cmd.Root())) {
      if (s.name != cmd.Name()) node.subs.push_back(s);
    }
  } else {
    node.subs = ListSubs(cmd);
  }
  for (const Flag& f : cmd.Flags().flags()) {
    if (f.hidden) continue;
    node.flags.push_back(
        {"--" + f.name, f.shorthand.empty() ? "" : "-" + f.shorthand, f.usage, f.type != FlagType::kBool});
  }
  std::sort(node.flags.begin(), node.flags.end(),
            [](const FlagInfo& a, const FlagInfo& b) { return a.name < b.name; });
  out->push_back(std::move(node));
  for (const auto& c : cmd.Commands()) {
    if (c->hidden) continue;
    Collect(*c, path.empty() ? c->Name() : path + " " + c->Name(), out);
  }
}

std::vector<NodeInfo> Tree(Command& root) {
  std::vector<NodeInfo> nodes;
  Collect(root, "", &nodes);
  return nodes;
}

// A shell identifier made from the program name ("vex-skill" -> "vex_skill").
std::string Ident(const std::string& name) {
  std::string out;
  for (char c : name) out += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return out;
}

std::string SubNames(const NodeInfo& n) {
  std::string out;
  for (const SubInfo& s : n.subs) out += (out.empty() ? "" : " ") + s.name;
  return out;
}

std::string FlagWords(const NodeInfo& n, bool valued_only) {
  std::string out;
  for (const FlagInfo& f : n.flags) {
    if (valued_only && !f.takes_value) continue;
    out += (out.empty() ? "" : " ") + f.name;
    if (!f.shorthand.empty()) out += " " + f.shorthand;
  }
  return out;
}

// Single-quoted for POSIX shells.
std::string ShQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// The `case` table shared by the bash and zsh scripts.
std::string ShellInfoFunction(const std::string& fn, const std::vector<NodeInfo>& nodes) {
  std::string out = fn + "() {\n    case \"$1\" in\n";
  for (const NodeInfo& n : nodes) {
    out += "        " + ShQuote(n.path) + ")\n";
    out += "            subs=" + ShQuote(SubNames(n)) + "\n";
    out += "            flags=" + ShQuote(FlagWords(n, false)) + "\n";
    out += "            valued=" + ShQuote(FlagWords(n, true)) + " ;;\n";
  }
  out += "        *)\n            subs='' flags='' valued='' ;;\n    esac\n}\n";
  return out;
}

// The word walk shared by the bash and zsh scripts: from the words before the
// cursor, find the command path and whether the cursor is on a flag's value.
std::string ShellWalk(const std::string& info_fn, const std::string& first, const std::string& words) {
  return "    local cmdpath='' subs='' flags='' valued='' word i skip=0\n"
         "    " +
         info_fn +
         " ''\n"
         "    for ((i = " +
         first +
         "; i < cword; i++)); do\n"
         "        word=\"${" +
         words +
         "[i]}\"\n"
         "        if ((skip)); then skip=0; continue; fi\n"
         "        case \"$word\" in\n"
         "            --) break ;;\n"
         "            -*=*) continue ;;\n"
         "            -*) [[ \" $valued \" == *\" $word \"* ]] && skip=1; continue ;;\n"
         "        esac\n"
         "        if [[ \" $subs \" == *\" $word \"* ]]; then\n"
         "            cmdpath=\"${cmdpath:+$cmdpath }$word\"\n"
         "            " +
         info_fn +
         " \"$cmdpath\"\n"
         "        fi\n"
         "    done\n";
}

}  // namespace

std::string BashCompletion(Command& root) {
  const std::string name = root.Name();
  const std::string id = Ident(name);
  const std::string info = "__" + id + "_command_info";
  std::string out =
      "# bash completion for " + name + "\n# Load it with: source <(" + name + " completion bash)\n\n";
  out += ShellInfoFunction(info, Tree(root));
  out += "\n__" + id +
         "_complete() {\n"
         "    local cword=$COMP_CWORD cur=\"${COMP_WORDS[COMP_CWORD]}\"\n";
  out += ShellWalk(info, "1", "COMP_WORDS");
  out +=
      "    COMPREPLY=()\n"
      "    ((skip)) && return 0\n"
      "    if [[ \"$cur\" == -* ]]; then\n"
      "        COMPREPLY=($(compgen -W \"$flags\" -- \"$cur\"))\n"
      "    elif [[ -n \"$subs\" ]]; then\n"
      "        COMPREPLY=($(compgen -W \"$subs\" -- \"$cur\"))\n"
      "    fi\n"
      "    return 0\n"
      "}\n\n"
      "complete -o default -F __" +
      id + "_complete " + name + "\n";
  return out;
}

std::string ZshCompletion(Command& root) {
  const std::string name = root.Name();
  const std::string id = Ident(name);
  const std::string info = "__" + id + "_command_info";
  std::string out = "#compdef " + name + "\n# zsh completion for " + name + "\n# Load it with: source <(" +
                    name + " completion zsh)  (after compinit)\n\n";
  out += ShellInfoFunction(info, Tree(root));
  // The main function is named like the file compinit autoloads (_<name>), so
  // the script works both sourced and installed in $fpath.
  const std::string fn = "_" + name;
  out += "\n" + fn + "() {\n    local cword=$CURRENT cur=\"${words[CURRENT]}\"\n";
  out += ShellWalk(info, "2", "words");
  out +=
      "    ((skip)) && { _files; return }\n"
      "    if [[ \"$cur\" == -* ]]; then\n"
      "        compadd -- ${=flags}\n"
      "    elif [[ -n \"$subs\" ]]; then\n"
      "        compadd -- ${=subs}\n"
      "    else\n"
      "        _files\n"
      "    fi\n"
      "}\n\n";
  out += "if [[ \"${funcstack[1]}\" == \"" + fn + "\" ]]; then\n    " + fn + " \"$@\"\nelse\n    compdef " +
         fn + " " + name + "\nfi\n";
  return out;
}

namespace {

std::string FishQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c == '\n' ? ' ' : c;
  }
  return out + "'";
}

}  // namespace

std::string FishCompletion(Command& root) {
  const std::string name = root.Name();
  const std::string id = Ident(name);
  const std::vector<NodeInfo> nodes = Tree(root);
  std::string out =
      "# fish completion for " + name + "\n# Load it with: " + name + " completion fish | source\n\n";
  out += "function __" + id + "_info --argument-names what cmdpath\n    switch \"$cmdpath\"\n";
  for (const NodeInfo& n : nodes) {
    out += "        case " + FishQuote(n.path) + "\n";
    out += "            switch $what\n";
    out += "                case subs\n                    printf '%s\\n' " + SubNames(n) + "\n";
    out += "                case valued\n                    printf '%s\\n' " + FlagWords(n, true) + "\n";
    out += "            end\n";
  }
  out += "    end\nend\n\n";
  out += "function __" + id +
         "_path\n"
         "    set -l tokens (commandline -opc)\n"
         "    set -e tokens[1]\n"
         "    set -l cmdpath\n"
         "    set -l skip 0\n"
         "    for t in $tokens\n"
         "        if test $skip = 1\n            set skip 0\n            continue\n        end\n"
         "        switch $t\n"
         "            case '--'\n                break\n"
         "            case '-*=*'\n                continue\n"
         "            case '-*'\n"
         "                if contains -- $t (__" +
         id +
         "_info valued \"$cmdpath\")\n                    set skip 1\n"
         "                end\n                continue\n"
         "        end\n"
         "        if contains -- $t (__" +
         id +
         "_info subs \"$cmdpath\")\n"
         "            set cmdpath (string join ' ' -- $cmdpath $t)\n"
         "        end\n"
         "    end\n"
         "    echo $cmdpath\n"
         "end\n\n"
         "function __" +
         id +
         "_at --argument-names want\n"
         "    set -l p (__" +
         id +
         "_path)\n"
         "    test \"$p\" = \"$want\"\n"
         "end\n\n"
         "complete -c " +
         name + " -f\n";
  for (const NodeInfo& n : nodes) {
    const std::string cond = " -n " + FishQuote("__" + id + "_at " + FishQuote(n.path));
    for (const SubInfo& s : n.subs) {
      out += "complete -c " + name + cond + " -a " + FishQuote(s.name) + " -d " + FishQuote(s.desc) + "\n";
    }
    for (const FlagInfo& f : n.flags) {
      out += "complete -c " + name + cond + " -l " + f.name.substr(2);
      if (!f.shorthand.empty()) out += " -s " + f.shorthand.substr(1);
      if (f.takes_value) out += " -r -F";
      out += " -d " + FishQuote(f.usage) + "\n";
    }
    if (n.subs.empty()) out += "complete -c " + name + cond + " -F\n";
  }
  return out;
}

namespace {

std::string PsQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

std::string PsArray(const std::vector<std::string>& items) {
  std::string out = "@(";
  for (size_t i = 0; i < items.size(); ++i) out += (i > 0 ? ", " : "") + PsQuote(items[i]);
  return out + ")";
}

}  // namespace

std::string PowerShellCompletion(Command& root) {
  const std::string name = root.Name();
  std::string out = "# powershell completion for " + name + "\n# Load it with: " + name +
                    " completion powershell | Out-String | Invoke-Expression\n\n";
  out += "Register-ArgumentCompleter -Native -CommandName " + PsQuote(name) +
         " -ScriptBlock {\n"
         "    param($wordToComplete, $commandAst, $cursorPosition)\n"
         "    $info = @{\n";
  for (const NodeInfo& n : Tree(root)) {
    std::vector<std::string> subs, flags, valued;
    for (const SubInfo& s : n.subs) subs.push_back(s.name);
    for (const FlagInfo& f : n.flags) {
      flags.push_back(f.name);
      if (!f.shorthand.empty()) flags.push_back(f.shorthand);
      if (f.takes_value) {
        valued.push_back(f.name);
        if (!f.shorthand.empty()) valued.push_back(f.shorthand);
      }
    }
    out += "        " + PsQuote(n.path) + " = @{ subs = " + PsArray(subs) + "; flags = " + PsArray(flags) +
           "; valued = " + PsArray(valued) + " }\n";
  }
  out +=
      "    }\n"
      "    $typed = @($commandAst.CommandElements | Where-Object { $_.Extent.EndOffset -lt $cursorPosition } "
      "|\n"
      "        Select-Object -Skip 1 | ForEach-Object { $_.ToString() })\n"
      "    $path = ''\n"
      "    $skip = $false\n"
      "    foreach ($w in $typed) {\n"
      "        if ($skip) { $skip = $false; continue }\n"
      "        if ($w -eq '--') { break }\n"
      "        $entry = $info[$path]\n"
      "        if ($null -eq $entry) { break }\n"
      "        if ($w -like '-*=*') { continue }\n"
      "        if ($w -like '-*') { if ($entry.valued -contains $w) { $skip = $true }; continue }\n"
      "        if ($entry.subs -contains $w) { if ($path) { $path = \"$path $w\" } else { $path = $w } }\n"
      "    }\n"
      "    if ($skip) { return }\n"
      "    $entry = $info[$path]\n"
      "    if ($null -eq $entry) { return }\n"
      "    $candidates = if ($wordToComplete -like '-*') { $entry.flags } else { $entry.subs }\n"
      "    $candidates | Where-Object { $_ -like \"$wordToComplete*\" } | ForEach-Object {\n"
      "        [System.Management.Automation.CompletionResult]::new($_, $_, 'ParameterValue', $_)\n"
      "    }\n"
      "}\n";
  return out;
}

namespace {

std::unique_ptr<Command> NewShellCommand(const std::string& shell, const std::string& long_desc,
                                         std::string (*script)(Command&)) {
  auto cmd = std::make_unique<Command>();
  cmd->use = shell;
  cmd->short_desc = "Generate the autocompletion script for " + shell;
  cmd->long_desc = long_desc;
  cmd->args = NoArgs();
  cmd->disable_flags_in_use_line = true;
  cmd->run = [script](Command& self, const std::vector<std::string>&) {
    Emit(self.OutOrStdout(), script(*self.Root()));
    return base::Status::OK();
  };
  return cmd;
}

}  // namespace

std::unique_ptr<Command> NewCompletionCommand(const std::string& root_name) {
  const std::string& n = root_name;
  auto cmd = std::make_unique<Command>();
  cmd->use = "completion";
  cmd->short_desc = "Generate the autocompletion script for the specified shell";
  cmd->long_desc = "Generate the autocompletion script for " + n +
                   " for the specified shell.\nSee each sub-command's help for details on how to use the "
                   "generated script.\n";
  cmd->args = NoArgs();
  cmd->AddCommand(NewShellCommand(
      "bash",
      "Generate the autocompletion script for the bash shell.\n\nTo load completions in your current shell "
      "session:\n\n\tsource <(" +
          n +
          " completion bash)\n\nTo load completions for every new session, "
          "run once:\n\n\t" +
          n + " completion bash > ~/.local/share/bash-completion/completions/" + n +
          "\n\nYou will need to start a new shell for this setup to take effect.\n",
      BashCompletion));
  cmd->AddCommand(NewShellCommand(
      "fish",
      "Generate the autocompletion script for the fish shell.\n\nTo load completions in your current shell "
      "session:\n\n\t" +
          n +
          " completion fish | source\n\nTo load completions for every new session, run "
          "once:\n\n\t" +
          n + " completion fish > ~/.config/fish/completions/" + n +
          ".fish\n\nYou will need to start a new shell for this setup to take effect.\n",
      FishCompletion));
  cmd->AddCommand(NewShellCommand(
      "powershell",
      "Generate the autocompletion script for powershell.\n\nTo load completions in your current shell "
      "session:\n\n\t" +
          n +
          " completion powershell | Out-String | Invoke-Expression\n\nTo load "
          "completions for every new session, add the output of the above command\nto your powershell "
          "profile.\n",
      PowerShellCompletion));
  cmd->AddCommand(NewShellCommand(
      "zsh",
      "Generate the autocompletion script for the zsh shell.\n\nIf shell completion is not already "
      "enabled in your environment you will need\nto enable it. You can execute the following once:\n\n"
      "\techo \"autoload -U compinit; compinit\" >> ~/.zshrc\n\nTo load completions in your current shell "
      "session:\n\n\tsource <(" +
          n +
          " completion zsh)\n\nTo load completions for every new session, "
          "run once:\n\n\t" +
          n + " completion zsh > \"${fpath[1]}/_" + n +
          "\"\n\nYou will need to start a new shell for this setup to take effect.\n",
      ZshCompletion));
  return cmd;
}

}  // namespace vex::cli
