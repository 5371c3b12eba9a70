#include "tokenizer/tokenizer_json_reader.h"

#include <cstdlib>
#include <string>

#include "tokenizer/json_scanner.h"

namespace quillmere::tokenize::detail {

namespace {

double parse_score(std::string_view number) {
  char buf[64];
  if (number.size() < sizeof buf) {
    number.copy(buf, number.size());
    buf[number.size()] = '\0';
    return std::strtod(buf, nullptr);
  }
  return std::strtod(std::string(number).c_str(), nullptr);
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

bool read_merges(JsonScanner& s, TokenizerData& data) {
  std::string text;
  std::string left;
  std::string right;
  return s.for_each_element([&]() {
    const char c = s.peek();
    if (c == '"') {
      if (!read_any_string(s, text)) return false;
      const size_t space = text.find(' ');
      if (space == std::string::npos || space + 1 == text.size()) return true;
      data.merges.emplace_back(text.substr(0, space), text.substr(space + 1));
      return true;
    }
    if (c != '[') return s.skip_value();
    int index = 0;
    left.clear();
    right.clear();
    const bool ok = s.for_each_element([&]() {
      const int i = index++;
      if (i == 0) return read_any_string(s, left);
      if (i == 1) return read_any_string(s, right);
      return s.skip_value();
    });
    if (!ok) return false;
    if (!left.empty() && !right.empty()) data.merges.emplace_back(left, right);
    return true;
  });
}

bool read_model(JsonScanner& s, TokenizerData& data) {
  std::string value;
  return s.for_each_member([&](const std::string& key) {
    if (key == "type") {
      if (!read_any_string(s, value)) return false;
      if (value == "BPE") data.model_type = ModelType::BPE;
      else if (value == "WordPiece") data.model_type = ModelType::WordPiece;
      else if (value == "Unigram") data.model_type = ModelType::Unigram;
      return true;
    }
    if (key == "unk_token") return read_any_string(s, data.unk_token);
    if (key == "fuse_unk") {
      data.fuse_unk = s.peek() == 't';
      return s.skip_value();  // true, false, or null (false)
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
      return read_any_string(s, data.continuing_subword_prefix);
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

bool read_added_tokens(JsonScanner& s, TokenizerData& data) {
  std::string content;
  return s.for_each_element([&]() {
    if (s.peek() != '{') return s.skip_value();
    bool has_id = false;
    bool has_content = false;
    uint32_t id = 0;
    const bool ok = s.for_each_member([&](const std::string& key) {
      if (key == "id") return has_id = s.read_uint32(id);
      if (key == "content") return has_content = read_any_string(s, content);
      return s.skip_value();
    });
    if (!ok) return false;
    if (has_id && has_content) data.added_tokens.insert_or_assign(content, id);
    return true;
  });
}

bool read_pre_tokenizer(JsonScanner& s, TokenizerData& data) {
  const char c = s.peek();
  if (c == 'n' && s.consume_literal("null")) return true;
  if (c != '{') return s.skip_value();
  std::string type;
  return s.for_each_member([&](const std::string& key) {
    if (key != "type") return s.skip_value();
    if (!read_any_string(s, type)) return false;
    if (type == "ByteLevel") data.pre_tokenizer = PreTokenizerKind::ByteLevel;
    else if (type == "Whitespace" || type == "WhitespaceSplit") {
      data.pre_tokenizer = PreTokenizerKind::Whitespace;
    }
    return true;
  });
}

}  // namespace

bool parse_tokenizer_json_content(std::string_view text, TokenizerData& data) {
  JsonScanner s(text);
  if (s.peek() != '{') return false;
  const bool ok = s.for_each_member([&](const std::string& key) {
    if (key == "model") return s.peek() == '{' && read_model(s, data);
    if (key == "added_tokens") return s.peek() == '[' && read_added_tokens(s, data);
    if (key == "pre_tokenizer") return read_pre_tokenizer(s, data);
    return s.skip_value();
  });
  if (!ok) return false;
  for (const auto& [content, id] : data.added_tokens) data.vocab.insert_or_assign(content, id);
  return !data.vocab.empty();
}

}  // namespace quillmere::tokenize::detail
