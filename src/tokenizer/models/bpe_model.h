// Byte-pair encoding: a piece is split into symbols (characters, or bytes
// for byte-level files), then pairs are merged by the rank of their rule in
// the file's merge list until no rule applies.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/hash_map.h"
#include "tokenizer/models/model.h"
#include "tokenizer/models/pair_rules.h"

namespace quillmere::tokenize {

class BpeModel final : public Model {
 public:
  using MergeRule = PairRules::Rule;

  BpeModel(const TokenizerData& data, const StringMap<uint32_t>& vocab, bool maps_bytes);

  ModelType type() const override { return ModelType::BPE; }
  const char* name() const override { return "BPE"; }
  void encode_word(std::string_view piece, std::vector<uint32_t>& ids) const override;
  // The rule on `text` already spelled in the vocabulary's alphabet.
  void encode_spelled(std::string_view text, std::vector<uint32_t>& ids) const;

  // The tables, for tests and tools.
  const std::vector<std::string>& symbols() const { return symbols_; }
  const StringMap<uint32_t>& symbol_ids() const { return symbol_ids_; }
  // The rule of the pair (rank PairRules::kNoRule when there is none), and
  // how many distinct pairs have one.
  MergeRule rule_of(uint32_t left, uint32_t right) const { return rules_.find(left, right); }
  size_t rule_count() const { return rule_count_; }
  const std::string& continuing_subword_prefix() const { return prefix_; }
  const std::string& end_of_word_suffix() const { return end_of_word_suffix_; }
  bool byte_fallback() const { return byte_fallback_; }
  bool fuse_unk() const { return fuse_unk_; }

 private:
  uint32_t ensure_symbol(std::string_view text);
  void symbols_from_text(std::string_view text, std::vector<uint32_t>& syms) const;
  // Appends the byte-fallback symbols of `text` when the vocabulary has all
  // of them; otherwise appends nothing and returns false.
  bool append_byte_symbols(std::string_view text, std::vector<uint32_t>& syms) const;
  void merge(std::vector<uint32_t>& syms) const;
  void merge_short(uint32_t* syms, size_t& size) const;
  void merge_long(std::vector<uint32_t>& syms) const;
  void emit(const uint32_t* syms, size_t size, std::vector<uint32_t>& ids) const;

  std::string prefix_;  // continuing_subword_prefix
  std::string end_of_word_suffix_;
  bool fuse_unk_;
  bool byte_fallback_;
  bool ignore_merges_;
  uint32_t unk_symbol_ = 0;
  std::vector<std::string> symbols_;           // symbol id -> text
  StringMap<uint32_t> symbol_ids_;             // inverse of symbols_
  PairRules rules_;
  size_t rule_count_ = 0;
  std::vector<int64_t> symbol_vocab_ids_;      // symbol id -> vocab id, -1 when absent
  std::array<int64_t, 256> byte_fallback_symbols_{};  // symbol of "<0xNN>" in the vocab, or -1
  std::array<int64_t, 256> suffixed_byte_symbols_{};  // symbol of byte b's character + suffix, or -1
  // Raw bytes may be the initial symbols: every alphabet character is in
  // the vocabulary and there is no continuation prefix (the usual
  // byte-level file); byte b is then symbol b.
  bool raw_bytes_ = false;
  BytesTable vocab_;  // ignore_merges: a piece that is an entry is that one id
};

}  // namespace quillmere::tokenize
