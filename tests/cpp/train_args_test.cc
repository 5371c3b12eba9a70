/*
 * Checks how a training Config is filled in layers: defaults first, then key and value overrides
 * from the environment, then the command line, with range checks once the arguments are read. The
 * tests of the last layer mostly go through parse(), which builds an argv, runs the parser on a
 * copy of a given Config and returns what it wrote. Tests that mix layers apply the overrides to a
 * Config first and hand it to parse(), since the override step reports no errors itself. The two
 * layers differ in strictness: overrides salvage or skip a bad value, while the command line stops
 * with a message that is compared word for word.
 */
#include "train/train_args.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "common/thread_limit.h"
#include "test_util.h"

namespace quillmere {
namespace {

// argv with a program name in front.
struct Argv {
  // The strings are complete before the first pointer is taken. Inserting at the front moves the
  // others, and a short string may keep its characters inside the object, so pointers taken
  // earlier would dangle. Use an Argv in place for the same reason: the pointers in a copy would
  // still lead into the source's strings.
  explicit Argv(std::vector<std::string> args) : storage(std::move(args)) {
    // Index 0 is the program name, as in main, so an empty argument list still gives argc 1.
    storage.insert(storage.begin(), "QuillmereTrain");
    for (const auto& s : storage) ptrs.push_back(s.c_str());
  }
  int argc() const { return static_cast<int>(ptrs.size()); }
  // Unlike main's argv, the array has no null entry after the last argument, so a reader must stop
  // at argc().
  const char* const* argv() const { return ptrs.data(); }

