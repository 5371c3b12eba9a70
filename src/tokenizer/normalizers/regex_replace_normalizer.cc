// Replace with a {"Regex": ...} pattern, on PCRE2 with its JIT.
//
// The pattern dialect of tokenizer files treats ^ and $ as line anchors and
// \s, \w, \d as Unicode classes; PCRE2 gets UTF, UCP and MULTILINE to agree.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <memory>
#include <string>

#include "tokenizer/normalizers/normalizer_options.h"

namespace quillmere::tokenize::detail {
namespace {

struct MatchDataDeleter {
  void operator()(pcre2_match_data* m) const { pcre2_match_data_free(m); }
};

// One match data per thread serves every pattern: only the whole match is
// read, so one pair of offsets is enough.
pcre2_match_data* thread_match_data() {
  thread_local std::unique_ptr<pcre2_match_data, MatchDataDeleter> data(
      pcre2_match_data_create(1, nullptr));
  return data.get();
}

class RegexReplaceNormalizer final : public Normalizer {
 public:
  RegexReplaceNormalizer(pcre2_code* code, std::string content)
      : code_(code), content_(std::move(content)) {}
  ~RegexReplaceNormalizer() override { pcre2_code_free(code_); }
  RegexReplaceNormalizer(const RegexReplaceNormalizer&) = delete;
  RegexReplaceNormalizer& operator=(const RegexReplaceNormalizer&) = delete;

  // Matches are taken left to right; after a match the search resumes at
  // its end, an empty match touching the previous match is skipped, and
  // after an empty match the search resumes one code point on.
  void normalize(std::string_view text, std::string& out) const override {
    out.clear();
    pcre2_match_data* md = thread_match_data();
    const auto* subject = reinterpret_cast<PCRE2_SPTR>(text.data());
    size_t pos = 0;
    size_t copied = 0;
    size_t last_end = std::string_view::npos;
    while (pos <= text.size()) {
      const int rc = pcre2_match(code_, subject, text.size(), pos, PCRE2_NO_UTF_CHECK, md, nullptr);
      if (rc < 0) break;
      const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
      const size_t begin = ov[0];
      const size_t end = ov[1];
      const bool empty = begin == end;
      if (!(empty && begin == last_end)) {
        out.append(text.substr(copied, begin - copied));
        out.append(content_);
        copied = end;
        last_end = end;
      }
      if (!empty) {
        pos = end;
        continue;
      }
      if (end >= text.size()) break;
      pos = end + 1;
      while (pos < text.size() && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80) ++pos;
    }
    out.append(text.substr(copied));
  }

 private:
  pcre2_code* code_;
  std::string content_;
};

}  // namespace

bool make_regex_replace_normalizer(const std::string& pattern, std::string content,
                                   std::unique_ptr<Normalizer>& out, std::string& err) {
  int error_code = 0;
  PCRE2_SIZE error_offset = 0;
  pcre2_code* code =
      pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                    PCRE2_UTF | PCRE2_UCP | PCRE2_MULTILINE, &error_code, &error_offset, nullptr);
  if (code == nullptr) {
    PCRE2_UCHAR message[256];
    pcre2_get_error_message(error_code, message, sizeof(message));
    err = "bad regex at offset " + std::to_string(error_offset) + ": " +
          reinterpret_cast<const char*>(message);
    return false;
  }
  pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);  // without JIT, matching still works
  out = std::make_unique<RegexReplaceNormalizer>(code, std::move(content));
  return true;
}

}  // namespace quillmere::tokenize::detail
