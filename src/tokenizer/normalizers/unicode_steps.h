// The Unicode rewrites that several normalizers share: normalization forms,
// lower-casing and mark removal, each on well-formed UTF-8. All of them
// write into `out` (replacing its content), which must not overlap `text`.
// They are thread-safe and, once per-thread buffers have grown, allocate
// nothing but the growth of `out`.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quillmere::tokenize::detail {

enum class UnicodeForm : unsigned char { NFC, NFD, NFKC, NFKD };

// True when every byte is below 0x80.
bool is_ascii(std::string_view text);
// The offset of the first byte at or above 0x80 (the size when none is).
size_t first_non_ascii(std::string_view text);

void normalize_form(UnicodeForm form, std::string_view text, std::string& out);

// Full lower-case mapping of each code point on its own (so "İ" becomes
// "i̇" and every capital sigma becomes "σ": no final-sigma context).
void lowercase_each(std::string_view text, std::string& out);

// The marks that StripAccents removes: code points of general category Mn,
// Mc or Me as Unicode 9.0 assigned them (marks added later stay, as they do
// in the format's home library).
bool is_stripped_mark(uint32_t cp);

// The accents that BertNormalizer's strip_accents removes after NFD: general
// category Mn as Unicode 8.0 assigned it.
bool is_bert_accent(uint32_t cp);

enum class MarkSet : unsigned char { StripAccents, BertAccents };

// Drops every code point of the chosen set.
void strip_marks(MarkSet set, std::string_view text, std::string& out);

}  // namespace quillmere::tokenize::detail
