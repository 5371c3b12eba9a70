#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "common/text_primitives.h"
#include "encoder_files.h"
#include "test_util.h"
#include "tokenizer/models/bpe_model.h"
#include "tokenizer/models/unigram_model.h"
#include "tokenizer/models/wordpiece_model.h"
#include "tokenizer/tokenizer_encoder.h"

namespace quillmere::tokenize {
namespace {

using Ids = std::vector<uint32_t>;

// ---- Direct renderings of the model rules, used to check the fast paths ----

const BpeModel& bpe_of(const TokenizerEncoder& enc) {
  return dynamic_cast<const BpeModel&>(*enc.model());
}
const UnknownToken& unknown_of(const TokenizerEncoder& enc) { return enc.model()->unknown(); }

// The model's ids for one piece, through its table and `cache`.
Ids piece_ids(const TokenizerEncoder& enc, const std::string& piece, PieceCache& cache) {
  Ids ids;
  enc.model()->encode_piece(piece, cache, ids);
  return ids;
}

// The vocabulary symbol of `text`, or -1 when it is no vocabulary entry.
int64_t vocab_symbol(const TokenizerEncoder& enc, const std::string& text) {
  if (enc.vocab().find(text) == enc.vocab().end()) return -1;
  return bpe_of(enc).symbol_ids().at(text);
}

Ids reference_bpe(const TokenizerEncoder& enc, const std::string& mapped_piece) {
  // Each character, with the continuation prefix after the first and the
  // end-of-word suffix on the last, must be a vocabulary entry; otherwise
  // its bytes' <0xNN> tokens (byte fallback, all of them there), else the
  // unknown token (a run of them one when fused), else it is left out.
  // An unknown is placed when the next vocabulary symbol or unfused
  // unknown comes, or at the end; byte tokens are placed at once.
  const BpeModel& bpe = bpe_of(enc);
  const UnknownToken& unk = unknown_of(enc);
  std::vector<uint32_t> s;
  size_t pos = 0;
  uint32_t cp = 0;
  bool pending = false;
  const auto flush = [&]() {
    if (pending && unk.present) s.push_back(bpe.symbol_ids().at(unk.text));
    pending = false;
  };
  while (pos < mapped_piece.size()) {
    const size_t start = pos;
    detail::next_codepoint(mapped_piece, pos, cp);
    const std::string text = (start > 0 ? bpe.continuing_subword_prefix() : std::string()) +
                             mapped_piece.substr(start, pos - start) +
                             (pos == mapped_piece.size() ? bpe.end_of_word_suffix() : std::string());
    if (const int64_t sym = vocab_symbol(enc, text); sym >= 0) {
      flush();
      s.push_back(static_cast<uint32_t>(sym));
      continue;
    }
    if (bpe.byte_fallback()) {
      std::vector<uint32_t> bytes;
      for (unsigned char c : text) {
        char name[8];
        std::snprintf(name, sizeof name, "<0x%02X>", c);
        const int64_t b = vocab_symbol(enc, name);
        if (b < 0) {
          bytes.clear();
          break;
        }
        bytes.push_back(static_cast<uint32_t>(b));
      }
      if (!bytes.empty()) {
        s.insert(s.end(), bytes.begin(), bytes.end());
        continue;
      }
    }
    if (!bpe.fuse_unk()) flush();
    pending = true;
  }
  flush();
  while (s.size() >= 2) {
    uint32_t best = std::numeric_limits<uint32_t>::max();
    size_t at = 0;
    for (size_t j = 0; j + 1 < s.size(); ++j) {
      const uint32_t rank = bpe.rule_of(s[j], s[j + 1]).rank;
      if (rank < best) best = rank, at = j;
    }
    if (best == std::numeric_limits<uint32_t>::max()) break;
    const uint32_t l = s[at], r = s[at + 1];
    const uint32_t m = bpe.rule_of(l, r).merged;
    std::vector<uint32_t> next;
    for (size_t j = 0; j < s.size();) {
      if (j + 1 < s.size() && s[j] == l && s[j + 1] == r) next.push_back(m), j += 2;
      else next.push_back(s[j++]);
    }
    s = next;
  }
  Ids ids;
  for (uint32_t sym : s) {
    uint32_t id = 0;
    if (enc.token_to_id(bpe.symbols()[sym], id)) ids.push_back(id);
    else if (unk.present) ids.push_back(unk.id);
  }
  return ids;
}

// The byte-level model's ids for `text`: the built-in cut, each piece
// mapped and encoded by the direct rule.
Ids reference_byte_level_bpe(const TokenizerEncoder& enc, const std::string& text,
                             const ByteToUnicodeStr& strs) {
  Ids expected;
  for (const auto& piece : detail::pretokenize(text)) {
    const Ids part = reference_bpe(enc, detail::byte_level_encode(piece, strs));
    expected.insert(expected.end(), part.begin(), part.end());
  }
  return expected;
}

Ids reference_wordpiece(const TokenizerEncoder& enc, const std::string& piece) {
  const auto& wp = dynamic_cast<const WordPieceModel&>(*enc.model());
  const UnknownToken& unk = unknown_of(enc);
  const auto cps = detail::split_codepoints_utf8(piece);
  const size_t n = cps.size();
  Ids out;
  size_t start = 0;
  while (start < n) {
    bool matched = false;
    for (size_t end = n; end > start; --end) {
      std::string cand = start > 0 ? wp.continuing_subword_prefix() : "";
      for (size_t k = start; k < end; ++k) cand += cps[k];
      uint32_t id = 0;
      if (enc.token_to_id(cand, id)) {
        out.push_back(id);
        start = end;
        matched = true;
        break;
      }
    }
    if (!matched) {
      if (unk.present) out = {unk.id};
      break;
    }
  }
  return out;
}

// Whether the code points `piece` equal `text` from `pos` on.
bool matches_at(const std::vector<std::string>& piece, const std::vector<std::string>& text,
                size_t pos) {
  if (piece.empty() || piece.size() > text.size() - pos) return false;
  return std::equal(piece.begin(), piece.end(), text.begin() + static_cast<std::ptrdiff_t>(pos));
}

Ids reference_unigram(const TokenizerEncoder& enc, const std::string& piece) {
  const auto& uni = dynamic_cast<const UnigramModel&>(*enc.model());
  const auto& pieces = uni.pieces();
  const UnknownToken& unk = unknown_of(enc);
  std::vector<std::vector<std::string>> piece_cps;
  for (const auto& p : pieces) piece_cps.push_back(detail::split_codepoints_utf8(p.text));
  const auto cps = detail::split_codepoints_utf8(piece);
  const size_t n = cps.size();
  if (n == 0 || pieces.empty()) return {};
  std::vector<double> best(n + 1, -1e100);
  std::vector<int> from(n + 1, -1), which(n + 1, -1);
  best[0] = 0;
  // which[a] is a piece index, or kUnknown for the unknown piece that covers
  // a character no piece spells alone (scored 10 below the lowest piece).
  constexpr int kUnknown = -2;
  double lowest = 0;
  for (size_t k = 0; k < pieces.size(); ++k) {
    if (k == 0 || pieces[k].score < lowest) lowest = pieces[k].score;
  }
  for (size_t i = 0; i < n; ++i) {
    if (best[i] <= -5e99) continue;
    bool single = false;
    // Every piece that matches at i, in file order (ties keep the first).
    for (size_t k = 0; k < pieces.size(); ++k) {
      if (!matches_at(piece_cps[k], cps, i)) continue;
      const size_t a = i + piece_cps[k].size();
      if (a == i + 1) single = true;
      const double x = best[i] + pieces[k].score;
      if (best[a] < x) best[a] = x, from[a] = int(i), which[a] = int(k);
    }
    const double unknown_score = lowest - 10;
    const bool cover = unk.present || uni.byte_fallback();
    if (!single && cover && best[i + 1] < best[i] + unknown_score) {
      best[i + 1] = best[i] + unknown_score, from[i + 1] = int(i), which[i + 1] = kUnknown;
    }
  }
  if (best[n] <= -5e99) return unk.present ? Ids{unk.id} : Ids{};
  // (start, piece index or kUnknown), in text order.
  std::vector<std::pair<int, int>> path;
  for (int p = int(n); p >= 1 && which[p] != -1 && from[p] >= 0; p = from[p]) path.emplace_back(from[p], which[p]);
  std::reverse(path.begin(), path.end());
  Ids out;
  const auto unknown = [&]() {
    if (unk.present && (out.empty() || out.back() != unk.id)) out.push_back(unk.id);
  };
  for (size_t k = 0; k < path.size(); ++k) {
    if (path[k].second != kUnknown) {
      const uint32_t id = pieces[path[k].second].id;
      if (unk.present && id == unk.id) unknown();
      else out.push_back(id);
      continue;
    }
    // A run of unknown characters: its bytes as <0xNN> tokens when there
    // are all of them, else one unknown id.
    size_t end = k;
    std::string run;
    while (end < path.size() && path[end].second == kUnknown) run += cps[path[end++].first];
    Ids bytes;
    for (unsigned char c : run) {
      char name[8];
      std::snprintf(name, sizeof name, "<0x%02X>", c);
      uint32_t id = 0;
      if (!uni.byte_fallback() || !enc.token_to_id(name, id)) {
        bytes.clear();
        break;
      }
      bytes.push_back(id);
    }
    if (bytes.empty()) unknown();
    out.insert(out.end(), bytes.begin(), bytes.end());
    k = end - 1;
  }
  return out;
}

// ---- Fixtures ----

std::string json_str(const std::string& s) { return "\"" + detail::json_escape(s) + "\""; }

class EncodingTest : public ::testing::Test {
 protected:
  TokenizerEncoder load(const std::string& json) { return files_.load(json); }
  // Plain (non-byte-level) BPE over the given vocab and merges.
  TokenizerEncoder plain_bpe(const std::vector<std::string>& vocab,
                             const std::vector<std::string>& merges, const std::string& unk = "",
                             bool fuse_unk = false) {
    std::string v, m;
    for (size_t i = 0; i < vocab.size(); ++i) v += (i ? "," : "") + json_str(vocab[i]) + ":" + std::to_string(i);
    for (size_t i = 0; i < merges.size(); ++i) m += (i ? "," : "") + json_str(merges[i]);
    return load(R"({"pre_tokenizer": {"type": "Whitespace"}, "model": {"type": "BPE", )" +
                (unk.empty() ? "" : "\"unk_token\": " + json_str(unk) + ", ") +
                (fuse_unk ? "\"fuse_unk\": true, " : "") + "\"vocab\": {" + v +
                "}, \"merges\": [" + m + "]}}");
  }
  // Each call starts from an empty cache unless the test passes its own.
  Ids encode(const TokenizerEncoder& enc, const std::string& text, PieceCache* cache = nullptr) {
    PieceCache fresh;
    Ids ids;
    enc.encode_text_append(text, cache ? *cache : fresh, ids);
    return ids;
  }
  std::vector<std::string> tokens(const TokenizerEncoder& enc, const Ids& ids) {
    std::vector<std::string> out;
    for (uint32_t id : ids) out.push_back(enc.id_to_token(id));
    return out;
  }
  quillmere::testing_support::EncoderFiles files_;
  PieceCache cache_;
};

using Tokens = std::vector<std::string>;

TEST_F(EncodingTest, BpeMergeOrderCases) {
  struct Case {
    std::vector<std::string> merges;
    std::string text;
    Tokens expected;
  };
  const std::vector<std::string> vocab = {"a", "b", "c", "ab", "bc", "aa", "aaaa", "bcbc", "bcb"};
  std::vector<Case> cases = {
      {{"a b", "b c"}, "abc", {"ab", "c"}},
      {{"b c", "a b"}, "abc", {"a", "bc"}},
      {{"a a"}, "aaa", {"aa", "a"}},
      {{"a a"}, "aaaa", {"aa", "aa"}},
      {{"a a", "aa aa"}, "aaaa", {"aaaa"}},
      {{"a a", "aa aa"}, "aaaaa", {"aaaa", "a"}},
      // All occurrences of the chosen pair merge before any pair they create.
      {{"bc b", "b c"}, "bcbc", {"bc", "bc"}},
      {{"a b", "b c"}, "abc abc", {"ab", "c", "ab", "c"}},
  };
  // The same rules on pieces long enough for the heap path.
  std::string long_bcbc, long_a;
  for (int i = 0; i < 40; ++i) long_bcbc += "bcbc";
  for (int i = 0; i < 101; ++i) long_a += "a";
  cases.push_back({{"bc b", "b c"}, long_bcbc, Tokens(80, "bc")});
  Tokens aa(50, "aa");
  aa.push_back("a");
  cases.push_back({{"a a"}, long_a, aa});
  for (const auto& c : cases) {
    TokenizerEncoder enc = plain_bpe(vocab, c.merges);
    PieceCache cache;
    Ids ids;
    enc.encode_text_append(c.text, cache, ids);
    EXPECT_EQ(tokens(enc, ids), c.expected) << c.text;
  }
}

TEST_F(EncodingTest, BpeUnknownSymbolsAndUnknownToken) {
  // A character that is no symbol gets the unknown id where it was; the
  // rest of its piece is encoded as usual.
  TokenizerEncoder enc = plain_bpe({"<unk>", "a", "b", "ab"}, {"a b"}, "<unk>");
  EXPECT_EQ(tokens(enc, encode(enc, "aXb ab b")),  // no merge across an unknown
            (Tokens{"a", "<unk>", "b", "ab", "b"}));
  EXPECT_EQ(tokens(enc, encode(enc, "aXYb")), (Tokens{"a", "<unk>", "<unk>", "b"}));
  TokenizerEncoder fused = plain_bpe({"<unk>", "a", "b", "ab"}, {"a b"}, "<unk>", true);
  EXPECT_EQ(tokens(fused, encode(fused, "aXYb XaY")), (Tokens{"a", "<unk>", "b", "<unk>", "a", "<unk>"}));
  // Without an unknown token the character is left out, as the `tokenizers`
  // library does; its neighbours may merge across the gap.
  TokenizerEncoder no_unk = plain_bpe({"a", "b", "ab"}, {"a b"});
  EXPECT_EQ(tokens(no_unk, encode(no_unk, "aXb b")), (Tokens{"ab", "b"}));
  EXPECT_EQ(encode(no_unk, ""), Ids{});
}

TEST_F(EncodingTest, ByteLevelPiecesCarryTheirSpace) {
  TokenizerEncoder enc = load(R"({"model": {"type": "BPE",
      "vocab": {"H": 0, "e": 1, "l": 2, "o": 3, "w": 4, "r": 5, "d": 6, "\u0120": 7,
                "\u0120w": 8, "\u0120wo": 9, "ll": 10, "<|endoftext|>": 11},
      "merges": ["\u0120 w", "\u0120w o", "l l"]}})");
  const Tokens expected = {"H", "e", "ll", "o", "\xC4\xA0wo", "r", "l", "d"};
  EXPECT_EQ(tokens(enc, encode(enc, "Hello world", &cache_)), expected);
  const size_t cached = cache_.size();
  EXPECT_EQ(cached, 2u);  // "Hello" and " world", keyed by their raw bytes
  const uint32_t end_of_text = 11;
  cache_.insert("Hello", PieceCache::hash("Hello"), &end_of_text, 1);  // a second call is served from the cache
  EXPECT_EQ(tokens(enc, encode(enc, "Hello world", &cache_)),
            (Tokens{"<|endoftext|>", "\xC4\xA0wo", "r", "l", "d"}));
  EXPECT_EQ(cache_.size(), cached);
  // Special tokens written in the text are just characters.
  const Ids special = encode(enc, "<|endoftext|>");
  EXPECT_EQ(std::count(special.begin(), special.end(), 11u), 0);
  EXPECT_EQ(tokens(enc, special), (Tokens{"e", "d", "o", "e"}));
  EXPECT_EQ(piece_ids(enc, " w", cache_), (Ids{8}));
}

