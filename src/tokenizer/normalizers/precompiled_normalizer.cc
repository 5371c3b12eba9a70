// Precompiled: the character map that SentencePiece compiles from its
// normalization rules, carried base64-encoded in "precompiled_charsmap".
//
// Blob layout (all integers little-endian):
//   u32 trie_bytes | trie: trie_bytes / 4 units of u32 | normalized strings
// The trie is a double array (the darts-clone layout) whose keys are source
// strings and whose values are offsets of NUL-terminated replacements in the
// strings area. A unit packs, from the low bit up: an 8-bit label, a has-leaf
// flag (bit 8), an offset-extension flag (bit 9) and a 22-bit offset (bits
// 10 and up, shifted left by 8 more when bit 9 is set); a leaf unit holds the
// value in its low 31 bits, and its bit 31 keeps it from matching any label.
//
// Applying it, as the format's home library does: the text is cut into
// extended grapheme clusters. A cluster shorter than 6 bytes whose bytes
// start with a key is replaced whole by the string of the shortest such key
// (the rest of the cluster is dropped). Any other cluster goes code point by
// code point: a code point that is a key is replaced, the others are kept.
//
// Performance notes: a pair of ASCII characters always has a cluster
// boundary between them (except CR LF), so ASCII runs need no segmenter and
// look their bytes up in a 128-entry table made at load; ICU's grapheme
// iterator (one per thread, over the UTF-8 text without a copy) runs only
// where a non-ASCII byte is involved.
#include <cstdint>
#include <unicode/brkiter.h>
#include <unicode/utext.h>

#include <array>
#include <climits>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/utf8.h"
#include "tokenizer/normalizers/normalizer_options.h"

namespace quillmere::tokenize::detail {
namespace {

constexpr uint32_t kNoRule = UINT32_MAX;

struct BreakIteratorDeleter {
  void operator()(icu::BreakIterator* b) const { delete b; }
};

// The calling thread's grapheme iterator, made on first use; null when ICU
// cannot make one (then every code point counts as a cluster).
icu::BreakIterator* thread_grapheme_iterator() {
  thread_local std::unique_ptr<icu::BreakIterator, BreakIteratorDeleter> it([] {
    UErrorCode ec = U_ZERO_ERROR;
    icu::BreakIterator* b = icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), ec);
    if (U_FAILURE(ec)) {
      delete b;
      b = nullptr;
    }
    return b;
  }());
  return it.get();
}

class PrecompiledNormalizer final : public Normalizer {
 public:
  PrecompiledNormalizer(std::vector<uint32_t> units, std::string strings)
      : units_(std::move(units)), strings_(std::move(strings)) {
    ascii_.fill(kNoRule);
    if (units_.empty()) return;
    for (uint32_t b = 0; b < 128; ++b) {
      const char c = static_cast<char>(b);
      ascii_[b] = shortest_prefix(std::string_view(&c, 1));
    }
    crlf_ = shortest_prefix("\r\n");
  }

  void normalize(std::string_view text, std::string& out) const override {
    out.clear();
    if (units_.empty()) {
      out.assign(text);
      return;
    }
    const size_t n = text.size();
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    UText utext = UTEXT_INITIALIZER;
    icu::BreakIterator* graphemes = nullptr;
    bool segmenter_ready = false;
    size_t pos = 0;
    size_t copied = 0;  // text[copied, pos) is unchanged and not yet written
    const auto replace = [&](size_t begin, size_t end, uint32_t value) {
      out.append(text.substr(copied, begin - copied));
      const char* s = strings_.data() + value;
      out.append(s, strnlen(s, strings_.size() - value));
      copied = end;
    };
    const auto apply_ascii = [&](size_t i) {
      const uint32_t value = ascii_[byte(i)];
      if (value != kNoRule) replace(i, i + 1, value);
    };
    while (pos < n) {
      if (byte(pos) < 0x80 && (pos + 1 == n || byte(pos + 1) < 0x80)) {
        if (byte(pos) == '\r' && pos + 1 < n && text[pos + 1] == '\n') {
          if (crlf_ != kNoRule) {
            replace(pos, pos + 2, crlf_);
          } else {
            apply_ascii(pos);
            apply_ascii(pos + 1);
          }
          pos += 2;
          continue;
        }
        apply_ascii(pos);
        ++pos;
        continue;
      }
      // A cluster that involves a non-ASCII byte: ask ICU where it ends.
      if (!segmenter_ready) {
        segmenter_ready = true;
        graphemes = thread_grapheme_iterator();
        UErrorCode ec = U_ZERO_ERROR;
        utext_openUTF8(&utext, text.data(), static_cast<int64_t>(n), &ec);
        // ICU counts positions in 32 bits; a longer text goes code point by
        // code point.
        if (n > static_cast<size_t>(INT32_MAX)) graphemes = nullptr;
        if (graphemes != nullptr && U_SUCCESS(ec)) {
          graphemes->setText(&utext, ec);
        }
        if (U_FAILURE(ec)) graphemes = nullptr;
      }
      size_t end = pos;
      if (graphemes != nullptr) {
        const int32_t next = graphemes->following(static_cast<int32_t>(pos));
        end = next == icu::BreakIterator::DONE ? n : static_cast<size_t>(next);
      }
      if (end <= pos || end > n) {
        uint32_t cp = 0;
        end = pos;
        next_codepoint(text, end, cp);
      }
      if (end - pos < 6) {
        const uint32_t value = shortest_prefix(text.substr(pos, end - pos));
        if (value != kNoRule) {
          replace(pos, end, value);
          pos = end;
          continue;
        }
      }
      while (pos < end) {
        const size_t start = pos;
        uint32_t cp = 0;
        next_codepoint(text, pos, cp);
        const uint32_t value = shortest_prefix(text.substr(start, pos - start));
        if (value != kNoRule) replace(start, pos, value);
      }
    }
    out.append(text.substr(copied));
    if (segmenter_ready) utext_close(&utext);
  }

