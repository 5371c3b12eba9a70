// The cuts a trainer can apply while counting, and how a trained file
// declares each one, so that any reader of the format cuts text exactly as
// the counts were cut.
#pragma once

#include <string>
#include <string_view>

#include "train/config.h"

namespace quillmere {

// "whitespace": our whitespace rule (byte-level files keep each run with the
//   word after it; the other kinds drop it).
// "gpt2", "cl100k", "o200k": the published split pattern of that encoding,
//   a Split (then, for byte-level BPE, a ByteLevel without its regex).
// "metaspace": SentencePiece style, spaces become U+2581 and begin the
//   word after them (BPE and Unigram only).
enum class PreTokenizerPreset { whitespace, gpt2, cl100k, o200k, metaspace };

// Exact, lower-case names as listed above.
bool parse_pre_tokenizer_preset(std::string_view name, PreTokenizerPreset& preset);
const char* pre_tokenizer_preset_name(PreTokenizerPreset preset);

// The preset config.pre_tokenizer names, checked against config.trainer:
// "unknown pre_tokenizer preset: <name> (whitespace, gpt2, cl100k, o200k or
// metaspace)", or "the metaspace pre_tokenizer is for the bpe and unigram
// trainers".
bool resolve_pre_tokenizer_preset(const Config& config, PreTokenizerPreset& preset,
                                  std::string& err);

// The "pre_tokenizer" and "decoder" values (JSON) a file trained by `kind`
// with `preset` declares. The decoders give the text back wherever the cut
// keeps the spaces: byte-level files, the regex presets (pieces keep their
// spaces; WordPiece drops its continuing prefix, `wordpiece_prefix`), and
// metaspace. The whitespace cut of the other kinds drops the spaces:
// WordPiece joins its words with a space (the format's WordPiece decoder,
// with its cleanup), BPE and Unigram join tokens as they are.
std::string declared_pre_tokenizer_json(PreTokenizerPreset preset, TrainerKind kind);
std::string declared_decoder_json(PreTokenizerPreset preset, TrainerKind kind,
                                  std::string_view wordpiece_prefix);

}  // namespace quillmere
