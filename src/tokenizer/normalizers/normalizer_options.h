// Building normalizers: the reader turns a "normalizer" JSON value into
// one of the types below (Sequence nests normalizers, so it recurses).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tokenizer/normalizer.h"
#include "tokenizer/pre_tokenizers/json_value.h"
#include "tokenizer/normalizers/unicode_steps.h"

namespace quillmere::tokenize::detail {

// Builds the normalizer an option object describes; fails with
// "unsupported normalizer type: <type>" or "normalizer <type>: <problem>".
bool build_normalizer(const JsonValue& node, std::unique_ptr<Normalizer>& out, std::string& err);

struct BertOptions {
  bool clean_text = true;
  bool handle_chinese_chars = true;
  bool strip_accents = false;  // already resolved: null follows lowercase
  bool lowercase = true;
};

std::unique_ptr<Normalizer> make_unicode_form_normalizer(UnicodeForm form);
std::unique_ptr<Normalizer> make_lowercase_normalizer();
std::unique_ptr<Normalizer> make_strip_accents_normalizer();
std::unique_ptr<Normalizer> make_strip_normalizer(bool left, bool right);
// Puts `prefix` before every non-empty text.
std::unique_ptr<Normalizer> make_prepend_normalizer(std::string prefix);
// Replaces every occurrence of `pattern` by `content` (taken literally). An
// empty pattern matches before every code point and at the end of a
// non-empty text; an empty text stays empty.
std::unique_ptr<Normalizer> make_string_replace_normalizer(std::string pattern, std::string content);
// Replaces every match of the regex by `content` (literally, no group
// references); an empty text stays empty. Fails when the pattern does not
// compile.
bool make_regex_replace_normalizer(const std::string& pattern, std::string content,
                                   std::unique_ptr<Normalizer>& out, std::string& err);
std::unique_ptr<Normalizer> make_bert_normalizer(const BertOptions& options);
// `charsmap` is the decoded blob; an empty one normalizes nothing. Fails
// when the blob is malformed.
bool make_precompiled_normalizer(std::string_view charsmap, std::unique_ptr<Normalizer>& out,
                                 std::string& err);
std::unique_ptr<Normalizer> make_sequence_normalizer(std::vector<std::unique_ptr<Normalizer>> steps);

}  // namespace quillmere::tokenize::detail
