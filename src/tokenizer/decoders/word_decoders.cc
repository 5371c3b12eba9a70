// Decoders that undo how a model marks word boundaries: WordPiece's
// continuation prefix, Metaspace's replacement character, BPE's end-of-word
// suffix and CTC's repeats and word delimiter.
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "common/utf8.h"
#include "tokenizer/decoders/decoder_types.h"

namespace quillmere::tokenize::detail {

// Matches are taken left to right without overlap, so "aa" in "aaa" matches once and the last "a"
// is copied. What `out` already holds is kept, which lets the decoders write straight into a
// growing buffer. `text` must not view `out`, because an append may move its storage.
void replace_all_append(std::string_view text, std::string_view pattern, std::string_view with,
                        std::string& out) {
  // An empty pattern matches before each character and at the end: "ab" with "-" gives "-a-b-",
  // and empty text gives a single "-".
  if (pattern.empty()) {
    out.append(with);
    size_t pos = 0;
    uint32_t cp = 0;
    while (pos < text.size()) {
      const size_t begin = pos;
      next_codepoint(text, pos, cp);
      out.append(text.substr(begin, pos - begin));
      out.append(with);
    }
    return;
  }
  size_t copied = 0;
  size_t found = 0;
  while ((found = text.find(pattern, copied)) != std::string_view::npos) {
    out.append(text.substr(copied, found - copied));
    out.append(with);
    copied = found + pattern.size();
  }
  out.append(text.substr(copied));
}

// Rules run in table order, each over the result of the one before, so order matters: " ' ." first
// becomes " '.", and the " ' " rule then finds nothing. `scratch` must not be `token` itself, as
// it is cleared while `token` is still being read.
void wordpiece_cleanup(std::string& token, std::string& scratch) {
  // Every rule starts with a space: most tokens have none and are done.
  if (token.find(' ') == std::string::npos) return;
  static constexpr std::pair<std::string_view, std::string_view> kRules[] = {
      {" .", "."},   {" ?", "?"},   {" !", "!"},   {" ,", ","},   {" ' ", "'"},        {" n't", "n't"},
      {" 'm", "'m"}, {" do not", " don't"},        {" 's", "'s"}, {" 've", "'ve"},   {" 're", "'re"}};
  for (const auto& [from, to] : kRules) {
    if (token.find(from) == std::string::npos) continue;
    scratch.clear();
    replace_all_append(token, from, to, scratch);
    // Swapping instead of copying keeps both buffers' storage in use for later rules and tokens.
    token.swap(scratch);
  }
}

namespace {

class WordPieceDecoder final : public Decoder {
 public:
  WordPieceDecoder(std::string prefix, bool cleanup) : prefix_(std::move(prefix)), cleanup_(cleanup) {}

  void decode_chain(const TokenList& in, TokenList& out) const override {
    out.clear();
    std::string token;
    std::string scratch;
    for (size_t i = 0; i < in.size(); ++i) {
      std::string_view t = in[i];
      token.clear();
      // The first token is left alone, so a leading "##ing" keeps its prefix. With prefix "##",
      // the tokens "un", "##able", "to" become "un", "able", " to". An empty prefix matches every
      // token, so no space is ever added.
      if (i != 0) {
        if (t.starts_with(prefix_)) {
          t.remove_prefix(prefix_.size());
        } else {
          token.push_back(' ');
        }
      }
      token.append(t);
      // Cleanup must follow the added space, which the rules look for: "." became " ." and now
      // turns back into ".". It sees one token at a time, so " do" followed by " not" stays as it
      // is.
      if (cleanup_) wordpiece_cleanup(token, scratch);
      out.append(token);
    }
  }

 private:
  std::string prefix_;
  bool cleanup_;
};

class MetaspaceDecoder final : public Decoder {
 public:
  MetaspaceDecoder(std::string replacement, bool strip_first)
      : replacement_(std::move(replacement)), strip_first_(strip_first) {}

  void decode_chain(const TokenList& in, TokenList& out) const override {
    out.clear();
    for (size_t i = 0; i < in.size(); ++i) {
      // The pre-tokenizer put a replacement before the first word; in the
      // first token every replacement goes, not only that one.
      replace_all_append(in[i], replacement_, i == 0 && strip_first_ ? "" : " ", out.text);
      out.close_token();
    }
  }

 private:
  std::string replacement_;  // one character, so never empty
  bool strip_first_;
};

class BpeDecoder final : public Decoder {
 public:
  explicit BpeDecoder(std::string suffix) : suffix_(std::move(suffix)) {}

  void decode_chain(const TokenList& in, TokenList& out) const override {
    out.clear();
    for (size_t i = 0; i < in.size(); ++i) {
      // The last token's suffix becomes nothing, so the text gains no trailing space: with suffix
      // "</w>", "lo</w>", "you</w>" give "lo ", "you".
      replace_all_append(in[i], suffix_, i + 1 == in.size() ? "" : " ", out.text);
      out.close_token();
    }
  }

 private:
  std::string suffix_;
};

class CtcDecoder final : public Decoder {
 public:
  CtcDecoder(std::string pad, std::string delimiter, bool cleanup)
      : pad_(std::move(pad)), delimiter_(std::move(delimiter)), cleanup_(cleanup) {}

  void decode_chain(const TokenList& in, TokenList& out) const override {
    out.clear();
    std::string token;
    std::string scratch;
    for (size_t i = 0; i < in.size(); ++i) {
      const std::string_view t = in[i];
      // The comparison is with the raw neighbour, so padding between equal tokens keeps both: "l",
      // "l", "<pad>", "l" gives "l", "", "l".
      if (i != 0 && in[i - 1] == t) continue;  // repeats collapse before padding goes
      // Padding goes from inside tokens too ("<pad>x" -> "x").
      token.clear();
      replace_all_append(t, pad_, "", token);
      if (!cleanup_) {
        out.append(token);
        continue;
      }
      // Delimiters turn into spaces only after the cleanup, so those spaces never trigger its
      // rules: with delimiter "|", the token "|." ends as " .".
      wordpiece_cleanup(token, scratch);
      replace_all_append(token, delimiter_, " ", out.text);
      out.close_token();
    }
  }

 private:
  std::string pad_;
  std::string delimiter_;
  bool cleanup_;
};

}  // namespace

std::unique_ptr<Decoder> make_wordpiece_decoder(std::string prefix, bool cleanup) {
  return std::make_unique<WordPieceDecoder>(std::move(prefix), cleanup);
}

std::unique_ptr<Decoder> make_metaspace_decoder(std::string replacement, bool strip_first) {
  return std::make_unique<MetaspaceDecoder>(std::move(replacement), strip_first);
}

std::unique_ptr<Decoder> make_bpe_decoder(std::string suffix) {
  return std::make_unique<BpeDecoder>(std::move(suffix));
}

std::unique_ptr<Decoder> make_ctc_decoder(std::string pad, std::string delimiter, bool cleanup) {
  return std::make_unique<CtcDecoder>(std::move(pad), std::move(delimiter), cleanup);
}

}  // namespace quillmere::tokenize::detail