TEST_F(EncodingTest, ByteLevelInvalidUtf8BecomesReplacementCharacter) {
  std::string vocab;
  const auto strs = build_byte_to_unicode_str(build_byte_to_unicode_cp());
  for (int b = 0; b < 256; ++b) vocab += (b ? "," : "") + json_str(strs[b]) + ":" + std::to_string(b);
  TokenizerEncoder enc = load("{\"model\": {\"type\": \"BPE\", \"vocab\": {" + vocab + "}}}");
  const Ids ids = encode(enc, "a\xFF");
  EXPECT_EQ(ids, (Ids{'a', 0xEF, 0xBF, 0xBD}));
  std::string text, err;
  ASSERT_TRUE(enc.decode(ids, false, false, text, err)) << err;
  EXPECT_EQ(text, "a\xEF\xBF\xBD");
}

TEST_F(EncodingTest, WordPieceCases) {
  TokenizerEncoder enc = load(R"({"model": {"type": "WordPiece", "unk_token": "[UNK]",
      "vocab": {"[UNK]": 0, "un": 1, "##aff": 2, "##able": 3, "a": 4, "##a": 5, "unaffable": 6, "\u0120x": 7}},
      "pre_tokenizer": {"type": "Whitespace"}})");
  struct Case {
    std::string text;
    Tokens expected;
  };
  const std::vector<Case> cases = {
      {"unaff", {"un", "##aff"}},
      {"unaffable", {"unaffable"}},
      {"aa", {"a", "##a"}},     // the first code point is matched without the prefix
      {"unX", {"[UNK]"}},       // a failure discards the partial match
      {"un unaff", {"un", "un", "##aff"}},
  };
  for (const auto& c : cases) EXPECT_EQ(tokens(enc, encode(enc, c.text)), c.expected) << c.text;

  TokenizerEncoder no_unk = load(R"({"model": {"type": "WordPiece", "vocab": {"un": 0, " x": 1}}})");
  EXPECT_EQ(tokens(no_unk, encode(no_unk, "unX")), (Tokens{"un"}));
  // Byte-level pre-tokenizer by default: pieces keep their leading space.
  EXPECT_EQ(encode(no_unk, "un x"), (Ids{0, 1}));
}

