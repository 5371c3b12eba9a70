// NFC, NFD, NFKC, NFKD, Lowercase and StripAccents: thin wrappers over the
// shared Unicode steps.
#include <memory>
#include <string>

#include "tokenizer/normalizers/normalizer_options.h"
#include "tokenizer/normalizers/unicode_steps.h"

namespace quillmere::tokenize::detail {
namespace {

// Keeps nothing but the chosen form, so one object can serve several threads at once; the scratch
// buffers behind normalize_form are per thread.
class UnicodeFormNormalizer final : public Normalizer {
 public:
  explicit UnicodeFormNormalizer(UnicodeForm form) : form_(form) {}
  void normalize(std::string_view text, std::string& out) const override {
    normalize_form(form_, text, out);
  }

 private:
  UnicodeForm form_;
};

class LowercaseNormalizer final : public Normalizer {
 public:
  void normalize(std::string_view text, std::string& out) const override {
    lowercase_each(text, out);
  }
};

class StripAccentsNormalizer final : public Normalizer {
 public:
  void normalize(std::string_view text, std::string& out) const override {
    // Removes marks that stand as their own code points and does not decompose first. "e" followed
    // by U+0301 becomes "e", but the single code point U+00E9 stays as it is unless an earlier
    // step, such as NFD in a Sequence, has split it.
    strip_marks(MarkSet::StripAccents, text, out);
  }
};

}  // namespace

std::unique_ptr<Normalizer> make_unicode_form_normalizer(UnicodeForm form) {
  return std::make_unique<UnicodeFormNormalizer>(form);
}

std::unique_ptr<Normalizer> make_lowercase_normalizer() {
  return std::make_unique<LowercaseNormalizer>();
}

std::unique_ptr<Normalizer> make_strip_accents_normalizer() {
  return std::make_unique<StripAccentsNormalizer>();
}

}  // namespace quillmere::tokenize::detail
