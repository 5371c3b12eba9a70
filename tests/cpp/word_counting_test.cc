/*
 * Tests how text turns into word counts, from cutting it into pieces to trimming the map. The
 * view-based splitters are first compared with the ones that return strings. count_docs then runs
 * documents through the callback from build_process_text_callback, which updates the counts, the
 * number of documents and the number since the last reduction by reference. The remaining tests
 * call the counter, the trimmer and maybe_reduce_local directly. Many expected words are raw
 * bytes, because byte-level counting stores a mapped form of each byte.
 */
#include "train/word_counting.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "common/byte_level.h"
#include "common/pretokenize.h"
#include "common/utf8.h"

namespace quillmere {
namespace {

using Pieces = std::vector<std::string>;
using Counts = std::map<std::string, uint64_t>;

// Copies the counts into an ordered map, so that results can be compared with == whatever order
// WordCounts iterates in.
Counts sorted(const WordCounts& counts) {
  Counts out;
  for (auto it = counts.begin(); it != counts.end(); ++it) out[it->first] = it->second;
  return out;
}

// The text is repaired first, because a view can only point at bytes that exist and so cannot
// stand for a replaced one. The views refer to the repaired string, so each is copied before the
// function returns.
Pieces pretoken_views(std::string_view text) {
  std::string repaired;
  reencode_utf8(text, repaired);
  Pieces out;
  for_each_pretoken_view(repaired, [&](std::string_view v) { out.emplace_back(v); });
  return out;
}

Pieces word_views(std::string_view text) {
  std::string repaired;
  reencode_utf8(text, repaired);
  Pieces out;
  for_each_whitespace_word_view(repaired, [&](std::string_view v) { out.emplace_back(v); });
  return out;
}

// Texts mixing the whitespace set, near-misses (U+200B, U+001C) and
// malformed bytes.
std::string random_text(std::mt19937& rng) {
  // The malformed parts include an overlong form (C0 80), a lone continuation byte, sequences cut
  // short and a lead byte with a wrong follower (C3 28). Neighbours can also join: C3 followed by
  // 80 makes a valid character.
  static const std::vector<std::string> parts = {
      "a", "bc", " ", "  ", "\t", "\n", "\r\n", "\xC2\xA0", "\xE3\x80\x80", "\xE2\x80\x8B",
      "\x1C", "\xC3\xA9", "\xF0\x9F\x98\x80", "\xFF", "\x80", "\xC3", "\xE2\x82", "\xC3\x28",
      "\xC0\x80", "\xE2\x80\xA8", "x"};
  std::uniform_int_distribution<size_t> pick(0, parts.size() - 1);
  std::uniform_int_distribution<int> len(0, 12);
  std::string out;
  for (int i = len(rng); i > 0; --i) out += parts[pick(rng)];
  return out;
}

TEST(WordViews, MatchTheAllocatingSplitters) {
  // A hex escape takes in all the hex digits that follow it, so literals such as "\xA0" "b" are
  // split to keep the letter out of the escape.
  const std::vector<std::string> fixed = {
      "", "   ", "  hello world  ", "a\nb", "a\xC2\xA0" "b\xE3\x80\x80" "c", "a\xE2\x80\x8B" "b",
      "\xFF\xFE", "x\xC3", "\xC3\x28 y", " \xC0\x80 "};
  for (const std::string& t : fixed) {
    EXPECT_EQ(pretoken_views(t), pretokenize(t)) << testing::PrintToString(t);
    EXPECT_EQ(word_views(t), split_whitespace_words(t)) << testing::PrintToString(t);
  }
  std::mt19937 rng(1234);
  for (int i = 0; i < 3000; ++i) {
    const std::string t = random_text(rng);
    // ASSERT stops at the first text that differs, and the fixed seed produces that text again on
    // the next run.
    ASSERT_EQ(pretoken_views(t), pretokenize(t)) << testing::PrintToString(t);
    ASSERT_EQ(word_views(t), split_whitespace_words(t)) << testing::PrintToString(t);
  }
}

struct DocResult {
  Counts counts;
  uint64_t docs;
};

// Feeds all texts through one callback and one map, so reductions made after one document affect
// the next. A cap of 0 sets no limit.
DocResult count_docs(const Config& config, const std::vector<std::string>& texts,
                     uint64_t cap = 0) {
  const ProcessTextFn fn = build_process_text_callback(config);
  WordCounts counts;
  uint64_t docs = 0, since = 0;
  for (const std::string& t : texts) fn(t, counts, docs, since, cap);
  return {sorted(counts), docs};
}

Config config_for(TrainerKind kind) {
  Config c;
  c.trainer = kind;
  return c;
}

// The byte-level table maps the space byte 0x20 to U+0120, which is C4 A0 in UTF-8.
const std::string kSpaceB = "\xC4\xA0" "b";  // byte-level form of " b"

TEST(ProcessText, WordsByTrainerKind) {
  struct Case {
    TrainerKind kind;
    std::string text;
    Counts expected;
  };
  // The byte-level row for FF shows two steps. The byte is repaired to U+FFFD, which is EF BF BD,
  // and each of these bytes then becomes a character of its own: C3 AF, C2 BF and C2 BD.
  const std::vector<Case> cases = {
      {TrainerKind::byte_bpe, "a b", {{"a", 1}, {kSpaceB, 1}}},
      {TrainerKind::bpe, "a b", {{"a", 1}, {"b", 1}}},
      {TrainerKind::wordpiece, "a b", {{"a", 1}, {"b", 1}}},
      {TrainerKind::unigram, "a b", {{"a", 1}, {"b", 1}}},
      {TrainerKind::byte_bpe, "b b b", {{"b", 1}, {kSpaceB, 2}}},
      {TrainerKind::bpe, "b\tb\nb", {{"b", 3}}},
      // White space only: byte-level counts the run, the others nothing.
      {TrainerKind::byte_bpe, " \n", {{"\xC4\xA0\xC4\x8A", 1}}},
      {TrainerKind::bpe, " \n", {}},
      // Malformed bytes count as U+FFFD, as the splitters give them.
      {TrainerKind::bpe, "a\xFF" "b c", {{"a\xEF\xBF\xBD" "b", 1}, {"c", 1}}},
      {TrainerKind::byte_bpe, "\xFF", {{"\xC3\xAF\xC2\xBF\xC2\xBD", 1}}},
      {TrainerKind::bpe, "x\xC2\xA0y", {{"x", 1}, {"y", 1}}},
  };
  for (const Case& c : cases) {
    const DocResult r = count_docs(config_for(c.kind), {c.text});
    EXPECT_EQ(r.counts, c.expected) << trainer_kind_to_string(c.kind) << " "
                                    << testing::PrintToString(c.text);
    // A document is counted even if it gives no word, as with the white space under bpe.
    EXPECT_EQ(r.docs, 1u);
  }
}

TEST(ProcessText, WordsByPreset) {
  struct Case {
    TrainerKind kind;
    const char* preset;
    std::string text;
    Counts expected;
  };
  const std::string sp = "\xE2\x96\x81";  // U+2581
  // In the byte_bpe row the preset does the cutting and the byte mapping follows: "a  b" gives
  // "a", a lone space and " b", with both spaces mapped. The metaspace row shows that the first
  // word gets a U+2581 too, though no space comes before it.
  const std::vector<Case> cases = {
      // Digits in groups of up to three, letters and punctuation apart.
      {TrainerKind::bpe, "cl100k", "abc1234 x!!", {{"abc", 1}, {"123", 1}, {"4", 1}, {" x", 1}, {"!!", 1}}},
      {TrainerKind::bpe, "gpt2", "it's 12345", {{"it", 1}, {"'s", 1}, {" 12345", 1}}},
      {TrainerKind::byte_bpe, "cl100k", "a  b", {{"a", 1}, {"\xC4\xA0", 1}, {kSpaceB, 1}}},
      {TrainerKind::wordpiece, "o200k", "HelloWorld", {{"Hello", 1}, {"World", 1}}},
      // Spaces become U+2581 and begin the word after them.
      {TrainerKind::unigram, "metaspace", "a  b", {{sp + "a", 1}, {sp, 1}, {sp + "b", 1}}},
  };
  for (const Case& c : cases) {
    Config config = config_for(c.kind);
    config.pre_tokenizer = c.preset;
    const DocResult r = count_docs(config, {c.text});
    EXPECT_EQ(r.counts, c.expected) << c.preset << " " << testing::PrintToString(c.text);
  }
  Config bad = config_for(TrainerKind::bpe);
  // An unknown preset name is refused when the counter is built, before any text is read. Here the
  // hyphen makes it differ from "gpt2".
  bad.pre_tokenizer = "gpt-2";
  EXPECT_THROW(DocumentWordCounter{bad}, std::invalid_argument);
}

TEST(ProcessText, ByteLevelWordsEqualEncodedPretokenizePieces) {
  const ByteToUnicodeStr table = build_byte_to_unicode_str(build_byte_to_unicode_cp());
  std::mt19937 rng(99);
  Config c = config_for(TrainerKind::byte_bpe);
  // Zero turns off the cut by length, as the expected counts are taken from whole texts.
  c.max_chars_per_doc = 0;
  std::vector<std::string> texts;
  Counts expected;
  for (int i = 0; i < 500; ++i) {
    texts.push_back(random_text(rng));
    for (const std::string& piece : pretokenize(texts.back())) {
      ++expected[byte_level_encode(piece, table)];
    }
  }
  const DocResult r = count_docs(c, texts);
  EXPECT_EQ(r.counts, expected);
  EXPECT_EQ(r.docs, texts.size());
}

TEST(ProcessText, DocumentsAreCutToMaxChars) {
  Config c = config_for(TrainerKind::bpe);
  c.max_chars_per_doc = 5;
  // The limit counts characters, not bytes: five characters cover "héllo", which takes six bytes.
  // Seven also take in the space and the "w", so a word can be cut in the middle.
  EXPECT_EQ(count_docs(c, {"h\xC3\xA9llo world"}).counts, (Counts{{"h\xC3\xA9llo", 1}}));
  c.max_chars_per_doc = 7;
  EXPECT_EQ(count_docs(c, {"h\xC3\xA9llo world"}).counts,
            (Counts{{"h\xC3\xA9llo", 1}, {"w", 1}}));
  c.max_chars_per_doc = 0;
  EXPECT_EQ(count_docs(c, {"h\xC3\xA9llo world"}).counts,
            (Counts{{"h\xC3\xA9llo", 1}, {"world", 1}}));
  // A cut through a malformed tail keeps the input's bytes, then repairs them.
  c.max_chars_per_doc = 2;
  EXPECT_EQ(count_docs(c, {"a\xFFzz"}).counts, (Counts{{"a\xEF\xBF\xBD", 1}}));
}

TEST(ProcessText, LocalCapIsEnforcedAfterEveryDocument) {
  Config c = config_for(TrainerKind::bpe);
  c.top_k = 0;
  // "c" brings the map to three words, so one of the single-count words goes. "d" then arrives
  // with 2 and pushes out the other one, so the result does not depend on how the tie was broken.
  const DocResult r = count_docs(c, {"a a a b", "c", "d d"}, /*cap=*/2);
  EXPECT_EQ(r.counts, (Counts{{"a", 3}, {"d", 2}}));
  EXPECT_EQ(r.docs, 3u);
}

TEST(ProcessText, CountsPassTwoToThe32WithoutSaturating) {
  // A word already at the largest 32-bit count keeps counting, and the cap
  // then orders by the true counts: "b" at 2^32 + 1 outranks "a" at 2^32 - 1
  // (a count cut to 32 bits would hold 1, a saturated one would tie).
  constexpr uint64_t kMax32 = 0xFFFFFFFFu;
  const DocumentWordCounter counter(config_for(TrainerKind::bpe));
  WordCounts counts{{"a", kMax32}, {"b", kMax32}};
  counter.count("b b c", counts);
  EXPECT_EQ(sorted(counts), (Counts{{"a", kMax32}, {"b", kMax32 + 2}, {"c", 1}}));
  // With a limit of 1 the trimmer must choose between two counts that differ by only 2.
  counts.trimmer.trim(counts, 1);
  EXPECT_EQ(sorted(counts), (Counts{{"b", kMax32 + 2}}));
}

// The call counts its own document first, so with chunk_docs at 3 a value of 2 is due and 0 is
// not. When due, the map is cut to the smaller of top_k and cap, where 0 means no limit, and the
// counter returns to 0 even if nothing was removed. Between those points only the cap applies, and
// the counter goes on.
TEST(MaybeReduceLocal, Cadences) {
  struct Case {
    const char* name;
    size_t chunk_docs;
    size_t top_k;
    uint64_t cap;
    uint64_t since_before;
    size_t size_after;
    uint64_t since_after;
  };
  // The map holds 4 words with counts 4, 3, 2, 1.
  const std::vector<Case> cases = {
      {"not yet due", 3, 1, 0, 0, 4, 1},
      {"due: trims to top_k", 3, 2, 0, 2, 2, 0},
      {"due: cap smaller than top_k", 3, 3, 1, 2, 1, 0},
      {"due: top_k 0 uses the cap", 3, 0, 3, 2, 3, 0},
      {"due: no limit at all", 3, 0, 0, 2, 4, 0},
      {"chunk_docs 0 never reduces periodically", 0, 1, 0, 99, 4, 100},
      {"cap enforced when not due", 3, 1, 2, 0, 2, 1},
  };
  for (const Case& c : cases) {
    Config config;
    config.chunk_docs = c.chunk_docs;
    config.top_k = c.top_k;
    WordCounts counts{{"a", 4}, {"b", 3}, {"c", 2}, {"d", 1}};
    uint64_t since = c.since_before;
    maybe_reduce_local(counts, config, since, c.cap);
    EXPECT_EQ(counts.size(), c.size_after) << c.name;
    EXPECT_EQ(since, c.since_after) << c.name;
    // Once anything has been trimmed, the most frequent word must be among those left.
    if (counts.size() < 4) {
      EXPECT_TRUE(counts.contains("a")) << c.name;
    }
  }
}

TEST(WordCutting, NamesAndKinds) {
  EXPECT_EQ(word_cutting_for(TrainerKind::byte_bpe), WordCutting::byte_level);
  for (TrainerKind k : {TrainerKind::bpe, TrainerKind::wordpiece, TrainerKind::unigram}) {
    EXPECT_EQ(word_cutting_for(k), WordCutting::whitespace);
  }
  // EXPECT_STREQ compares the characters, where EXPECT_EQ would compare the pointers of two C
  // strings.
  EXPECT_STREQ(word_cutting_name(WordCutting::byte_level), "byte_level");
  EXPECT_STREQ(word_cutting_name(WordCutting::whitespace), "whitespace");
}

}  // namespace
}  // namespace quillmere
