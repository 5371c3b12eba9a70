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
    if (is_ascii(text)) {
      // ASCII has no marks and no ideographs: clean_text drops the controls
      // other than \t \n \r and turns those three into spaces; lowercase
      // maps A-Z.
      out.clear();
      for (const char ch : text) {
        char c = ch;
        if (o_.clean_text && static_cast<unsigned char>(c) < 0x20) {
          if (c != '\t' && c != '\n' && c != '\r') continue;
          c = ' ';
        } else if (o_.clean_text && c == 0x7F) {
          continue;
        }
        if (o_.lowercase && c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
        out.push_back(c);
      }
      return;
    }
    std::string& a = tls_buffers_.a;
    std::string& b = tls_buffers_.b;
    std::string_view current = text;
    if (o_.clean_text || o_.handle_chinese_chars) {
      a.clear();
      size_t pos = 0;
      uint32_t cp = 0;
      while (pos < text.size()) {
        const size_t start = pos;
        const unsigned char byte = static_cast<unsigned char>(text[pos]);
        if (byte < 0x80) {  // ASCII: no ideographs; controls other than \t \n \r go
          ++pos;
          if (o_.clean_text && (byte < 0x20 || byte == 0x7F)) {
            if (byte == '\t' || byte == '\n' || byte == '\r') a.push_back(' ');
            continue;
          }
          a.push_back(static_cast<char>(byte));
          continue;
        }
        next_codepoint(text, pos, cp);
        if (o_.clean_text) {
          if (cp == kReplacementChar || is_dropped_other(cp)) continue;
          if (pre_tokenize::is_white_space(cp)) {
            a.push_back(' ');
            continue;
          }
        }
        if (o_.handle_chinese_chars && is_chinese_char(cp)) {
          a.push_back(' ');
          a.append(text.substr(start, pos - start));
          a.push_back(' ');
          continue;
        }
        a.append(text.substr(start, pos - start));
      }
      current = a;
    }
    if (o_.strip_accents) {
      normalize_form(UnicodeForm::NFD, current, b);
      strip_marks(MarkSet::BertAccents, b, a);
      current = a;
    }
    if (o_.lowercase) {
      lowercase_each(current, out);
    } else {
      out.assign(current);
    }
  }

 private:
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
