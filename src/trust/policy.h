// The project's trust policy: which public keys the project trusts and
// which registries and namespaces install only what those keys signed. It
// lives in the "trust" section of the project file, vex-skill.json, which is
// committed beside skill-lock.json:
//
//   {
//     "trust": {
//       "keys": [
//         {"name": "release", "file": "keys/release.pub"},
//         {"name": "ci", "pem": "-----BEGIN PUBLIC KEY-----\n...\n-----END PUBLIC KEY-----\n"}
//       ],
//       "signed": [
//         {"registry": "registry.example.com", "namespace": "skills"},
//         {"registry": "registry.example.com", "namespace": "team-a", "keys": ["ci"]},
//         {"registry": "*"}
//       ]
//     }
//   }
//
// A key comes from a PEM "PUBLIC KEY" (ECDSA P-256) given inline or in a
// file below the project directory, opened without following any symbolic
// link. A rule of "signed" names a registry ("host[:port]", or "*" for
// every one) and optionally a namespace (absent or "*": every one) and the
// names of the keys it accepts (absent: every key). For one skill the most
// specific rule that matches decides: registry and namespace named, then
// the registry alone, then the namespace under "*", then "*" alone. No rule
// matching, or no project file, means no signature is asked for.
//
// The file is untrusted input too and read within bounds. Anything it holds
// that is not understood (an unknown member, a wrong type, a key that
// cannot be read) fails the load: a policy that cannot be read is an error,
// never an open door. A Policy is an immutable value, safe to share.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "trust/verifier.h"

namespace vex::trust {

inline constexpr char kProjectFileName[] = "vex-skill.json";
inline constexpr int64_t kMaxProjectFileBytes = 1 << 20;
inline constexpr size_t kMaxTrustedKeys = 64;
inline constexpr size_t kMaxPolicyRules = 1024;
// A key file's path below the project holds at most this many elements.
inline constexpr size_t kMaxKeyPathDepth = 16;

class Policy {
 public:
  // No policy: nothing is asked of any skill.
  Policy() = default;

  // The policy of the project at project_dir: the "trust" section of its
  // vex-skill.json, key files read below project_dir. No such file is the
  // empty policy. Errors read "invalid project file vex-skill.json: ..." or
  // "failed to read project file vex-skill.json: ...".
  static base::Result<Policy> Load(const std::string& project_dir);
  // The policy a project file's text holds; key files are read below the
  // directory dir_fd.
  static base::Result<Policy> Parse(std::string_view text, int dir_fd);

  // The keys one of which must have signed a skill from registry (host[:port])
  // and namespace; nullopt when the policy asks for no signature there.
  std::optional<std::vector<TrustedKey>> Required(std::string_view registry, std::string_view ns) const;
  bool empty() const { return rules_.empty(); }

 private:
  struct Rule {
    std::string registry;      // lower case; "*" for every one
    std::string ns;            // "*" for every one
    std::vector<size_t> keys;  // indices into keys_
  };
  std::vector<TrustedKey> keys_;
  std::vector<Rule> rules_;
};

}  // namespace vex::trust