TEST_F(EncodingTest, UnigramCases) {
  struct Case {
    std::string vocab;
    std::string text;
    Tokens expected;
  };
  const std::vector<Case> cases = {
      {R"([["a", -1], ["b", -1], ["ab", -1.5]])", "ab", {"ab"}},
      {R"([["a", -1], ["b", -1], ["ab", -3]])", "ab", {"a", "b"}},
      // An unknown character is one unknown piece; a run of them is fused.
      {R"([["<unk>", 0], ["a", -1]])", "aza", {"a", "<unk>", "a"}},
      {R"([["<unk>", 0], ["a", -1]])", "azza", {"a", "<unk>", "a"}},
      {R"([["<unk>", 0], ["a", -1]])", "zz", {"<unk>"}},
      // The unknown piece scores below every real piece, so a covered
      // character is never replaced by it.
      {R"([["<unk>", 0], ["a", -1], ["za", -1]])", "zaa", {"za", "a"}},
      {R"([["a", -1]])", "aza", {}},
      {R"([["a", -1], ["b", -1], ["ab", -2]])", "ab", {"ab"}},  // ties: the last piece starting earliest
  };
  for (const auto& c : cases) {
    const bool unk = c.vocab.find("<unk>") != std::string::npos;
    TokenizerEncoder enc = load(R"({"pre_tokenizer": {"type": "Whitespace"}, "model": {"type": "Unigram", )" +
                                std::string(unk ? R"("unk_token": "<unk>", )" : "") + "\"vocab\": " + c.vocab + "}}");
    PieceCache cache;
    Ids ids;
    enc.encode_text_append(c.text, cache, ids);
    EXPECT_EQ(tokens(enc, ids), c.expected) << c.vocab << " " << c.text;
  }
  // An object vocabulary scores every piece -1: fewest pieces win.
  TokenizerEncoder obj = load(R"({"model": {"type": "Unigram", "vocab": {"a": 0, "b": 1, "ab": 2, "abab": 3}}})");
  EXPECT_EQ(tokens(obj, encode(obj, "ababab")), (Tokens{"ab", "abab"}));
}

