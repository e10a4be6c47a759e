// What the commands' reports share: the --format values, and the one way a
// report document reaches standard output (JSON or YAML from the same
// value, so each result type has one writer), and aligned text tables.
// Each command builds its result, turns it into a document with its own
// function, and hands it here; only the text form is the command's own.
#pragma once

#include <initializer_list>
#include <ostream>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/status.h"

namespace vex::cmd {

enum class Format { kText, kJson, kYaml };

// `value` as one of `allowed`; otherwise "invalid format: <value>.
// Supported formats: text, json" (the allowed names, in order).
base::Result<Format> parseFormat(const std::string& value, std::initializer_list<Format> allowed);

// The --format flag's value names, in the order given.
std::string formatNames(std::initializer_list<Format> allowed, std::string_view sep = "|");

// The document as JSON (two-space indentation and a final line break, the
// tool's escaping) or YAML (ui::YamlDocument). An error when the stream
// fails.
base::Status writeDocument(std::ostream& out, Format format, const base::json::Value& doc);

// Lines whose cells are separated by tabs, aligned as the list table is
// (each column as wide as its widest cell plus two spaces), with no space
// left at the end of a line. Cells are written as given: the caller shows
// untrusted text through ui::DisplayCell.
std::string alignedText(std::string_view tab_separated);

// The exit status of a check that found updates, for scripts that ask for
// it (update --exit-code): apart from 1, the status of every failure.
inline constexpr int kExitUpdatesAvailable = 2;
// What such a check returns: no failure, nothing more to print; the process
// ends with kExitUpdatesAvailable (cmd::Execute).
const base::Status& ErrUpdatesAvailable();

// Flushes and checks standard output.
base::Status streamStatus(std::ostream& out);

}  // namespace vex::cmd
