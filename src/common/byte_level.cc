#include "common/byte_level.h"

#include <cstring>

#include "common/utf8.h"

namespace quillmere {

ByteToUnicodeCp build_byte_to_unicode_cp() {
  ByteToUnicodeCp cps{};
  uint32_t next_extra = 256;
  for (uint32_t b = 0; b < 256; ++b) {
    const bool printable = (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || (b >= 174);
    cps[b] = printable ? b : next_extra++;
  }
  return cps;
}

ByteToUnicodeStr build_byte_to_unicode_str(const ByteToUnicodeCp& cps) {
  ByteToUnicodeStr strs;
  for (size_t i = 0; i < 256; ++i) append_utf8(cps[i], strs[i]);
  return strs;
}

void byte_level_encode_append(std::string_view text, const ByteToUnicodeStr& strs,
                              std::string& out) {
  // Every alphabet character is one or two bytes long (all are below
  // U+0800), so the output fits in twice the input: write it through a
  // pointer rather than appending string by string.
  const size_t start = out.size();
  out.resize(start + text.size() * 2);
  char* w = out.data() + start;
  for (unsigned char b : text) {
    const std::string& s = strs[b];
    w[0] = s[0];
    if (s.size() > 1) w[1] = s[1];
    w += s.size();
  }
  out.resize(static_cast<size_t>(w - out.data()));
}

ByteLevelCodes build_byte_level_codes(const ByteToUnicodeStr& strs) {
  ByteLevelCodes codes;
  for (size_t b = 0; b < 256; ++b) {
    codes.lengths[b] = static_cast<uint8_t>(strs[b].size());
    codes.bytes[b][0] = strs[b][0];
    codes.bytes[b][1] = strs[b].size() > 1 ? strs[b][1] : '\0';
  }
  return codes;
}

void byte_level_encode_append(std::string_view text, const ByteLevelCodes& codes, std::string& out) {
  const size_t start = out.size();
  out.resize(start + text.size() * 2);
  char* w = out.data() + start;
  for (unsigned char b : text) {
    std::memcpy(w, codes.bytes[b].data(), 2);  // the second byte is overwritten when unused
    w += codes.lengths[b];
  }
  out.resize(static_cast<size_t>(w - out.data()));
}

std::string byte_level_encode(std::string_view text, const ByteToUnicodeStr& strs) {
  std::string out;
  byte_level_encode_append(text, strs, out);
  return out;
}

}  // namespace quillmere