// ---- Fast paths equal the direct rules on generated inputs ----

std::string random_text(std::mt19937& rng, const std::vector<std::string>& alphabet, size_t len) {
  std::string s;
  for (size_t i = 0; i < len; ++i) s += alphabet[rng() % alphabet.size()];
  return s;
}

TEST_F(EncodingTest, BpeFastPathsMatchDirectRule) {
  std::mt19937 rng(7);
  const std::vector<std::string> alphabet = {"a", "b", "c", "\xC3\xA9"};
  for (int round = 0; round < 30; ++round) {
    // Random merges over random existing symbols, ranks in random order,
    // including pairs whose merged text already exists (several routes).
    // Every merged symbol is an entry, as a loadable file must have it.
    std::vector<std::string> symbols = alphabet;
    std::vector<std::string> merges;
    for (int k = 0; k < 25; ++k) {
      const std::string l = symbols[rng() % symbols.size()], r = symbols[rng() % symbols.size()];
      if (l.size() + r.size() >= 8) continue;
      merges.push_back(l + " " + r);
      symbols.push_back(l + r);
    }
    std::vector<std::string> vocab;
    StringMap<int> seen;
    for (const auto& sym : symbols) {
      if (seen.emplace(sym, 0).second) vocab.push_back(sym);
    }
    TokenizerEncoder enc = plain_bpe(vocab, merges, round % 4 == 1 ? vocab[0] : "", round % 8 == 5);
    for (int t = 0; t < 40; ++t) {
      // "x" is outside the alphabet; short and long paths.
      const std::string piece = random_text(rng, {"a", "b", "c", "\xC3\xA9", "x"}, 1 + rng() % 200);
      PieceCache cache;
      EXPECT_EQ(piece_ids(enc, piece, cache), reference_bpe(enc, piece)) << piece;
    }
  }
}

