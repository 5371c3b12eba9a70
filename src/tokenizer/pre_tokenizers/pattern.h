// What a Split (or ByteLevel) pre-tokenizer searches for: a literal string,
// a regex on PCRE2, or one of the patterns with a hand-written scanner.
#pragma once

#include <string>
#include <string_view>

#include "tokenizer/pre_tokenizers/json_value.h"
#include "tokenizer/pre_tokenizers/pattern_scanners.h"
#include "tokenizer/pre_tokenizers/regex.h"

namespace quillmere::tokenize {

class Pattern {
 public:
  // A literal: every occurrence, left to right, without overlaps. An empty
  // literal matches (empty) before every character and at the end.
  void set_literal(std::string_view literal);
  // A regex; the three known patterns use their scanner unless
  // `use_scanners` is false (tests compare the two).
  bool set_regex(std::string_view pattern, bool use_scanners, std::string& err);

  KnownPattern scanner() const { return scanner_; }

  // Calls on_match(begin, end) for each match in `text`, in order.
  template <typename OnMatch>
  void for_each_match(std::string_view text, OnMatch&& on_match) const {
    if (scanner_ != KnownPattern::None) {
      for_each_scanned_match(scanner_, text, on_match);
    } else if (is_regex_) {
      regex_.for_each_match(text, on_match);
    } else if (literal_.empty()) {
      size_t pos = 0;
      while (pos < text.size()) {
        on_match(pos, pos);
        ++pos;
        while (pos < text.size() && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80) ++pos;
      }
      on_match(text.size(), text.size());
    } else {
      size_t pos = 0;
      while ((pos = text.find(literal_, pos)) != std::string_view::npos) {
        on_match(pos, pos + literal_.size());
        pos += literal_.size();
      }
    }
  }

 private:
  KnownPattern scanner_ = KnownPattern::None;
  bool is_regex_ = false;
  Regex regex_;
  std::string literal_;
};

// Reads a file's "pattern" member (null when absent), {"String": ...} or
// {"Regex": ...}, into `out`. False with `why` set when it is neither or the
// regex does not compile.
bool read_pattern(const detail::JsonValue* value, Pattern& out, std::string& why);

}  // namespace quillmere::tokenize
