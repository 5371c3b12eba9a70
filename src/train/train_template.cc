/*
 * Carries the pipeline of an existing tokenizer file over into a newly trained one. Loading reads
 * the file twice: once through the encoder, which proves the pipeline can be run and supplies the
 * added tokens and unknown token, and once as a JSON tree, from which four stages are kept.
 * Rendering writes those stages back, changing only the token ids, which it looks up in the new
 * vocabulary through a callback. The load must succeed before any other method is called, because
 * they dereference the encoder it sets.
 */
#include "train/train_template.h"

#include <xxhash.h>

#include <algorithm>
#include <cstdio>

#include "common/json_escape.h"
#include "common/read_file.h"

namespace quillmere {
namespace {

using tokenize::detail::JsonValue;

// Writes compact JSON with members in their stored order. Numbers are emitted from their source
// text, so a value such as 1.0 keeps its spelling and loses no precision.
void append_json(const JsonValue& v, std::string& out) {
  switch (v.kind) {
    case JsonValue::Kind::Null: out += "null"; return;
    case JsonValue::Kind::Bool: out += v.boolean ? "true" : "false"; return;
    case JsonValue::Kind::Number: out += v.text; return;
    case JsonValue::Kind::String: append_json_string(v.text, out); return;
    case JsonValue::Kind::Array:
      out.push_back('[');
      for (size_t i = 0; i < v.elements.size(); ++i) {
        if (i != 0) out.push_back(',');
        append_json(v.elements[i], out);
      }
      out.push_back(']');
      return;
    case JsonValue::Kind::Object:
      out.push_back('{');
      for (size_t i = 0; i < v.member_keys.size(); ++i) {
        if (i != 0) out.push_back(',');
        append_json_string(v.member_keys[i], out);
        out.push_back(':');
        append_json(v.member_values[i], out);
      }
      out.push_back('}');
      return;
  }
}

// Post-processors name special tokens with their ids: {"ids": [...],
// "tokens": [...]} (TemplateProcessing) and ["token", id] (the cls and sep of
// BertProcessing and RobertaProcessing). Every such id is renumbered.
bool renumber(JsonValue& v, const TrainTemplate::IdOf& id_of, std::string& err) {
  // Stores the new id as text because append_json prints a number from its `text` field.
  const auto id_text = [&](const std::string& token, std::string& text) {
    uint32_t id = 0;
    if (!id_of(token, id)) {
      err = "template token not in the trained vocabulary: " + token;
      return false;
    }
    text = std::to_string(id);
    return true;
  };
  // The pair shape is matched wherever it occurs in the tree, whatever its key. With a new id of 3
  // for "[SEP]", ["[SEP]",102] becomes ["[SEP]",3]. Both elements are scalars, so there is nothing
  // to descend into.
  if (v.kind == JsonValue::Kind::Array && v.elements.size() == 2 &&
      v.elements[0].kind == JsonValue::Kind::String &&
      v.elements[1].kind == JsonValue::Kind::Number) {
    return id_text(v.elements[0].text, v.elements[1].text);
  }
  if (v.kind == JsonValue::Kind::Object) {
    JsonValue* ids = nullptr;
    const JsonValue* tokens = nullptr;
    for (size_t i = 0; i < v.member_keys.size(); ++i) {
      if (v.member_keys[i] == "ids") ids = &v.member_values[i];
      if (v.member_keys[i] == "tokens") tokens = &v.member_values[i];
    }
    // Ids and tokens are matched by position, hence the equal sizes. With new ids 1 and 2,
    // {"ids":[101,102],"tokens":["[CLS]","[SEP]"]} gets "ids":[1,2]. Objects of another shape are
    // left alone here but still searched below.
    if (ids != nullptr && tokens != nullptr && ids->kind == JsonValue::Kind::Array &&
        tokens->kind == JsonValue::Kind::Array && ids->elements.size() == tokens->elements.size()) {
      for (size_t i = 0; i < ids->elements.size(); ++i) {
        if (tokens->elements[i].kind != JsonValue::Kind::String) continue;
        if (!id_text(tokens->elements[i].text, ids->elements[i].text)) return false;
      }
    }
  }
  for (JsonValue& e : v.elements) {
    if (!renumber(e, id_of, err)) return false;
  }
  for (JsonValue& m : v.member_values) {
    if (!renumber(m, id_of, err)) return false;
  }
  return true;
}

// Takes the new id as a parameter; the one in `spec` belongs to the template's old vocabulary and
// must not be written.
void append_added_token(const tokenize::AddedTokenSpec& spec, uint32_t id, std::string& out) {
  out += "{\"id\":" + std::to_string(id) + ",\"content\":";
  append_json_string(spec.content, out);
  out += std::string(",\"single_word\":") + (spec.single_word ? "true" : "false") +
         ",\"lstrip\":" + (spec.lstrip ? "true" : "false") +
         ",\"rstrip\":" + (spec.rstrip ? "true" : "false") +
         ",\"normalized\":" + (spec.normalized ? "true" : "false") +
         ",\"special\":" + (spec.special ? "true" : "false") + "}";
}

}  // namespace

bool TrainTemplate::load(const std::string& path, std::string& err) {
  auto encoder = std::make_shared<tokenize::TokenizerEncoder>();
  std::string load_err;
  // Runs before the raw parse so that a file the tokenizer cannot load is refused with the
  // encoder's own reason.
  if (!encoder->load(path, load_err)) {
    err = "failed to read template: " + load_err;
    return false;
  }
  std::string text;
  JsonValue root;
  if (read_whole_file(path, 0, text) != ReadFileStatus::ok) {
    err = "failed to read template: " + path;
    return false;
  }
  tokenize::detail::JsonScanner scanner(text);
  if (!tokenize::detail::read_json_value(scanner, root) ||
      root.kind != JsonValue::Kind::Object) {
    err = "failed to read template: " + path;
    return false;
  }
  // Returns a copy because `root` dies with this call; an absent member yields a default
  // JsonValue.
  const auto member = [&root](std::string_view key) {
    const JsonValue* v = root.find(key);
    return v != nullptr ? *v : JsonValue{};
  };
  // Members are assigned only once every check has passed, so a failed load leaves the object as
  // it was.
  normalizer_ = member("normalizer");
  pre_tokenizer_ = member("pre_tokenizer");
  post_processor_ = member("post_processor");
  decoder_ = member("decoder");
  encoder_ = std::move(encoder);
  return true;
}

std::vector<std::string> TrainTemplate::special_tokens() const {
  std::vector<tokenize::AddedTokenSpec> specs = encoder_->added_tokens();
  // Only the order of the old ids survives, not their gaps: ids 50, 0 and 1 come out as the tokens
  // of 0, 1 and 50, at positions 0, 1 and 2. Equal ids keep the encoder's order.
  std::stable_sort(specs.begin(), specs.end(),
                   [](const auto& a, const auto& b) { return a.id < b.id; });
  std::vector<std::string> out;
  for (const auto& spec : specs) out.push_back(spec.content);
  return out;
}

std::string TrainTemplate::unk_token() const {
  const tokenize::Model* model = encoder_->model();
  // Both a missing model and a model without an unknown token give "", which settle_train_settings
  // then passes on to the trainer's default.
  if (model == nullptr || !model->unknown().present) return "";
  return model->unknown().text;
}

// The result is a fragment, not a whole JSON object: it ends in a comma, so the caller must write
// another member after it.
bool TrainTemplate::render_pipeline(const IdOf& id_of, std::string& out, std::string& err) const {
  std::string added = "\"added_tokens\":[";
  bool first = true;
  for (const auto& spec : encoder_->added_tokens()) {
    uint32_t id = 0;
    if (!id_of(spec.content, id)) {
      err = "template token not in the trained vocabulary: " + spec.content;
      return false;
    }
    if (!first) added.push_back(',');
    first = false;
    append_added_token(spec, id, added);
  }
  added += "],";
  // Renumbering works on a copy, so the template keeps its old ids and can be rendered again with
  // another vocabulary, even after a failure partway through.
  JsonValue post = post_processor_;
  if (!renumber(post, id_of, err)) return false;
  // Nothing is appended to `out` until both steps that can fail are done, so on an error the
  // caller's text is unchanged.
  out += added;
  out += "\"normalizer\":";
  append_json(normalizer_, out);
  out += ",\"pre_tokenizer\":";
  append_json(pre_tokenizer_, out);
  out += ",\"post_processor\":";
  append_json(post, out);
  out += ",\"decoder\":";
  append_json(decoder_, out);
  out.push_back(',');
  return true;
}

// Hashes the raw bytes, so even a change of whitespace in the template gives a new fingerprint.
std::string template_fingerprint(const std::string& path) {
  std::string bytes;
  if (read_whole_file(path, 0, bytes) != ReadFileStatus::ok) return "unreadable";
  // Sixteen digits and the terminating null. Zero padding keeps the length fixed: a hash of 0xab
  // prints as 00000000000000ab.
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx",
                static_cast<unsigned long long>(XXH3_64bits(bytes.data(), bytes.size())));
  return hex;
}

}  // namespace quillmere