  std::vector<std::string> storage;
  // Borrowed from storage, so it is valid while that vector stays unchanged and this object lives.
  std::vector<const char*> ptrs;
};

// Keeps the config after a failed parse too, so a test can see which fields were set before the
// parser stopped.
struct ParseResult {
  bool ok;
  bool help;
  std::string err;
  Config config;
};

// Starts help as true so that a later EXPECT_FALSE(r.help) proves the parser cleared it. The
// config is taken by value: a test can seed it with overrides or odd values and reuse its own copy
// for another run.
ParseResult parse(std::vector<std::string> args, Config config = Config{}) {
  Argv a(std::move(args));
  ParseResult r{false, true, "", std::move(config)};
  r.ok = parse_train_args(a.argc(), a.argv(), r.config, r.err, r.help);
  return r;
}

// Case does not matter, but the separators are a fixed set of spellings, not a general folding:
// "byte-bpe" is accepted while "word-piece" is refused. Blanks are not trimmed, so "bpe " fails as
// well.
TEST(TrainerKindNames, ParsesEverySpellingAndRejectsOthers) {
  const std::vector<std::pair<std::string, TrainerKind>> known = {
      {"byte_bpe", TrainerKind::byte_bpe}, {"byte-bpe", TrainerKind::byte_bpe},
      {"BYTE", TrainerKind::byte_bpe},     {"bpe", TrainerKind::bpe},
      {"WordPiece", TrainerKind::wordpiece}, {"word_piece", TrainerKind::wordpiece},
      {"wp", TrainerKind::wordpiece},      {"unigram", TrainerKind::unigram},
      {"Unigram_LM", TrainerKind::unigram}, {"unigramlm", TrainerKind::unigram},
  };
  for (const auto& [name, kind] : known) {
    // Begins with a kind other than the expected one (unigram when bpe is expected, bpe
    // otherwise), so a call that returns true without writing out is caught.
    TrainerKind out = TrainerKind::bpe == kind ? TrainerKind::unigram : TrainerKind::bpe;
    ASSERT_TRUE(parse_trainer_kind(name, out)) << name;
    EXPECT_EQ(out, kind) << name;
  }
  for (const char* name : {"", "sentencepiece", "byte bpe", "bpe ", "word-piece", "uni"}) {
    // A failed parse must leave out alone, so a caller can pass a field that already holds a
    // usable value.
    TrainerKind out = TrainerKind::wordpiece;
    EXPECT_FALSE(parse_trainer_kind(name, out)) << name;
    EXPECT_EQ(out, TrainerKind::wordpiece) << "kind written on failure for " << name;
  }
}

TEST(TrainerKindNames, ToString) {
  EXPECT_EQ(trainer_kind_to_string(TrainerKind::byte_bpe), "byte_bpe");
  EXPECT_EQ(trainer_kind_to_string(TrainerKind::bpe), "bpe");
  EXPECT_EQ(trainer_kind_to_string(TrainerKind::wordpiece), "wordpiece");
  EXPECT_EQ(trainer_kind_to_string(TrainerKind::unigram), "unigram");
  // A number that matches no kind still yields a name that parse_trainer_kind accepts.
  EXPECT_EQ(trainer_kind_to_string(static_cast<TrainerKind>(42)), "byte_bpe");
}

// Four fields are set through two keys each. The expected winners are DATA_GLOB over DATA_PATH,
// TRAINER_KIND over TRAINER, PRESCAN over PRESCAN_RECORDS and PROGRESS_INTERVAL_MS over
// PROGRESS_INTERVAL. The other keys probe how one value is read, with malformed values among them.
TEST(EnvOverrides, ValueKindsAndKeyPrecedence) {
  Config c;
  apply_env_overrides(c, {
                             {"DATA_PATH", "/path"},
                             {"DATA_GLOB", "/glob/*.jsonl"},
                             {"DATA_URL_LIST", "https://x/list.txt"},
                             {"VOCAB_SIZE", "12k"},
                             {"MIN_FREQ", "  +7"},
                             {"MIN_PAIR_FREQ", "many"},
                             {"TRAINER", "bpe"},
                             {"TRAINER_KIND", "WordPiece"},
                             {"PRESCAN_RECORDS", "true"},
                             {"PRESCAN", "off"},
                             {"RESUME", "maybe"},
                             {"PROGRESS_INTERVAL", "10"},
                             {"PROGRESS_INTERVAL_MS", "20"},
                             {"UNIGRAM_PRUNE_RATIO", "0.5x"},
                             {"THREADS", "99999999999999999999999"},
                             {"TEXT_FIELD", ""},
                             {"SPECIAL_TOKENS", "a, b ,,\t"},
                             {"CHUNK_DIR", "/tmp/chunks"},
                         });
  EXPECT_EQ(c.data_glob, "/glob/*.jsonl");
  EXPECT_EQ(c.data_list, "https://x/list.txt");
  EXPECT_EQ(c.vocab_size, 12u);  // trailing letters ignored here
  // Leading blanks and a plus sign are skipped, as the command line also allows.
  EXPECT_EQ(c.min_freq, 7u);
  // "many" holds no leading digits, so the default of 2 stays.
  EXPECT_EQ(c.min_pair_freq, 2u);
  EXPECT_EQ(c.trainer, TrainerKind::wordpiece);
  EXPECT_FALSE(c.prescan_records);
  // "maybe" is neither a yes nor a no word, so resume stays on, its default.
  EXPECT_TRUE(c.resume);
  EXPECT_EQ(c.progress_interval_ms, 20u);
  // The leading number is used and the "x" dropped. The command line refuses the same text.
  EXPECT_DOUBLE_EQ(c.unigram_prune_ratio, 0.5);
  EXPECT_EQ(c.threads, 0u);  // overflow keeps the old value
  EXPECT_EQ(c.text_field, "");
  // The text is cut at commas into "a", " b ", an empty piece and a tab. Each piece is trimmed,
  // and those with nothing left are dropped.
  EXPECT_EQ(c.special_tokens, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(c.chunk_dir, "/tmp/chunks");
}

TEST(EnvOverrides, FlagWordsUnknownKindsAndEmptyLists) {
  struct FlagCase {
    const char* value;
    bool expected;
  };
  for (const FlagCase& f : std::vector<FlagCase>{{"1", true}, {"YES", true}, {"y", true},
                                                 {"On", true}, {"0", false}, {"False", false},
                                                 {"n", false}, {"OFF", false}}) {
    Config c;
    // Starts from the opposite value, so a word that is not recognised leaves the wrong flag and
    // fails the check.
    c.resume = !f.expected;
    apply_env_overrides(c, {{"RESUME", f.value}});
    EXPECT_EQ(c.resume, f.expected) << f.value;
  }
  Config c;
  // None of these values is usable: an unknown kind, a list whose pieces are all blank, and a
  // ratio without a leading number. The fields must end up at their defaults, so the special token
  // list does not become empty.
  apply_env_overrides(c, {{"TRAINER", "sentencepiece"}, {"SPECIAL_TOKENS", " , ,"},
                          {"UNIGRAM_PRUNE_RATIO", "abc"}});
  EXPECT_EQ(c.trainer, TrainerKind::byte_bpe);
  EXPECT_EQ(c.special_tokens, std::vector<std::string>{"<|endoftext|>"});
  EXPECT_DOUBLE_EQ(c.unigram_prune_ratio, 0.75);
}

// Looks for "--env" followed by a value and returns the path as text; none of these files has to
// exist. An "--env" in last place has no value, so an earlier pair still counts, and with no pair
// at all the third argument comes back.
TEST(EnvPathArg, LastPairWinsAndTrailingEnvIsIgnored) {
  const Argv two({"--env", "a.env", "--data", "x", "--env", "b.env"});
  EXPECT_EQ(detect_env_path_arg(two.argc(), two.argv(), ".env"), "b.env");
  const Argv trailing({"--env", "a.env", "--env"});
  EXPECT_EQ(detect_env_path_arg(trailing.argc(), trailing.argv(), ".env"), "a.env");
  const Argv none({"--data", "--env"});
  EXPECT_EQ(detect_env_path_arg(none.argc(), none.argv(), "d.env"), "d.env");
}

// Nearly all the counts get a number of their own, so a value stored in the wrong field shows up
// as a mismatch.
TEST(TrainArgs, EveryOptionSetsItsField) {
  testing_support::ScratchDir dir;
  const std::string env = dir.file("run.env");
  // The file has to be on disk, because parsing fails for an --env path that does not exist, as
  // the refused case below shows.
  testing_support::write_bytes(env, "");
  const ParseResult r = parse({
      "--env", env, "--data", "d", "--data-list", "l", "--text-field", "body",
      "--trainer", "unigram", "--vocab-size", "100", "--min-freq", "3", "--min-pair-freq", "4",
      "--chunk-files", "5", "--chunk-docs", "6", "--records-per-chunk", "7", "--top-k", "8",
      "--chunk-dir", "cd", "--no-resume", "--progress-interval", "9", "--max-chars", "10",
      "--threads", "4", "--queue-capacity", "12", "--prescan", "--max-memory-mb", "13",
      "--pair-max-entries", "14", "--max-token-length", "15", "--unigram-iters", "16",
      "--unigram-seed-mult", "17", "--unigram-prune-ratio", "0.5", "--wordpiece-prefix", "@@",
      "--output", "o.json", "--vocab", "v.json", "--merges", "m.txt", "--no-vocab",
      "--no-merges", "--special-tokens", "<s>,</s>", "--max-record-mb", "18",
      "--max-download-gb", "19",
  });
  ASSERT_TRUE(r.ok) << r.err;
  EXPECT_FALSE(r.help);
  const Config& c = r.config;
  EXPECT_EQ(c.env_path, env);
  const ParseResult refused = parse({"--env", dir.file("absent.env")});
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.err, "env file not found: " + dir.file("absent.env"));
  EXPECT_EQ(c.data_glob, "d");
  EXPECT_EQ(c.data_list, "l");
  EXPECT_EQ(c.text_field, "body");
  EXPECT_EQ(c.trainer, TrainerKind::unigram);
  EXPECT_EQ(c.vocab_size, 100u);
  EXPECT_EQ(c.min_freq, 3u);
  EXPECT_EQ(c.min_pair_freq, 4u);
  EXPECT_EQ(c.chunk_files, 5u);
  EXPECT_EQ(c.chunk_docs, 6u);
  EXPECT_EQ(c.records_per_chunk, 7u);
  EXPECT_EQ(c.top_k, 8u);
  EXPECT_EQ(c.chunk_dir, "cd");
  EXPECT_FALSE(c.resume);
  EXPECT_EQ(c.progress_interval_ms, 9u);
  EXPECT_EQ(c.max_chars_per_doc, 10u);
  EXPECT_EQ(c.threads, 4u);  // 4 x hardware threads is the least ceiling
  EXPECT_EQ(c.queue_capacity, 12u);
  EXPECT_TRUE(c.prescan_records);
  EXPECT_EQ(c.max_memory_mb, 13u);
  EXPECT_EQ(c.pair_max_entries, 14u);
  EXPECT_EQ(c.max_token_length, 15u);
  EXPECT_EQ(c.unigram_em_iters, 16u);
  EXPECT_EQ(c.unigram_seed_multiplier, 17u);
  EXPECT_DOUBLE_EQ(c.unigram_prune_ratio, 0.5);
  EXPECT_EQ(c.wordpiece_continuing_prefix, "@@");
  EXPECT_EQ(c.output_json, "o.json");
  EXPECT_EQ(c.output_vocab, "v.json");
  EXPECT_EQ(c.output_merges, "m.txt");
  EXPECT_FALSE(c.write_vocab);
  EXPECT_FALSE(c.write_merges);
  EXPECT_EQ(c.special_tokens, (std::vector<std::string>{"<s>", "</s>"}));
  EXPECT_EQ(c.max_record_mb, 18u);
  EXPECT_EQ(c.max_download_gb, 19u);
}

// Covers three stages of refusal: an argument that is no known option or lacks its value, a value
// that cannot be read, and a ratio that reads well but lies outside (0, 1]. So "nan" and "inf"
// count as unreadable, while "0" and "1.01" get the range message.
TEST(TrainArgs, RejectionMessages) {
  struct Case {
    std::vector<std::string> args;
    const char* err;
  };
  // A count must be a number to its last character: "12k" fails here although the environment
  // layer reads it as 12, and 23 nines fail because they exceed 2^64 - 1. Option names must match
  // in full, and a value comes as a separate argument, so "--vocab-size=5" is unknown as a whole.
  const std::vector<Case> cases = {
      {{"--vocab-size", "12k"}, "invalid --vocab-size"},
      {{"--vocab-size", ""}, "invalid --vocab-size"},
      {{"--vocab-size", "99999999999999999999999"}, "invalid --vocab-size"},
      {{"--min-freq", "x"}, "invalid --min-freq"},
      {{"--min-pair-freq", "1.5"}, "invalid --min-pair-freq"},
      {{"--chunk-files", "a"}, "invalid --chunk-files"},
      {{"--chunk-docs", "a"}, "invalid --chunk-docs"},
      {{"--records-per-chunk", "a"}, "invalid --records-per-chunk"},
      {{"--top-k", "a"}, "invalid --top-k"},
      {{"--progress-interval", "a"}, "invalid --progress-interval"},
      {{"--max-chars", "a"}, "invalid --max-chars"},
      {{"--threads", "2 "}, "invalid --threads"},
      {{"--queue-capacity", "a"}, "invalid --queue-capacity"},
      {{"--max-memory-mb", "a"}, "invalid --max-memory-mb"},
      {{"--pair-max-entries", "a"}, "invalid --pair-max-entries"},
      {{"--max-token-length", "a"}, "invalid --max-token-length"},
      {{"--unigram-iters", "a"}, "invalid --unigram-iters"},
      {{"--unigram-seed-mult", "a"}, "invalid --unigram-seed-mult"},
      {{"--unigram-prune-ratio", "nan"}, "invalid --unigram-prune-ratio"},
      {{"--unigram-prune-ratio", "inf"}, "invalid --unigram-prune-ratio"},
      {{"--unigram-prune-ratio", "0.5x"}, "invalid --unigram-prune-ratio"},
      {{"--unigram-prune-ratio", "0"}, "--unigram-prune-ratio must be in (0, 1]"},
      {{"--unigram-prune-ratio", "1.01"}, "--unigram-prune-ratio must be in (0, 1]"},
      {{"--trainer", "sentencepiece"}, "invalid --trainer: sentencepiece"},
      {{"--threads"}, "missing value for --threads"},
      {{"--data"}, "missing value for --data"},
      {{"--special-tokens"}, "missing value for --special-tokens"},
      {{"--vocab-size=5"}, "unknown argument: --vocab-size=5"},
      {{"--vocab-siz", "5"}, "unknown argument: --vocab-siz"},
      {{"data.jsonl"}, "unknown argument: data.jsonl"},
      {{"--max-record-mb", "a"}, "invalid --max-record-mb"},
      {{"--max-download-gb", "1 GB"}, "invalid --max-download-gb"},
  };
  for (const Case& c : cases) {
    const ParseResult r = parse(c.args);
    EXPECT_FALSE(r.ok) << c.err;
    EXPECT_FALSE(r.help) << c.err;
    EXPECT_EQ(r.err, c.err);
  }
}

// The leniency applies to the front of the text alone: "2 " with a trailing blank is among the
// refused values above.
TEST(TrainArgs, CountConversionFollowsStrtoull) {
  // Leading white space and a plus sign are accepted.
  ParseResult r = parse({"--vocab-size", " +12"});
  ASSERT_TRUE(r.ok) << r.err;
  EXPECT_EQ(r.config.vocab_size, 12u);
}

// strtoull would wrap a negative count to 2^64 - n; every count refuses it.
TEST(TrainArgs, NegativeCountsAreRefused) {
  // A new count option belongs in this list too, so that its sign check is covered.
  const std::vector<std::string> options = {
      "--vocab-size", "--min-freq", "--min-pair-freq", "--chunk-files", "--chunk-docs",
      "--records-per-chunk", "--top-k", "--progress-interval", "--max-chars", "--threads",
      "--queue-capacity", "--max-memory-mb", "--pair-max-entries", "--max-token-length",
      "--unigram-iters", "--unigram-seed-mult", "--max-record-mb", "--max-download-gb"};
  for (const std::string& option : options) {
    // The blank in " -5" matters: strtoull skips it before it reads the sign, so a check of the
    // first character alone would let the value through as 2^64 - 5.
    for (const std::string value : {"-1", " -5"}) {
      const ParseResult r = parse({option, value});
      EXPECT_FALSE(r.ok) << option;
      // The value is quoted as given, blank included, so " -5" leaves two spaces after the colon.
      EXPECT_EQ(r.err, "invalid " + option + ": " + value + " (must not be negative)");
    }
  }
  // The .env layer never fails: a negative value keeps the field as it was.
  Config c;
  apply_env_overrides(c, {{"VOCAB_SIZE", "-1"}, {"THREADS", " -2"}, {"MAX_RECORD_MB", "-64"}});
  EXPECT_EQ(c.vocab_size, Config().vocab_size);
  EXPECT_EQ(c.threads, 0u);
  EXPECT_EQ(c.max_record_mb, 64u);
}

TEST(TrainArgs, ThreadCountsAboveTheCeilingAreRefused) {
  // The ceiling depends on the machine, so the test asks for it at run time and fixes just its
  // bounds, 4 and 1024. The ceiling itself is accepted and one more is refused.
  const size_t most = max_worker_threads();
  EXPECT_GE(most, 4u);
  EXPECT_LE(most, 1024u);
  EXPECT_TRUE(parse({"--threads", std::to_string(most)}).ok);
  const std::string too_many = std::to_string(most + 1);
  const std::string expected =
      "invalid --threads: " + too_many + " (" + thread_limit_text() + ")";
  EXPECT_EQ(parse({"--threads", too_many}).err, expected);
  // This is 2^64 - 1, the largest 64-bit count. It still reads as a number, so it gets the ceiling
  // message and not the plain one for unreadable text.
  EXPECT_EQ(parse({"--threads", "18446744073709551615"}).err,
            "invalid --threads: 18446744073709551615 (" + thread_limit_text() + ")");
  // From the .env file the same check applies once parsing ends.
  Config c;
  // The override stores the excessive count without complaint. Parsing an empty argument list then
  // refuses it, and the message names --threads although no such option was given.
  apply_env_overrides(c, {{"THREADS", too_many}});
  EXPECT_EQ(parse({}, c).err, expected);
}

// An option that takes a value consumes the next argument whatever it looks like. Here
// "--no-resume" becomes the glob, so resume stays on, and "-h" becomes the field name and does not
// ask for help.
TEST(TrainArgs, ValuesMayLookLikeOptions) {
  const ParseResult r = parse({"--data", "--no-resume", "--text-field", "-h"});
  ASSERT_TRUE(r.ok) << r.err;
  EXPECT_EQ(r.config.data_glob, "--no-resume");
  EXPECT_EQ(r.config.text_field, "-h");
  EXPECT_TRUE(r.config.resume);
}

// Arguments are applied from left to right without rollback: 7 is stored, "bad" ends the run, and
// the 9 for --top-k is not reached, so the default 200000 remains.
TEST(TrainArgs, StopsAtFirstProblemKeepingEarlierFields) {
  const ParseResult r = parse({"--vocab-size", "7", "--min-freq", "bad", "--top-k", "9"});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.config.vocab_size, 7u);
  EXPECT_EQ(r.config.top_k, 200000u);
}

// Calls the parser directly, because err and help need starting values that parse() does not give
// them. Help returns false just as an error does, so a caller has to look at help to tell the two
// apart. Had parsing gone on to "--bogus", err would have changed.
TEST(TrainArgs, HelpStopsParsingAnywhere) {
  for (const char* flag : {"-h", "--help"}) {
    Argv a({"--vocab-size", "7", flag, "--bogus"});
    Config c;
    std::string err = "untouched";
    bool help = false;
    EXPECT_FALSE(parse_train_args(a.argc(), a.argv(), c, err, help));
    EXPECT_TRUE(help);
    EXPECT_EQ(err, "untouched");
    EXPECT_EQ(c.vocab_size, 7u);
  }
}

// Zeros in these four fields are raised to 1 without an error, even when there are no arguments to
// read. For chunk_docs this matters because the local cap rule treats 0 as no periodic reduction,
// a state that a parsed config therefore does not carry.
TEST(TrainArgs, NormalizesZeroCadencesEvenWithoutArguments) {
  Config in;
  in.records_per_chunk = 0;
  in.chunk_docs = 0;
  in.unigram_em_iters = 0;
  in.unigram_seed_multiplier = 0;
  const ParseResult r = parse({}, in);
  ASSERT_TRUE(r.ok) << r.err;
  EXPECT_EQ(r.config.records_per_chunk, 1u);
  EXPECT_EQ(r.config.chunk_docs, 1u);
  EXPECT_EQ(r.config.unigram_em_iters, 1u);
  EXPECT_EQ(r.config.unigram_seed_multiplier, 1u);
  // An empty continuation prefix was replaced silently; now it is refused.
  in.wordpiece_continuing_prefix = "";
  const ParseResult empty_prefix = parse({}, in);
  EXPECT_FALSE(empty_prefix.ok);
  EXPECT_EQ(empty_prefix.err, "--wordpiece-prefix must not be empty");
}

TEST(TrainArgs, PruneRatioFromEnvironmentIsCaughtByTheFinalCheck) {
  Config c;
  // 2 is a readable number, so the override stores it; the range is checked when parsing ends. The
  // last case shows that the upper end, 1, is allowed.
  apply_env_overrides(c, {{"UNIGRAM_PRUNE_RATIO", "2"}});
  EXPECT_DOUBLE_EQ(c.unigram_prune_ratio, 2.0);
  const ParseResult bad = parse({}, c);
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(bad.err, "--unigram-prune-ratio must be in (0, 1]");
  const ParseResult one = parse({"--unigram-prune-ratio", "1"});
  EXPECT_TRUE(one.ok) << one.err;
}

// The two layers cut the same text differently. From "a, b" the command line makes the tokens "a"
// and " b", keeping the blank as part of the token, while the environment layer trims it to "b".
// Empty pieces are dropped in both, and a command line list with nothing left gives the default
// token.
TEST(TrainArgs, SpecialTokensAreCutButNotTrimmed) {
  const ParseResult commas = parse({"--special-tokens", ",,,"});
  ASSERT_TRUE(commas.ok);
  EXPECT_EQ(commas.config.special_tokens, std::vector<std::string>{"<|endoftext|>"});
  const ParseResult two = parse({"--special-tokens", "a, b"});
  ASSERT_TRUE(two.ok);
  EXPECT_EQ(two.config.special_tokens, (std::vector<std::string>{"a", " b"}));
  Config c;
  apply_env_overrides(c, {{"SPECIAL_TOKENS", "a, b"}});
  EXPECT_EQ(c.special_tokens, (std::vector<std::string>{"a", "b"}));
}

// The order of the calls sets the precedence: the overrides fill the config, then parsing starts
// from it and replaces just the fields named on the command line. So the glob comes from the
// arguments, and 300 survives from the environment.
TEST(TrainArgs, CommandLineWinsOverEnvironment) {
  Config c;
  apply_env_overrides(c, {{"DATA_PATH", "env/*.jsonl"}, {"VOCAB_SIZE", "300"}});
  const ParseResult r = parse({"--data", "cli/*.jsonl"}, c);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.config.data_glob, "cli/*.jsonl");
  EXPECT_EQ(r.config.vocab_size, 300u);
}

