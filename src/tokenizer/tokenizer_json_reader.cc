#include "tokenizer/tokenizer_json_reader.h"

#include <cstdlib>
#include <optional>
#include <string>

#include "common/pretokenize.h"
#include "common/strings.h"
#include "tokenizer/json_scanner.h"
#include "tokenizer/pre_tokenizers/json_value.h"

namespace quillmere::tokenize::detail {


namespace {

// The same two rules with the format's own \s (Unicode White_Space).
constexpr std::string_view kUnicodePiecePattern = R"(\s*\S+|\s+)";
constexpr std::string_view kUnicodeRunPattern = R"(\s+)";

double parse_score_exactly(std::string_view number) {
  char buf[64];
  if (number.size() < sizeof buf) {
    number.copy(buf, number.size());
    buf[number.size()] = '\0';
    return std::strtod(buf, nullptr);
  }
  return std::strtod(std::string(number).c_str(), nullptr);
}

// Unigram scores are read as the format's home library reads them: the
// significant digits as a 64-bit integer, converted to double, then divided
// (or multiplied) by an exact power of ten. That is not correctly rounded (a
// quarter of the scores it writes come back one ulp off), but segmentations
// whose totals differ by an ulp are then chosen alike. Numbers outside that
// path (more than 19 significant digits, a power beyond 10^22) are read
// exactly.
double parse_score(std::string_view number) {
  static constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                      1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                      1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  const auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  size_t i = 0;
  const size_t n = number.size();
  bool negative = false;
  if (i < n && (number[i] == '-' || number[i] == '+')) negative = number[i++] == '-';
  uint64_t digits = 0;
  int significant = 0;
  int64_t power = 0;
  bool any = false;
  const auto take = [&](char c) {
    any = true;
    if (digits == 0 && c == '0') return true;  // leading zeros are not significant
    if (++significant > 19) return false;
    digits = digits * 10 + static_cast<uint64_t>(c - '0');
    return true;
  };
  for (; i < n && is_digit(number[i]); ++i) {
    if (!take(number[i])) return parse_score_exactly(number);
  }
  if (i < n && number[i] == '.') {
    for (++i; i < n && is_digit(number[i]); ++i) {
      if (!take(number[i])) return parse_score_exactly(number);
      --power;
    }
  }
  if (i < n && (number[i] == 'e' || number[i] == 'E')) {
    ++i;
    bool negative_exponent = false;
    if (i < n && (number[i] == '-' || number[i] == '+')) negative_exponent = number[i++] == '-';
    int64_t exponent = 0;
    if (i == n) return parse_score_exactly(number);
    for (; i < n && is_digit(number[i]); ++i) {
      if (exponent > 100000) return parse_score_exactly(number);
      exponent = exponent * 10 + (number[i] - '0');
    }
    power += negative_exponent ? -exponent : exponent;
  }
  if (!any || i != n) return parse_score_exactly(number);
  if (digits == 0) return negative ? -0.0 : 0.0;
  if (power < -22 || power > 22) return parse_score_exactly(number);
  double value = static_cast<double>(digits);
  value = power < 0 ? value / kPow10[-power] : value * kPow10[power];
  return negative ? -value : value;
}

// Reads a string into `out`, taking the allocation-free path when it holds
// no escapes (the usual case for vocabulary keys).
bool read_any_string(JsonScanner& s, std::string& out) {
  std::string_view plain;
  if (s.read_plain_string(plain)) {
    out.assign(plain);
    return true;
  }
  return s.read_string(out);
}

// A string, or null for an empty one.
bool read_optional_string(JsonScanner& s, std::string& out) {
  if (s.peek() == 'n') {
    out.clear();
    return s.consume_literal("null");
  }
  return read_any_string(s, out);
}

// true, false, or null (false).
bool read_flag(JsonScanner& s, bool& out) {
  switch (s.peek()) {
    case 't': out = true; return s.consume_literal("true");
    case 'f': out = false; return s.consume_literal("false");
    case 'n': out = false; return s.consume_literal("null");
    default: return false;
  }
}

bool read_vocab_object(JsonScanner& s, TokenizerData& data) {
  return s.for_each_member([&](const std::string& token) {
    uint32_t id = 0;
    if (!s.read_uint32(id)) return false;
    data.vocab.insert_or_assign(token, id);
    return true;
  });
}

bool read_vocab_list(JsonScanner& s, TokenizerData& data) {
  std::string piece;
  uint32_t next_id = 0;
  return s.for_each_element([&]() {
    if (s.peek() != '[') return s.skip_value();
    int index = 0;
    double score = 0.0;
    const bool ok = s.for_each_element([&]() {
      const int i = index++;
      if (i == 0) return read_any_string(s, piece);
      if (i == 1) {
        std::string_view number;
        if (!s.read_number(number)) return false;
        score = parse_score(number);
        return true;
      }
      return s.skip_value();
    });
    if (!ok || index < 2) return false;  // piece and score are required
    if (!piece.empty()) {
      data.unigram_entries.push_back(UnigramEntry{piece, score});
      data.vocab.insert_or_assign(piece, next_id++);
    }
    return true;
  });
}

// Merges as "left right" strings or ["left", "right"] pairs. An entry that
// is not two non-empty symbols is kept in data.merge_error (the first one),
// for the file is then refused, as the format's home library refuses it.
bool read_merges(JsonScanner& s, TokenizerData& data) {
  std::string text;
  std::string left;
  std::string right;
  size_t entry = 0;
  const auto refuse = [&data, &entry](const std::string& shown) {
    if (data.merge_error.empty()) {
      data.merge_error = "invalid BPE merge " + std::to_string(entry) +
                         ": expected two symbols, got " + shown;
    }
  };
  return s.for_each_element([&]() {
    const char c = s.peek();
    ++entry;
    if (c == '"') {
      if (!read_any_string(s, text)) return false;
      const size_t space = text.find(' ');
      if (space == 0 || space == std::string::npos || space + 1 == text.size() ||
          text.find(' ', space + 1) != std::string::npos) {
        refuse(quoted_for_message(text));
        return true;
      }
      data.merges.emplace_back(text.substr(0, space), text.substr(space + 1));
      return true;
    }
    if (c != '[') {
      refuse("a value that is neither a string nor a pair");
      return s.skip_value();
    }
    int index = 0;
    left.clear();
    right.clear();
    bool strings = true;
    const bool ok = s.for_each_element([&]() {
      const int i = index++;
      if (i < 2 && s.peek() != '"') {
        strings = false;
        return s.skip_value();
      }
      if (i == 0) return read_any_string(s, left);
      if (i == 1) return read_any_string(s, right);
      return s.skip_value();
    });
    if (!ok) return false;
    if (!strings || index != 2 || left.empty() || right.empty()) {
      refuse("a list of " + std::to_string(index) + " values");
      return true;
    }
    data.merges.emplace_back(left, right);
    return true;
  });
}

// Model options that are checked once the model's type is known.
struct ModelOptions {
  std::string type;
  bool has_type = false;
  bool has_unk_token = false;
  bool dropout = false;  // a dropout other than 0: we do not sample
  std::optional<std::string> prefix;  // continuing_subword_prefix; null reads as absent
};

bool read_model(JsonScanner& s, TokenizerData& data, ModelOptions& opts) {
  return s.for_each_member([&](const std::string& key) {
    if (key == "type") return opts.has_type = read_any_string(s, opts.type);
    if (key == "unk_token") {
      opts.has_unk_token = true;
      return read_optional_string(s, data.unk_token);
    }
    if (key == "fuse_unk") return read_flag(s, data.fuse_unk);
    if (key == "byte_fallback") return read_flag(s, data.byte_fallback);
    if (key == "ignore_merges") return read_flag(s, data.ignore_merges);
    if (key == "dropout") {
      if (s.peek() == 'n') return s.consume_literal("null");
      std::string_view number;
      if (!s.read_number(number)) return false;
      opts.dropout = parse_score(number) != 0.0;
      return true;
    }
    if (key == "unk_id") {
      // Unigram names its unknown piece by position in the list; null (or
      // anything but an unsigned integer) means none.
      const char c = s.peek();
      if (c < '0' || c > '9') return s.skip_value();
      uint32_t id = 0;
      if (!s.read_uint32(id)) return false;
      data.unk_id = id;
      return true;
    }
    if (key == "continuing_subword_prefix") {
      if (s.peek() == 'n') {
        opts.prefix.reset();
        return s.consume_literal("null");
      }
      opts.prefix.emplace();
      return read_any_string(s, *opts.prefix);
    }
    if (key == "end_of_word_suffix") return read_optional_string(s, data.end_of_word_suffix);
    if (key == "max_input_chars_per_word") {
      if (s.peek() == 'n') return s.consume_literal("null");
      return s.read_uint32(data.max_input_chars_per_word);
    }
    if (key == "vocab") {
      const char c = s.peek();
      if (c == '{') return read_vocab_object(s, data);
      if (c == '[') return read_vocab_list(s, data);
      return false;
    }
    if (key == "merges") return read_merges(s, data);
    return s.skip_value();
  });
}

// A file without "type" in its model is read as BPE, as it always was.
bool check_model(ModelOptions& opts, TokenizerData& data, std::string& err) {
  if (!opts.has_type || opts.type == "BPE") {
    data.model_type = ModelType::BPE;
    if (opts.dropout) {
      err = "unsupported BPE option: dropout";
      return false;
    }
    // BPE marks no continuations unless the file names a prefix.
    data.continuing_subword_prefix = opts.prefix.value_or(std::string());
    return true;
  }
  if (opts.type == "WordPiece") {
    data.model_type = ModelType::WordPiece;
    if (opts.prefix) data.continuing_subword_prefix = std::move(*opts.prefix);
    return true;
  }
  if (opts.type == "Unigram") {
    data.model_type = ModelType::Unigram;
    return true;
  }
  if (opts.type == "WordLevel") {
    data.model_type = ModelType::WordLevel;
    // The format's default unknown token; null leaves the model without one.
    if (!opts.has_unk_token) data.unk_token = "<unk>";
    return true;
  }
  err = "unsupported model type: " + opts.type;
  return false;
}

bool read_added_tokens(JsonScanner& s, TokenizerData& data) {
  return s.for_each_element([&]() {
    if (s.peek() != '{') return s.skip_value();
    bool has_id = false;
    bool has_content = false;
    bool has_normalized = false;
    AddedTokenSpec spec;
    const bool ok = s.for_each_member([&](const std::string& key) {
      if (key == "id") return has_id = s.read_uint32(spec.id);
      if (key == "content") return has_content = read_any_string(s, spec.content);
      if (key == "single_word") return read_flag(s, spec.single_word);
      if (key == "lstrip") return read_flag(s, spec.lstrip);
      if (key == "rstrip") return read_flag(s, spec.rstrip);
      if (key == "special") return read_flag(s, spec.special);
      if (key == "normalized") return has_normalized = read_flag(s, spec.normalized);
      return s.skip_value();
    });
    if (!ok) return false;
    if (!has_id || !has_content) return true;
    // The format's default: special tokens match the text as given, others
    // the normalized text.
    if (!has_normalized) spec.normalized = !spec.special;
    data.added_tokens.insert_or_assign(spec.content, spec.id);
    if (!spec.content.empty()) data.added_token_specs.push_back(std::move(spec));
    return true;
  });
}

// The string member `key`, or an empty view when absent or not a string.
std::string_view string_member(const JsonValue& t, std::string_view key) {
  const JsonValue* v = t.find(key);
  return v != nullptr && v->kind == JsonValue::Kind::String ? std::string_view(v->text)
                                                            : std::string_view();
}

// True when member `key` is absent, null or false.
bool flag_unset(const JsonValue& t, std::string_view key) {
  const JsonValue* v = t.find(key);
  return v == nullptr || v->is_null() || (v->kind == JsonValue::Kind::Bool && !v->boolean);
}

// A Split with `pattern` as a regex, `behavior`, and no inversion.
bool is_split(const JsonValue& t, std::string_view pattern, std::string_view behavior) {
  if (string_member(t, "type") != "Split" || string_member(t, "behavior") != behavior) return false;
  const JsonValue* p = t.find("pattern");
  return p != nullptr && string_member(*p, "Regex") == pattern && flag_unset(t, "invert");
}

// ByteLevel that maps bytes only: no prefix space, no regex of its own.
bool is_plain_byte_level(const JsonValue& t) {
  const JsonValue* use_regex = t.find("use_regex");
  return string_member(t, "type") == "ByteLevel" && flag_unset(t, "add_prefix_space") &&
         use_regex != nullptr && use_regex->kind == JsonValue::Kind::Bool && !use_regex->boolean;
}

// Recognizes the pre-tokenizers that equal one of the built-in cuts.
bool recognize_builtin_cut(const JsonValue& t, TokenizerData& data) {
  if (t.kind != JsonValue::Kind::Object) return false;
  const std::string_view type = string_member(t, "type");
  if (type == "WhitespaceSplit" && t.member_keys.size() == 1) {
    data.pre_tokenizer = PreTokenizerKind::Whitespace;
    data.unicode_white_space = true;
    return true;
  }
  if (type == "Split") {
    for (const bool unicode : {false, true}) {
      if (is_split(t, unicode ? kUnicodeRunPattern : kWhitespaceRunPattern, "Removed")) {
        data.pre_tokenizer = PreTokenizerKind::Whitespace;
        data.unicode_white_space = unicode;
        return true;
      }
    }
    return false;
  }
  if (type == "ByteLevel" && t.find("add_prefix_space") == nullptr) {
    // The form our first trainer wrote, which the format's home library
    // cannot read: it keeps the meaning it was trained with, the whitespace
    // runs with the word after them and no prefix space. A ByteLevel that
    // has the key follows the format.
    data.pre_tokenizer = PreTokenizerKind::ByteLevel;
    data.unicode_white_space = false;
    data.bare_byte_level = true;
    return true;
  }
  if (type != "Sequence") return false;
  const JsonValue* steps = t.find("pretokenizers");
  if (steps == nullptr || steps->elements.size() != 2 || !is_plain_byte_level(steps->elements[1])) {
    return false;
  }
  for (const bool unicode : {false, true}) {
    if (is_split(steps->elements[0], unicode ? kUnicodePiecePattern : kWhitespacePiecePattern,
                 "Isolated")) {
      data.pre_tokenizer = PreTokenizerKind::ByteLevel;
      data.unicode_white_space = unicode;
      return true;
    }
  }
  return false;
}

bool read_pre_tokenizer_value(JsonScanner& s, TokenizerData& data, std::string& err) {
  data.pre_tokenizer = PreTokenizerKind::Declared;
  data.declared_pre_tokenizer.reset();
  if (s.peek() == '{') {
    JsonScanner probe = s;
    JsonValue tree;
    if (read_json_value(probe, tree) && recognize_builtin_cut(tree, data)) {
      s = probe;
      return true;
    }
  }
  return read_pre_tokenizer(s, data.declared_pre_tokenizer, err);
}

}  // namespace

bool parse_tokenizer_json_content(std::string_view text, TokenizerData& data, std::string& err,
                                  std::string* where) {
  err.clear();
  JsonScanner s(text);
  const auto malformed = [&] {
    if (where != nullptr && err.empty()) *where = s.failure();
    return false;
  };
  if (s.peek() != '{') {
    s.consume('{');  // notes what was expected
    return malformed();
  }
  ModelOptions model;
  const bool ok = s.for_each_member([&](const std::string& key) {
    if (key == "model") {
      return s.peek() == '{' && read_model(s, data, model) && check_model(model, data, err);
    }
    if (key == "added_tokens") {
      if (s.peek() == 'n') return s.consume_literal("null");
      data.has_added_tokens_list = true;
      return s.peek() == '[' && read_added_tokens(s, data);
    }
    if (std::string* name = data.component_names.slot(key)) *name = name_component_at(s);
    if (key == "normalizer") return read_normalizer(s, data.normalizer, err);
    if (key == "pre_tokenizer") return read_pre_tokenizer_value(s, data, err);
    if (key == "decoder") return read_decoder(s, data.decoder, err);
    if (key == "post_processor") return read_post_processor(s, data.post_processor, err);
    // "version", and "truncation" / "padding" (null or an object): encoding
    // here never truncates or pads, so these are not used.
    return s.skip_value();
  });
  if (!ok) return malformed();
  for (const auto& [content, id] : data.added_tokens) data.vocab.insert_or_assign(content, id);
  if (data.vocab.empty()) {
    if (where != nullptr) *where = "the file has no vocabulary (no model vocab, no added tokens)";
    return false;
  }
  return true;
}

bool parse_tokenizer_json_content(std::string_view text, TokenizerData& data) {
  std::string err;
  return parse_tokenizer_json_content(text, data, err);
}

}  // namespace quillmere::tokenize::detail
