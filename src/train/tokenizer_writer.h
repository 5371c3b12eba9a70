// The tokenizer.json files the trainer writes: one compact line, no final
// line feed, in the layout the tokenizer reader loads. Each declares the cut
// training applied, so any reader of the format gives our ids: our
// whitespace rule as a Split (see kWhitespacePiecePattern), and a decoder
// that turns ids into the text our decoder gives.
#pragma once

#include <string>
#include <vector>

#include "train/config.h"
#include "train/train_artifacts.h"

namespace quillmere {

// The byte-level BPE file: a Split that keeps each whitespace run with the
// word after it, then ByteLevel without its regex; a ByteLevel decoder; a BPE model
// with `vocab` (ids are positions) and `merges` as "left right" strings.
// "added_tokens" lists `config.special_tokens` with their positions as ids
// (the back ends put the specials first), so an `unk_token` that is not
// among them is not listed. False when the file cannot be opened or not all
// of it could be written.
bool write_tokenizer_json(const std::string& path, const Config& config,
                          const std::vector<std::string>& vocab,
                          const std::vector<std::string>& merges);

// The file of the other models, chosen by `config.trainer`: WordPiece,
// Unigram, or otherwise BPE with merges as ["left","right"] pairs; all with
// a Split that removes whitespace runs, and a decoder that joins tokens
// without spaces (WordPiece: after dropping a leading "##", as our decoder
// does; the file's prefix is not used there). "added_tokens" lists every vocabulary
// entry equal to one of make_special_tokens(config), with its id. Unigram
// scores come from `artifacts.scores` (-10 where missing), written as %.8g.
// Fails with "failed to write tokenizer.json: <path>" when the file cannot
// be opened and "failed to flush tokenizer.json: <path>" when not all of it
// could be written.
bool write_whitespace_tokenizer_json(const std::string& path, const Config& config,
                                     const TrainArtifacts& artifacts, std::string& err);

}  // namespace quillmere
