// Decoders as a tokenizer.json "decoder" value declares them. Decoding turns
// ids into their token texts; each decoder maps that list of texts to a new
// list (joining, splitting or rewriting them), and the final list, joined
// without separators, is the decoded text.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tokenizer/json_scanner.h"

namespace quillmere::tokenize {

// Token texts back to back in one buffer: token i is text[ends[i-1], ends[i]).
// Unlike a PieceList, empty tokens are kept: a decoder may treat the first
// token apart, so positions matter.
struct TokenList {
  std::string text;
  std::vector<size_t> ends;

  void clear() {
    text.clear();
    ends.clear();
  }
  size_t size() const { return ends.size(); }
  bool empty() const { return ends.empty(); }
  std::string_view operator[](size_t i) const {
    const size_t begin = i == 0 ? 0 : ends[i - 1];
    return std::string_view(text).substr(begin, ends[i] - begin);
  }
  void append(std::string_view token) {
    text.append(token);
    ends.push_back(text.size());
  }
  // Ends the token that the caller built by appending to `text`.
  void close_token() { ends.push_back(text.size()); }
};

// Built once by read_decoder and then only read: one instance may be used by
// any number of threads at once. Decoding allocates per call (the lists
// grow), never per token.
class Decoder {
 public:
  virtual ~Decoder() = default;
  // Writes the list `in` maps to into `out`, replacing its content. `out`
  // must not be `in`. Token texts are well-formed UTF-8 or not; decoders
  // that assemble bytes (ByteLevel, ByteFallback) always give well-formed
  // UTF-8, with U+FFFD for each maximal ill-formed subpart.
  virtual void decode_chain(const TokenList& in, TokenList& out) const = 0;
};

// Runs `decoder` on `tokens` and writes the joined result into `out`.
void decode_tokens(const Decoder& decoder, const TokenList& tokens, std::string& out);

// Reads one "decoder" value at the scanner. null leaves `out` empty; an
// object of a type we implement builds it; any other type fails with
// "unsupported decoder type: <type>", and bad options with "invalid decoder
// <type>: <problem>".
bool read_decoder(detail::JsonScanner& s, std::unique_ptr<Decoder>& out, std::string& err);

}  // namespace quillmere::tokenize
