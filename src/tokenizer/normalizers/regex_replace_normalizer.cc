// Replace with a {"Regex": ...} pattern, on the shared PCRE2 wrapper (which
// gives the pattern the class meanings and match iteration of the files'
// regex dialect).
#include <memory>
#include <string>
#include <utility>

#include "tokenizer/normalizers/normalizer_options.h"
#include "tokenizer/pre_tokenizers/regex.h"

namespace quillmere::tokenize::detail {
namespace {

class RegexReplaceNormalizer final : public Normalizer {
 public:
  RegexReplaceNormalizer(Regex regex, std::string content)
      : regex_(std::move(regex)), content_(std::move(content)) {}

  void normalize(std::string_view text, std::string& out) const override {
    out.clear();
    if (text.empty()) return;  // nothing matches in an empty text, not even ""
    size_t copied = 0;
    regex_.for_each_match(text, [&](size_t begin, size_t end) {
      out.append(text.substr(copied, begin - copied));
      out.append(content_);
      copied = end;
    });
    out.append(text.substr(copied));
  }

 private:
  Regex regex_;
  std::string content_;
};

}  // namespace

bool make_regex_replace_normalizer(const std::string& pattern, std::string content,
                                   std::unique_ptr<Normalizer>& out, std::string& err) {
  Regex regex;
  if (!regex.compile(pattern, err)) return false;
  out = std::make_unique<RegexReplaceNormalizer>(std::move(regex), std::move(content));
  return true;
}

}  // namespace quillmere::tokenize::detail
