#include "train/word_counting.h"

#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>

#include "common/utf8.h"
#include "common/pretokenize.h"
#include "tokenizer/json_scanner.h"
#include "train/pre_tokenizer_preset.h"
#include "train/train_template.h"

// Performance notes. This runs once per document over the whole corpus.
// - Words are views into the document (common/pretokenize.h) and probe the map
//   through the transparent string hash; a std::string is made only when a
//   word is new to the task. Going through pretokenize() and
//   split_whitespace_words() instead allocated one string per word.
// - Truncation to max_chars_per_doc takes a prefix view, not a copy.
// - Malformed UTF-8 is rare: such documents are re-encoded once into a
//   per-thread buffer so the splitters can assume well-formed text.
// - The byte-level form of a piece is built in a per-thread buffer from a
//   packed table (1 or 2 bytes per byte), not by string appends.
// - The caps are enforced after every document by the map's TopKTrimmer,
//   which erases only what exceeds the cap. A full top-k reduction of the
//   map per document made a task cost documents x cap once its distinct
//   words passed the cap (minutes for a multilingual task).

namespace quillmere {
namespace {

inline void count_word(WordCounts& counts, std::string_view word) {
  auto it = counts.find(word);
  if (it == counts.end()) {
    counts.emplace(std::string(word), uint64_t(1));
    counts.trimmer.added(word, 1);
  } else {
    ++it.value();  // 64-bit: cannot wrap within any corpus
  }
}


}  // namespace

size_t prefix_length(std::string_view text, size_t max_codepoints) {
  if (max_codepoints == 0 || text.size() <= max_codepoints) {
    // Every code point takes at least one byte, so a text of at most
    // max_codepoints bytes is never cut.
    return text.size();
  }
  size_t pos = 0;
  size_t count = 0;
  uint32_t cp = 0;
  while (next_codepoint(text, pos, cp)) {
    if (++count == max_codepoints) return pos;
  }
  return text.size();
}

WordCutting word_cutting_for(TrainerKind kind) {
  return kind == TrainerKind::byte_bpe ? WordCutting::byte_level : WordCutting::whitespace;
}

const char* word_cutting_name(WordCutting cutting) {
  return cutting == WordCutting::byte_level ? "byte_level" : "whitespace";
}

DocumentWordCounter::DocumentWordCounter(const Config& config)
    : cutting_(word_cutting_for(config.trainer)),
      max_chars_(config.max_chars_per_doc),
      byte_strs_(build_byte_to_unicode_str(build_byte_to_unicode_cp())) {
  PreTokenizerPreset preset = PreTokenizerPreset::whitespace;
  std::string err;
  if (!resolve_pre_tokenizer_preset(config, preset, err)) throw std::invalid_argument(err);
  if (!config.template_path.empty()) {
    TrainTemplate tmpl;
    if (!tmpl.load(config.template_path, err)) throw std::runtime_error(err);
    template_ = tmpl.encoder();
  } else if (preset != PreTokenizerPreset::whitespace) {
    // The cut is built from the very declaration the trained file carries.
    const std::string json = declared_pre_tokenizer_json(preset, config.trainer);
    tokenize::detail::JsonScanner scanner(json);
    if (!tokenize::read_pre_tokenizer(scanner, declared_, err) || !declared_) {
      throw std::logic_error("declared pre_tokenizer does not load: " + err);
    }
    declared_pattern_ = declared_->view_pattern();
  }
  for (size_t b = 0; b < 256; ++b) {
    const std::string& s = byte_strs_[b];
    packed_[b].len = static_cast<uint8_t>(s.size());
    std::memset(packed_[b].bytes, 0, sizeof packed_[b].bytes);
    std::memcpy(packed_[b].bytes, s.data(), s.size());
  }
}

void DocumentWordCounter::count(std::string_view text, WordCounts& counts) const {
  count(text, counts, nullptr);
}

void DocumentWordCounter::count(std::string_view text, WordCounts& counts,
                                DocumentCuts* cuts) const {
  const size_t kept = prefix_length(text, max_chars_);
  if (kept < text.size() && cuts != nullptr) {
    cuts->docs.fetch_add(1, std::memory_order_relaxed);
    cuts->codepoints.fetch_add(utf8_char_count(text.substr(kept)), std::memory_order_relaxed);
  }
  text = text.substr(0, kept);
  if (reencodes_identically(text)) {
    count_well_formed(text, counts);
    return;
  }
  thread_local std::string repaired;
  repaired.clear();
  reencode_utf8(text, repaired);
  count_well_formed(repaired, counts);
}

void DocumentWordCounter::count_well_formed(std::string_view text, WordCounts& counts) const {
  // Looked up once per document, not once per piece.
  thread_local std::string encoded;
  if (template_) {
    template_->for_each_model_piece(
        text, [&](std::string_view piece) { count_piece(piece, counts, encoded); });
  } else if (declared_) {
    count_declared_cut(text, counts, encoded);
  } else if (cutting_ == WordCutting::whitespace) {
    for_each_whitespace_word_view(text, [&](std::string_view word) { count_word(counts, word); });
  } else {
    for_each_pretoken_view(text,
                           [&](std::string_view piece) { count_piece(piece, counts, encoded); });
  }
}

void DocumentWordCounter::count_declared_cut(std::string_view text, WordCounts& counts,
                                             std::string& encoded) const {
  if (declared_pattern_ != tokenize::KnownPattern::None) {
    // The regex presets: their scanner's matches, as views of the text.
    constexpr size_t kBlock = 64;
    size_t ends[kBlock];
    for (size_t pos = 0; pos < text.size();) {
      const size_t n = tokenize::scan_ends(declared_pattern_, text, pos, ends, kBlock);
      for (size_t i = 0; i < n; ++i) {
        count_piece(text.substr(pos, ends[i] - pos), counts, encoded);
        pos = ends[i];
      }
    }
    return;
  }
  thread_local tokenize::PieceList pieces;
  pieces.clear();
  declared_->split(text, pieces);
  for (size_t i = 0; i < pieces.size(); ++i) count_piece(pieces[i], counts, encoded);
}

void DocumentWordCounter::count_piece(std::string_view piece, WordCounts& counts,
                                      std::string& encoded) const {
  if (cutting_ != WordCutting::byte_level) {
    if (!piece.empty()) count_word(counts, piece);
    return;
  }
  if (encoded.size() < piece.size() * 4) encoded.resize(piece.size() * 4);
  char* out = encoded.data();
  for (unsigned char b : piece) {
    const PackedSymbol& sym = packed_[b];
    std::memcpy(out, sym.bytes, 4);  // the buffer always has room for 4
    out += sym.len;
  }
  const size_t len = static_cast<size_t>(out - encoded.data());
  if (len != 0) count_word(counts, std::string_view(encoded.data(), len));
}

ProcessTextFn build_process_text_callback(const Config& config, DocumentCuts* cuts) {
  auto counter = std::make_shared<const DocumentWordCounter>(config);
  return [counter, config, cuts](const std::string& text, WordCounts& counts, uint64_t& docs,
                                 uint64_t& since_reduce, uint64_t local_cap) {
    counter->count(text, counts, cuts);
    ++docs;
    maybe_reduce_local(counts, config, since_reduce, local_cap);
  };
}

void maybe_reduce_local(WordCounts& counts, const Config& config, uint64_t& since,
                        uint64_t cap) {
  ++since;
  if (config.chunk_docs != 0 && since >= config.chunk_docs) {
    uint64_t k = config.top_k;
    if (cap != 0 && (k == 0 || k > cap)) k = cap;
    if (k == 0) {
      since = 0;
      return;
    }
    counts.trimmer.trim(counts, k);
    since = 0;
  }
  if (cap != 0 && counts.size() > cap) counts.trimmer.trim(counts, cap);
}

}  // namespace quillmere
