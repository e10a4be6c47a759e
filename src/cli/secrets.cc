// Finding the values of secret flags in an argument list, with the flags of
// the command the list runs.
#include <string>
#include <vector>

#include "cli/command.h"
#include "cli/executor.h"

namespace vex::cli {

namespace {

bool IsBool(const Flag* f) { return f != nullptr && f->type == FlagType::kBool; }

// "--name", "--name=value": the value of a secret flag, and whether the
// next argument is this flag's value. An unknown flag is taken to have no
// value, so that nothing after it is skipped.
bool ScanLong(FlagSet& flags, const std::vector<std::string>& argv, size_t i,
              std::vector<Command::ArgSpan>* out) {
  const std::string& arg = argv[i];
  const size_t eq = arg.find('=');
  const Flag* f = flags.Lookup(arg.substr(2, eq == std::string::npos ? std::string::npos : eq - 2));
  if (eq != std::string::npos) {
    if (f != nullptr && f->secret) out->push_back({i, eq + 1});
    return false;
  }
  if (f == nullptr || IsBool(f)) return false;
  if (f->secret && i + 1 < argv.size()) out->push_back({i + 1, 0});
  return true;
}

// A run of shorthands ("-qp", "-px", "-p=x"): the first that takes a value
// takes the rest of the argument, or the next argument when nothing is left.
bool ScanShort(FlagSet& flags, const std::vector<std::string>& argv, size_t i,
               std::vector<Command::ArgSpan>* out) {
  const std::string& arg = argv[i];
  for (size_t k = 1; k < arg.size(); ++k) {
    const Flag* f = flags.LookupShort(std::string(1, arg[k]));
    const bool rest_is_value = k + 1 < arg.size();
    if (f == nullptr) continue;
    if (IsBool(f)) {
      if (rest_is_value && arg[k + 1] == '=') return false;  // "-q=true"
      continue;
    }
    if (f->secret) {
      if (rest_is_value) {
        out->push_back({i, k + 1 + (arg[k + 1] == '=' ? 1 : 0)});
      } else if (i + 1 < argv.size()) {
        out->push_back({i + 1, 0});
      }
    }
    return !rest_is_value;
  }
  return false;
}

}  // namespace

std::vector<Command::ArgSpan> Command::SecretValues(const std::vector<std::string>& argv) {
  // The help and version flags the run adds change how "-hp x" reads.
  Executor::InitDefaults(Root());
  std::vector<std::string> rest;
  FlagSet& flags = Executor::Find(Root(), argv, &rest)->Flags();
  std::vector<ArgSpan> out;
  for (size_t i = 0; i < argv.size(); ++i) {
    const std::string& arg = argv[i];
    if (arg == "--") break;
    if (arg.size() < 2 || arg[0] != '-') continue;
    const bool next_is_value =
        arg[1] == '-' ? ScanLong(flags, argv, i, &out) : ScanShort(flags, argv, i, &out);
    if (next_is_value) ++i;
  }
  return out;
}

}  // namespace vex::cli
