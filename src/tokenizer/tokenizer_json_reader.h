// Single-pass reader for tokenizer.json: picks out the keys the encoder needs
// and skips every other value without building a document tree.
#pragma once

#include <string>
#include <string_view>

#include "tokenizer/tokenizer_data.h"

namespace quillmere::tokenize::detail {

// Reads `text` into `data`, which the caller has set to its defaults. Returns
// true when the top-level object was read to its closing brace, every
// component it declares is one we implement, and the vocabulary (added
// tokens included) is non-empty. Never throws; on false `data` may be partly
// filled and should be discarded.
//
// On false, `err` names what we refuse ("unsupported model type: X",
// "unsupported decoder type: X", "unsupported BPE option: dropout",
// the messages of read_normalizer / read_pre_tokenizer), or stays empty when
// the document is malformed (the caller words that error); `where` then
// says where reading stopped and what was expected there
// (JsonScanner::failure), when given.
bool parse_tokenizer_json_content(std::string_view text, TokenizerData& data, std::string& err,
                                  std::string* where = nullptr);

// The same without the message.
bool parse_tokenizer_json_content(std::string_view text, TokenizerData& data);

}  // namespace quillmere::tokenize::detail
