// Decoders that edit or join the token texts as they are: Fuse, Strip,
// Replace, and Sequence, which chains decoders.
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tokenizer/decoders/decoder_types.h"

namespace quillmere::tokenize {

void decode_tokens(const Decoder& decoder, const TokenList& tokens, std::string& out) {
  TokenList result;
  decoder.decode_chain(tokens, result);
  out = std::move(result.text);  // the tokens are already back to back
}

namespace detail {
namespace {

class FuseDecoder final : public Decoder {
 public:
  void decode_chain(const TokenList& in, TokenList& out) const override {
    // Clearing comes before reading, so passing the same list as in and out would lose the input.
    out.clear();
    out.text = in.text;
    // Runs for an empty list too, so the result is one token in every case, possibly an empty one.
    out.close_token();
  }
};

class StripDecoder final : public Decoder {
 public:
  StripDecoder(std::string content, size_t start, size_t stop)
      : content_(std::move(content)), start_(start), stop_(stop) {}

  void decode_chain(const TokenList& in, TokenList& out) const override {
    out.clear();
    const size_t n = content_.size();
    for (size_t i = 0; i < in.size(); ++i) {
      std::string_view t = in[i];
      // The back cut works on what the front cut left. With content "a", start 2 and stop 2, "aaa"
      // becomes "a" and then "", where the second loop stops early.
      for (size_t k = 0; k < start_ && t.starts_with(content_); ++k) t.remove_prefix(n);
      for (size_t k = 0; k < stop_ && t.ends_with(content_); ++k) t.remove_suffix(n);
      // A token stripped to nothing is still appended, so later tokens keep their positions.
      out.append(t);
    }
  }

 private:
  std::string content_;  // one character
  size_t start_;
  size_t stop_;
};

class ReplaceDecoder final : public Decoder {
 public:
  ReplaceDecoder(Pattern pattern, std::string content)
      : pattern_(std::move(pattern)), content_(std::move(content)) {}

  void decode_chain(const TokenList& in, TokenList& out) const override {
    out.clear();
    for (size_t i = 0; i < in.size(); ++i) {
      const std::string_view t = in[i];
      if (!t.empty()) {  // nothing matches in an empty token, not even ""
        // Byte offset in t up to which the text has been handled; this relies on matches arriving
        // left to right without overlap. For "a_b" with "_" replaced by a space, the match [1, 2)
        // appends "a" and the space and sets this to 2, then the tail "b" follows.
        size_t copied = 0;
        pattern_.for_each_match(t, [&](size_t begin, size_t end) {
          out.text.append(t.substr(copied, begin - copied));
          out.text.append(content_);
          copied = end;
        });
        out.text.append(t.substr(copied));
      }
      // Outside the condition, so an empty token keeps its place in the list.
      out.close_token();
    }
  }

 private:
  Pattern pattern_;
  std::string content_;
};

class SequenceDecoder final : public Decoder {
 public:
  explicit SequenceDecoder(std::vector<std::unique_ptr<Decoder>> steps) : steps_(std::move(steps)) {}

  void decode_chain(const TokenList& in, TokenList& out) const override {
    // With no steps the loop would write nothing and leave old content in out, so the input is
    // copied through.
    if (steps_.empty()) {
      out = in;
      return;
    }
    TokenList spare;
    // Alternate between `out` and `spare` so the last step writes `out`.
    TokenList* dst = steps_.size() % 2 == 1 ? &out : &spare;
    // Two steps run in to spare to out; three run in to out to spare to out.
    TokenList* other = dst == &out ? &spare : &out;
    const TokenList* src = &in;
    for (const auto& step : steps_) {
      step->decode_chain(*src, *dst);
      // The list just written becomes the next source, and the swap makes the other one the
      // target. A step therefore never reads and writes the same list, and in itself is never
      // written.
      src = dst;
      std::swap(dst, other);
    }
  }

 private:
  std::vector<std::unique_ptr<Decoder>> steps_;
};

}  // namespace

std::unique_ptr<Decoder> make_fuse_decoder() { return std::make_unique<FuseDecoder>(); }

std::unique_ptr<Decoder> make_strip_decoder(std::string content, size_t start, size_t stop) {
  return std::make_unique<StripDecoder>(std::move(content), start, stop);
}

std::unique_ptr<Decoder> make_replace_decoder(Pattern pattern, std::string content) {
  return std::make_unique<ReplaceDecoder>(std::move(pattern), std::move(content));
}

std::unique_ptr<Decoder> make_sequence_decoder(std::vector<std::unique_ptr<Decoder>> steps) {
  return std::make_unique<SequenceDecoder>(std::move(steps));
}

}  // namespace detail
}  // namespace quillmere::tokenize
