#include "tokenizer/normalizers/unicode_steps.h"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/normalizer2.h>
#include <unicode/uniset.h>
#include <unicode/uchar.h>
#include <unicode/unorm2.h>
#include <unicode/ustring.h>

#include <cstring>

#include "common/utf8.h"

namespace quillmere::tokenize::detail {

// Performance notes: pure-ASCII text is its own NFC/NFD/NFKC/NFKD and its
// own accent-free form, and lower-cases byte by byte, so those inputs never
// reach ICU. For the rest, the ASCII prefix (up to the character before the
// first non-ASCII byte, which a combining mark may still join) is copied as
// it is. Composing forms run on UTF-8 directly; ICU's decomposing forms
// would convert through UTF-16 with a fresh buffer per call, so that
// conversion happens here in per-thread buffers that are reused.

size_t first_non_ascii(std::string_view text) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t word;
    std::memcpy(&word, p + i, 8);
    if (word & 0x8080808080808080ull) break;
  }
  while (i < n && p[i] < 0x80) ++i;
  return i;
}

bool is_ascii(std::string_view text) { return first_non_ascii(text) == text.size(); }

namespace {

// The format's home library normalizes with Unicode 9.0 data: code points
// assigned later pass through unchanged (they neither decompose, nor
// compose, nor reorder). ICU's filtered normalizer does exactly that with
// the set of code points assigned by 9.0.
const icu::Normalizer2* build_form_instance(UnicodeForm form) {
  UErrorCode ec = U_ZERO_ERROR;
  const icu::Normalizer2* base = nullptr;
  switch (form) {
    case UnicodeForm::NFC:
      base = icu::Normalizer2::getNFCInstance(ec);
      break;
    case UnicodeForm::NFD:
      base = icu::Normalizer2::getNFDInstance(ec);
      break;
    case UnicodeForm::NFKC:
      base = icu::Normalizer2::getNFKCInstance(ec);
      break;
    case UnicodeForm::NFKD:
      base = icu::Normalizer2::getNFKDInstance(ec);
      break;
  }
  static const icu::UnicodeSet* assigned = [] {
    UErrorCode set_ec = U_ZERO_ERROR;
    auto* set = new icu::UnicodeSet(icu::UnicodeString(u"[:age=9.0:]"), set_ec);
    set->freeze();
    return set;
  }();
  return new icu::FilteredNormalizer2(*base, *assigned);
}

// Built once, on first use, and kept for the life of the process.
const icu::Normalizer2* form_instance(UnicodeForm form) {
  static const icu::Normalizer2* const instances[4] = {
      build_form_instance(UnicodeForm::NFC), build_form_instance(UnicodeForm::NFD),
      build_form_instance(UnicodeForm::NFKC), build_form_instance(UnicodeForm::NFKD)};
  return instances[static_cast<int>(form)];
}

struct Utf16Buffers {
  std::u16string in;
  std::u16string out;
};

thread_local Utf16Buffers tls_utf16;

// Decomposes `text` into `out` (appending) through the reused buffers.
void decompose_append(const icu::Normalizer2* norm, std::string_view text, std::string& out) {
  Utf16Buffers& b = tls_utf16;
  UErrorCode ec = U_ZERO_ERROR;
  int32_t len16 = 0;
  if (b.in.size() < text.size()) b.in.resize(text.size());  // UTF-16 never has more units than UTF-8 bytes
  u_strFromUTF8(b.in.data(), static_cast<int32_t>(b.in.size()), &len16, text.data(),
                static_cast<int32_t>(text.size()), &ec);
  const UNormalizer2* cnorm = reinterpret_cast<const UNormalizer2*>(norm);
  if (b.out.size() < static_cast<size_t>(len16) * 2 + 16) b.out.resize(static_cast<size_t>(len16) * 2 + 16);
  ec = U_ZERO_ERROR;
  int32_t n = unorm2_normalize(cnorm, b.in.data(), len16, b.out.data(),
                               static_cast<int32_t>(b.out.size()), &ec);
  if (ec == U_BUFFER_OVERFLOW_ERROR) {
    b.out.resize(static_cast<size_t>(n));
    ec = U_ZERO_ERROR;
    n = unorm2_normalize(cnorm, b.in.data(), len16, b.out.data(), n, &ec);
  }
  if (U_FAILURE(ec)) {  // not reached for well-formed input; keep the text
    out.append(text);
    return;
  }
  const size_t start = out.size();
  out.resize(start + static_cast<size_t>(n) * 3);  // each UTF-16 unit is at most 3 UTF-8 bytes
  int32_t len8 = 0;
  ec = U_ZERO_ERROR;
  u_strToUTF8(out.data() + start, static_cast<int32_t>(out.size() - start), &len8, b.out.data(), n,
              &ec);
  out.resize(start + static_cast<size_t>(len8));
}

}  // namespace

