// Counting the words of one document into a task's count map: what a "word"
// is for each trainer kind, and the in-task reductions that bound the map.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "common/byte_level.h"
#include "tokenizer/pre_tokenizer.h"
#include "tokenizer/tokenizer_encoder.h"
#include "train/config.h"
#include "train/word_counts.h"

namespace quillmere {

// Called once per document by the counting workers, each on its own task's
// map and counters: (text, counts, docs, docs since the last reduction,
// local cap). Adds the document's words to `counts`, adds one to `docs`, and
// may shrink `counts` (maybe_reduce_local). One callback object may be used
// by many threads at once: its captured state is read-only.
using ProcessTextFn = std::function<void(const std::string& text, WordCounts& counts,
                                         uint64_t& docs, uint64_t& since_reduce,
                                         uint64_t local_cap)>;

// How documents are cut into words; it decides the content of count chunks.
enum class WordCutting { byte_level, whitespace };

// byte_bpe counts byte-level pretokenize pieces; the other kinds count
// whitespace-separated words.
WordCutting word_cutting_for(TrainerKind kind);

// "byte_level" or "whitespace".
const char* word_cutting_name(WordCutting cutting);

// Byte length of the first `max_codepoints` code points of `text` (0 = no
// limit), as truncate_utf8 cuts them.
size_t prefix_length(std::string_view text, size_t max_codepoints);

// Documents cut to max_chars_per_doc and the code points their cut left out,
// summed by every counting thread (relaxed atomics, touched only by
// documents that are cut).
struct DocumentCuts {
  std::atomic<uint64_t> docs{0};
  std::atomic<uint64_t> codepoints{0};
};

// The callback for config.trainer: documents are cut to
// config.max_chars_per_doc code points (0 = no limit), then cut into words.
// Cuts are added to `cuts` when it is not null; it must outlive the callback.
ProcessTextFn build_process_text_callback(const Config& config, DocumentCuts* cuts = nullptr);

// The callback's core: cuts documents into words and counts them, with no
// reduction and no counters. Read-only after construction, so one object
// serves all threads. The cut is config.pre_tokenizer's (which must name a
// preset): the whitespace rule by hand, the others by the pre-tokenizer the
// trained file declares, built from that declaration. With
// config.template_path, the template's pipeline cuts instead (a template
// that does not load throws std::runtime_error).
class DocumentWordCounter {
 public:
  explicit DocumentWordCounter(const Config& config);

  void count(std::string_view text, WordCounts& counts) const;
  // Same, adding a cut document to `cuts` (may be null).
  void count(std::string_view text, WordCounts& counts, DocumentCuts* cuts) const;

 private:
  void count_well_formed(std::string_view text, WordCounts& counts) const;
  void count_declared_cut(std::string_view text, WordCounts& counts, std::string& encoded) const;
  // A piece, mapped to the byte-level alphabet first (in `encoded`) for
  // byte-level BPE.
  void count_piece(std::string_view piece, WordCounts& counts, std::string& encoded) const;

  WordCutting cutting_;
  std::unique_ptr<tokenize::PreTokenizer> declared_;  // null: the whitespace rule
  // A template's whole pipeline up to its model (added tokens, normalizer,
  // pre-tokenizer); when set it decides the words.
  std::shared_ptr<const tokenize::TokenizerEncoder> template_;
  tokenize::KnownPattern declared_pattern_ = tokenize::KnownPattern::None;
  size_t max_chars_;
  ByteToUnicodeStr byte_strs_;
  // byte_strs_ packed for the hot loop: up to 4 bytes and a length per byte.
  struct PackedSymbol {
    char bytes[4];
    uint8_t len;
  };
  PackedSymbol packed_[256];
};

// Every config.chunk_docs documents trims `counts` to top_k (or to `cap` when
// that is smaller, or top_k is 0); when `cap` is set it is also enforced
// after every document. Each cut keeps what keep_top_k would keep (the
// highest counts, the smaller word first among equal counts), but erases only
// what exceeds the limit, through counts.trimmer: its cost follows the words
// added since the last cut, not the size of the map.
void maybe_reduce_local(WordCounts& counts, const Config& config, uint64_t& since,
                        uint64_t cap);

}  // namespace quillmere
