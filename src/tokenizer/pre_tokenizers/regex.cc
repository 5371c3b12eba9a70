#define PCRE2_CODE_UNIT_WIDTH 8
#include "tokenizer/pre_tokenizers/regex.h"

#include <pcre2.h>

#include <cctype>
#include <utility>

namespace quillmere::tokenize {

namespace {

// White_Space, which is what \s means in tokenizer.json patterns (PCRE2's
// \s also takes U+180E).
constexpr std::string_view kSpaceSet =
    "\\t\\n\\x{0B}\\f\\r\\x{20}\\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}"
    "\\x{202F}\\x{205F}\\x{3000}";
// Word characters: alphabetic, marks, decimal digits, connector punctuation
// and the six Latin-1 superscripts and fractions (PCRE2 would take every
// number and leave out marks and the Latin-1 six).
constexpr std::string_view kWordSet =
    "\\p{Alphabetic}\\p{M}\\p{Nd}\\p{Pc}\\x{B2}\\x{B3}\\x{B9}\\x{BC}-\\x{BE}";

// \h is a hexadecimal digit in the dialect (PCRE2: horizontal space).
constexpr std::string_view kHexSet = "0-9a-fA-F";

// The calling thread's match data, JIT stack and match context, shared by
// every Regex the thread uses; freed when the thread ends.
struct ThreadMatchState {
  pcre2_match_data* data = nullptr;
  pcre2_jit_stack* jit_stack = nullptr;
  pcre2_match_context* context = nullptr;

