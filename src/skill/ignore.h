// .skillignore: the files of a skill directory that publishing leaves out.
//
// The file sits at the skill's root and holds patterns with the rules of a
// .gitignore file:
//  - one pattern a line; blank lines, and lines starting with '#', match
//    nothing; trailing spaces are dropped unless escaped ("\ "); a trailing
//    carriage return is dropped too;
//  - '!' in front re-includes what an earlier pattern left out; a file below
//    a directory that is left out cannot be re-included;
//  - a pattern ending in '/' matches only directories;
//  - a pattern with a '/' at its start or in its middle is anchored at the
//    skill's root; one without matches an entry's name at any depth;
//  - '*' matches any run of characters but '/', '?' one character but '/',
//    "[...]" one character of a set (ranges "a-z", "!" or "^" first to
//    negate, classes such as "[:digit:]"); '\' makes the next character
//    literal;
//  - "**" as a whole path element matches any number of directories:
//    "**/a" is a at any depth, "a/**/b" a/b, a/x/b, a/x/y/b; a trailing
//    "/**" matches everything inside ("a/**" is below a, not a itself);
//    "**" elsewhere in an element is one '*';
//  - the last pattern that matches an entry decides. Case-sensitive.
//
// The file is untrusted input (it comes with the tree): it is read only when
// it is a regular file (not a symbolic link) of at most kMaxIgnoreFileBytes
// holding at most kMaxIgnorePatterns patterns, and matching never backtracks
// beyond the last '*' or "**" seen: its cost grows with the lengths of
// pattern and path, never exponentially.
//
// IgnoreRules is an immutable value; its methods may be called from any
// thread.
#pragma once

#include <bitset>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"

namespace vex::skill {

inline constexpr std::string_view kIgnoreFileName = ".skillignore";
inline constexpr size_t kMaxIgnoreFileBytes = 64 * 1024;
inline constexpr size_t kMaxIgnorePatterns = 2000;

class IgnoreRules {
 public:
  IgnoreRules() = default;

  // The patterns of a .skillignore text. Errors: "more than 2000 patterns".
  static base::Result<IgnoreRules> Parse(std::string_view text);
  // The rules of skill_dir/.skillignore; none when there is no such file.
  // Errors read "failed to read .skillignore: <cause>", the cause being
  // "is a symbolic link, not followed", "not a regular file", "file larger
  // than 65536 bytes" or the read error, or Parse's error.
  static base::Result<IgnoreRules> Load(const std::string& skill_dir);

  bool empty() const { return rules_.empty(); }

  // Whether the patterns leave out the entry at rel (relative to the root,
  // '/' between elements, no trailing '/') or a directory above it.
  bool Ignored(std::string_view rel, bool is_dir) const;

  // What a publish leaves out, asked entry by entry by a walk that never
  // enters a directory left out (so the directories above rel are not
  // asked again): the root's .skillignore file always, the root's SKILL.md
  // never, anything else as the patterns decide for the entry itself.
  bool LeavesOut(std::string_view rel, bool is_dir) const;

 private:
  struct Token {
    enum class Kind { kChar, kAnyChar, kSet, kStar };
    Kind kind = Kind::kChar;
    char c = 0;
    std::bitset<256> set;  // kSet: the bytes it matches
  };
  struct Segment {
    enum class Kind { kGlob, kAnySegment, kGlobstar };
    Kind kind = Kind::kGlob;
    std::vector<Token> tokens;
    size_t min_length = 0;  // bytes a match needs at least (its tokens other than '*')
  };
  struct Rule {
    std::vector<Segment> segments;
    bool negate = false;
    bool dir_only = false;
    bool anchored = false;  // matched against the whole path; else one segment against the name
  };

  static bool parseLine(std::string_view line, Rule* rule);
  static bool matchSegment(const Segment& segment, std::string_view name);
  static bool matchPath(const std::vector<Segment>& segments, const std::vector<std::string_view>& elems);
  bool matchesHere(std::string_view rel, bool is_dir) const;

  std::vector<Rule> rules_;
};

}  // namespace vex::skill