namespace {

// ICU counts in 32 bits, and a decomposition can grow a text eighteen-fold,
// so ICU sees at most this many bytes at a time.
constexpr size_t kIcuChunkBytes = size_t{1} << 22;

// The end of the next chunk of text[begin, ...): at most kIcuChunkBytes on,
// cut just before an ASCII byte (a normalization boundary: nothing composes
// with or reorders around an ASCII character that follows) when one is
// near, else at a code point boundary.
size_t chunk_end(std::string_view text, size_t begin) {
  if (text.size() - begin <= kIcuChunkBytes) return text.size();
  size_t end = begin + kIcuChunkBytes;
  for (size_t i = end; i > end - 4096; --i) {
    if (static_cast<unsigned char>(text[i]) < 0x80) return i;
  }
  while ((static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return end;
}

void normalize_chunk_append(UnicodeForm form, const icu::Normalizer2* norm, std::string_view chunk,
                            std::string& out) {
  if (form == UnicodeForm::NFC || form == UnicodeForm::NFKC) {
    const size_t start = out.size();
    icu::StringByteSink<std::string> sink(&out, static_cast<int32_t>(chunk.size()));
    UErrorCode ec = U_ZERO_ERROR;
    norm->normalizeUTF8(0, icu::StringPiece(chunk.data(), static_cast<int32_t>(chunk.size())), sink,
                        nullptr, ec);
    if (U_FAILURE(ec)) out.replace(start, std::string::npos, chunk);  // not reached for UTF-8
    return;
  }
  decompose_append(norm, chunk, out);
}

}  // namespace

void normalize_form(UnicodeForm form, std::string_view text, std::string& out) {
  const size_t ascii = first_non_ascii(text);
  if (ascii == text.size()) {
    out.assign(text);
    return;
  }
  const size_t keep = ascii == 0 ? 0 : ascii - 1;
  out.assign(text.substr(0, keep));
  const icu::Normalizer2* norm = form_instance(form);
  for (size_t begin = keep; begin < text.size();) {
    const size_t end = chunk_end(text, begin);
    normalize_chunk_append(form, norm, text.substr(begin, end - begin), out);
    begin = end;
  }
}

void lowercase_each(std::string_view text, std::string& out) {
  out.clear();
  // Capital sigma (U+03A3, CE A3) is the one letter whose lower case depends
  // on its neighbours in ICU's root mapping; it is cut out and written as
  // small sigma so every other code point maps on its own.
  size_t pos = 0;
  while (pos < text.size()) {
    size_t sigma = text.find("\xCE\xA3", pos);
    if (sigma == std::string_view::npos) sigma = text.size();
    const std::string_view part = text.substr(pos, sigma - pos);
    if (is_ascii(part)) {
      const size_t start = out.size();
      out.append(part);
      for (size_t i = start; i < out.size(); ++i) {
        const char c = out[i];
        if (c >= 'A' && c <= 'Z') out[i] = static_cast<char>(c + ('a' - 'A'));
      }
    } else {
      for (size_t begin = 0; begin < part.size();) {
        const size_t end = chunk_end(part, begin);
        const std::string_view chunk = part.substr(begin, end - begin);
        icu::StringByteSink<std::string> sink(&out, static_cast<int32_t>(chunk.size()));
        UErrorCode ec = U_ZERO_ERROR;
        icu::CaseMap::utf8ToLower(
            "", 0, icu::StringPiece(chunk.data(), static_cast<int32_t>(chunk.size())), sink, nullptr, ec);
        begin = end;
      }
    }
    if (sigma == text.size()) break;
    out.append("\xCF\x83");  // σ
    pos = sigma + 2;
  }
}

namespace {

bool assigned_by(uint32_t cp, int major) {
  UVersionInfo age;
  u_charAge(static_cast<UChar32>(cp), age);
  return age[0] <= major;
}

}  // namespace

bool is_stripped_mark(uint32_t cp) {
  if (cp < 0x300) return false;
  const int8_t type = u_charType(static_cast<UChar32>(cp));
  bool mark = type == U_NON_SPACING_MARK || type == U_COMBINING_SPACING_MARK ||
              type == U_ENCLOSING_MARK;
  // General categories that changed since 9.0: two Vedic signs were spacing
  // marks and are letters now; the Sharada sandhi mark was punctuation.
  if (cp == 0x1CF2 || cp == 0x1CF3) mark = true;
  if (cp == 0x111C9) mark = false;
  return mark && assigned_by(cp, 9);
}

bool is_bert_accent(uint32_t cp) {
  if (cp < 0x300) return false;
  bool nonspacing = u_charType(static_cast<UChar32>(cp)) == U_NON_SPACING_MARK;
  // General categories that changed since 8.0: these four are nonspacing
  // marks now but were letters, a spacing mark or punctuation then, and
  // U+1734 was a nonspacing mark then.
  if (cp == 0x1885 || cp == 0x1886 || cp == 0xA9BD || cp == 0x111C9) nonspacing = false;
  if (cp == 0x1734) nonspacing = true;
  return nonspacing && assigned_by(cp, 8);
}

void strip_marks(MarkSet set, std::string_view text, std::string& out) {
  out.clear();
  size_t pos = 0;
  size_t copied = 0;  // text[copied, pos) is kept and not yet written
  uint32_t cp = 0;
  while (pos < text.size()) {
    if (static_cast<unsigned char>(text[pos]) < 0x80) {
      ++pos;
      continue;
    }
    const size_t start = pos;
    next_codepoint(text, pos, cp);
    if (set == MarkSet::StripAccents ? is_stripped_mark(cp) : is_bert_accent(cp)) {
      out.append(text.substr(copied, start - copied));
      copied = pos;
    }
  }
  out.append(text.substr(copied));
}

}  // namespace quillmere::tokenize::detail
