#include "tokenizer/added_tokens.h"

#include <unicode/uchar.h>

#include "common/utf8.h"
#include "tokenizer/pre_tokenizers/char_classes.h"

namespace quillmere::tokenize {

namespace {

// A word character for single_word: Unicode \w as UTS #18 defines it
// (Alphabetic, marks, decimal digits, connector punctuation, the two
// joiners). Not the regex dialect's \w of the pre-tokenizers, which also
// takes U+00B2 and a few more: the format's library checks single_word with
// the Unicode definition (a token after "²" matches).
bool is_word_cp(uint32_t cp) {
  const auto c = static_cast<UChar32>(cp);
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  if ((U_GET_GC_MASK(c) & (U_GC_M_MASK | U_GC_ND_MASK | U_GC_PC_MASK)) != 0) return true;
  return cp == 0x200C || cp == 0x200D;
}


// The start of the code point that ends at `end` (> 0).
size_t previous_start(std::string_view text, size_t end) {
  size_t p = end - 1;
  while (p > 0 && (static_cast<unsigned char>(text[p]) & 0xC0) == 0x80 && end - p < 4) --p;
  return p;
}

uint32_t codepoint_at(std::string_view text, size_t pos) {
  uint32_t cp = 0;
  next_codepoint(text, pos, cp);
  return cp;
}

}  // namespace

void AddedTokenMatcher::add(std::string_view text, const AddedTokenSpec& spec) {
  if (text.empty()) return;
  const uint32_t node = trie_.insert(text);
  if (terminal_.size() < trie_.node_count()) terminal_.resize(trie_.node_count(), -1);
  // A repeated text keeps its first entry, as a repeated pattern does.
  if (terminal_[node] < 0) {
    terminal_[node] = static_cast<int64_t>(entries_.size());
    entries_.push_back(Entry{spec.id, spec.single_word, spec.lstrip, spec.rstrip});
  }
  const auto first = static_cast<unsigned char>(text[0]);
  if (!starts_[first]) {
    starts_[first] = true;
    ++start_bytes_;
    only_start_ = start_bytes_ == 1 ? first : -1;
  }
}

void AddedTokenMatcher::clear() {
  trie_.clear();
  terminal_.clear();
  entries_.clear();
  starts_.fill(false);
  start_bytes_ = 0;
  only_start_ = -1;
}

int64_t AddedTokenMatcher::longest_at(std::string_view text, size_t pos, size_t& end) const {
  int64_t best = -1;
  uint32_t node = 0;
  for (size_t i = pos; i < text.size(); ++i) {
    node = trie_.step(node, static_cast<unsigned char>(text[i]));
    if (node == ByteTrie::kNone) break;
    if (terminal_[node] >= 0) {
      best = terminal_[node];
      end = i + 1;
    }
  }
  return best;
}

bool AddedTokenMatcher::word_boundary(std::string_view text, size_t start, size_t end) const {
  if (start > 0 && is_word_cp(codepoint_at(text, previous_start(text, start)))) return false;
  return end >= text.size() || !is_word_cp(codepoint_at(text, end));
}

size_t AddedTokenMatcher::strip_left(std::string_view text, size_t start, size_t limit) {
  while (start > limit) {
    const size_t p = previous_start(text, start);
    if (p < limit || !detail::pre_tokenize::is_white_space(codepoint_at(text, p))) break;
    start = p;
  }
  return start;
}

size_t AddedTokenMatcher::strip_right(std::string_view text, size_t end) {
  while (end < text.size()) {
    size_t next = end;
    uint32_t cp = 0;
    next_codepoint(text, next, cp);
    if (!detail::pre_tokenize::is_white_space(cp)) break;
    end = next;
  }
  return end;
}

}  // namespace quillmere::tokenize
