#include "skill/yaml_tree.h"

#include <libfyaml.h>

#include <map>
#include <memory>

#include "base/strings.h"

namespace vex::skill {

namespace {

struct DiagDeleter {
  void operator()(fy_diag* d) const { fy_diag_destroy(d); }
};
struct ParserDeleter {
  void operator()(fy_parser* p) const { fy_parser_destroy(p); }
};
using DiagPtr = std::unique_ptr<fy_diag, DiagDeleter>;
using ParserPtr = std::unique_ptr<fy_parser, ParserDeleter>;

// One event, handed back to its parser when done with.
class Event {
 public:
  Event(fy_parser* parser, fy_event* event) : parser_(parser), event_(event) {}
  ~Event() {
    if (event_ != nullptr) fy_parser_event_free(parser_, event_);
  }
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
  fy_event* get() const { return event_; }

 private:
  fy_parser* parser_;
  fy_event* event_;
};

std::string TokenText(fy_token* token) {
  if (token == nullptr) return "";
  size_t length = 0;
  const char* text = fy_token_get_text(token, &length);
  return text != nullptr ? std::string(text, length) : std::string();
}

base::Status PositionError(int line, int column, const std::string& what) {
  return base::Status::Invalid(base::Sprintf("line %d, column %d: %s", line, column, what.c_str()));
}

// A diagnostics sink that keeps the parser's errors and prints nothing.
DiagPtr NewSilentDiag() {
  fy_diag_cfg cfg;
  fy_diag_cfg_default(&cfg);
  cfg.fp = nullptr;
  cfg.output_fn = [](fy_diag*, void*, const char*, size_t) {};
  cfg.colorize = false;
  DiagPtr diag(fy_diag_create(&cfg));
  if (diag) fy_diag_set_collect_errors(diag.get(), true);
  return diag;
}

// The parser's first error, with its position (libfyaml counts from 1).
base::Status FirstError(fy_diag* diag, int line_offset) {
  void* iter = nullptr;
  if (fy_diag_error* e = fy_diag_errors_iterate(diag, &iter); e != nullptr && e->msg != nullptr) {
    return PositionError(line_offset + e->line, e->column, e->msg);
  }
  return base::Status::Invalid("invalid YAML");
}

// Whether YAML lets the character stand in a text: tab, the line breaks,
// and everything from space up except DEL, the C1 controls other than NEL,
// the surrogates and U+FFFE, U+FFFF.
bool IsPrintable(char32_t c) {
  return c == 0x09 || c == 0x0A || c == 0x0D || (c >= 0x20 && c <= 0x7E) || c == 0x85 ||
         (c >= 0xA0 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

// libfyaml takes control characters into scalars as they are, and a NUL
// ends its input without a word, dropping whatever follows; YAML allows
// neither. Malformed UTF-8 is left to the parser, which names it.
base::Status CheckPrintable(std::string_view text, int first_line) {
  int line = first_line, column = 1;
  for (size_t i = 0; i < text.size();) {
    const base::DecodedRune r = base::DecodeRune(text, i);
    const bool malformed = r.rune == base::kInvalidRune && r.length == 1;
    if (!malformed && !IsPrintable(r.rune)) {
      return PositionError(
          line, column,
          base::Sprintf("control character U+%04X is not allowed", static_cast<unsigned>(r.rune)));
    }
    const bool line_break =
        r.rune == '\n' || (r.rune == '\r' && (i + 1 >= text.size() || text[i + 1] != '\n'));
    line += line_break ? 1 : 0;
    column = line_break ? 1 : column + 1;
    i += r.length;
  }
  return base::Status::OK();
}

}  // namespace

// Turns the parser's events into nodes: a stack of the open collections,
// the anchors seen so far, and the first document's root.
class YamlTreeBuilder {
 public:
  explicit YamlTreeBuilder(int first_line) : line_offset_(first_line - 1) {}

  base::Status Add(fy_event* e) {
    switch (e->type) {
      case FYET_DOCUMENT_START: ++documents_; return base::Status::OK();
      case FYET_SCALAR: return Node(e, YamlNode::Type::kScalar, e->scalar.anchor, e->scalar.tag);
      case FYET_SEQUENCE_START:
        return Node(e, YamlNode::Type::kSequence, e->sequence_start.anchor, e->sequence_start.tag);
      case FYET_MAPPING_START:
        return Node(e, YamlNode::Type::kMapping, e->mapping_start.anchor, e->mapping_start.tag);
      case FYET_SEQUENCE_END:
      case FYET_MAPPING_END:
        if (!open_.empty()) open_.pop_back();
        return base::Status::OK();
      case FYET_ALIAS: return Alias(e);
      default: return base::Status::OK();
    }
  }

  YamlTree Finish() { return std::move(tree_); }

 private:
  bool Building() const { return documents_ == 1; }

  base::Status Node(fy_event* e, YamlNode::Type type, fy_token* anchor, fy_token* tag) {
    if (!Building()) return base::Status::OK();
    YamlNode node;
    node.type = type;
    node.tag = TokenText(tag);
    if (const fy_mark* m = fy_event_start_mark(e); m != nullptr && m->line >= 0) {
      node.line = line_offset_ + m->line + 1;
      node.column = m->column + 1;
    }
    if (type == YamlNode::Type::kScalar) {
      fy_token* value = e->scalar.value;
      if (value == nullptr) {
        node.type = YamlNode::Type::kEmpty;
      } else {
        node.text = TokenText(value);
        node.plain = fy_token_scalar_style(value) == FYSS_PLAIN;
      }
    }
    const size_t index = tree_.nodes_.size();
    tree_.nodes_.push_back(std::move(node));
    Attach(index);
    // Registered before the node's content, so that an alias inside it may
    // name the node itself, as YAML allows.
    if (anchor != nullptr) anchors_[TokenText(anchor)] = index;
    if (type != YamlNode::Type::kScalar) open_.push_back(index);
    return base::Status::OK();
  }

  base::Status Alias(fy_event* e) {
    if (!Building()) return base::Status::OK();
    const std::string name = TokenText(e->alias.anchor);
    auto it = anchors_.find(name);
    if (it == anchors_.end()) {
      // The event starts at the anchor's name: the column of the name,
      // counted from 0, is that of the '*' before it counted from 1.
      const fy_mark* m = fy_event_start_mark(e);
      return PositionError(m ? line_offset_ + m->line + 1 : 0, m ? m->column : 0,
                           "unknown anchor " + base::Quote(name) + " referenced");
    }
    Attach(it->second);
    return base::Status::OK();
  }

  void Attach(size_t index) {
    if (open_.empty()) {
      tree_.root_ = index;
      tree_.has_root_ = true;
    } else {
      tree_.nodes_[open_.back()].children.push_back(index);
    }
  }

  YamlTree tree_;
  std::vector<size_t> open_;
  std::map<std::string, size_t> anchors_;
  int documents_ = 0;
  const int line_offset_;
};

base::Result<YamlTree> YamlTree::Parse(std::string_view text, int first_line) {
  VEX_RETURN_IF_ERROR(CheckPrintable(text, first_line));
  DiagPtr diag = NewSilentDiag();
  if (!diag) return base::Status::Internal("cannot create the YAML parser");
  fy_parse_cfg cfg{};
  // YAML 1.2, never JSON mode; the text is the user's, not a file.
  cfg.flags = static_cast<fy_parse_cfg_flags>(FYPCF_QUIET | FYPCF_DEFAULT_VERSION_1_2 | FYPCF_JSON_NONE);
  cfg.diag = diag.get();
  ParserPtr parser(fy_parser_create(&cfg));
  if (!parser) return base::Status::Internal("cannot create the YAML parser");
  if (fy_parser_set_string(parser.get(), text.data(), text.size()) != 0) {
    return base::Status::Internal("cannot create the YAML parser");
  }
  YamlTreeBuilder builder(first_line);
  for (;;) {
    Event event(parser.get(), fy_parser_parse(parser.get()));
    if (event.get() == nullptr) break;
    VEX_RETURN_IF_ERROR(builder.Add(event.get()));
  }
  if (fy_parser_get_stream_error(parser.get())) return FirstError(diag.get(), first_line - 1);
  return builder.Finish();
}

}  // namespace vex::skill