TEST_F(EncodingTest, BpeMarksAndByteFallbackMatchDirectRule) {
  // Continuation prefix, end-of-word suffix, byte fallback, unknown token and
  // fusing in every combination, over vocabularies that lack some marked
  // characters and some byte tokens.
  std::mt19937 rng(19);
  const std::vector<std::string> alphabet = {"a", "b", "c", "\xC3\xA9"};
  for (int round = 0; round < 64; ++round) {
    const std::string prefix = round & 1 ? "##" : "";
    const std::string suffix = round & 2 ? "</w>" : "";
    const bool fallback = round & 4, unk = round & 8, fuse = round & 16;
    std::vector<std::string> symbols;
    for (const std::string& c : alphabet) {
      for (const std::string& form : {c, prefix + c, c + suffix, prefix + c + suffix}) {
        if (rng() % 5 != 0) symbols.push_back(form);  // some characters stay unknown
      }
    }
    std::sort(symbols.begin(), symbols.end());
    symbols.erase(std::unique(symbols.begin(), symbols.end()), symbols.end());
    std::vector<std::string> vocab = symbols;
    for (const char* b : {"<0x61>", "<0x62>", "<0xC3>", "<0xA9>", "<0x23>", "<0x3C>", "<0x2F>", "<0x77>", "<0x3E>"}) {
      if (rng() % 4 != 0) vocab.push_back(b);
    }
    if (unk) vocab.push_back("<unk>");
    std::string merges;
    for (int k = 0; k < 30 && !symbols.empty(); ++k) {
      const std::string l = symbols[rng() % symbols.size()], r = symbols[rng() % symbols.size()];
      std::string merged = l + (!prefix.empty() && r.starts_with(prefix) ? r.substr(prefix.size()) : r);
      if (merged.size() > 16) continue;
      merges += (merges.empty() ? "" : ",") + std::string("[") + json_str(l) + "," + json_str(r) + "]";
      symbols.push_back(merged);
      vocab.push_back(merged);
    }
    std::sort(vocab.begin(), vocab.end());
    vocab.erase(std::unique(vocab.begin(), vocab.end()), vocab.end());
    std::string v;
    for (size_t i = 0; i < vocab.size(); ++i) v += (i ? "," : "") + json_str(vocab[i]) + ":" + std::to_string(i);
    TokenizerEncoder enc = load(
        R"({"pre_tokenizer": {"type": "Whitespace"}, "model": {"type": "BPE", )" +
        std::string(unk ? R"("unk_token": "<unk>", )" : "") + (fuse ? R"("fuse_unk": true, )" : "") +
        (fallback ? R"("byte_fallback": true, )" : "") + "\"continuing_subword_prefix\": " + json_str(prefix) +
        ", \"end_of_word_suffix\": " + json_str(suffix) + ", \"vocab\": {" + v + "}, \"merges\": [" + merges +
        "]}}");
    for (int t = 0; t < 30; ++t) {
      const std::string piece = random_text(rng, {"a", "b", "c", "\xC3\xA9", "x"}, 1 + rng() % 80);
      PieceCache cache;
      EXPECT_EQ(piece_ids(enc, piece, cache), reference_bpe(enc, piece)) << round << " " << piece;
    }
  }
}

