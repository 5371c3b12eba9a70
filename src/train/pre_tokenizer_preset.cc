/*
 * Turns the preset name in the config into an enum value, checks it against the trainer kind, and
 * spells the JSON of the matching pre-tokenizer and decoder. One name table serves lookups in both
 * directions. The two JSON functions branch on the same preset and kind, so a changed cut in one
 * may need a changed decoder in the other. Neither can report an error, so
 * resolve_pre_tokenizer_preset has to run before them.
 */
#include "train/pre_tokenizer_preset.h"

#include "common/json_escape.h"
#include "common/pretokenize.h"
#include "tokenizer/pre_tokenizers/pattern_scanners.h"

namespace quillmere {
namespace {

struct PresetName {
  PreTokenizerPreset preset;
  const char* name;
};
constexpr PresetName kPresetNames[] = {
    {PreTokenizerPreset::whitespace, "whitespace"}, {PreTokenizerPreset::gpt2, "gpt2"},
    {PreTokenizerPreset::cl100k, "cl100k"},         {PreTokenizerPreset::o200k, "o200k"},
    {PreTokenizerPreset::metaspace, "metaspace"},
};

// The pattern is escaped because a regex can hold backslashes and quotes. `behavior` is copied as
// it is, so it must need no escaping.
std::string split_json(std::string_view pattern, const char* behavior) {
  std::string out = "{\"type\":\"Split\",\"pattern\":{\"Regex\":";
  append_json_string(pattern, out);
  out += "},\"behavior\":\"";
  out += behavior;
  out += "\",\"invert\":false}";
  return out;
}

// Gives an empty view for whitespace and metaspace; declared_pre_tokenizer_json handles those two
// in their own cases and does not ask for their regex.
std::string_view regex_of(PreTokenizerPreset preset) {
  switch (preset) {
    case PreTokenizerPreset::gpt2: return tokenize::kGpt2Pattern;
    case PreTokenizerPreset::cl100k: return tokenize::kCl100kPattern;
    case PreTokenizerPreset::o200k: return tokenize::kO200kPattern;
    default: return {};
  }
}

// The tail of a Metaspace object, closing brace included. Pre-tokenizer and decoder share it so
// that both name the same replacement, U+2581 in UTF-8.
constexpr char kMetaspaceOptions[] =
    "\"replacement\":\"\xE2\x96\x81\",\"prepend_scheme\":\"always\",\"split\":true}";

}  // namespace

// `preset` keeps its old value when no name matches; append_cut_and_decoder in the tokenizer
// writer relies on that for its default.
bool parse_pre_tokenizer_preset(std::string_view name, PreTokenizerPreset& preset) {
  for (const PresetName& entry : kPresetNames) {
    if (name == entry.name) {
      preset = entry.preset;
      return true;
    }
  }
  return false;
}

const char* pre_tokenizer_preset_name(PreTokenizerPreset preset) {
  for (const PresetName& entry : kPresetNames) {
    if (entry.preset == preset) return entry.name;
  }
  return "whitespace";
}

bool resolve_pre_tokenizer_preset(const Config& config, PreTokenizerPreset& preset,
                                  std::string& err) {
  if (!parse_pre_tokenizer_preset(config.pre_tokenizer, preset)) {
    err = "unknown pre_tokenizer preset: " + config.pre_tokenizer +
          " (whitespace, gpt2, cl100k, o200k or metaspace)";
    return false;
  }
  // `preset` is already set by the time this check fails, so callers should use it only after a
  // true result.
  if (preset == PreTokenizerPreset::metaspace && config.trainer != TrainerKind::bpe &&
      config.trainer != TrainerKind::unigram) {
    err = "the metaspace pre_tokenizer is for the bpe and unigram trainers";
    return false;
  }
  return true;
}

std::string declared_pre_tokenizer_json(PreTokenizerPreset preset, TrainerKind kind) {
  const bool byte_level = kind == TrainerKind::byte_bpe;
  // Our whitespace rule is spelled as a class of our whitespace set: the
  // format's \s leaves out U+180E.
  std::string split;
  switch (preset) {
    case PreTokenizerPreset::whitespace:
      split = byte_level ? split_json(kWhitespacePiecePattern, "Isolated")
                         : split_json(kWhitespaceRunPattern, "Removed");
      break;
    case PreTokenizerPreset::metaspace:
      // Returns past the ByteLevel wrapping below. The two do not meet in a checked config, since
      // metaspace is refused for byte_bpe.
      return std::string("{\"type\":\"Metaspace\",") + kMetaspaceOptions;
    default:
      split = split_json(regex_of(preset), "Isolated");
      break;
  }
  if (!byte_level) return split;
  // Bytes are mapped by a ByteLevel that runs no regex of its own.
  return "{\"type\":\"Sequence\",\"pretokenizers\":[" + split +
         ",{\"type\":\"ByteLevel\",\"add_prefix_space\":false,\"trim_offsets\":true,"
         "\"use_regex\":false}]}";
}

std::string declared_decoder_json(PreTokenizerPreset preset, TrainerKind kind,
                                  std::string_view wordpiece_prefix) {
  // Tested before the preset, because byte-level tokens need their bytes mapped back whichever cut
  // was used.
  if (kind == TrainerKind::byte_bpe) {
    return "{\"type\":\"ByteLevel\",\"add_prefix_space\":false,\"trim_offsets\":true}";
  }
  if (preset == PreTokenizerPreset::metaspace) {
    return std::string("{\"type\":\"Metaspace\",") + kMetaspaceOptions;
  }
  if (kind != TrainerKind::wordpiece) return "{\"type\":\"Fuse\"}";
  if (preset == PreTokenizerPreset::whitespace) {
    std::string out = "{\"type\":\"WordPiece\",\"prefix\":";
    append_json_string(wordpiece_prefix, out);
    out += ",\"cleanup\":true}";
    return out;
  }
  // The pieces keep their spaces: dropping the prefix from the front of each
  // token and joining the tokens as they are gives the text back. A Replace
  // of the anchored, escaped prefix does exactly that.
  std::string anchored = "^";
  // Escapes each regex metacharacter so the prefix matches literally: "##" gives "^##", and "[c]"
  // gives "^\[c\]". The JSON escaping afterwards doubles those backslashes.
  for (const char c : wordpiece_prefix) {
    if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos) {
      anchored.push_back('\\');
    }
    anchored.push_back(c);
  }
  std::string out = "{\"type\":\"Replace\",\"pattern\":{\"Regex\":";
  append_json_string(anchored, out);
  out += "},\"content\":\"\"}";
  return out;
}

}  // namespace quillmere
