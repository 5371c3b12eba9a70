// The byte-level alphabet: every byte value maps to one printable character,
// so arbitrary bytes can be spelled with vocabulary symbols.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace quillmere {

using ByteToUnicodeCp = std::array<uint32_t, 256>;
using ByteToUnicodeStr = std::array<std::string, 256>;

// Bytes 33..126, 161..172 and 174..255 map to themselves; the other 68 bytes,
// in increasing order, map to U+0100, U+0101, ... U+0143.
ByteToUnicodeCp build_byte_to_unicode_cp();

// Entry i is the UTF-8 encoding of cps[i].
ByteToUnicodeStr build_byte_to_unicode_str(const ByteToUnicodeCp& cps);

// Concatenation of the table string of each byte of `text` (no decoding).
// `strs` is the table of build_byte_to_unicode_str, whose entries are one or
// two bytes long.
std::string byte_level_encode(std::string_view text, const ByteToUnicodeStr& strs);

// Same, appending into `out` (lets hot paths reuse one buffer).
void byte_level_encode_append(std::string_view text, const ByteToUnicodeStr& strs,
                              std::string& out);

// The same table packed for the hot path: each entry's one or two bytes and
// its length, copied without touching std::string objects.
struct ByteLevelCodes {
  std::array<std::array<char, 2>, 256> bytes{};
  std::array<uint8_t, 256> lengths{};
};

ByteLevelCodes build_byte_level_codes(const ByteToUnicodeStr& strs);

// byte_level_encode through the packed table, appending into `out`.
void byte_level_encode_append(std::string_view text, const ByteLevelCodes& codes, std::string& out);

}  // namespace quillmere
