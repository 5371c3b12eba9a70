#include "tokenizer/json_scanner.h"

namespace quillmere::tokenize::detail {

bool JsonScanner::consume(char c) {
  skip_ws();
  if (pos_ < text_.size() && text_[pos_] == c) {
    ++pos_;
    return true;
  }
  return false;
}

bool JsonScanner::read_plain_string(std::string_view& out) {
  skip_ws();
  if (pos_ >= text_.size() || text_[pos_] != '"') return false;
  const char* start = text_.data() + pos_ + 1;
  const char* end = text_.data() + text_.size();
  const char* stop = find_quote_or_backslash(start, end);
  if (stop >= end || *stop != '"') return false;
  out = std::string_view(start, static_cast<size_t>(stop - start));
  pos_ = static_cast<size_t>(stop - text_.data()) + 1;
  return true;
}

bool JsonScanner::read_string(std::string& out) {
  skip_ws();
  return parse_json_string(text_, pos_, out);
}

bool JsonScanner::read_uint32(uint32_t& value) {
  skip_ws();
  if (pos_ >= text_.size() || text_[pos_] < '0' || text_[pos_] > '9') return false;
  uint64_t v = 0;
  while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') {
    v = v * 10 + static_cast<uint64_t>(text_[pos_] - '0');
    if (v > 0xFFFFFFFFULL) return false;
    ++pos_;
  }
  value = static_cast<uint32_t>(v);
  return true;
}

}  // namespace quillmere::tokenize::detail
