// The built-in `completion` command and the four shell scripts. Each script
// carries a table of the command tree (subcommands, flags, flags that take a
// value, the values a flag offers) and walks the words typed so far to find
// where the cursor is. Only the words of a positional argument that depend
// on the working directory (Command::complete_args) are asked of the binary
// while completing, through the hidden `__complete` command; the scripts read
// its answer as lines and never let the shell expand it.
#include <algorithm>
#include <cctype>
#include <set>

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
  std::vector<std::string> choices;
};

struct SubInfo {
  std::string name;
  std::string desc;
};

struct NodeInfo {
  std::string path;  // names below the root joined by spaces; "" for the root
  std::vector<SubInfo> subs;
  std::vector<FlagInfo> flags;
  bool dynamic_args = false;  // positional words come from `__complete`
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
    node.flags.push_back({"--" + f.name, f.shorthand.empty() ? "" : "-" + f.shorthand, f.usage,
                          f.type != FlagType::kBool, f.choices});
  }
  node.dynamic_args = static_cast<bool>(cmd.complete_args);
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
    out += "            valued=" + ShQuote(FlagWords(n, true)) + "\n";
    out += std::string("            dynamic=") + (n.dynamic_args ? "1" : "0") + " ;;\n";
  }
  out += "        *)\n            subs='' flags='' valued='' dynamic=0 ;;\n    esac\n}\n";
  return out;
}

// The values offered for a flag: `fn "<command path> <flag as typed>"` sets
// `choices`.
std::string ShellChoicesFunction(const std::string& fn, const std::vector<NodeInfo>& nodes) {
  std::string out = fn + "() {\n    case \"$1\" in\n";
  for (const NodeInfo& n : nodes) {
    for (const FlagInfo& f : n.flags) {
      if (f.choices.empty()) continue;
      out += "        " + ShQuote(n.path + " " + f.name);
      if (!f.shorthand.empty()) out += " | " + ShQuote(n.path + " " + f.shorthand);
      out += ") choices=" + ShQuote(base::Join(f.choices, " ")) + " ;;\n";
    }
  }
  out += "        *) choices='' ;;\n    esac\n}\n";
  return out;
}