TEST_F(EncodingTest, ByteLevelBpeWithSuffixMatchesDirectRule) {
  // The raw-bytes path with an end-of-word suffix, and its fallback to the
  // character-wise rule where "x</w>" is no entry.
  std::mt19937 rng(23);
  const auto strs = build_byte_to_unicode_str(build_byte_to_unicode_cp());
  StringMap<int> vocab;
  for (int b = 0; b < 256; ++b) vocab.emplace(strs[b], b);
  for (int b : {int('a'), int('b'), 0xA9}) vocab.emplace(strs[b] + "</w>", int(vocab.size()));
  vocab.emplace("<unk>", int(vocab.size()));
  std::vector<std::string> symbols = {strs['a'], strs['b'], strs[' '], strs[0xC3], strs['a'] + "</w>",
                                      strs[0xA9] + "</w>"};
  std::string merges;
  for (int k = 0; k < 30; ++k) {
    const std::string l = symbols[rng() % symbols.size()], r = symbols[rng() % symbols.size()];
    if (l.find("</w>") != std::string::npos) continue;
    merges += (merges.empty() ? "" : ",") + json_str(l + " " + r);
    symbols.push_back(l + r);
    vocab.emplace(l + r, int(vocab.size()));
  }
  std::string v;
  for (const auto& [tok, id] : vocab) v += (v.empty() ? "" : ",") + json_str(tok) + ":" + std::to_string(id);
  for (const bool unk : {false, true}) {
    TokenizerEncoder enc = load(std::string(R"({"model": {"type": "BPE", "end_of_word_suffix": "</w>", )") +
                                (unk ? R"("unk_token": "<unk>", )" : "") + "\"vocab\": {" + v +
                                "}, \"merges\": [" + merges + "]}}");
    for (int t = 0; t < 150; ++t) {
      const std::string text = random_text(rng, {"a", "b", " ", "\xC3\xA9", "c"}, 1 + rng() % 120);
      const Ids expected = reference_byte_level_bpe(enc, text, strs);
      PieceCache cache;
      Ids ids;
      enc.encode_text_append(text, cache, ids);
      ASSERT_EQ(ids, expected) << text;
    }
  }
}

TEST_F(EncodingTest, ByteLevelBpeFastPathMatchesDirectRule) {
  std::mt19937 rng(11);
  const auto strs = build_byte_to_unicode_str(build_byte_to_unicode_cp());
  std::vector<std::string> symbols = {strs['a'], strs['b'], strs[' '], strs[0xC3], strs[0xA9]};
  std::string merges;
  StringMap<int> vocab;
  for (int b = 0; b < 256; ++b) vocab.emplace(strs[b], b);
  for (int k = 0; k < 40; ++k) {
    const std::string l = symbols[rng() % symbols.size()], r = symbols[rng() % symbols.size()];
    merges += (k ? "," : "") + json_str(l + " " + r);
    symbols.push_back(l + r);
    vocab.emplace(l + r, int(vocab.size()));
  }
  std::string v;
  for (const auto& [tok, id] : vocab) v += (v.empty() ? "" : ",") + json_str(tok) + ":" + std::to_string(id);
  TokenizerEncoder enc = load("{\"model\": {\"type\": \"BPE\", \"vocab\": {" + v + "}, \"merges\": [" + merges + "]}}");
  const std::vector<std::string> alphabet = {"a", "b", " ", "\xC3\xA9"};
  for (int t = 0; t < 200; ++t) {
    const std::string text = random_text(rng, alphabet, 1 + rng() % 300);
    const Ids expected = reference_byte_level_bpe(enc, text, strs);
    PieceCache cache;
    Ids ids;
    enc.encode_text_append(text, cache, ids);
    ASSERT_EQ(ids, expected) << text;
  }
}

TEST_F(EncodingTest, WordPieceAndUnigramFastPathsMatchDirectRules) {
  std::mt19937 rng(3);
  const std::vector<std::string> alphabet = {"a", "b", "c", "\xC3\xA9", "\xFF"};
  for (int round = 0; round < 20; ++round) {
    // "a" is always an entry: some rounds name it as the unknown token.
    std::string wp = "\"a\":0", uni = "[\"a\",-2.5]";
    StringMap<int> seen{{"a", 0}};
    for (int k = 0; k < 30; ++k) {
      std::string tok = random_text(rng, {"a", "b", "c", "\xC3\xA9"}, 1 + rng() % 4);
      if (k % 3 == 0) tok = "##" + tok;
      if (!seen.emplace(tok, k).second) continue;
      wp += (wp.empty() ? "" : ",") + json_str(tok) + ":" + std::to_string(seen.size() - 1);
      const double score = -double(rng() % 50) / 7.0;
      uni += (uni.empty() ? "" : ",") + std::string("[") + json_str(tok) + "," + std::to_string(score) + "]";
    }
    const std::string unk = round % 2 ? R"("unk_token": "a", )" : "";
    // Some rounds fall back to bytes, with some of the byte tokens there.
    const std::string fallback = round % 3 == 2 ? R"("byte_fallback": true, )" : "";
    if (!fallback.empty()) {
      for (const char* b : {"<0x61>", "<0x62>", "<0x63>", "<0xC3>", "<0xA9>", "<0xEF>", "<0xBF>", "<0xBD>"}) {
        if (rng() % 3 != 0) uni += std::string(",[") + json_str(b) + ", -8.5]";
      }
    }
    TokenizerEncoder w = load(R"({"pre_tokenizer": {"type": "Whitespace"}, "model": {"type": "WordPiece", )" + unk +
                              "\"vocab\": {" + wp + "}}}");
    TokenizerEncoder u = load(R"({"pre_tokenizer": {"type": "Whitespace"}, "model": {"type": "Unigram", )" + unk + fallback +
                              "\"vocab\": [" + uni + "]}}");
    for (int t = 0; t < 40; ++t) {
      const std::string piece = random_text(rng, alphabet, 1 + rng() % 60);
      PieceCache cache;
      EXPECT_EQ(piece_ids(w, piece, cache), reference_wordpiece(w, piece)) << piece;
      EXPECT_EQ(piece_ids(u, piece, cache), reference_unigram(u, piece)) << piece;
    }
  }
}

