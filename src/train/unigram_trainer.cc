#include "train/unigram_trainer.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/hash_map.h"
#include "common/run_log.h"
#include "common/utf8.h"
#include "train/sorted_counts.h"
#include "train/special_tokens.h"

namespace quillmere {
namespace {

constexpr double kLogFloor = -27.631021115928547;  // log(1e-12)

// The substring table is the largest structure of a Unigram run (about 12
// million substrings for 40 MB of text). Robin hood probing stays short at
// high loads, so it runs fuller than the library's default of one half:
// the last growth then takes it to 16 instead of 32 million 32-byte buckets.
// This changes no result: the seed is picked in a fixed order of count and
// text, whatever the table's layout.
constexpr float kSubstringLoadFactor = 0.8f;

// Bytes one substring entry may take: a 32-byte bucket at a load of 0.8,
// doubled for the rounding of the bucket count to a power of two, and half
// again for the old buckets alive while the table grows.
constexpr uint64_t kBytesPerSubstring = 128;

// Views into the training words' texts.
using SubstringCounts = tsl::robin_map<std::string_view, uint64_t, StringHash, StringEqual,
                                       std::allocator<std::pair<std::string_view, uint64_t>>,
                                       true>;

struct Piece {
  std::string text;
  size_t length = 0;  // code points
  double freq = 0.0;
  double logp = 0.0;
  bool is_char = false;
};

// A word re-encoded code point by code point, with the byte offset of each
// code point (and one past the end), so substrings are plain byte ranges.
struct TrainingWord {
  std::string text;
  std::vector<uint32_t> offsets;
  uint64_t count = 0;
  size_t length() const { return offsets.size() - 1; }
  std::string_view span(size_t i, size_t m) const {
    return std::string_view(text).substr(offsets[i], offsets[i + m] - offsets[i]);
  }
};

void normalize(std::vector<Piece>& pieces) {
  double total = 0.0;
  for (Piece& p : pieces) {
    if (!(p.freq > 0.0)) p.freq = 1e-12;
    total += p.freq;
  }
  for (Piece& p : pieces) {
    const double q = p.freq / total;
    p.logp = q > 0.0 ? std::log(q) : kLogFloor;
  }
}

// Characters first, then larger frequency, then text; total since texts are
// distinct.
bool piece_before(const Piece& a, const Piece& b) {
  if (a.is_char != b.is_char) return a.is_char;
  if (a.freq != b.freq) return a.freq > b.freq;
  return a.text < b.text;
}

void prune(std::vector<Piece>& pieces, size_t keep) {
  if (keep >= pieces.size()) return;
  std::sort(pieces.begin(), pieces.end(), piece_before);
  std::vector<Piece> kept;
  kept.reserve(keep);
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (i < keep || pieces[i].is_char) kept.push_back(std::move(pieces[i]));
  }
  pieces = std::move(kept);
}

// Performance notes: candidates at a position are found by looking each
// span of 1 .. longest-piece code points up in a hash map of piece texts,
// instead of walking every piece that shares the first code point; pieces
// are at most `max_token_length` code points long, so that is a handful of
// lookups however large the vocabulary. At a given start each length names
// at most one piece, so the order of the lookups cannot change the result.
class Segmenter {
 public:
  explicit Segmenter(const std::vector<Piece>& pieces) : pieces_(pieces) {
    index_.reserve(pieces.size());
    for (size_t k = 0; k < pieces.size(); ++k) {
      index_.emplace(pieces[k].text, static_cast<uint32_t>(k));
      longest_ = std::max(longest_, pieces[k].length);
    }
  }

  // Adds the word's count to `expected` for each piece of its best
  // segmentation (ties at a position keep the earlier-starting last piece).
  void add_best_segmentation(const TrainingWord& word, std::vector<double>& expected) {
    const size_t n = word.length();
    best_.assign(n + 1, -std::numeric_limits<double>::infinity());
    from_.assign(n + 1, 0);
    via_.assign(n + 1, 0);
    best_[0] = 0.0;
    for (size_t i = 0; i < n; ++i) {
      if (!std::isfinite(best_[i])) continue;
      const size_t max_m = std::min(longest_, n - i);
      for (size_t m = max_m; m >= 1; --m) {
        const auto it = index_.find(word.span(i, m));
        if (it == index_.end()) continue;
        const double s = best_[i] + pieces_[it->second].logp;
        if (s > best_[i + m]) {
          best_[i + m] = s;
          from_[i + m] = static_cast<uint32_t>(i);
          via_[i + m] = it->second;
        }
      }
    }
    const double c = static_cast<double>(word.count);
    if (std::isfinite(best_[n])) {
      for (size_t end = n; end > 0; end = from_[end]) expected[via_[end]] += c;
      return;
    }
    // Unreachable while every character stays a piece; kept so a word is
    // never silently lost: each position falls back to its single character.
    for (size_t j = 0; j < n; ++j) {
      const auto it = index_.find(word.span(j, 1));
      if (it != index_.end()) expected[it->second] += c;
    }
  }

