/*
 * Cuts text into owned strings by decoding one code point at a time and re-encoding it into a
 * buffer that is moved out at each cut. The two patterns state the same whitespace rule as
 * regexes, so they and is_whitespace_cp must change together.
 */
#include "common/pretokenize.h"

#include "common/utf8.h"

namespace quillmere {

#define QM_WS_CLASS \
  R"(\t-\r \x{85}\x{A0}\x{1680}\x{180E}\x{2000}-\x{200A}\x{2028}\x{2029}\x{202F}\x{205F}\x{3000})"
// The second alternative matches only where no other character follows the run, as at the end of
// the text.
const char* const kWhitespacePiecePattern =
    "[" QM_WS_CLASS "]*[^" QM_WS_CLASS "]+|[" QM_WS_CLASS "]+";
const char* const kWhitespaceRunPattern = "[" QM_WS_CLASS "]+";
#undef QM_WS_CLASS

std::vector<std::string> pretokenize(std::string_view text) {
  std::vector<std::string> pieces;
  std::string ws;
  std::string cur;
  size_t pos = 0;
  uint32_t cp = 0;
  while (next_codepoint(text, pos, cp)) {
    if (is_whitespace_cp(cp)) {
      if (!cur.empty()) {
        pieces.push_back(std::move(cur));
        cur.clear();
      }
      append_utf8(cp, ws);
    } else {
      // The first character of a word takes over the pending whitespace, so "a  b" gives "a" and "
      // b".
      if (cur.empty()) {
        cur.swap(ws);
        ws.clear();
      }
      append_utf8(cp, cur);
    }
  }
  if (!cur.empty()) {
    pieces.push_back(std::move(cur));
  } else if (!ws.empty()) {
    pieces.push_back(std::move(ws));
  }
  return pieces;
}

std::vector<std::string> split_whitespace_words(std::string_view text) {
  std::vector<std::string> words;
  std::string cur;
  size_t pos = 0;
  uint32_t cp = 0;
  while (next_codepoint(text, pos, cp)) {
    if (is_whitespace_cp(cp)) {
      if (!cur.empty()) {
        words.push_back(std::move(cur));
        cur.clear();
      }
    } else {
      append_utf8(cp, cur);
    }
  }
  if (!cur.empty()) words.push_back(std::move(cur));
  return words;
}

std::vector<std::string> split_codepoints(std::string_view text) {
  std::vector<std::string> out;
  // The byte count is an upper bound on the number of pieces.
  out.reserve(text.size());
  size_t pos = 0;
  uint32_t cp = 0;
  while (next_codepoint(text, pos, cp)) {
    std::string piece;
    append_utf8(cp, piece);
    out.push_back(std::move(piece));
  }
  return out;
}

}  // namespace quillmere
