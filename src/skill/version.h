// Ordering of version tags and the choice of the highest tag of a repository.
// Pure functions; safe to call from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vex::skill {

// 1 when v1 is higher, -1 when lower, 0 when equal. One leading lower-case
// 'v' is dropped from each; the rest is split at its first '-' or '+': the
// text before is the core, the text after a '-' up to any '+' the
// pre-release, and build metadata after '+' is ignored.
//
// Cores split at '.', and each part compares by the decimal integer at its
// start as scanf("%d") reads it (leading blanks, optional sign, digits;
// anything after is ignored). A part that does not read, overflows int64 or
// holds '_' in its digit run counts as 0; missing parts count as 0. So "1.2"
// equals "v1.2.0".
//
// With equal cores the precedence of SemVer decides: a version without a
// pre-release is higher than one with ("2.0.0" > "2.0.0-rc.1", "3" >
// "3-beta"); two pre-releases compare identifier by identifier (split at
// '.'): numeric identifiers numerically and below alphanumeric ones, others
// in ASCII order, and a shorter list of equal identifiers is lower.
int CompareVersions(std::string_view v1, std::string_view v2);

// Whether a tag is an attachment of another manifest, never a version: the
// registry convention names those "sha256-<hex>" with a suffix (".sig" for
// signatures) or without (a referrers index).
bool IsAttachmentTag(std::string_view tag);

// The version tags of `tags` (attachment tags and "latest" left out), each
// once, highest first by CompareVersions (equal versions in the order
// listed).
std::vector<std::string> VersionsHighestFirst(const std::vector<std::string>& tags);

// The highest of `tags` by CompareVersions, ignoring every tag equal to
// "latest" and every attachment tag. "" for an empty list (or one of
// attachment tags only); "latest" when only "latest" tags exist.
// Of several equally high tags the first listed wins (for up to 12 tags).
std::string SelectLatestVersion(const std::vector<std::string>& tags);

// Whether a frontmatter version has the shape the validator asks for: an
// optional 'v', three runs of digits separated by dots, then anything but a
// line break (1.2.3, v1.2.3, 1.2.3-beta.1).
bool IsVersionText(std::string_view version);

// Whether going from version `from` to the higher `to` is a major step,
// one that SemVer lets break what worked: the first part of the core
// grows, or, while it is 0, the second does ("1.4.2" to "2.0.0", "0.3.1"
// to "0.4.0"; not "1.4.2" to "1.5.0"). Parts read as CompareVersions reads
// them; false when `to` is not higher.
bool IsMajorStep(std::string_view from, std::string_view to);

// Whether a version has a pre-release part ("2.0.0-rc.1"; not "2.0.0+build").
bool IsPreRelease(std::string_view version);

// The version the tool chooses among `tags` for someone at `installed`
// (empty: nothing installed yet), as package managers do: a pre-release only
// when `installed` is one itself or when the tags hold no release at all;
// otherwise the highest release. SelectLatestVersion's answer among those.
std::string ChooseVersion(const std::vector<std::string>& tags, std::string_view installed = {});

}  // namespace vex::skill