// Entries the rule cannot make whole must not be served whole by the table
// of single-entry pieces: "abc" here merges "b c" first and then has no
// rule for "a bc"; in the Unigram file "ab" loses to "a" + "b".
TEST_F(EncodingTest, SingleEntryTableHoldsOnlyWhatTheRuleMakes) {
  TokenizerEncoder bpe = plain_bpe({"a", "b", "c", "ab", "bc", "abc"}, {"b c", "a b"});
  EXPECT_EQ(tokens(bpe, encode(bpe, "abc ab bc")), (Tokens{"a", "bc", "ab", "bc"}));
  EXPECT_EQ(bpe.model()->whole_entry_count(), 5u);  // all but "abc"
  TokenizerEncoder uni = load(R"({"pre_tokenizer": {"type": "Whitespace"}, "model": {"type": "Unigram",
      "vocab": [["a", -1.0], ["b", -1.0], ["ab", -5.0], ["c", -1.0]]}})");
  EXPECT_EQ(tokens(uni, encode(uni, "ab c")), (Tokens{"a", "b", "c"}));
  EXPECT_EQ(uni.model()->whole_entry_count(), 3u);
}

// Through the table and a cache, cold and warm, every model gives what its
// rule alone gives: on every vocabulary entry and on random pieces, with
// generated vocabularies and merges.
TEST_F(EncodingTest, FastPathsEqualTheRuleOnGeneratedVocabularies) {
  std::mt19937 rng(11);
  const std::vector<std::string> alphabet = {"a", "b", "c", "\xC3\xA9", " "};
  for (int round = 0; round < 12; ++round) {
    std::vector<std::string> symbols = {"a", "b", "c", "\xC3\xA9", " "};
    std::vector<std::string> merges;
    for (int k = 0; k < 40; ++k) {
      const std::string l = symbols[rng() % symbols.size()], r = symbols[rng() % symbols.size()];
      if (l.find(' ') != std::string::npos || r.find(' ') != std::string::npos) continue;
      if (l.size() + r.size() >= 10) continue;
      merges.push_back(l + " " + r);
      symbols.push_back(l + r);
    }
    std::vector<std::string> vocab;
    StringMap<int> seen;
    for (const auto& sym : symbols) {
      if (sym != " " && seen.emplace(sym, 0).second) vocab.push_back(sym);
    }
    std::string v, wl, uni;
    for (size_t i = 0; i < vocab.size(); ++i) {
      v += (i ? "," : "") + json_str(vocab[i]) + ":" + std::to_string(i);
      uni += std::string(i ? "," : "") + "[" + json_str(vocab[i]) + "," +
             std::to_string(-double(rng() % 40) / 3.0) + "]";
    }
    std::string m;
    for (size_t i = 0; i < merges.size(); ++i) m += (i ? "," : "") + json_str(merges[i]);
    const std::string cut = R"("pre_tokenizer": {"type": "Whitespace"}, )";
    const std::vector<TokenizerEncoder> models = [&] {
      std::vector<TokenizerEncoder> out;
      out.push_back(load("{" + cut + R"("model": {"type": "BPE", "vocab": {)" + v + "}, \"merges\": [" + m + "]}}"));
      out.push_back(load("{" + cut + R"("model": {"type": "BPE", "ignore_merges": true, "vocab": {)" + v +
                         "}, \"merges\": [" + m + "]}}"));
      out.push_back(load("{" + cut + R"("model": {"type": "WordPiece", "unk_token": "a", "continuing_subword_prefix": "", "vocab": {)" + v + "}}}"));
      out.push_back(load("{" + cut + R"("model": {"type": "Unigram", "unk_id": 0, "vocab": [)" + uni + "]}}"));
      out.push_back(load("{" + cut + R"("model": {"type": "WordLevel", "unk_token": "a", "vocab": {)" + v + "}}}"));
      return out;
    }();
    std::vector<std::string> pieces = vocab;
    for (int t = 0; t < 60; ++t) {
      std::string p = random_text(rng, alphabet, 1 + rng() % 12);
      p.erase(std::remove(p.begin(), p.end(), ' '), p.end());
      if (!p.empty()) pieces.push_back(p);
    }
    for (const TokenizerEncoder& enc : models) {
      PieceCache cache(64);
      for (int pass = 0; pass < 2; ++pass) {
        for (const std::string& piece : pieces) {
          Ids rule;
          enc.model()->encode_word(piece, rule);
          EXPECT_EQ(piece_ids(enc, piece, cache), rule)
              << enc.model_name() << " round " << round << " pass " << pass << " " << piece;
        }
      }
    }
  }
}

