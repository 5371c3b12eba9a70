// The text primitives under the names the tokenize side uses. They are the
// very same functions as the global ones, so both sides treat malformed input
// identically.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/byte_level.h"
#include "common/json_escape.h"
#include "common/pretokenize.h"
#include "common/strings.h"
#include "common/utf8.h"

namespace quillmere::tokenize::detail {

using quillmere::append_utf8;
using quillmere::build_byte_to_unicode_cp;
using quillmere::build_byte_to_unicode_str;
using quillmere::byte_level_encode;
using quillmere::ends_with;
using quillmere::json_escape;
using quillmere::next_codepoint;
using quillmere::pretokenize;
using quillmere::split_whitespace_words;
using quillmere::starts_with;
using quillmere::truncate_utf8;
using quillmere::utf8_char_count;

inline std::vector<std::string> split_codepoints_utf8(std::string_view text) {
  return quillmere::split_codepoints(text);
}

}  // namespace quillmere::tokenize::detail
