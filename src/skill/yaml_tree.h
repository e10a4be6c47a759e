// YamlTree: the first document of a YAML text as a tree of nodes, read with
// libfyaml's event parser (a YAML 1.2 parser that refuses what the YAML test
// suite calls invalid and reads what it calls valid). The whole text is
// parsed, so a syntax error after the first document fails too.
//
// An alias is not expanded: it becomes a second reference to the node its
// anchor names (which may be one of its own ancestors), so a short text that
// names a node many times stays a small tree. Whoever walks the tree bounds
// how far it follows such references. Nodes live in one vector and refer to
// each other by index, so no tree, however deep, is freed recursively.
//
// A YamlTree is an immutable value; Parse is safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"

namespace vex::skill {

struct YamlNode {
  enum class Type {
    kEmpty,  // a node with no content at all ("key:" with nothing after it)
    kScalar,
    kSequence,
    kMapping,
  };
  Type type = Type::kEmpty;
  // The resolved tag ("tag:yaml.org,2002:str", "!local", "!" for the
  // non-specific one); empty when the node has none.
  std::string tag;
  // A scalar written without quotes or block indicator, whose type YAML
  // resolves from its text.
  bool plain = false;
  std::string text;  // a scalar's value, escapes and folding applied
  // Where the node starts (see Parse); line 0 when it has no content of its
  // own (an empty node).
  int line = 0;
  int column = 0;
  // Indexes into YamlTree::nodes: a sequence's items; a mapping's keys and
  // values, alternating.
  std::vector<size_t> children;
};

class YamlTree {
 public:
  // Lines are counted from first_line (the line of a larger file on which
  // the text begins), columns from 1. Errors (kind kInvalid) read
  // "line L, column C: <what the parser found>".
  static base::Result<YamlTree> Parse(std::string_view text, int first_line = 1);

  // The first document's root; nullptr when the text holds no document
  // (nothing, or only comments).
  const YamlNode* root() const { return has_root_ ? &nodes_[root_] : nullptr; }
  const YamlNode& node(size_t index) const { return nodes_[index]; }

 private:
  friend class YamlTreeBuilder;
  std::vector<YamlNode> nodes_;
  size_t root_ = 0;
  bool has_root_ = false;
};

}  // namespace vex::skill
