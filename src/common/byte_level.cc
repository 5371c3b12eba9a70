#include "common/byte_level.h"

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
  out.reserve(out.size() + text.size() * 2);
  for (unsigned char b : text) out += strs[b];
}

std::string byte_level_encode(std::string_view text, const ByteToUnicodeStr& strs) {
  std::string out;
  byte_level_encode_append(text, strs, out);
  return out;
}

}  // namespace quillmere
