// The one reader of "post_processor" values: reads the value whole, then
// turns each type into the layout of a single sequence (a Sequence applies
// its processors in turn, so their layouts nest). A type we do not
// implement is refused, never replaced.
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tokenizer/post_processors/post_processor.h"
#include "tokenizer/component_options.h"

namespace quillmere::tokenize {

namespace {

using detail::ComponentOptions;
using detail::JsonValue;
using Layout = std::vector<LayoutPiece>;

// Nested processors can repeat the sequence (a template "$A $A" inside a
// Sequence doubles the layout at each level): a layout may hold this many
// pieces and fixed ids in all.
constexpr size_t kMaxLayoutSize = 1 << 16;

bool read_id(const JsonValue& v, uint32_t& id) {
  const std::string& t = v.text;
  if (v.kind != JsonValue::Kind::Number || t.empty() || t.size() > 10) return false;
  uint64_t value = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  if (value > UINT32_MAX) return false;
  id = static_cast<uint32_t>(value);
  return true;
}

LayoutPiece fixed(std::vector<uint32_t> ids) { return LayoutPiece{false, std::move(ids)}; }
LayoutPiece sequence() { return LayoutPiece{true, {}}; }

// "sep" / "cls" of BertProcessing and RobertaProcessing: [token, id].
bool read_token_pair(ComponentOptions& o, const char* key, uint32_t& id) {
  const JsonValue* m = o.value().find(key);
  if (m == nullptr || m->kind != JsonValue::Kind::Array || m->elements.size() != 2 ||
      m->elements[0].kind != JsonValue::Kind::String || !read_id(m->elements[1], id)) {
    return o.fail(std::string(key) + " must be [token, id]");
  }
  return true;
}

using SpecialTokens = std::vector<std::pair<std::string, std::vector<uint32_t>>>;

// The ids of each entry of "special_tokens", by its key.
bool read_special_tokens(ComponentOptions& o, SpecialTokens& out) {
  const JsonValue* m = o.find("special_tokens");
  if (m == nullptr) return true;
  if (m->kind != JsonValue::Kind::Object) return o.fail("special_tokens must be an object");
  for (size_t i = 0; i < m->member_keys.size(); ++i) {
    const JsonValue& entry = m->member_values[i];
    const JsonValue* ids = entry.find("ids");
    if (entry.kind != JsonValue::Kind::Object || ids == nullptr ||
        ids->kind != JsonValue::Kind::Array) {
      return o.fail("special token without ids: " + m->member_keys[i]);
    }
    std::vector<uint32_t> list;
    for (const JsonValue& id : ids->elements) {
      list.emplace_back();
      if (!read_id(id, list.back())) {
        return o.fail("special token with a bad id: " + m->member_keys[i]);
      }
    }
    out.emplace_back(m->member_keys[i], std::move(list));
  }
  return true;
}

bool template_layout(ComponentOptions& o, Layout& out) {
  SpecialTokens specials;
  if (!read_special_tokens(o, specials)) return false;
  const JsonValue* single = o.value().find("single");
  if (single == nullptr || single->kind != JsonValue::Kind::Array) {
    return o.fail("single must be a list");
  }
  const char* bad_piece = "a piece must be {\"Sequence\": ...} or {\"SpecialToken\": ...}";
  for (const JsonValue& piece : single->elements) {
    const JsonValue* id = nullptr;
    if (piece.kind == JsonValue::Kind::Object && piece.member_keys.size() == 1 &&
        piece.member_values[0].kind == JsonValue::Kind::Object) {
      id = piece.member_values[0].find("id");
    }
    if (id == nullptr || id->kind != JsonValue::Kind::String) return o.fail(bad_piece);
    const std::string& kind = piece.member_keys[0];
    if (kind == "Sequence") {
      // A single sequence is A; B exists only in pairs.
      if (id->text != "A") return o.fail("single uses sequence " + id->text);
      out.push_back(sequence());
    } else if (kind == "SpecialToken") {
      const std::vector<uint32_t>* ids = nullptr;
      for (const auto& [name, list] : specials) {
        if (name == id->text) ids = &list;  // the last one wins when repeated
      }
      if (ids == nullptr) return o.fail("unknown special token: " + id->text);
      out.push_back(fixed(*ids));
    } else {
      return o.fail(bad_piece);
    }
  }
  return true;
}

bool build(const JsonValue& v, Layout& out, std::string& err);

bool sequence_layout(ComponentOptions& o, Layout& out, std::string& err) {
  const JsonValue* list = o.value().find("processors");
  if (list == nullptr || list->kind != JsonValue::Kind::Array) {
    return o.fail("processors must be a list");
  }
  out = {sequence()};
  size_t out_size = 1;
  for (const JsonValue& element : list->elements) {
    Layout outer;
    if (!build(element, outer, err)) return false;
    // Each processor wraps what the ones before it produced.
    Layout nested;
    size_t nested_size = 0;
    for (LayoutPiece& piece : outer) {
      nested_size += piece.is_sequence ? out_size : 1 + piece.ids.size();
      if (nested_size > kMaxLayoutSize) return o.fail("layout too large");
      if (piece.is_sequence) {
        nested.insert(nested.end(), out.begin(), out.end());
      } else {
        nested.push_back(std::move(piece));
      }
    }
    out = std::move(nested);
    out_size = nested_size;
  }
  return true;
}

bool build(const JsonValue& v, Layout& out, std::string& err) {
  const std::string* type = detail::component_type(v, "post_processor", err);
  if (type == nullptr) return false;
  const std::string& t = *type;
  ComponentOptions o(v, "invalid post_processor ", t, err);
  out.clear();
  if (t == "TemplateProcessing") return template_layout(o, out);
  if (t == "BertProcessing" || t == "RobertaProcessing") {
    // RobertaProcessing's trim_offsets and add_prefix_space move offsets,
    // not ids.
    uint32_t sep = 0;
    uint32_t cls = 0;
    if (!read_token_pair(o, "sep", sep) || !read_token_pair(o, "cls", cls)) {
      return false;
    }
    out = {fixed({cls}), sequence(), fixed({sep})};
    return true;
  }
  if (t == "ByteLevel") {
    out = {sequence()};  // it trims offsets; the ids stay
    return true;
  }
  if (t == "Sequence") return sequence_layout(o, out, err);
  err = "unsupported post_processor type: " + t;
  return false;
}

}  // namespace

bool read_post_processor(detail::JsonScanner& s, std::unique_ptr<PostProcessor>& out,
                         std::string& err) {
  out.reset();
  JsonValue v;
  if (!detail::read_component_value(s, "post_processor", v, err)) return false;
  if (v.is_null()) return true;
  Layout layout;
  if (!build(v, layout, err)) return false;
  out = std::make_unique<PostProcessor>(std::move(layout));
  return true;
}

}  // namespace quillmere::tokenize