// The word walk shared by the bash and zsh scripts: from the words before the
// cursor, find the command path and whether the cursor is on a flag's value.
std::string ShellWalk(const std::string& info_fn, const std::string& first, const std::string& words) {
  return "    local cmdpath='' subs='' flags='' valued='' dynamic=0 choices='' flag='' word i skip=0\n"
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
         "            -*) [[ \" $valued \" == *\" $word \"* ]] && skip=1 flag=$word; continue ;;\n"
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
  const std::string choices = "__" + id + "_flag_choices";
  const std::vector<NodeInfo> nodes = Tree(root);
  std::string out =
      "# bash completion for " + name + "\n# Load it with: source <(" + name + " completion bash)\n\n";
  out += ShellInfoFunction(info, nodes);
  out += "\n" + ShellChoicesFunction(choices, nodes);
  // The words come from the working directory (a cloned lock file): each is
  // read as a line and compared as a literal prefix, never handed to
  // `compgen -W`, which would expand $(...) in it.
  out += "\n__" + id +
         "_args() {\n"
         "    local prog=${COMP_WORDS[0]/#\\~/$HOME} word\n"
         "    local -a path\n"
         "    read -ra path <<< \"$1\"\n"
         "    while IFS= read -r word; do\n"
         "        [[ \"$word\" == \"$2\"* ]] && COMPREPLY+=(\"$word\")\n"
         "    done < <(\"$prog\" " +
         kCompleteCommandName + " \"${path[@]}\" 2>/dev/null)\n}\n";
  out += "\n__" + id +
         "_complete() {\n"
         "    local cword=$COMP_CWORD cur=\"${COMP_WORDS[COMP_CWORD]}\"\n";
  out += ShellWalk(info, "1", "COMP_WORDS");
  out +=
      "    COMPREPLY=()\n"
      "    if ((skip)); then\n"
      "        " +
      choices +
      " \"$cmdpath $flag\"\n"
      "        COMPREPLY=($(compgen -W \"$choices\" -- \"$cur\"))\n"
      "    elif [[ \"$cur\" == -* ]]; then\n"
      "        COMPREPLY=($(compgen -W \"$flags\" -- \"$cur\"))\n"
      "    elif [[ -n \"$subs\" ]]; then\n"
      "        COMPREPLY=($(compgen -W \"$subs\" -- \"$cur\"))\n"
      "    elif ((dynamic)); then\n"
      "        __" +
      id +
      "_args \"$cmdpath\" \"$cur\"\n"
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
  const std::string choices = "__" + id + "_flag_choices";
  const std::vector<NodeInfo> nodes = Tree(root);
  out += ShellInfoFunction(info, nodes);
  out += "\n" + ShellChoicesFunction(choices, nodes);
  // The main function is named like the file compinit autoloads (_<name>), so
  // the script works both sourced and installed in $fpath.
  const std::string fn = "_" + name;
  out += "\n" + fn + "() {\n    local cword=$CURRENT cur=\"${words[CURRENT]}\"\n";
  out += ShellWalk(info, "2", "words");
  // compadd takes the words of `__complete` as data and quotes what it
  // inserts.
  out +=
      "    if ((skip)); then\n"
      "        " +
      choices +
      " \"$cmdpath $flag\"\n"
      "        if [[ -n \"$choices\" ]]; then compadd -- ${=choices}; else _files; fi\n"
      "    elif [[ \"$cur\" == -* ]]; then\n"
      "        compadd -- ${=flags}\n"
      "    elif [[ -n \"$subs\" ]]; then\n"
      "        compadd -- ${=subs}\n"
      "    elif ((dynamic)); then\n"
      "        local -a args\n"
      "        args=(${(f)\"$(\"${words[1]/#\\~/$HOME}\" " +
      kCompleteCommandName +
      " ${=cmdpath} 2>/dev/null)\"})\n"
      "        compadd -- $args\n"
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
         "_args\n"
         "    set -l prog (commandline -opc)[1]\n"
         "    command $prog " +
         kCompleteCommandName + " (string split -n ' ' -- (__" + id +
         "_path)) 2>/dev/null\n"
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
      if (!f.choices.empty()) {
        out += " -x -a " + FishQuote(base::Join(f.choices, " "));
      } else if (f.takes_value) {
        out += " -r -F";
      }
      out += " -d " + FishQuote(f.usage) + "\n";
    }
    // The words of `__complete` are candidates as printed: fish quotes what
    // it inserts.
    if (n.dynamic_args) {
      out += "complete -c " + name + cond + " -f -a " + FishQuote("(__" + id + "_args)") + "\n";
    } else if (n.subs.empty()) {
      out += "complete -c " + name + cond + " -F\n";
    }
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
    std::string choices;
    for (const SubInfo& s : n.subs) subs.push_back(s.name);
    for (const FlagInfo& f : n.flags) {
      flags.push_back(f.name);
      if (!f.shorthand.empty()) flags.push_back(f.shorthand);
      if (f.takes_value) {
        valued.push_back(f.name);
        if (!f.shorthand.empty()) valued.push_back(f.shorthand);
      }
      if (f.choices.empty()) continue;
      choices += (choices.empty() ? "" : "; ") + PsQuote(f.name) + " = " + PsArray(f.choices);
      if (!f.shorthand.empty()) choices += "; " + PsQuote(f.shorthand) + " = " + PsArray(f.choices);
    }
    out += "        " + PsQuote(n.path) + " = @{ subs = " + PsArray(subs) + "; flags = " + PsArray(flags) +
           "; valued = " + PsArray(valued) + "; choices = @{" + choices + "}; dynamic = $" +
           (n.dynamic_args ? "true" : "false") + " }\n";
  }
  out +=
      "    }\n"
      "    $typed = @($commandAst.CommandElements | Where-Object { $_.Extent.EndOffset -lt $cursorPosition } "
      "|\n"
      "        Select-Object -Skip 1 | ForEach-Object { $_.ToString() })\n"
      "    $path = ''\n"
      "    $skip = $false\n"
      "    $flag = ''\n"
      "    foreach ($w in $typed) {\n"
      "        if ($skip) { $skip = $false; continue }\n"
      "        if ($w -eq '--') { break }\n"
      "        $entry = $info[$path]\n"
      "        if ($null -eq $entry) { break }\n"
      "        if ($w -like '-*=*') { continue }\n"
      "        if ($w -like '-*') { if ($entry.valued -contains $w) { $skip = $true; $flag = $w }; continue "
      "}\n"
      "        if ($entry.subs -contains $w) { if ($path) { $path = \"$path $w\" } else { $path = $w } }\n"
      "    }\n"
      "    $entry = $info[$path]\n"
      "    if ($null -eq $entry) { return }\n"
      "    $candidates = if ($skip) {\n"
      "        $entry.choices[$flag]\n"
      "    } elseif ($wordToComplete -like '-*') {\n"
      "        $entry.flags\n"
      "    } elseif ($entry.subs.Count -gt 0) {\n"
      "        $entry.subs\n"
      "    } elseif ($entry.dynamic) {\n"
      "        $program = $commandAst.CommandElements[0].Extent.Text\n"
      "        @(& $program " +
      std::string(kCompleteCommandName) +
      " @($path -split ' ') 2>$null)\n"
      "    }\n"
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

namespace {

// A word that stands for itself wherever a completion script puts it: on a
// command line of any of the four shells (no quoting, expansion, splatting
// or glob characters, not read as a flag) and as one line of
// `__complete`'s answer.
bool IsPlainWord(const std::string& w) {
  constexpr size_t kMaxWordBytes = 256;
  if (w.empty() || w.size() > kMaxWordBytes || !std::isalnum(static_cast<unsigned char>(w[0]))) return false;
  return std::all_of(w.begin(), w.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-';
  });
}

// The command `path` names below the root, by names and aliases; nullptr
// when one of them names none.
Command* FindByPath(Command& root, const std::vector<std::string>& path) {
  Command* cmd = &root;
  for (const std::string& word : path) {
    Command* next = nullptr;
    for (const auto& c : cmd->Commands()) {
      if (c->Name() == word || std::find(c->aliases.begin(), c->aliases.end(), word) != c->aliases.end()) {
        next = c.get();
        break;
      }
    }
    if (next == nullptr) return nullptr;
    cmd = next;
  }
  return cmd;
}

}  // namespace

std::unique_ptr<Command> NewCompleteCommand() {
  auto cmd = std::make_unique<Command>();
  cmd->use = std::string(kCompleteCommandName) + " [command path...]";
  cmd->short_desc = "Print the words a command's argument may take, for the completion scripts";
  cmd->hidden = true;
  cmd->run = [](Command& self, const std::vector<std::string>& path) {
    Command* target = FindByPath(*self.Root(), path);
    if (target == nullptr || !target->complete_args) return base::Status::OK();
    std::set<std::string> seen;
    std::string out;
    for (const std::string& word : target->complete_args()) {
      if (IsPlainWord(word) && seen.insert(word).second) out += word + "\n";
    }
    Emit(self.OutOrStdout(), out);
    return base::Status::OK();
  };
  return cmd;
}

}  // namespace vex::cli
