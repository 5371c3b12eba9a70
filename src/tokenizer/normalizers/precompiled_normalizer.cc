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
// Applying it: at each position the longest key that prefixes the rest of
// the text is replaced by its string; where no key matches, one code point
// is copied.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/utf8.h"
#include "tokenizer/normalizers/normalizer_options.h"

namespace quillmere::tokenize::detail {
namespace {

class PrecompiledNormalizer final : public Normalizer {
 public:
  PrecompiledNormalizer(std::vector<uint32_t> units, std::string strings)
      : units_(std::move(units)), strings_(std::move(strings)) {}

  void normalize(std::string_view text, std::string& out) const override {
    out.clear();
    if (units_.empty()) {
      out.assign(text);
      return;
    }
    size_t pos = 0;
    size_t copied = 0;  // text[copied, pos) is unchanged and not yet written
    while (pos < text.size()) {
      size_t match_len = 0;
      uint32_t value = 0;
      if (longest_prefix(text.substr(pos), match_len, value)) {
        out.append(text.substr(copied, pos - copied));
        const char* s = strings_.data() + value;
        out.append(s, strnlen(s, strings_.size() - value));
        pos += match_len;
        copied = pos;
        continue;
      }
      uint32_t cp = 0;
      next_codepoint(text, pos, cp);
    }
    out.append(text.substr(copied));
  }

 private:
  static uint32_t offset(uint32_t unit) { return (unit >> 10) << ((unit & (1u << 9)) >> 6); }
  static uint32_t label(uint32_t unit) { return unit & ((1u << 31) | 0xFFu); }
  static bool has_leaf(uint32_t unit) { return (unit >> 8) & 1u; }
  static uint32_t value(uint32_t unit) { return unit & ((1u << 31) - 1); }

  // Walks the trie along `key`; every index is checked against the array,
  // so a damaged blob ends the walk instead of reading outside it.
  bool longest_prefix(std::string_view key, size_t& match_len, uint32_t& match_value) const {
    const size_t n = units_.size();
    bool found = false;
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
        // A value inside a multi-byte character would cut it; such a key is
        // treated as absent so the output stays well-formed.
        if (v < strings_.size() && (static_cast<unsigned char>(strings_[v]) & 0xC0) != 0x80) {
          found = true;
          match_len = i + 1;
          match_value = v;
        }
      }
    }
    return found;
  }

  std::vector<uint32_t> units_;
  std::string strings_;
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