TEST_F(EncodingTest, OneMillionCharacterPieceForEveryModel) {
  std::string piece;
  for (int i = 0; i < 1000000; ++i) piece += "acgt"[(i * 7 + i / 3) % 4];
  TokenizerEncoder bpe = plain_bpe({"a", "c", "g", "t", "ac", "gt", "acgt"}, {"a c", "g t", "ac gt"});
  TokenizerEncoder wp = load(R"({"model": {"type": "WordPiece", "vocab": {"a": 0, "c": 1, "g": 2, "t": 3, "##a": 4, "##c": 5, "##g": 6, "##t": 7, "##ac": 8}}})");
  TokenizerEncoder uni = load(R"({"model": {"type": "Unigram", "vocab": [["a", -2], ["c", -2], ["g", -2], ["t", -2], ["ac", -3], ["gt", -3]]}})");
  for (const TokenizerEncoder* enc : {&bpe, &wp, &uni}) {
    PieceCache cache;
    Ids ids;
    enc->encode_text_append(piece, cache, ids);
    EXPECT_GT(ids.size(), 200000u);
    std::string round;
    for (uint32_t id : ids) {
      std::string tok = enc->id_to_token(id);
      if (tok.rfind("##", 0) == 0) tok = tok.substr(2);
      round += tok;
    }
    EXPECT_EQ(round, piece) << enc->model_name();
  }
}

TEST_F(EncodingTest, DecodeCases) {
  TokenizerEncoder wp = load(R"({"pre_tokenizer": {"type": "Whitespace"}, "model": {"type": "WordPiece",
      "vocab": {"un": 0, "##aff": 1, "##able": 2, "hello": 3, "world": 4, "##": 5, "#": 6, "</s>": 7, "<mask>": 8}}})");
  struct Case {
    Ids ids;
    bool skip;
    bool clean;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {{0, 1, 2}, false, false, "unaffable"},
      {{3, 4}, false, false, "helloworld"},
      {{5, 6}, false, false, "#"},
      {{7, 8, 0}, true, false, "<mask>un"},
      {{7, 0}, false, false, "</s>un"},
      {{}, false, true, ""},
  };
  std::string text, err;
  for (const auto& c : cases) {
    ASSERT_TRUE(wp.decode(c.ids, c.skip, c.clean, text, err)) << err;
    EXPECT_EQ(text, c.expected);
  }
  std::vector<std::string> texts;
  ASSERT_TRUE(wp.decode_batch({{0, 1}, {3}}, false, false, texts, err));
  EXPECT_EQ(texts, (std::vector<std::string>{"unaff", "hello"}));

  // An id that names no token fails, naming it, even where it would have
  // been skipped as special.
  struct Bad {
    Ids ids;
    bool skip;
    std::string message;
  };
  const std::vector<Bad> bad = {
      {{9}, false, "token id out of range: 9"},
      {{0, 70000}, false, "token id out of range: 70000"},
      {{7, 4294967295u}, true, "token id out of range: 4294967295"},
  };
  for (const auto& b : bad) {
    err.clear();
    EXPECT_FALSE(wp.decode(b.ids, b.skip, false, text, err));
    EXPECT_EQ(err, b.message);
    EXPECT_FALSE(wp.decode_batch({{0}, b.ids}, b.skip, false, texts, err));
    EXPECT_EQ(err, b.message);
  }
  // Ids need not be dense: a gap is not a token, an id past the count is.
  TokenizerEncoder sparse = load(R"({"pre_tokenizer": {"type": "Whitespace"}, "model": {"type": "WordPiece",
      "vocab": {"a": 0, "b": 2}}, "added_tokens": [{"id": 50000, "content": "<x>"}]})");
  ASSERT_TRUE(sparse.decode({0, 2, 50000}, false, false, text, err)) << err;
  EXPECT_EQ(text, "ab<x>");
  EXPECT_EQ(sparse.id_to_token(50000), "<x>");
  EXPECT_FALSE(sparse.decode({1}, false, false, text, err));
  EXPECT_EQ(err, "token id not in vocabulary: 1");

  EXPECT_EQ(TokenizerEncoder::clean_up_tokenization("  a\t\nb "), "a b");
  EXPECT_EQ(TokenizerEncoder::clean_up_tokenization(" \r\n\v\f"), "");

  // Byte-level BPE keeps "##" tokens whole, so code and markdown survive.
  TokenizerEncoder bpe = load(R"({"model": {"type": "BPE", "vocab": {"Hello": 0, "\u0120world": 1, "##": 2, "\u0120##": 3, "\u00e9": 4}}})");
  ASSERT_TRUE(bpe.decode({0, 1}, false, false, text, err));
  EXPECT_EQ(text, "Hello world");
  ASSERT_TRUE(bpe.decode({2, 3}, false, false, text, err));
  EXPECT_EQ(text, "## ##");
  EXPECT_EQ(bpe.byte_level_decode("\xC4\xA0\xC3\xA9\xE2\x82\xAC"), "\x20\xE9\xE2\x82\xAC");
}

}  // namespace
}  // namespace quillmere::tokenize
