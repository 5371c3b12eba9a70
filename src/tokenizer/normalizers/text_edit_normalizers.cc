// Strip, Prepend, Replace with a plain string, and Sequence.
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/utf8.h"
#include "tokenizer/normalizers/normalizer_options.h"
#include "tokenizer/normalizers/unicode_steps.h"
#include "tokenizer/pre_tokenizers/char_classes.h"

namespace quillmere::tokenize::detail {
namespace {

class StripNormalizer final : public Normalizer {
 public:
  StripNormalizer(bool left, bool right) : left_(left), right_(right) {}

  // Only the ends are looked at: from the front up to the first code point
  // that is not white space, from the back (stepping over continuation
  // bytes) down to the last one.
  void normalize(std::string_view text, std::string& out) const override {
    size_t begin = 0;
    size_t end = text.size();
    if (left_) {
      size_t pos = 0;
      uint32_t cp = 0;
      while (pos < end) {
        next_codepoint(text, pos, cp);
        if (!pre_tokenize::is_white_space(cp)) break;
        begin = pos;
      }
    }
    if (right_) {
      while (end > begin) {
        size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
        size_t pos = start;
        uint32_t cp = 0;
        next_codepoint(text, pos, cp);
        if (!pre_tokenize::is_white_space(cp)) break;
        end = start;
      }
    }
    out.assign(text.substr(begin, end - begin));
  }

 private:
  bool left_;
  bool right_;
};

class PrependNormalizer final : public Normalizer {
 public:
  explicit PrependNormalizer(std::string prefix) : prefix_(std::move(prefix)) {}

  void normalize(std::string_view text, std::string& out) const override {
    out.clear();
    if (text.empty()) return;
    out.reserve(prefix_.size() + text.size());
    out.append(prefix_);
    out.append(text);
  }

 private:
  std::string prefix_;
};

class StringReplaceNormalizer final : public Normalizer {
 public:
  StringReplaceNormalizer(std::string pattern, std::string content)
      : pattern_(std::move(pattern)), content_(std::move(content)) {}

  void normalize(std::string_view text, std::string& out) const override {
    out.clear();
    if (text.empty()) return;  // nothing matches in an empty text, not even ""
    if (pattern_.empty()) {
      // The empty string matches before every code point and at the end.
      size_t pos = 0;
      uint32_t cp = 0;
      while (pos < text.size()) {
        const size_t start = pos;
        next_codepoint(text, pos, cp);
        out.append(content_);
        out.append(text.substr(start, pos - start));
      }
      out.append(content_);
      return;
    }
    size_t pos = 0;
    for (;;) {
      const void* hit = memmem(text.data() + pos, text.size() - pos, pattern_.data(), pattern_.size());
      if (hit == nullptr) break;
      const size_t at = static_cast<const char*>(hit) - text.data();
      out.append(text.substr(pos, at - pos));
      out.append(content_);
      pos = at + pattern_.size();
    }
    out.append(text.substr(pos));
  }

 private:
  std::string pattern_;
  std::string content_;
};

// Steps pass the text along through per-thread buffers, one per nesting
// level, so a run of steps allocates nothing once the buffers have grown.
class SequenceNormalizer final : public Normalizer {
 public:
  explicit SequenceNormalizer(std::vector<std::unique_ptr<Normalizer>> steps)
      : steps_(std::move(steps)) {}

  void normalize(std::string_view text, std::string& out) const override {
    if (steps_.empty()) {
      out.assign(text);
      return;
    }
    if (steps_.size() == 1) {
      steps_[0]->normalize(text, out);
      return;
    }
    // A deque keeps the outer levels' buffers in place while it grows.
    thread_local std::deque<std::string> pool;
    thread_local size_t depth = 0;
    if (pool.size() <= depth) pool.emplace_back();
    std::string& scratch = pool[depth];
    ++depth;
    // Alternate so that the last step writes into `out`.
    std::string* dst = steps_.size() % 2 == 1 ? &out : &scratch;
    std::string* other = dst == &out ? &scratch : &out;
    steps_[0]->normalize(text, *dst);
    for (size_t i = 1; i < steps_.size(); ++i) {
      std::swap(dst, other);
      steps_[i]->normalize(*other, *dst);
    }
    --depth;
  }

 private:
  std::vector<std::unique_ptr<Normalizer>> steps_;
};

}  // namespace

std::unique_ptr<Normalizer> make_strip_normalizer(bool left, bool right) {
  return std::make_unique<StripNormalizer>(left, right);
}

std::unique_ptr<Normalizer> make_prepend_normalizer(std::string prefix) {
  return std::make_unique<PrependNormalizer>(std::move(prefix));
}

std::unique_ptr<Normalizer> make_string_replace_normalizer(std::string pattern, std::string content) {
  return std::make_unique<StringReplaceNormalizer>(std::move(pattern), std::move(content));
}

std::unique_ptr<Normalizer> make_sequence_normalizer(std::vector<std::unique_ptr<Normalizer>> steps) {
  return std::make_unique<SequenceNormalizer>(std::move(steps));
}

}  // namespace quillmere::tokenize::detail
