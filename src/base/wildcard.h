// The one wildcard match of the program: a pattern of single-item tokens
// and stars against a sequence, where a star takes any run of items (the
// empty run included) and every other token exactly one. On a mismatch
// only the last star seen takes one item more (the classic two-pointer
// match), so the cost is at most pattern length times sequence length,
// never exponential, however many stars a hostile pattern holds. That
// greedy choice is exact for such patterns: an earlier star never needs
// to give items back once a later one has matched.
//
// Used on bytes (the sensitive-name globs, a .skillignore element) and on
// path elements ("**" of a .skillignore). Header-only; pure.
#pragma once

#include <cstddef>

namespace vex::base {

// is_star(p): whether pattern token p is a star; matches(p, t): whether
// token p (not a star) matches item t.
template <typename IsStar, typename Matches>
bool WildcardMatch(size_t pattern_size, size_t text_size, const IsStar& is_star, const Matches& matches) {
  constexpr size_t kNone = static_cast<size_t>(-1);
  size_t p = 0, t = 0;
  size_t star = kNone, mark = 0;
  while (t < text_size) {
    if (p < pattern_size && is_star(p)) {
      star = p++;
      mark = t;
    } else if (p < pattern_size && matches(p, t)) {
      ++p;
      ++t;
    } else if (star != kNone) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern_size && is_star(p)) ++p;
  return p == pattern_size;
}

}  // namespace vex::base
