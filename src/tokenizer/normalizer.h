// Normalizers as a tokenizer.json "normalizer" value declares them: each one
// rewrites a text before it is cut into pieces.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "tokenizer/json_scanner.h"

namespace quillmere::tokenize {

class Normalizer {
 public:
  virtual ~Normalizer() = default;
  // Writes the normalized form of `text` (well-formed UTF-8) into `out`,
  // replacing its content.
  virtual void normalize(std::string_view text, std::string& out) const = 0;
};

// Reads one "normalizer" value at the scanner. null leaves `out` empty; an
// object of a type we implement builds it; any other type fails with
// "unsupported normalizer type: <type>", and bad options with a message
// naming the normalizer.
bool read_normalizer(detail::JsonScanner& s, std::unique_ptr<Normalizer>& out, std::string& err);

}  // namespace quillmere::tokenize