TEST(TrainUsage, TextByteForByte) {
  // Row order and wording are part of the check, so a change to the usage text needs the same
  // change here.
  const std::vector<std::pair<std::string, std::string>> options = {
      {"--env <path>", "Path to .env (default: .env)"},
      {"--data <glob>", "Data path glob (overrides DATA_PATH)"},
      {"--data-list <path|url>", "Read input files from a local/remote list"},
      {"--text-field <name>", "JSON field name (default: text)"},
      {"--text-separator <text>", "Cut .txt inputs into documents at this text (default: one per file)"},
      {"--trainer <name>", "byte_bpe | bpe | wordpiece | unigram"},
      {"--pre-tokenizer <name>", "whitespace | gpt2 | cl100k | o200k | metaspace (default: whitespace)"},
      {"--template <path>", "Keep this tokenizer.json's pipeline, train its model anew"},
      {"--vocab-size <n>", "Total vocab size incl. specials (default: 50000)"},
      {"--min-freq <n>", "Min word frequency (default: 2)"},
      {"--min-pair-freq <n>", "Min pair frequency for pair-based trainers (default: 2)"},
      {"--records-per-chunk <n>", "Documents per chunk task (default: 5000)"},
      {"--chunk-docs <n>", "In-task reduce cadence (default: 20000)"},
      {"--top-k <n>", "Keep top-k words per chunk (default: 200000)"},
      {"--chunk-dir <path>", "Chunk output directory (default: artifacts/bpe/chunks)"},
      {"--resume / --no-resume", "Resume from existing chunk files (default: on)"},
      {"--progress-interval <ms>", "Progress update interval (default: 1000)"},
      {"--max-chars <n>", "Truncate docs to N chars (default: 0=no limit)"},
      {"--threads <n>", "Worker threads (0=auto)"},
      {"--queue-capacity <n>", "Task queue capacity (0=auto)"},
      {"--prescan / --no-prescan", "Optional pre-scan total records for stable ETA (default: off)"},
      {"--max-memory-mb <n>", "Soft memory cap for counting/pairs (default: 0=unlimited)"},
      {"--pair-max-entries <n>", "Max tracked pair keys (default: auto from --max-memory-mb)"},
      {"--max-token-length <n>", "Max token length for unigram seed (default: 16)"},
      {"--unigram-iters <n>", "EM iterations for unigram (default: 4)"},
      {"--unigram-seed-mult <n>", "Seed vocab multiplier for unigram (default: 4)"},
      {"--unigram-prune-ratio <x>", "Prune ratio for unigram in (0,1], default: 0.75"},
      {"--wordpiece-prefix <s>", "WordPiece continuing prefix (default: ##)"},
      {"--output <path>", "tokenizer.json output (default: tokenizer.json)"},
      {"--vocab <path>", "vocab.json output (default: vocab.json)"},
      {"--merges <path>", "merges.txt output (default: merges.txt)"},
      {"--no-vocab", "Do not write vocab.json"},
      {"--no-merges", "Do not write merges.txt"},
      {"--special-tokens <csv>", "Comma-separated specials"},
      {"--unk-token <s>", "Unknown token (default: <unk>; [UNK] for wordpiece; none for byte_bpe)"},
      {"--max-record-mb <n>", "Longest record (line, document, value) read, in MiB (default: 64, 0=unlimited)"},
      {"--max-download-gb <n>", "Largest remote input downloaded, in GiB (default: 64, 0=unlimited)"},
      {"--help", "Show this help"},
  };
  std::string expected =
      "Tokenizer trainer (byte_bpe / bpe / wordpiece / unigram)\n"
      "Usage:\n"
      "  QuillmereTrain [options]\n"
      "\n"
      "Options:\n";
  for (const auto& [option, description] : options) {
    std::string line = "  " + option;
    // resize pads a short line and would cut a long one, so an option text may have at most 28
    // characters after the two leading blanks. The longest, "--unigram-prune-ratio <x>", has 25
    // and is followed by three blanks.
    line.resize(30, ' ');  // descriptions start at column 31
    expected += line + description + "\n";
  }
  EXPECT_EQ(train_usage_text(), expected);

  // The printed form must equal the returned string and go to standard error. Capturing starts
  // before the call, and fetching the text ends it.
  testing::internal::CaptureStderr();
  print_train_usage();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), expected);
}

}  // namespace
}  // namespace quillmere