  ThreadMatchState() {
    data = pcre2_match_data_create(1, nullptr);
    // Lookahead over a long run of spaces recurses deeply; the JIT stack
    // grows on demand up to this size instead of failing at the default 32K.
    jit_stack = pcre2_jit_stack_create(32 * 1024, kRegexJitStackBytes, nullptr);
    context = pcre2_match_context_create(nullptr);
    if (context != nullptr) {
      if (jit_stack != nullptr) pcre2_jit_stack_assign(context, nullptr, jit_stack);
      pcre2_set_match_limit(context, kRegexMatchLimit);
      pcre2_set_depth_limit(context, kRegexDepthLimit);
    }
  }
  ~ThreadMatchState() {
    pcre2_match_context_free(context);
    pcre2_jit_stack_free(jit_stack);
    pcre2_match_data_free(data);
  }
};

ThreadMatchState& thread_match_state() {
  thread_local ThreadMatchState state;
  return state;
}

}  // namespace

std::string translate_pattern(std::string_view pattern) {
  std::string out;
  out.reserve(pattern.size() + 64);
  bool in_class = false;
  bool class_start = false;  // just after "[" or "[^", where "]" is literal
  for (size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (c == '\\' && i + 1 < pattern.size()) {
      const char e = pattern[i + 1];
      ++i;
      class_start = false;
      if (e == 'Q') {
        // \Q...\E: copied as is.
        const size_t stop = pattern.find("\\E", i + 1);
        const size_t until = stop == std::string_view::npos ? pattern.size() : stop + 2;
        out.append(pattern.substr(i - 1, until - (i - 1)));
        i = until - 1;
        continue;
      }
      const std::string_view set = (e == 's' || e == 'S')   ? kSpaceSet
                                   : (e == 'w' || e == 'W') ? kWordSet
                                   : (e == 'h' || e == 'H') ? kHexSet
                                                            : std::string_view();
      const bool negated = e == 'S' || e == 'W' || e == 'H';
      if (set.empty() || (in_class && negated)) {
        // A negated set inside a class keeps PCRE2's meaning.
        out.push_back('\\');
        out.push_back(e);
        continue;
      }
      if (in_class) {
        out.append(set);
      } else {
        out.append(negated ? "[^" : "[");
        out.append(set);
        out.push_back(']');
      }
      continue;
    }
    if (in_class) {
      if (c == '[' && i + 1 < pattern.size() && pattern[i + 1] == ':') {
        // A POSIX class such as [:alpha:] inside a class.
        const size_t stop = pattern.find(":]", i + 2);
        if (stop != std::string_view::npos) {
          out.append(pattern.substr(i, stop + 2 - i));
          i = stop + 1;
          class_start = false;
          continue;
        }
      }
      if (c == ']' && !class_start) in_class = false;
      class_start = class_start && c == '^';
      out.push_back(c);
      continue;
    }
    if (c == '[') {
      in_class = true;
      class_start = true;
    }
    out.push_back(c);
    if (c == '(' && i + 1 < pattern.size() && pattern[i + 1] == '?') {
      // Option letters, as in (?m) or (?i-m:...): the dialect's "m" lets
      // "." match a line break, which PCRE2 calls "s".
      size_t j = i + 2;
      while (j < pattern.size() && (std::isalpha(static_cast<unsigned char>(pattern[j])) ||
                                    pattern[j] == '-')) {
        ++j;
      }
      if (j > i + 2 && j < pattern.size() && (pattern[j] == ':' || pattern[j] == ')')) {
        out.push_back('?');
        for (size_t k = i + 2; k < j; ++k) out.push_back(pattern[k] == 'm' ? 's' : pattern[k]);
        i = j - 1;
      }
    }
  }
  return out;
}

Regex::~Regex() { pcre2_code_free(static_cast<pcre2_code*>(code_)); }

Regex::Regex(Regex&& other) noexcept
    : code_(std::exchange(other.code_, nullptr)), pattern_(std::move(other.pattern_)) {}

Regex& Regex::operator=(Regex&& other) noexcept {
  if (this != &other) {
    pcre2_code_free(static_cast<pcre2_code*>(code_));
    code_ = std::exchange(other.code_, nullptr);
    pattern_ = std::move(other.pattern_);
  }
  return *this;
}

bool Regex::compile(std::string_view pattern, std::string& err) {
  const std::string translated = translate_pattern(pattern);
  int error_code = 0;
  PCRE2_SIZE error_offset = 0;
  // ^ and $ match at line breaks, as in the dialect of the files.
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(translated.data()),
                                   translated.size(), PCRE2_UTF | PCRE2_UCP | PCRE2_MULTILINE,
                                   &error_code, &error_offset, nullptr);
  if (code == nullptr) {
    PCRE2_UCHAR message[256];
    pcre2_get_error_message(error_code, message, sizeof message);
    err = "invalid regex: " + std::string(reinterpret_cast<const char*>(message)) +
          ": " + std::string(pattern);
    return false;
  }
  // Without JIT support matching still works, only slower.
  pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
  pcre2_code_free(static_cast<pcre2_code*>(code_));
  code_ = code;
  pattern_.assign(pattern);
  return true;
}

bool Regex::find(std::string_view text, size_t start, bool check_utf, size_t& begin,
                 size_t& end) const {
  ThreadMatchState& state = thread_match_state();
  if (code_ == nullptr || state.data == nullptr) return false;
  const auto* subject = reinterpret_cast<PCRE2_SPTR>(text.data());
  const uint32_t options = check_utf ? 0 : PCRE2_NO_UTF_CHECK;
  int rc = pcre2_match(static_cast<const pcre2_code*>(code_), subject, text.size(), start,
                       options, state.data, state.context);
  if (rc == PCRE2_ERROR_JIT_STACKLIMIT) {
    // Beyond the JIT stack: the interpreter keeps its backtracking on the heap.
    rc = pcre2_match(static_cast<const pcre2_code*>(code_), subject, text.size(), start,
                     options | PCRE2_NO_JIT, state.data, state.context);
  }
  if (rc == PCRE2_ERROR_NOMATCH) return false;
  if (rc < 0) {
    throw RegexLimitError("regex match limit reached for pattern " + pattern_ + " at byte " +
                          std::to_string(start) + " of a text of " +
                          std::to_string(text.size()) + " bytes");
  }
  const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(state.data);
  begin = ovector[0];
  end = ovector[1];
  return true;
}

}  // namespace quillmere::tokenize
