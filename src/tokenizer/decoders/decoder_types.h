// The decoder types the reader builds (see decoder.h for the contract).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tokenizer/decoders/decoder.h"
#include "tokenizer/pre_tokenizers/pattern.h"

namespace quillmere::tokenize::detail {

// ByteLevel: a token spelled wholly in the byte-level alphabet becomes its
// bytes; any other token keeps its own bytes. All tokens join into one,
// read as UTF-8 with U+FFFD for each maximal ill-formed subpart.
std::unique_ptr<Decoder> make_byte_level_decoder();
// ByteFallback: each run of tokens "<0xHH>" becomes the text of its bytes
// (one token) when they form UTF-8, else one U+FFFD per token.
std::unique_ptr<Decoder> make_byte_fallback_decoder();
// Fuse: all tokens joined into one.
std::unique_ptr<Decoder> make_fuse_decoder();
// WordPiece: every token but the first loses one leading `prefix`, or gets a
// space before it when it has none; `cleanup` then tidies each token.
std::unique_ptr<Decoder> make_wordpiece_decoder(std::string prefix, bool cleanup);
// Metaspace: `replacement` (one character) becomes a space; in the first
// token, when the pre-tokenizer prepended it (`strip_first`), it is dropped.
std::unique_ptr<Decoder> make_metaspace_decoder(std::string replacement, bool strip_first);
// Strip: up to `start` leading and `stop` trailing `content` characters go
// from each token (the two cuts never overlap).
std::unique_ptr<Decoder> make_strip_decoder(std::string content, size_t start, size_t stop);
// Replace: every match of `pattern` in a token becomes `content`; an empty
// token stays empty.
std::unique_ptr<Decoder> make_replace_decoder(Pattern pattern, std::string content);
// BPEDecoder: `suffix` becomes a space in every token but the last, where it
// is dropped.
std::unique_ptr<Decoder> make_bpe_decoder(std::string suffix);
// CTC: repeated neighbours collapse into one, then `pad` goes from every
// token (an emptied token stays, empty); with
// `cleanup`, each token is tidied as WordPiece does and `delimiter` becomes a
// space.
std::unique_ptr<Decoder> make_ctc_decoder(std::string pad, std::string delimiter, bool cleanup);
std::unique_ptr<Decoder> make_sequence_decoder(std::vector<std::unique_ptr<Decoder>> steps);

// The WordPiece decoder's cleanup of one token: spaces before punctuation
// and in English contractions removed (" ." -> ".", " n't" -> "n't",
// " do not" -> " don't", ...), rule after rule. `scratch` is working space.
void wordpiece_cleanup(std::string& token, std::string& scratch);

// Every occurrence of `pattern` in `text` replaced by `with`, appended to
// `out`. An empty pattern matches at every character boundary, the two ends
// included (so "" becomes `with`).
void replace_all_append(std::string_view text, std::string_view pattern, std::string_view with,
                        std::string& out);

}  // namespace quillmere::tokenize::detail