 private:
  static uint32_t offset(uint32_t unit) { return (unit >> 10) << ((unit & (1u << 9)) >> 6); }
  static uint32_t label(uint32_t unit) { return unit & ((1u << 31) | 0xFFu); }
  static bool has_leaf(uint32_t unit) { return (unit >> 8) & 1u; }
  static uint32_t value(uint32_t unit) { return unit & ((1u << 31) - 1); }

  // The value of the shortest key that prefixes `key`, or kNoRule. Every
  // index is checked against the array, so a damaged blob ends the walk
  // instead of reading outside it; a value that points past the strings or
  // inside a multi-byte character is treated as absent, so the output stays
  // well-formed.
  uint32_t shortest_prefix(std::string_view key) const {
    const size_t n = units_.size();
    size_t node = offset(units_[0]);
    for (size_t i = 0; i < key.size(); ++i) {
      const uint32_t c = static_cast<unsigned char>(key[i]);
      node ^= c;
      if (node >= n) break;
      const uint32_t unit = units_[node];
      if (label(unit) != c) break;
      node ^= offset(unit);
      if (node >= n) break;
      if (has_leaf(unit)) {
        const uint32_t v = value(units_[node]);
        if (v < strings_.size() && (static_cast<unsigned char>(strings_[v]) & 0xC0) != 0x80) {
          return v;
        }
      }
    }
    return kNoRule;
  }

  std::vector<uint32_t> units_;
  std::string strings_;
  std::array<uint32_t, 128> ascii_;  // the rule for each ASCII byte on its own
  uint32_t crlf_ = kNoRule;          // the rule for the CR LF cluster
};

}  // namespace

bool make_precompiled_normalizer(std::string_view charsmap, std::unique_ptr<Normalizer>& out,
                                 std::string& err) {
  if (charsmap.empty()) {
    out = std::make_unique<PrecompiledNormalizer>(std::vector<uint32_t>(), std::string());
    return true;
  }
  const auto* p = reinterpret_cast<const unsigned char*>(charsmap.data());
  if (charsmap.size() < 4) {
    err = "normalizer Precompiled: precompiled_charsmap is truncated";
    return false;
  }
  const uint32_t trie_bytes = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 |
                              uint32_t(p[3]) << 24;
  if (trie_bytes == 0 || trie_bytes % 4 != 0 || trie_bytes > charsmap.size() - 4) {
    err = "normalizer Precompiled: precompiled_charsmap has a bad trie size";
    return false;
  }
  std::vector<uint32_t> units(trie_bytes / 4);
  for (size_t i = 0; i < units.size(); ++i) {
    const unsigned char* u = p + 4 + 4 * i;
    units[i] = uint32_t(u[0]) | uint32_t(u[1]) << 8 | uint32_t(u[2]) << 16 | uint32_t(u[3]) << 24;
  }
  std::string strings(charsmap.substr(4 + trie_bytes));
  // Every replacement must be well-formed UTF-8, as the text it goes into.
  for (size_t begin = 0; begin < strings.size();) {
    size_t end = strings.find('\0', begin);
    if (end == std::string::npos) end = strings.size();
    if (!reencodes_identically(std::string_view(strings).substr(begin, end - begin))) {
      err = "normalizer Precompiled: precompiled_charsmap holds a replacement that is not UTF-8";
      return false;
    }
    begin = end + 1;
  }
  out = std::make_unique<PrecompiledNormalizer>(std::move(units), std::move(strings));
  return true;
}

}  // namespace quillmere::tokenize::detail
