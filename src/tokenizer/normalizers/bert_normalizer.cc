// BertNormalizer: clean_text, handle_chinese_chars, strip_accents and
// lowercase, applied in that order.
#include <unicode/uchar.h>

#include <memory>
#include <string>

#include "common/utf8.h"
#include "tokenizer/normalizers/normalizer_options.h"
#include "tokenizer/normalizers/unicode_steps.h"
#include "tokenizer/pre_tokenizers/char_classes.h"

namespace quillmere::tokenize::detail {
namespace {

// The control and format characters that clean_text drops: general
// category Cc, Cf or Co as Unicode 8.0 assigned them (unassigned code
// points and later format characters stay, as in the format's home library).
bool is_dropped_other(uint32_t cp) {
  const int8_t type = u_charType(static_cast<UChar32>(cp));
  if (type != U_CONTROL_CHAR && type != U_FORMAT_CHAR && type != U_PRIVATE_USE_CHAR) return false;
  UVersionInfo age;
  u_charAge(static_cast<UChar32>(cp), age);
  return age[0] <= 8;
}

// The ideograph blocks BERT puts spaces around; the third range starts at
// U+2B920 rather than at the block start U+2B820, as the format's home
// library has it.
bool is_chinese_char(uint32_t cp) {
  return (cp >= 0x4E00 && cp <= 0x9FFF) || (cp >= 0x3400 && cp <= 0x4DBF) ||
         (cp >= 0xF900 && cp <= 0xFAFF) || (cp >= 0x20000 && cp <= 0x2A6DF) ||
         (cp >= 0x2A700 && cp <= 0x2B81F) || (cp >= 0x2B920 && cp <= 0x2CEAF) ||
         (cp >= 0x2F800 && cp <= 0x2FA1F);
}

class BertNormalizer final : public Normalizer {
 public:
  explicit BertNormalizer(const BertOptions& options) : o_(options) {}

  void normalize(std::string_view text, std::string& out) const override {
    if (!o_.clean_text && !o_.handle_chinese_chars && !o_.strip_accents && !o_.lowercase) {
      out.assign(text);
      return;
    }
    // Every step acts on one character at a time, and the only one that
    // looks at neighbours (NFD's ordering of marks) never moves a mark past
    // an ASCII character that stays. So ASCII runs are done here and only
    // the runs of other characters between them (with the controls that
    // clean_text drops inside them, which would otherwise keep apart marks
    // that the whole text lets meet) go through the Unicode steps: most
    // text is ASCII with a few other characters.
    out.clear();
    size_t pos = 0;
    while (pos < text.size()) {
      const size_t ascii_end = pos + first_non_ascii(text.substr(pos));
      append_ascii(text.substr(pos, ascii_end - pos), out);
      size_t end = ascii_end;
      while (end < text.size() && (static_cast<unsigned char>(text[end]) >= 0x80 ||
                                   (o_.clean_text && dropped_ascii(text[end])))) {
        ++end;
      }
      if (end > ascii_end) append_other(text.substr(ascii_end, end - ascii_end), out);
      pos = end;
    }
  }

 private:
  // ASCII has no marks and no ideographs: clean_text drops the controls
  // other than \t \n \r and turns those three into spaces; lowercase maps
  // A-Z.
  static bool dropped_ascii(char c) {
    return (static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n' && c != '\r') ||
           c == 0x7F;
  }
  void append_ascii(std::string_view run, std::string& out) const {
    for (const char ch : run) {
      char c = ch;
      if (o_.clean_text) {
        if (dropped_ascii(c)) continue;
        if (c == '\t' || c == '\n' || c == '\r') c = ' ';
      }
      if (o_.lowercase && c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
      out.push_back(c);
    }
  }

  // A run of characters outside ASCII, through every step in order.
  void append_other(std::string_view run, std::string& out) const {
    std::string& a = tls_buffers_.a;
    std::string& b = tls_buffers_.b;
    std::string_view current = run;
    if (o_.clean_text || o_.handle_chinese_chars) {
      a.clear();
      size_t pos = 0;
      uint32_t cp = 0;
      while (pos < run.size()) {
        const size_t start = pos;
        next_codepoint(run, pos, cp);
        if (o_.clean_text) {
          if (cp == kReplacementChar || is_dropped_other(cp)) continue;
          if (pre_tokenize::is_white_space(cp)) {
            a.push_back(' ');
            continue;
          }
        }
        if (o_.handle_chinese_chars && is_chinese_char(cp)) {
          a.push_back(' ');
          a.append(run.substr(start, pos - start));
          a.push_back(' ');
          continue;
        }
        a.append(run.substr(start, pos - start));
      }
      current = a;
    }
    if (o_.strip_accents) {
      normalize_form(UnicodeForm::NFD, current, b);
      strip_marks(MarkSet::BertAccents, b, a);
      current = a;
    }
    if (o_.lowercase) {
      lowercase_each(current, b);
      current = b;
    }
    out.append(current);
  }

  struct Buffers {
    std::string a, b;
  };
  static thread_local Buffers tls_buffers_;
  BertOptions o_;
};

thread_local BertNormalizer::Buffers BertNormalizer::tls_buffers_;

}  // namespace

std::unique_ptr<Normalizer> make_bert_normalizer(const BertOptions& options) {
  return std::make_unique<BertNormalizer>(options);
}

}  // namespace quillmere::tokenize::detail
