// Decoders that assemble bytes: ByteLevel (the byte-level alphabet back to
// bytes) and ByteFallback (tokens such as "<0xE6>").
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/byte_level.h"
#include "common/strings.h"
#include "common/utf8.h"
#include "tokenizer/decoders/decoder_types.h"

namespace quillmere::tokenize::detail {
namespace {

// `text` as UTF-8, each maximal ill-formed subpart replaced by U+FFFD.
void append_lossy_utf8(std::string_view text, std::string& out) {
  if (reencodes_identically(text)) {
    out.append(text);
    return;
  }
  size_t pos = 0;
  uint32_t cp = 0;
  while (next_codepoint(text, pos, cp)) append_utf8(cp, out);
}

class ByteLevelDecoder final : public Decoder {
 public:
  ByteLevelDecoder() {
    byte_of_.fill(-1);
    const ByteToUnicodeCp cps = build_byte_to_unicode_cp();
    for (int b = 0; b < 256; ++b) byte_of_[cps[b]] = static_cast<int16_t>(b);
  }

  void decode_chain(const TokenList& in, TokenList& out) const override {
    out.clear();
    std::string bytes;
    bytes.reserve(in.text.size());
    for (size_t i = 0; i < in.size(); ++i) {
      const std::string_view token = in[i];
      const size_t mark = bytes.size();
      size_t pos = 0;
      uint32_t cp = 0;
      bool mapped = true;
      while (mapped && next_codepoint(token, pos, cp)) {
        if (cp < byte_of_.size() && byte_of_[cp] >= 0) {
          bytes.push_back(static_cast<char>(byte_of_[cp]));
        } else {
          mapped = false;
        }
      }
      if (!mapped) {
        // A token outside the alphabet (an added token such as
        // "<|endoftext|>" or "日本") stands for its own bytes.
        bytes.resize(mark);
        bytes.append(token);
      }
    }
    append_lossy_utf8(bytes, out.text);
    out.close_token();
  }

 private:
  // Code point -> byte; the alphabet lies below U+0144.
  std::array<int16_t, 0x144> byte_of_{};
};

// "<0xHH>": two hex digits of either case, or a '+' and one digit (the
// format reads the two characters as an unsigned number in base 16).
bool byte_token(std::string_view token, unsigned char& byte) {
  if (token.size() != 6 || !token.starts_with("<0x") || token.back() != '>') return false;
  const int lo = hex_digit_value(token[4]);
  const int hi = token[3] == '+' ? 0 : hex_digit_value(token[3]);
  if (hi < 0 || lo < 0) return false;
  byte = static_cast<unsigned char>(hi * 16 + lo);
  return true;
}

class ByteFallbackDecoder final : public Decoder {
 public:
  void decode_chain(const TokenList& in, TokenList& out) const override {
    out.clear();
    std::string run;
    size_t run_tokens = 0;
    const auto flush = [&] {
      if (run_tokens == 0) return;
      if (reencodes_identically(run)) {
        out.append(run);
      } else {
        for (size_t k = 0; k < run_tokens; ++k) out.append("\xEF\xBF\xBD");  // U+FFFD
      }
      run.clear();
      run_tokens = 0;
    };
    for (size_t i = 0; i < in.size(); ++i) {
      const std::string_view token = in[i];
      unsigned char byte = 0;
      if (byte_token(token, byte)) {
        run.push_back(static_cast<char>(byte));
        ++run_tokens;
        continue;
      }
      flush();
      out.append(token);
    }
    flush();
  }
};

}  // namespace

std::unique_ptr<Decoder> make_byte_level_decoder() { return std::make_unique<ByteLevelDecoder>(); }

std::unique_ptr<Decoder> make_byte_fallback_decoder() {
  return std::make_unique<ByteFallbackDecoder>();
}

}  // namespace quillmere::tokenize::detail
