// Repository-safe skill names.
//
// SanitizeName turns a name as a person wrote it (a directory name, a name on
// the command line, a name from the lock file) into a registry repository
// name: lower-case ASCII letters, digits and single hyphens, no separator at
// either end, at most MaxNameLength bytes. Pure functions; safe to call from
// any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/status.h"

namespace vex::skill {

// The most bytes a sanitised name may have.
inline constexpr size_t MaxNameLength = 128;
// Hexadecimal digits of the hash suffix that a truncated name ends with.
inline constexpr size_t HashLength = 6;

// "name cannot be empty" (kind kInvalid).
const base::Status& ErrEmptyName();
// "name cannot contain only non-ASCII characters" (kind kInvalid).
const base::Status& ErrNonASCIIOnly();
// True when `status` is, or wraps, one of the two errors above.
bool IsEmptyNameError(const base::Status& status);
bool IsNonASCIIOnlyError(const base::Status& status);

// The repository-safe form of `input`, or ErrEmptyName() / ErrNonASCIIOnly().
// Each code point outside [A-Za-z0-9_-] becomes one '-' (each byte of an
// invalid UTF-8 sequence counts as one code point), capitals become lower
// case ("CodeReview" is "codereview"); runs of '-' and '_' become
// one '-'; separators are trimmed from both ends; a result longer than
// MaxNameLength is cut and given a hash suffix (see truncateWithHash).
base::Result<std::string> SanitizeName(std::string_view input);

// Internal steps of SanitizeName, visible for tests.
//
// Every run of one or more '-' / '_' becomes a single '-'.
std::string mergeConsecutiveSeparators(std::string_view text);
// The first MaxNameLength-HashLength-1 bytes of `sanitized` with trailing
// separators trimmed, then '-' and the first HashLength hex digits of the
// SHA-256 of `original`.
std::string truncateWithHash(std::string_view sanitized, std::string_view original);

}  // namespace vex::skill
