/*
 * Builds a whole tokenizer.json in memory and only then replaces the target file, so a failed
 * render leaves that file alone. Each render function first writes everything from the opening
 * brace to the decoder, either from the config or from a template, and then appends the model. The
 * append helpers add raw JSON text with their own commas and braces, so the order of the calls and
 * who closes which brace are part of the format. Token ids are positions in the vocabulary.
 */
#include "train/tokenizer_writer.h"

#include <cstdio>
#include <string_view>

#include "common/atomic_file.h"
#include "common/hash_map.h"
#include "common/json_escape.h"
#include "train/pre_tokenizer_preset.h"
#include "train/special_tokens.h"
#include "train/train_template.h"
#include "train/trainer_outputs.h"

namespace quillmere {
namespace {

void append_head(std::string& out) {
  out += "{\"version\":\"1.0\",\"truncation\":null,\"padding\":null,\"added_tokens\":[";
}

// The comma goes in front of every entry but the first, so the list needs no trimming at its end;
// callers must pass `first` as true exactly once.
void append_added_token(size_t id, std::string_view text, bool first, std::string& out) {
  if (!first) out.push_back(',');
  out += "{\"id\":";
  out += std::to_string(id);
  out += ",\"content\":";
  append_json_string(text, out);
  out +=
      ",\"single_word\":false,\"lstrip\":false,\"rstrip\":false,\"normalized\":false,"
      "\"special\":true}";
}

// Ends with a comma, so the caller must add another member after it.
void append_unk_member(const Config& config, std::string& out) {
  out += "\"unk_token\":";
  if (config.unk_token.empty()) {
    out += "null";  // byte-level BPE spells every byte
  } else {
    append_json_string(config.unk_token, out);
  }
  out.push_back(',');
}

// The BPE model's fields up to and including its vocabulary object.
void append_bpe_model_start(const Config& config, const std::vector<std::string>& vocab,
                            std::string& out) {
  // Leaves the model object open after a comma; the caller has to add "merges" and close the
  // object.
  out += "\"model\":{\"type\":\"BPE\",\"dropout\":null,";
  append_unk_member(config, out);
  out +=
      "\"continuing_subword_prefix\":\"\",\"end_of_word_suffix\":\"\",\"fuse_unk\":false,"
      "\"vocab\":{";
  append_vocab_members(vocab, out);
  out += "},";
}

// The cut training applied and the decoder that goes with it, as the preset
// declares them, then the post-processor between them.
void append_cut_and_decoder(const Config& config, std::string& out) {
  // This value survives only if the name is unknown, since parsing then leaves `preset` untouched.
  PreTokenizerPreset preset = PreTokenizerPreset::whitespace;
  parse_pre_tokenizer_preset(config.pre_tokenizer, preset);  // checked when the run began
  out += "\"pre_tokenizer\":";
  out += declared_pre_tokenizer_json(preset, config.trainer);
  out += ",\"post_processor\":null,\"decoder\":";
  out += declared_decoder_json(preset, config.trainer, config.wordpiece_continuing_prefix);
  out.push_back(',');
}

// %.8g, as the score format fixes it (-3.5, -10, -12.345679, -1e-05).
void append_score(double score, std::string& out) {
  char buf[40];
  const int n = std::snprintf(buf, sizeof buf, "%.8g", score);
  // snprintf returns the length the full text needs, even when it was cut to fit. The append is
  // therefore capped at the characters really in the buffer, without the final zero, and an error
  // (a negative result) adds nothing.
  if (n > 0) out.append(buf, static_cast<size_t>(n) < sizeof buf ? n : sizeof buf - 1);
}

// With a template, its pipeline renumbered for `vocab` in place of the
// members from "added_tokens" to "decoder"; false (with `err`) when a token
// it names is not in `vocab`.
bool append_template_pipeline(const Config& config, const std::vector<std::string>& vocab,
                              std::string& out, std::string& err) {
  TrainTemplate tmpl;
  if (!tmpl.load(config.template_path, err)) return false;
  StringMap<uint32_t> ids;
  // From the end, so that a text listed twice keeps its first id.
  for (size_t i = vocab.size(); i-- > 0;) ids[vocab[i]] = static_cast<uint32_t>(i);
  // Stands in for append_head, which would also open an "added_tokens" list; here the template
  // brings that member itself.
  out += "{\"version\":\"1.0\",\"truncation\":null,\"padding\":null,";
  return tmpl.render_pipeline(
      [&ids](std::string_view token, uint32_t& id) {
        // A token without an id is reported as false, which lets the rendering fail instead of
        // writing a wrong id.
        const auto it = ids.find(token);
        if (it == ids.end()) return false;
        id = it->second;
        return true;
      },
      out, err);
}

bool render_byte_level(const Config& config, const std::vector<std::string>& vocab,
                       const std::vector<std::string>& merges, std::string& out,
                       std::string& err) {
  if (!config.template_path.empty()) {
    if (!append_template_pipeline(config, vocab, out, err)) return false;
  } else {
    append_head(out);
    // The index in special_tokens is written as the id, so `vocab` must begin with these same
    // tokens in the same order, as append_symbols_to_vocab lays them out.
    for (size_t i = 0; i < config.special_tokens.size(); ++i) {
      append_added_token(i, config.special_tokens[i], i == 0, out);
    }
    out += "],\"normalizer\":null,";
    append_cut_and_decoder(config, out);
  }
  append_bpe_model_start(config, vocab, out);
  out += "\"merges\":[";
  for (size_t i = 0; i < merges.size(); ++i) {
    if (i != 0) out.push_back(',');
    append_json_string(merges[i], out);
  }
  // Closes the merges list, the model and the root object. The model helpers used by
  // render_whitespace close only the model and leave the root to it.
  out += "]}}";
  return true;
}

void append_wordpiece_model(const Config& config, const std::vector<std::string>& vocab,
                            std::string& out) {
  out += "\"model\":{\"type\":\"WordPiece\",";
  append_unk_member(config, out);
  out += "\"continuing_subword_prefix\":";
  append_json_string(config.wordpiece_continuing_prefix, out);
  // The vocabulary is an object from text to id here, while the Unigram model writes a list whose
  // order gives the ids.
  out += ",\"max_input_chars_per_word\":100,\"vocab\":{";
  append_vocab_members(vocab, out);
  out += "}}";
}

void append_unigram_model(const Config& config, const TrainArtifacts& artifacts,
                          std::string& out) {
  // Takes the first position holding the unknown token, in line with the first-id rule used for
  // templates; it stays 0 if no entry matches.
  size_t unk_id = 0;
  for (size_t i = 0; i < artifacts.vocab.size(); ++i) {
    if (artifacts.vocab[i] == config.unk_token) {
      unk_id = i;
      break;
    }
  }
  out += "\"model\":{\"type\":\"Unigram\",\"unk_id\":";
  out += std::to_string(unk_id);
  out += ",\"byte_fallback\":false,\"vocab\":[";
  for (size_t i = 0; i < artifacts.vocab.size(); ++i) {
    if (i != 0) out.push_back(',');
    out.push_back('[');
    append_json_string(artifacts.vocab[i], out);
    out.push_back(',');
    // Entries beyond the end of `scores` are written as -10, so the list keeps one pair per
    // vocabulary entry and the later ids do not shift.
    append_score(i < artifacts.scores.size() ? artifacts.scores[i] : -10.0, out);
    out.push_back(']');
  }
  out += "]}";
}

void append_bpe_pair_model(const Config& config, const TrainArtifacts& artifacts,
                           std::string& out) {
  append_bpe_model_start(config, artifacts.vocab, out);
  out += "\"merges\":[";
  for (size_t i = 0; i < artifacts.merges.size(); ++i) {
    if (i != 0) out.push_back(',');
    const std::string_view line = artifacts.merges[i];
    const size_t space = line.find(' ');
    out.push_back('[');
    if (space == std::string_view::npos) {
      append_json_string(line, out);
      out += ",\"\"";
    } else {
      append_json_string(line.substr(0, space), out);
      out.push_back(',');
      append_json_string(line.substr(space + 1), out);
    }
    out.push_back(']');
  }
  out += "]}";
}

bool render_whitespace(const Config& config, const TrainArtifacts& artifacts, std::string& out,
                       std::string& err) {
  if (!config.template_path.empty()) {
    if (!append_template_pipeline(config, artifacts.vocab, out, err)) return false;
  } else {
    append_head(out);
    // Includes the unknown token, which render_byte_level does not add to its list. The set below
    // holds views into this vector, so the vector must live as long as the set.
    const std::vector<std::string> specials = make_special_tokens(config);
    tsl::robin_set<std::string_view, StringHash, StringEqual> special_set(specials.begin(),
                                                                          specials.end());
    bool first = true;
    // Walks the vocabulary and not the specials, so each id is the token's real position and the
    // entries come out in ascending id order.
    for (size_t id = 0; id < artifacts.vocab.size(); ++id) {
      if (special_set.find(std::string_view(artifacts.vocab[id])) == special_set.end()) continue;
      append_added_token(id, artifacts.vocab[id], first, out);
      // Tracked apart from `id`, because the first special need not sit at position 0.
      first = false;
    }
    out += "],\"normalizer\":null,";
    append_cut_and_decoder(config, out);
  }
  switch (config.trainer) {
    case TrainerKind::wordpiece:
      append_wordpiece_model(config, artifacts.vocab, out);
      break;
    case TrainerKind::unigram:
      append_unigram_model(config, artifacts, out);
      break;
    default:
      append_bpe_pair_model(config, artifacts, out);
      break;
  }
  // Closes the root object, which either branch above opened and the model helpers left open.
  out.push_back('}');
  return true;
}

}  // namespace

bool write_tokenizer_json(const std::string& path, const Config& config,
                          const std::vector<std::string>& vocab,
                          const std::vector<std::string>& merges) {
  std::string out;
  std::string err;
  // The && keeps replace_file from running after a failed render. The caller learns only success
  // or failure, as the message in `err` is not passed on.
  return render_byte_level(config, vocab, merges, out, err) &&
         replace_file(path, out) == FileReplace::ok;
}

bool write_whitespace_tokenizer_json(const std::string& path, const Config& config,
                                     const TrainArtifacts& artifacts, std::string& err) {
  std::string out;
  // Here the caller's `err` goes to both steps, so a template problem and a failed write can each
  // be explained.
  return render_whitespace(config, artifacts, out, err) &&
         replace_output_file(path, out, "tokenizer.json", err);
}

}  // namespace quillmere
