// The checks a tokenizer.json's model and added tokens pass before anything
// is built, as strict as the format's home library, so that a broken or
// hostile file is refused instead of half-read (a merge whose result is not
// in the vocabulary would delete text; an unknown id outside the vocabulary
// would drop it). Each failure names the field and the value.
#pragma once

#include <string>

#include "tokenizer/tokenizer_data.h"

namespace quillmere::tokenize {

// Messages:
//   "invalid BPE merge <n>: expected two symbols, got <entry>"
//   "invalid BPE merge <n> (<left> <right>): <symbol> is not in the vocabulary"
//   "invalid Unigram unk_id: <id> (the vocabulary has <n> pieces)"
//   "invalid Unigram score of piece <n> (<piece>): <score>"
//   "invalid WordPiece unk_token: <token> is not in the vocabulary"
//   "invalid added_tokens: <content> at ids <a> and <b>"
//   "invalid added_tokens: id <id> names <a> and <b>"
//   "invalid vocabulary entry at id <id>: not valid Unicode"
// (<n> counts from 1; tokens are shown in double quotes.)
bool check_model_data(const TokenizerData& data, std::string& err);

}  // namespace quillmere::tokenize
