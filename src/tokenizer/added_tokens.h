// Finding a file's added tokens in a text, as the format defines it: the
// leftmost match wins and, among matches starting there, the longest; the
// search goes on after the end of a match. A token marked single_word
// matches only where neither neighbour is a word character (Unicode \w); one
// marked lstrip or rstrip also takes the whitespace (Unicode White_Space)
// before or after it, up to the previous match. A rejected single_word match
// is skipped as a whole.
//
// Performance notes: one byte trie of every token, walked from each position
// whose byte can start a token (a 256-entry table answers that), so a text
// without a token's first byte costs one table probe per byte; thousands of
// tokens cost no more per position than one. An Aho-Corasick automaton would
// bound the walk for adversarial token sets, but real files hold short
// tokens with rare first bytes, where the table skip is the whole cost.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "tokenizer/byte_trie.h"
#include "tokenizer/tokenizer_data.h"

namespace quillmere::tokenize {

class AddedTokenMatcher {
 public:
  // Adds one token with `text` as the bytes to find (the content, or its
  // normalized form for tokens matched on normalized text).
  void add(std::string_view text, const AddedTokenSpec& spec);
  bool empty() const { return entries_.empty(); }
  void clear();

  // Cuts `text` (well-formed UTF-8) at the tokens: on_text(view) for each
  // non-empty stretch between them and on_token(id) for each token, in text
  // order.
  template <typename OnText, typename OnToken>
  void split(std::string_view text, OnText&& on_text, OnToken&& on_token) const;

 private:
  struct Entry {
    uint32_t id = 0;
    bool single_word = false;
    bool lstrip = false;
    bool rstrip = false;
  };
  // The longest token starting at `pos`: its entry index, or -1.
  int64_t longest_at(std::string_view text, size_t pos, size_t& end) const;
  bool word_boundary(std::string_view text, size_t start, size_t end) const;
  static size_t strip_left(std::string_view text, size_t start, size_t limit);
  static size_t strip_right(std::string_view text, size_t end);

  ByteTrie trie_;
  std::vector<int64_t> terminal_;  // trie node -> entry index, -1 when no token ends there
  std::vector<Entry> entries_;
  std::array<bool, 256> starts_{};  // bytes that begin some token
  size_t start_bytes_ = 0;          // how many bytes do
  // The one byte that begins every token (files' special tokens mostly
  // share "<" or "["), found with memchr; -1 when there are several.
  int only_start_ = -1;
};

template <typename OnText, typename OnToken>
void AddedTokenMatcher::split(std::string_view text, OnText&& on_text, OnToken&& on_token) const {
  size_t done = 0;  // end of the last token taken
  size_t pos = 0;
  while (pos < text.size()) {
    if (!starts_[static_cast<unsigned char>(text[pos])]) {
      if (only_start_ < 0) {
        ++pos;
        continue;
      }
      const void* next = std::memchr(text.data() + pos, only_start_, text.size() - pos);
      if (next == nullptr) break;
      pos = static_cast<size_t>(static_cast<const char*>(next) - text.data());
    }
    size_t end = 0;
    const int64_t k = longest_at(text, pos, end);
    if (k < 0) {
      ++pos;
      continue;
    }
    const Entry& e = entries_[static_cast<size_t>(k)];
    if (e.single_word && !word_boundary(text, pos, end)) {
      pos = end;
      continue;
    }
    const size_t start = e.lstrip ? strip_left(text, pos, done) : pos;
    if (e.rstrip) end = strip_right(text, end);
    if (start > done) on_text(text.substr(done, start - done));
    on_token(e.id);
    done = pos = end;
  }
  if (done < text.size()) on_text(text.substr(done));
}

}  // namespace quillmere::tokenize
