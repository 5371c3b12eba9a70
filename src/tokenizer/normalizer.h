// Normalizers as a tokenizer.json "normalizer" value declares them: each one
// rewrites a text before it is cut into pieces.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "tokenizer/json_scanner.h"

namespace quillmere::tokenize {

// Built once by read_normalizer and then only read: one instance may be used
// by any number of threads at once (scratch space is per thread). Once the
// per-thread buffers and `out` have grown, normalizing allocates nothing.
// Types that look at Unicode character data follow the Unicode versions the
// format's home library uses (see src/tokenizer/normalizers/).
class Normalizer {
 public:
  virtual ~Normalizer() = default;
  // Writes the normalized form of `text` (well-formed UTF-8) into `out`,
  // replacing its content; the result is well-formed UTF-8. `out` must not
  // overlap `text`.
  virtual void normalize(std::string_view text, std::string& out) const = 0;
};

// Reads one "normalizer" value at the scanner. null leaves `out` empty; an
// object of a type we implement builds it; any other type fails with
// "unsupported normalizer type: <type>", and bad options with a message
// naming the normalizer.
bool read_normalizer(detail::JsonScanner& s, std::unique_ptr<Normalizer>& out, std::string& err);

}  // namespace quillmere::tokenize
