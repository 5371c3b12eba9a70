/*
 * Carries the parts the model kinds share: picking the class, the cached path, and the table of
 * whole entries. A derived constructor builds its own tables first and then calls
 * build_whole_entries, which tries entries through that class's encode_word. At encoding time a
 * piece missing from that table reaches encode_cached, which runs encode_word only on a cache
 * miss.
 */
#include "tokenizer/models/model.h"

#include <atomic>

#include "tokenizer/models/bpe_model.h"
#include "tokenizer/models/unigram_model.h"
#include "tokenizer/models/word_level_model.h"
#include "tokenizer/models/wordpiece_model.h"

namespace quillmere::tokenize {

namespace {
// The atomic keeps serials distinct when threads build models at once; encode_pieces binds the
// cache to a model by this number, which starts at 1.
uint64_t next_serial() {
  static std::atomic<uint64_t> counter{0};
  return ++counter;
}
}  // namespace

Model::Model(bool maps_bytes, UnknownToken unknown)
    : serial_(next_serial()),
      maps_bytes_(maps_bytes),
      unknown_(std::move(unknown)),
      codes_(build_byte_level_codes(build_byte_to_unicode_str(build_byte_to_unicode_cp()))) {}

std::string_view Model::in_alphabet(std::string_view piece, std::string& buffer) const {
  if (!maps_bytes_) return piece;
  buffer.clear();
  byte_level_encode_append(piece, codes_, buffer);
  return buffer;
}

void Model::encode_cached(std::string_view piece, uint64_t piece_hash, PieceCache& cache,
                          std::vector<uint32_t>& ids) const {
  uint32_t count = 0;
  if (const uint32_t* hit = cache.find(piece, piece_hash, count)) {
    // A few ids: a loop, not the library copy that a range insert calls.
    for (uint32_t i = 0; i < count; ++i) ids.push_back(hit[i]);
    return;
  }
  // ids may already hold earlier pieces' output, so only the tail is cached: with 5 ids before and
  // 7 after, the last two are stored.
  const size_t before = ids.size();
  encode_word(piece, ids);
  cache.insert(piece, piece_hash, ids.data() + before, ids.size() - before);
}

void Model::build_whole_entries(const StringMap<uint32_t>& vocab) {
  // Raw bytes of each entry, when pieces arrive raw: an entry holding a
  // character outside the alphabet can never be a piece.
  IntMap<uint32_t, uint8_t> byte_of;
  if (maps_bytes_) {
    const ByteToUnicodeCp cps = build_byte_to_unicode_cp();
    for (uint32_t b = 0; b < 256; ++b) byte_of.emplace(cps[b], static_cast<uint8_t>(b));
  }
  whole_entries_.reserve(vocab.size());
  std::string raw;
  std::vector<uint32_t> ids;
  for (const auto& [token, id] : vocab) {
    std::string_view piece = token;
    if (maps_bytes_) {
      raw.clear();
      size_t pos = 0;
      uint32_t cp = 0;
      bool spelled = true;
      while (spelled && pos < token.size()) {
        next_codepoint(token, pos, cp);
        const auto it = byte_of.find(cp);
        spelled = it != byte_of.end();
        if (spelled) raw.push_back(static_cast<char>(it->second));
      }
      if (!spelled) continue;
      piece = raw;
    }
    // encode_word expects a non-empty piece; BpeModel, for one, calls back() on its symbols.
    if (piece.empty()) continue;
    ids.clear();
    // This virtual call needs the derived constructor to be running with its tables filled; from
    // Model's own constructor it would be pure virtual.
    encode_word(piece, ids);
    // An entry the rule splits or gives another id stays out, so the table agrees with
    // encode_word: "abc" encoded as "ab" and "c" is not added.
    if (ids.size() == 1 && ids[0] == id) whole_entries_.insert(piece, id);
  }
}

UnknownToken find_unknown(const StringMap<uint32_t>& vocab, const std::string& text) {
  UnknownToken unknown;
  unknown.text = text;
  if (text.empty()) return unknown;
  const auto it = vocab.find(text);
  if (it == vocab.end()) return unknown;
  unknown.present = true;
  unknown.id = it->second;
  return unknown;
}

std::unique_ptr<Model> build_model(const TokenizerData& data, const StringMap<uint32_t>& vocab,
                                   bool maps_bytes) {
  switch (data.model_type) {
    case ModelType::BPE: return std::make_unique<BpeModel>(data, vocab, maps_bytes);
    case ModelType::WordPiece: return std::make_unique<WordPieceModel>(data, vocab, maps_bytes);
    case ModelType::Unigram: return std::make_unique<UnigramModel>(data, vocab, maps_bytes);
    case ModelType::WordLevel: return std::make_unique<WordLevelModel>(data, vocab, maps_bytes);
  }
  return nullptr;
}

}  // namespace quillmere::tokenize