 private:
  const std::vector<Piece>& pieces_;
  StringMap<uint32_t> index_;
  size_t longest_ = 1;
  std::vector<double> best_;
  std::vector<uint32_t> from_, via_;
};

}  // namespace

bool train_backend_unigram(const Config& config, MergedCounts& counts,
                           TrainArtifacts& artifacts, std::string& err) {
  const std::vector<std::string> specials = make_special_tokens(config);

  // Training words first, then the substring statistics: the counts are
  // keyed by views into the words' texts, which stay put once the word list
  // is complete, so counting allocates nothing per substring.
  std::vector<TrainingWord> words;
  for (const WordCountRef& entry : counts.words_at_least(config.min_freq)) {
    TrainingWord word;
    word.count = entry.count;
    size_t pos = 0;
    uint32_t cp = 0;
    while (next_codepoint(entry.word, pos, cp)) {
      word.offsets.push_back(static_cast<uint32_t>(word.text.size()));
      append_utf8(cp, word.text);
    }
    word.offsets.push_back(static_cast<uint32_t>(word.text.size()));
    if (word.length() == 0) continue;
    words.push_back(std::move(word));
  }
  const size_t distinct_words = counts.size();
  counts.release();
  if (words.empty()) {
    err = "no words survived min_freq for unigram";
    return false;
  }
  // Under a memory budget the table never grows past its share: when it
  // fills, substrings seen at most `drop_at_most` times (characters
  // excepted) are dropped, doubling that until half the room is free. A dropped
  // substring that comes back counts from zero, so only rare candidates are
  // affected. Without a budget every substring is counted exactly.
  const uint64_t table_bytes = memory_shares(config).substring_bytes;
  const size_t max_entries =
      table_bytes == 0
          ? 0
          : static_cast<size_t>(std::max<uint64_t>(table_bytes / kBytesPerSubstring, 4096));
  SubstringCounts substring_counts;
  substring_counts.max_load_factor(kSubstringLoadFactor);
  const size_t expected_entries = 4 * distinct_words + 1024;
  substring_counts.reserve(max_entries == 0 ? expected_entries
                                            : std::min(expected_entries, max_entries));
  SubstringCounts characters;  // the value is unused
  uint64_t drop_at_most = 1;
  size_t room = max_entries;
  std::vector<std::string_view> dropped;
  const auto add = [&](std::string_view text, uint64_t count) {
    substring_counts[text] += count;
    if (room == 0 || substring_counts.size() < room) return;
    while (true) {
      bool others_left = false;
      dropped.clear();
      for (const auto& [text, seen] : substring_counts) {
        if (characters.find(text) != characters.end()) continue;
        if (seen <= drop_at_most) {
          dropped.push_back(text);
        } else {
          others_left = true;
        }
      }
      for (std::string_view text : dropped) substring_counts.erase(text);
      if (substring_counts.size() <= room / 2 || !others_left ||
          drop_at_most > std::numeric_limits<uint64_t>::max() / 2) {
        break;
      }
      drop_at_most *= 2;
    }
    // Only when the characters alone fill half the share: the table grows
    // past it rather than scanning itself at every new character.
    if (substring_counts.size() > room / 2) room = 2 * substring_counts.size();
  };
  for (const TrainingWord& word : words) {
    const size_t n = word.length();
    for (size_t i = 0; i < n; ++i) {
      const std::string_view ch = word.span(i, 1);
      characters.try_emplace(ch, 0);
      add(ch, word.count);
    }
    const size_t longest = std::min(n, config.max_token_length);
    for (size_t i = 0; i < n; ++i) {
      for (size_t m = 2; m <= longest && i + m <= n; ++m) add(word.span(i, m), word.count);
    }
  }

  const size_t alphabet = characters.size();
  size_t target = alphabet;
  if (specials.size() < config.vocab_size && config.vocab_size - specials.size() >= alphabet) {
    target = config.vocab_size - specials.size();
  }
  // Saturating: a huge multiplier must not wrap around to a small seed.
  size_t seed_size = target;
  if (config.unigram_seed_multiplier != 0 &&
      target > std::numeric_limits<size_t>::max() / config.unigram_seed_multiplier) {
    seed_size = std::numeric_limits<size_t>::max();
  } else {
    seed_size = target * config.unigram_seed_multiplier;
  }
  seed_size = std::max(seed_size, alphabet + 32);

  // Seed: characters (in text order), then the most frequent substrings.
  std::vector<std::string_view> char_texts;
  char_texts.reserve(alphabet);
  for (const auto& entry : characters) char_texts.push_back(entry.first);
  std::sort(char_texts.begin(), char_texts.end());
  std::vector<Piece> pieces;
  StringMap<uint8_t> seeded;
  seeded.reserve(std::min(seed_size, substring_counts.size()) * 2 + 32);
  for (std::string_view ch : char_texts) {
    Piece p;
    p.text = std::string(ch);
    p.length = 1;
    p.freq = static_cast<double>(substring_counts.find(ch)->second) + 1e-6;
    p.is_char = true;
    seeded.emplace(p.text, 1);
    pieces.push_back(std::move(p));
  }
  const auto candidate_before = [](const auto& a, const auto& b) {
    if (a.second != b.second) return a.second > b.second;
    return a.first < b.first;
  };
  // The walk below takes at most seed_size candidates and skips at most one
  // per character, so only that many leading ones are kept: a heap whose
  // top is the last of them, instead of a copy of the whole table (which
  // was as large as the table itself).
  const size_t needed = seed_size - std::min(seed_size, pieces.size()) + alphabet;
  std::vector<std::pair<std::string_view, uint64_t>> candidates;
  candidates.reserve(std::min(needed, substring_counts.size()));
  for (const auto& [text, count] : substring_counts) {
    const std::pair<std::string_view, uint64_t> entry(text, count);
    if (candidates.size() < needed) {
      candidates.push_back(entry);
      std::push_heap(candidates.begin(), candidates.end(), candidate_before);
    } else if (candidate_before(entry, candidates.front())) {
      std::pop_heap(candidates.begin(), candidates.end(), candidate_before);
      candidates.back() = entry;
      std::push_heap(candidates.begin(), candidates.end(), candidate_before);
    }
  }
  std::sort(candidates.begin(), candidates.end(), candidate_before);
  for (const auto& [text, count] : candidates) {
    if (pieces.size() >= seed_size) break;
    if (seeded.find(text) != seeded.end()) continue;
    Piece p;
    p.text = std::string(text);
    p.length = utf8_char_count(text);
    p.freq = static_cast<double>(count) + 1e-6;
    p.is_char = characters.find(text) != characters.end();
    seeded.emplace(p.text, 1);
    pieces.push_back(std::move(p));
  }
  candidates = {};
  substring_counts = SubstringCounts();
  if (pieces.empty()) {
    err = "failed to build unigram seed vocabulary";
    return false;
  }
  normalize(pieces);

  const size_t final_keep = std::max(target, alphabet);
  // An out-of-range ratio (possible from Python, which skips the command
  // line's check) is clamped to (0, 1] rather than cast from NaN or wrapped.
  double ratio = config.unigram_prune_ratio;
  if (!(ratio > 0.0)) ratio = 1.0;
  ratio = std::min(ratio, 1.0);
  std::vector<double> expected;
  for (size_t t = 1; t <= config.unigram_em_iters; ++t) {
    Segmenter segmenter(pieces);
    expected.assign(pieces.size(), 0.0);
    for (const TrainingWord& word : words) segmenter.add_best_segmentation(word, expected);
    for (size_t k = 0; k < pieces.size(); ++k) {
      if (pieces[k].is_char) expected[k] += 0.001;
      pieces[k].freq = expected[k] + 1e-12;
    }
    normalize(pieces);
    size_t keep = final_keep;
    if (t < config.unigram_em_iters) {
      keep = std::max(keep, static_cast<size_t>(std::ceil(pieces.size() * ratio)));
    }
    prune(pieces, keep);
    log_line("Unigram iter " + std::to_string(t) + "/" + std::to_string(config.unigram_em_iters) +
             " vocab=" + std::to_string(pieces.size()));
  }
  prune(pieces, final_keep);
  normalize(pieces);
  std::sort(pieces.begin(), pieces.end(), piece_before);

  artifacts.vocab = specials;
  artifacts.scores.assign(specials.size(), -100.0);
  tsl::robin_set<std::string_view, StringHash, StringEqual> present(specials.begin(),
                                                                    specials.end());
  for (const Piece& p : pieces) {
    if (present.find(std::string_view(p.text)) != present.end()) continue;
    artifacts.vocab.push_back(p.text);
    artifacts.scores.push_back(p.logp);
  }
  artifacts.merges.clear();
  artifacts.has_merges = false;
  return true;
}

}  // namespace quillmere
