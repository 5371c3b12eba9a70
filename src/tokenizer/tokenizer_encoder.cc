#include "tokenizer/tokenizer_encoder.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "common/read_file.h"
#include "common/text_primitives.h"
#include "tokenizer/tokenizer_json_reader.h"

namespace quillmere::tokenize {

namespace {
constexpr const char* kSpecialTokenNames[] = {"<unk>", "<s>", "</s>", "<pad>", "<cls>", "<sep>"};
}  // namespace

bool TokenizerEncoder::load(const std::string& path, std::string& err) {
  const std::string content = read_file_all(path);
  if (content.empty()) {
    err = "failed to read tokenizer file: " + path;
    return false;
  }
  TokenizerData data;
  data.vocab.reserve(65536);
  std::string refused;
  if (!detail::parse_tokenizer_json_content(content, data, refused)) {
    // A component we do not implement is named as the reader words it; a
    // malformed document gets the path.
    err = refused.empty() ? "failed to parse tokenizer.json: " + path : std::move(refused);
    return false;
  }

  // Nothing above touched the encoder; from here on every table is replaced.
  vocab = std::move(data.vocab);
  model_type = data.model_type;
  pre_tokenizer = data.pre_tokenizer;
  unicode_white_space = data.unicode_white_space;
  normalizer = std::move(data.normalizer);
  declared_pre_tokenizer = std::move(data.declared_pre_tokenizer);
  maps_bytes = pre_tokenizer == PreTokenizerKind::ByteLevel ||
               (pre_tokenizer == PreTokenizerKind::Declared && declared_pre_tokenizer &&
                declared_pre_tokenizer->leaves_bytes_unmapped());
  ignore_merges = data.ignore_merges;
  end_of_word_suffix = model_type == ModelType::BPE ? data.end_of_word_suffix : std::string();
  max_input_chars_per_word = model_type == ModelType::WordPiece ? data.max_input_chars_per_word : 0;
  unk_token = std::move(data.unk_token);
  continuing_subword_prefix = std::move(data.continuing_subword_prefix);
  has_unk_id = false;
  unk_id = 0;
  fuse_unk = data.fuse_unk;
  byte_fallback = data.byte_fallback &&
                  (model_type == ModelType::BPE || model_type == ModelType::Unigram);
  unk_symbol = 0;
  unigram_unk_score = 0.0;
  if (model_type == ModelType::Unigram && unk_token.empty() && data.unk_id >= 0 &&
      static_cast<uint64_t>(data.unk_id) < data.unigram_entries.size()) {
    unk_token = data.unigram_entries[static_cast<size_t>(data.unk_id)].piece;
  }
  if (!unk_token.empty()) has_unk_id = token_to_id(unk_token, unk_id);
  char byte_token[8];
  for (uint32_t b = 0; b < 256; ++b) {
    std::snprintf(byte_token, sizeof byte_token, "<0x%02X>", b);
    uint32_t id = 0;
    byte_token_ids[b] = token_to_id(byte_token, id) ? int64_t{id} : -1;
  }

  byte_to_unicode = build_byte_to_unicode_str(build_byte_to_unicode_cp());
  byte_level_codes = build_byte_level_codes(byte_to_unicode);
  symbols.clear();
  symbol_ids.clear();
  merge_rules.clear();
  unigram_pieces.clear();
  unigram_index.clear();
  symbol_vocab_ids.clear();
  byte_fallback_symbols.fill(-1);
  suffixed_byte_symbols.fill(-1);
  bpe_raw_bytes = false;
  token_trie.clear();
  trie_terminals.clear();
  if (model_type == ModelType::BPE) build_bpe_tables(data);
  if (model_type == ModelType::Unigram) build_unigram_tables(data);
  if (model_type == ModelType::WordPiece) build_wordpiece_trie();
  build_decode_tables();
  build_added_tokens(data.added_token_specs);
  decoder = std::move(data.decoder);
  post_processor = std::move(data.post_processor);
  added_tokens = std::move(data.added_token_specs);
  component_names = std::move(data.component_names);
  use_special_added_tokens();
  return true;
}

void TokenizerEncoder::build_added_tokens(const std::vector<AddedTokenSpec>& specs) {
  raw_added.clear();
  normalized_added.clear();
  std::string normalized;
  for (const AddedTokenSpec& spec : specs) {
    if (!spec.normalized) {
      raw_added.add(spec.content, spec);
      continue;
    }
    // Found in normalized text, so found by its own normalized form.
    normalize_text(spec.content, normalized);
    normalized_added.add(normalized, spec);
  }
}

void TokenizerEncoder::build_bpe_tables(const TokenizerData& data) {
  const size_t capacity = data.merges.size() + vocab.size() + 256;
  symbols.reserve(capacity);
  symbol_ids.reserve(capacity);
  merge_rules.reserve(data.merges.size() * 13 / 10 + 8);
  if (maps_bytes) {
    for (const std::string& s : byte_to_unicode) ensure_symbol(s);  // byte b gets symbol b
  }
  for (const auto& entry : vocab) ensure_symbol(entry.first);
  if (has_unk_id) unk_symbol = ensure_symbol(unk_token);
  std::string merged;
  const std::string& prefix = continuing_subword_prefix;
  for (size_t i = 0; i < data.merges.size(); ++i) {
    const auto& [left, right] = data.merges[i];
    const uint32_t l = ensure_symbol(left);
    const uint32_t r = ensure_symbol(right);
    // The right part's continuation prefix does not survive the merge:
    // ("l", "##o") makes "lo", ("##l", "##o") makes "##lo".
    merged.assign(left);
    if (!prefix.empty() && right.starts_with(prefix)) {
      merged.append(right, prefix.size());
    } else {
      merged.append(right);
    }
    const uint32_t m = ensure_symbol(merged);
    // A repeated pair keeps its first (lowest) rank.
    merge_rules.try_emplace(pair_key(l, r), MergeRule{static_cast<uint32_t>(i), m});
  }
  symbol_vocab_ids.assign(symbols.size(), -1);
  for (size_t i = 0; i < symbols.size(); ++i) {
    const auto it = vocab.find(symbols[i]);
    if (it != vocab.end()) symbol_vocab_ids[i] = it->second;
  }
  for (uint32_t b = 0; b < 256; ++b) {
    if (byte_token_ids[b] < 0) continue;
    char byte_token[8];
    std::snprintf(byte_token, sizeof byte_token, "<0x%02X>", b);
    const auto it = symbol_ids.find(std::string_view(byte_token));
    if (it != symbol_ids.end()) byte_fallback_symbols[b] = it->second;  // every vocab entry is one
  }
  if (maps_bytes) {
    bpe_raw_bytes = prefix.empty();
    for (uint32_t b = 0; b < 256; ++b) bpe_raw_bytes = bpe_raw_bytes && symbol_vocab_ids[b] >= 0;
    if (!end_of_word_suffix.empty()) {
      for (uint32_t b = 0; b < 256; ++b) {
        const auto it = symbol_ids.find(byte_to_unicode[b] + end_of_word_suffix);
        if (it != symbol_ids.end() && symbol_vocab_ids[it->second] >= 0) {
          suffixed_byte_symbols[b] = it->second;
        }
      }
    }
  }
}

void TokenizerEncoder::build_unigram_tables(const TokenizerData& data) {
  std::vector<UnigramEntry> from_vocab;
  const std::vector<UnigramEntry>* candidates = &data.unigram_entries;
  if (candidates->empty()) {
    // Vocabulary given as an object: every piece scores -1, in id order.
    std::vector<std::pair<uint32_t, const std::string*>> by_id;
    by_id.reserve(vocab.size());
    for (const auto& [token, id] : vocab) by_id.emplace_back(id, &token);
    std::sort(by_id.begin(), by_id.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    from_vocab.reserve(by_id.size());
    for (const auto& [id, token] : by_id) from_vocab.push_back(UnigramEntry{*token, -1.0});
    candidates = &from_vocab;
  }
  unigram_pieces.reserve(candidates->size());
  double min_score = 0.0;
  for (const UnigramEntry& entry : *candidates) {
    const auto it = vocab.find(entry.piece);
    if (it == vocab.end()) continue;
    if (unigram_pieces.empty() || entry.score < min_score) min_score = entry.score;
    unigram_pieces.push_back(UnigramPiece{entry.piece, detail::split_codepoints_utf8(entry.piece),
                                          entry.score, it->second});
  }
  unigram_unk_score = min_score - 10.0;
  for (size_t k = 0; k < unigram_pieces.size(); ++k) {
    const auto& cps = unigram_pieces[k].codepoints;
    if (cps.empty()) continue;
    unigram_index[cps.front()].push_back(k);
  }
  for (auto it = unigram_index.begin(); it != unigram_index.end(); ++it) {
    auto& list = it.value();
    std::stable_sort(list.begin(), list.end(), [&](uint64_t a, uint64_t b) {
      return unigram_pieces[a].codepoints.size() > unigram_pieces[b].codepoints.size();
    });
  }
  build_unigram_trie();
}

void TokenizerEncoder::build_unigram_trie() {
  // Matching walks the text once per start position instead of comparing
  // every candidate that shares a first code point. Duplicate pieces keep the
  // best score (the first on ties), which is what the search would pick
  // among them anyway.
  std::string joined;
  for (const UnigramPiece& p : unigram_pieces) {
    if (p.codepoints.empty()) continue;
    joined.clear();
    for (const std::string& cp : p.codepoints) joined += cp;
    const uint32_t node = token_trie.insert(joined);
    if (trie_terminals.size() < token_trie.node_count()) trie_terminals.resize(token_trie.node_count());
    TrieTerminal& t = trie_terminals[node];
    if (t.id < 0 || p.score > t.score) t = TrieTerminal{p.score, p.id};
  }
  trie_terminals.resize(token_trie.node_count());
}

void TokenizerEncoder::build_wordpiece_trie() {
  // The longest vocabulary entry matching at a position is the deepest
  // terminal on the walk along the text.
  for (const auto& [token, id] : vocab) {
    const uint32_t node = token_trie.insert(token);
    if (trie_terminals.size() < token_trie.node_count()) trie_terminals.resize(token_trie.node_count());
    trie_terminals[node].id = id;
  }
  trie_terminals.resize(token_trie.node_count());
}

void TokenizerEncoder::build_decode_tables() {
  // Ids are normally dense; any beyond the vocabulary size (sparse added
  // tokens) go to a side map, so a hostile id cannot size the table.
  const size_t n = vocab.size();
  tokens_by_id.assign(n, std::string());
  id_has_token.assign(n, false);
  tokens_beyond.clear();
  for (const auto& [token, id] : vocab) {
    if (id < n) {
      tokens_by_id[id] = token;
      id_has_token[id] = true;
    } else {
      tokens_beyond.insert_or_assign(id, token);
    }
  }
  byte_decoder.clear();
  for (uint32_t b = 0; b < 256; ++b) {
    size_t pos = 0;
    uint32_t cp = 0;
    detail::next_codepoint(byte_to_unicode[b], pos, cp);
    byte_decoder.try_emplace(cp, static_cast<uint8_t>(b));
  }
  special_ids.clear();
  for (const char* name : kSpecialTokenNames) {
    uint32_t id = 0;
    if (token_to_id(name, id)) special_ids.insert(id);
  }
}

const char* TokenizerEncoder::model_name() const {
  switch (model_type) {
    case ModelType::WordPiece: return "WordPiece";
    case ModelType::Unigram: return "Unigram";
    case ModelType::WordLevel: return "WordLevel";
    case ModelType::BPE: break;
  }
  return "BPE";
}

bool TokenizerEncoder::token_to_id(std::string_view token, uint32_t& id) const {
  const auto it = vocab.find(token);
  if (it == vocab.end()) return false;
  id = it->second;
  return true;
}

std::string TokenizerEncoder::id_to_token(uint32_t id) const {
  const std::string* token = find_token(id);
  return token ? *token : std::string();
}

const std::string* TokenizerEncoder::find_token(uint32_t id) const {
  if (id < tokens_by_id.size()) return id_has_token[id] ? &tokens_by_id[id] : nullptr;
  const auto it = tokens_beyond.find(id);
  return it == tokens_beyond.end() ? nullptr : &it->second;
}

uint32_t TokenizerEncoder::ensure_symbol(std::string_view text) {
  const auto it = symbol_ids.find(text);
  if (it != symbol_ids.end()) return it->second;
  const auto id = static_cast<uint32_t>(symbols.size());
  symbols.emplace_back(text);
  symbol_ids.emplace(symbols.back(), id);
  return id;
}

bool TokenizerEncoder::unigram_match(const std::vector<std::string>& piece,
                                     const std::vector<std::string>& text, size_t pos) {
  if (piece.empty()) return true;
  if (pos > text.size() || piece.size() > text.size() - pos) return false;
  for (size_t i = 0; i < piece.size(); ++i) {
    if (piece[i] != text[pos + i]) return false;
  }
  return true;
}

}  // namespace quillmere::tokenize
