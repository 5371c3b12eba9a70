/*
 * Checks the chunked word count against a plain single-threaded count, along with how it cuts
 * tasks, resumes, stays within memory bounds and fails. The fixture writes JSONL files to a
 * scratch directory and resolves them into inputs; build() then counts them into chunk files under
 * config.chunk_dir and fills stats. merged() and chunk_docs() read those files back by
 * stats.chunks, so they belong after a build that succeeded. Builds within one test share the
 * chunk directory, so a later one may reuse earlier chunks; calls shows how many documents were
 * really counted.
 */
#include "train/count_chunks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <random>
#include <stdexcept>
#include <thread>
#include <string>
#include <vector>

#include "common/byte_level.h"
#include "common/json_escape.h"
#include "common/pretokenize.h"
#include "common/utf8.h"
#include "inputs/sources/input_source.h"
#include "test_util.h"
#include "train/chunk_file.h"
#include "train/chunk_manifest.h"
#include "train/chunk_merge.h"
#include "train/chunk_preloads.h"

namespace quillmere {
namespace {

namespace fs = std::filesystem;
using testing_support::read_bytes;
using testing_support::ScratchDir;
using testing_support::write_bytes;
using Counts = std::map<std::string, uint64_t>;

// Writes one record per line. Escaping matters because random_texts produces quotes, backslashes
// and newlines, and a raw newline would split a record in two. An empty list gives an empty file.
std::string jsonl(const std::vector<std::string>& texts) {
  std::string out;
  for (const std::string& t : texts) out += "{\"text\": \"" + json_escape(t) + "\"}\n";
  return out;
}

// Draws from the caller's generator, so successive calls with one rng give different texts while a
// fixed seed repeats the run. Each text has at least one word, so each one counts as a document;
// tests rely on this when they expect n documents.
std::vector<std::string> random_texts(std::mt19937& rng, size_t n) {
  static const std::vector<std::string> words = {
      "the", "a", "of", "quill", "m\xC3\xA8re", "\xE6\x97\xA5\xE6\x9C\xAC", "x\"y", "back\\slash",
      "tab\there", "line\nbreak", "\xF0\x9F\x98\x80", "12", "--", "\xC2\xA0nbsp"};
  std::uniform_int_distribution<size_t> pick(0, words.size() - 1);
  std::uniform_int_distribution<int> len(1, 30);
  std::vector<std::string> texts;
  for (size_t i = 0; i < n; ++i) {
    std::string t;
    for (int w = len(rng); w > 0; --w) {
      // w counts down, so in a ten-word text the double space comes before the fourth word, where
      // w is 7. It exercises runs of whitespace, which the two ways of cutting words treat
      // differently from single spaces.
      if (!t.empty()) t += (w % 7 == 0) ? "  " : " ";
      t += words[pick(rng)];
    }
    texts.push_back(t);
  }
  return texts;
}

// The simple single-threaded count, built from the shared text primitives.
Counts reference_counts(const std::vector<std::vector<std::string>>& files, const Config& c) {
  const ByteToUnicodeStr table = build_byte_to_unicode_str(build_byte_to_unicode_cp());
  Counts out;
  for (const auto& texts : files) {
    for (const std::string& raw : texts) {
      // The cut comes before the splitting, so a word that straddles the limit is counted in its
      // shortened form.
      const std::string text = truncate_utf8(raw, c.max_chars_per_doc);
      // byte_bpe counts pretokenized pieces in their byte-level spelling; the other trainers count
      // bare whitespace-separated words, so their keys carry no leading space.
      if (c.trainer == TrainerKind::byte_bpe) {
        for (const std::string& piece : pretokenize(text)) ++out[byte_level_encode(piece, table)];
      } else {
        for (const std::string& word : split_whitespace_words(text)) ++out[word];
      }
    }
  }
  return out;
}

// Copies into an ordered map so that results compare equal whatever order the merged table is
// walked in.
Counts sorted(const GlobalCounts& g) {
  Counts out;
  for (auto it = g.begin(); it != g.end(); ++it) out[it->first] = it->second;
  return out;
}

class CountChunks : public ::testing::Test {
 protected:
  void SetUp() override {
    config.chunk_dir = dir.file("chunks");
    config.progress_interval_ms = 60000;
    // With 0 no word is dropped. Comparisons with reference_counts need this, because that count
    // never drops any.
    config.top_k = 0;
    config.threads = 2;
    // Small enough that short inputs still give several chunks: 35 texts make 5 chunks, and 50
    // make 8, the last with one record.
    config.records_per_chunk = 7;
  }

  // Writes the files and resolves them as inputs, in order.
  void make_inputs(const std::vector<std::string>& contents) {
    std::vector<std::string> paths;
    for (size_t i = 0; i < contents.size(); ++i) {
      // The name depends on the position alone, so a second call in the same test overwrites
      // in0.jsonl and so on. That is how a test changes the content under an unchanged name.
      paths.push_back(dir.file("in" + std::to_string(i) + ".jsonl"));
      write_bytes(paths.back(), contents[i]);
    }
    // This err is local and hides the fixture's. A failed ASSERT here returns from the helper
    // only; the calling test carries on with whatever inputs holds.
    std::string err;
    ASSERT_TRUE(resolve_input_sources(paths, "", "", dir.file("remote"), inputs, err)) << err;
  }

  void make_text_inputs(const std::vector<std::vector<std::string>>& files) {
    std::vector<std::string> contents;
    for (const auto& texts : files) contents.push_back(jsonl(texts));
    make_inputs(contents);
  }

  // A callback that also counts how many documents it was handed.
  ProcessTextFn counting_callback() {
    // Making the callback restarts the counter, so after a build calls covers that build alone.
    // The callback captures this and must not outlive the fixture.
    calls = 0;
    ProcessTextFn inner = build_process_text_callback(config);
    return [inner, this](const std::string& text, WordCounts& counts, uint64_t& docs,
                         uint64_t& since, uint64_t cap) {
      // Several workers may run the callback at once, which is why calls is atomic.
      calls.fetch_add(1);
      inner(text, counts, docs, since, cap);
    };
  }

  // Sleeps a little per document, so a fast reader fills the queue.
  ProcessTextFn slow_callback() {
    const ProcessTextFn inner = build_process_text_callback(config);
    return [inner](const std::string& text, WordCounts& counts, uint64_t& docs, uint64_t& since,
                   uint64_t cap) {
      // At 2 ms a document, 60 records keep a single worker busy for at least 120 ms, long enough
      // for the reader to get ahead.
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      inner(text, counts, docs, since, cap);
    };
  }

  // Clears err first, so a message seen afterwards comes from this build. The default local_cap of
  // 0 sets no limit. Tests that need another callback or preloads call build_count_chunks
  // themselves.
  bool build(uint64_t local_cap = 0) {
    err.clear();
    return build_count_chunks(config, inputs, local_cap, counting_callback(), stats, err);
  }

  // Besides returning the merged words, checks that the document totals stored in the chunks add
  // up to stats.docs, so each test that calls it gets that check too.
  Counts merged() {
    GlobalCounts global;
    uint64_t docs = 0;
    std::string merge_err;
    EXPECT_TRUE(merge_count_chunks(config, stats.chunks, 0, global, docs, merge_err))
        << merge_err;
    EXPECT_EQ(docs, stats.docs);
    return sorted(global);
  }

  // Lists the document count of each chunk in id order, which is the order in which the tasks were
  // cut from the inputs. This makes the cutting itself visible to a test.
  std::vector<uint64_t> chunk_docs() {
    std::vector<uint64_t> docs;
    for (uint64_t id = 0; id < stats.chunks; ++id) {
      ChunkHeader h;
      // EXPECT rather than ASSERT, since the ASSERT macros return without a value and cannot be
      // used in a function that returns one.
      EXPECT_TRUE(read_chunk_header(chunk_path_for_id(config, id), h)) << id;
      docs.push_back(h.docs);
    }
    return docs;
  }

  ScratchDir dir;
  Config config;
  std::vector<InputSource> inputs;
  ChunkBuildStats stats;
  std::string err;
  std::atomic<uint64_t> calls{0};
};

TEST_F(CountChunks, EqualsASimpleCountForEveryThreadAndTaskSize) {
  std::mt19937 rng(7);
  const std::vector<std::vector<std::string>> files = {
      random_texts(rng, 150), {}, random_texts(rng, 1), random_texts(rng, 61)};
  std::vector<std::string> contents;
  for (const auto& texts : files) contents.push_back(jsonl(texts));
  // The second file has records but no usable text: one lacks the field and the other is empty.
  // files[1] stays empty, so the reference count and the expected number of tasks ignore this
  // file.
  contents[1] = "{\"other\": \"no text here\"}\n{\"text\": \"\"}\n";
  make_inputs(contents);

  for (TrainerKind kind : {TrainerKind::byte_bpe, TrainerKind::bpe}) {
    config.trainer = kind;
    const Counts expected = reference_counts(files, config);
    for (size_t threads : {1, 2, 8}) {
      // The chunk size is the inner loop, so it differs between any two builds in a row and none
      // can reuse the chunks before it. The thread count alone would not force a new count.
      for (size_t per_chunk : {1, 5, 64, 5000}) {
        config.threads = threads;
        config.records_per_chunk = per_chunk;
        SCOPED_TRACE(trainer_kind_to_string(kind) + " threads " + std::to_string(threads) +
                     " records_per_chunk " + std::to_string(per_chunk));
        ASSERT_TRUE(build()) << err;
        // 150 + 0 + 1 + 61 texts.
        EXPECT_EQ(stats.docs, 212u);
        uint64_t tasks = 0;
        // Rounds up per file, because a task never spans two files. With 64 records per chunk the
        // files give 3, 0, 1 and 1 tasks, so 5 chunks.
        for (const auto& texts : files) tasks += (texts.size() + per_chunk - 1) / per_chunk;
        EXPECT_EQ(stats.chunks, tasks);
        EXPECT_EQ(merged(), expected);
      }
    }
  }
}

// What a chunk holds: its documents and its words with their counts.
std::pair<uint64_t, Counts> chunk_contents(const std::string& path) {
  ChunkRecords records;
  EXPECT_TRUE(read_chunk_records(path, records)) << path;
  Counts counts;
  // The words arrive as views, so they are copied into strings that can outlive records.
  for_each_chunk_record(records, [&](std::string_view w, uint64_t c) { counts[std::string(w)] = c; });
  return {records.docs, counts};
}

TEST_F(CountChunks, ChunkFilesDoNotDependOnScheduling) {
  // With several workers a task is counted in parts; each chunk must still
  // hold what one worker counts, after the same top_k cut.
  std::mt19937 rng(11);
  make_text_inputs({random_texts(rng, 300)});
  config.records_per_chunk = 10;
  config.top_k = 15;
  config.threads = 1;
  ASSERT_TRUE(build()) << err;
  std::vector<std::pair<uint64_t, Counts>> single;
  for (uint64_t id = 0; id < stats.chunks; ++id) {
    single.push_back(chunk_contents(chunk_path_for_id(config, id)));
  }
  // 300 texts at 10 to a chunk.
  ASSERT_EQ(single.size(), 30u);
  EXPECT_EQ(single[0].second.size(), 15u);
  for (const size_t threads : {2, 3, 8}) {
    config.threads = threads;
    ASSERT_TRUE(build()) << err;
    ASSERT_EQ(stats.chunks, single.size());
    for (uint64_t id = 0; id < stats.chunks; ++id) {
      EXPECT_EQ(chunk_contents(chunk_path_for_id(config, id)), single[id]) << threads << " " << id;
    }
  }
}

// The words and counts a training merge gives, with or without chunks read
// ahead.
std::vector<std::pair<std::string, uint64_t>> training_merge(const Config& config,
                                                              uint64_t chunks,
                                                              ChunkPreloads* preloads) {
  MergedCounts merged;
  uint64_t docs = 0;
  std::string merge_err;
  EXPECT_TRUE(merge_chunks_for_training(config, {ChunkSpan{config.chunk_dir, chunks}}, 0, merged,
                                        docs, merge_err, preloads))
      << merge_err;
  // Keeps the order in which the merge lists its words, so comparing two results checks the order
  // as well as the counts. The words are copied because merged ends with this function.
  std::vector<std::pair<std::string, uint64_t>> out;
  for (const WordCountRef& w : merged.words()) out.emplace_back(std::string(w.word), w.count);
  return out;
}

TEST_F(CountChunks, WorkersLeftWithoutATaskReadChunksAheadForTheMerge) {
  std::mt19937 rng(5);
  make_text_inputs({random_texts(rng, 200), random_texts(rng, 30)});
  config.records_per_chunk = 9;
  // The first pass counts 27 chunks, 23 from 200 records and 4 from 30. The later passes change
  // only the thread count, so they resume from those files and must still read every chunk ahead.
  for (const size_t threads : {1, 2, 3}) {
    SCOPED_TRACE(threads);
    config.threads = threads;
    ChunkPreloads preloads;
    ASSERT_TRUE(build_count_chunks(config, inputs, 0, counting_callback(), stats, err, &preloads))
        << err;
    // Once the last task is counted every worker reads ahead, so every
    // chunk is waiting for the merge, resumed chunks included.
    EXPECT_EQ(preloads.size(), stats.chunks);
    const auto read_ahead = training_merge(config, stats.chunks, &preloads);
    // The merge takes each preloaded chunk out as it uses it, so nothing may remain. The merge
    // with nullptr on the next line then has to read the same chunks from disk.
    EXPECT_EQ(preloads.size(), 0u);
    EXPECT_EQ(read_ahead, training_merge(config, stats.chunks, nullptr));
  }
  config.resume = true;
  ChunkPreloads preloads;
  ASSERT_TRUE(build_count_chunks(config, inputs, 0, counting_callback(), stats, err, &preloads))
      << err;
  EXPECT_EQ(stats.reused_chunks, stats.chunks);
  EXPECT_EQ(preloads.size(), stats.chunks);
}

TEST(ChunkPreloads, KeepsOnlyReadableChunksWithinItsBound) {
  ScratchDir dir;
  Config config;
  config.chunk_dir = dir.file("chunks");
  fs::create_directories(config.chunk_dir);
  WordCounts counts;
  counts.emplace("b", 2);
  counts.emplace("a", 5);
  const std::string first = chunk_path_for_id(config, 0);
  const std::string second = chunk_path_for_id(config, 1);
  // The same words but different document counts, 3 and 4, so the docs value checked below tells
  // which chunk was taken.
  ASSERT_TRUE(write_chunk_file(first, counts, 3));
  ASSERT_TRUE(write_chunk_file(second, counts, 4));

  // The bound counts words, not chunks. The first chunk brings 2 entries and fits; the second
  // would make 4.
  ChunkPreloads preloads(/*max_entries=*/3);
  preloads.load(first);
  preloads.load(second);  // would pass the bound: the merge reads it itself
  preloads.load(dir.file("missing.cbk"));
  // This chunk exists but cannot be read. load() leaves it out without an error, and the same file
  // later makes the merge of three chunks fail by name.
  write_bytes(chunk_path_for_id(config, 2), "CBK3 torn");
  preloads.load(chunk_path_for_id(config, 2));
  EXPECT_EQ(preloads.size(), 1u);

  SortedChunk chunk;
  EXPECT_FALSE(preloads.take(second, chunk));
  ASSERT_TRUE(preloads.take(first, chunk));
  EXPECT_EQ(chunk.records.docs, 3u);
  ASSERT_EQ(chunk.words.size(), 2u);
  EXPECT_EQ(chunk.words[0].ref.word, "a");  // sorted
  EXPECT_EQ(chunk.words[1].ref.count, 2u);
  // take() hands a chunk over once; after that it is gone from the preloads.
  EXPECT_FALSE(preloads.take(first, chunk));

  // Chunks that will not be merged by sorting are not read ahead, and
  // those kept can be dropped.
  ChunkPreloads past_bound(/*max_entries=*/3);
  // Announcements add up: 2 and 2 make 4 entries, past the bound of 3. From then on even a chunk
  // of 2 entries, which would fit by itself, is refused.
  past_bound.announce(2);
  past_bound.announce(2);
  past_bound.load(first);
  EXPECT_EQ(past_bound.size(), 0u);
  ChunkPreloads dropped;
  dropped.load(first);
  dropped.load(second);
  EXPECT_EQ(dropped.size(), 2u);
  dropped.clear();
  EXPECT_FALSE(dropped.take(first, chunk));

  // The merge still names a chunk that cannot be read, preloads or not.
  MergedCounts merged;
  uint64_t docs = 0;
  std::string merge_err;
  ChunkPreloads none;
  EXPECT_FALSE(merge_chunks_for_training(config, {ChunkSpan{config.chunk_dir, 3}}, 0, merged, docs,
                                         merge_err, &none));
  EXPECT_EQ(merge_err, "failed to read chunk: " + chunk_path_for_id(config, 2));
}

TEST_F(CountChunks, TasksAreCutByRecordsAndEachFileStartsANewTask) {
  make_text_inputs({std::vector<std::string>(12000, "w"), std::vector<std::string>(10, "v")});
  config.records_per_chunk = 5000;
  ASSERT_TRUE(build()) << err;
  // The first file ends with a short task of 2000, which is not topped up with the 10 records of
  // the next file.
  EXPECT_EQ(chunk_docs(), (std::vector<uint64_t>{5000, 5000, 2000, 10}));
  // Byte-level spelling leaves ASCII letters as they are, so the expected keys can be written
  // plainly.
  EXPECT_EQ(merged(), (Counts{{"w", 12000}, {"v", 10}}));
}

TEST_F(CountChunks, ARecordCrossingTheByteBudgetEndsItsTask) {
  // One byte over the budget, so this record crosses it whatever came before.
  const std::string big(kTaskBytes + 1, 'b');
  make_text_inputs({{"s1", "s2", "s3", big, "s4", "s5"}});
  config.records_per_chunk = 5000;
  config.threads = 1;
  // 0 turns the per-document cut off; with a limit the big record could be shortened and would no
  // longer fill the task.
  config.max_chars_per_doc = 0;
  ASSERT_TRUE(build()) << err;
  // The record that crosses the budget stays in the task it ends, giving three small ones plus the
  // big one, then the two left over.
  EXPECT_EQ(chunk_docs(), (std::vector<uint64_t>{4, 2}));
}

TEST_F(CountChunks, OnlyTheKeptPrefixOfACutDocumentIsQueuedAndTheCutIsReported) {
  // Cut to 1000 code points, the 17 MiB record no longer fills a task, and
  // the text waiting in the queue is the prefix alone.
  std::string big;
  // 17 << 18 rounds of 4 bytes are 17 MiB, or 13369344 code points at 3 a round.
  for (int i = 0; i < (17 << 18); ++i) big += "\u00e9x ";  // 2-byte, 1-byte, space
  make_text_inputs({{"s1", "s2", "s3", big, "s4", "s5"}});
  config.records_per_chunk = 5000;
  config.threads = 1;
  config.max_chars_per_doc = 1000;
  ASSERT_TRUE(build()) << err;
  EXPECT_EQ(chunk_docs(), (std::vector<uint64_t>{6}));
  // 1000 code points are 333 whole rounds and one more two-byte letter, 1334 bytes. The five short
  // texts add 10, so even all six records together stay under 2000.
  EXPECT_LE(stats.peak_queue_bytes, 2000u);
  EXPECT_EQ(stats.cut_docs, 1u);
  EXPECT_EQ(stats.cut_codepoints, utf8_char_count(big) - 1000);
  // The cut falls inside a word, so the last piece is shorter than the others. Both counts must
  // agree on that piece as well.
  EXPECT_EQ(merged(), reference_counts({{"s1", "s2", "s3", big, "s4", "s5"}}, config));
}

TEST(TaskByteBudget, FixedSizeLoweredOnlyByABudget) {
  // The result is the smaller of kTaskBytes and the given budget; a larger budget does not raise
  // it.
  EXPECT_EQ(task_byte_budget(), kTaskBytes);
  EXPECT_EQ(task_byte_budget(1000), 1000u);
  EXPECT_EQ(task_byte_budget(kTaskBytes * 2), kTaskBytes);
  // A budget's shares do not follow the thread count.
  Config a, b;
  a.max_memory_mb = b.max_memory_mb = 64;
  a.threads = 1;
  b.threads = 16;
  EXPECT_EQ(memory_shares(a).max_task_bytes, memory_shares(b).max_task_bytes);
  EXPECT_EQ(memory_shares(a).local_cap, memory_shares(b).local_cap);
  // Under a budget the worker count is the smaller of the thread count and kBudgetCountingWorkers.
  // With max_memory_mb at 0 the thread count is used as it is.
  EXPECT_EQ(counting_workers(a), 1u);
  EXPECT_EQ(counting_workers(b), kBudgetCountingWorkers);
  b.max_memory_mb = 0;
  EXPECT_EQ(counting_workers(b), 16u);
}

TEST_F(CountChunks, TopKAndLocalCapBoundEachChunk) {
  make_text_inputs({{"a a a a b b b c c d", "a b"}});
  // Both records land in one chunk, so a limit per chunk acts on the full totals: a 5, b 4, c 2, d
  // 1.
  config.records_per_chunk = 5000;
  config.trainer = TrainerKind::bpe;
  config.top_k = 2;
  ASSERT_TRUE(build()) << err;
  EXPECT_EQ(merged(), (Counts{{"a", 5}, {"b", 4}}));

  config.top_k = 3;
  // The tighter limit decides: top_k would allow three words, but a local cap of 1 leaves only the
  // most frequent.
  ASSERT_TRUE(build(/*local_cap=*/1)) << err;
  EXPECT_EQ(merged(), (Counts{{"a", 5}}));

  config.top_k = 0;
  ASSERT_TRUE(build()) << err;
  EXPECT_EQ(merged(), (Counts{{"a", 5}, {"b", 4}, {"c", 2}, {"d", 1}}));
}

TEST_F(CountChunks, InputFailures) {
  // No inputs have been made yet, so the list is empty.
  EXPECT_FALSE(build());
  EXPECT_EQ(err, "no files to process");

  make_inputs({"{\"other\": \"x\"}\n{\"text\": \"\"}\n", ""});
  // These inputs hold no text either, so getting this message shows that the callback is checked
  // before the lack of records is reported.
  EXPECT_FALSE(build_count_chunks(config, inputs, 0, ProcessTextFn{}, stats, err));
  EXPECT_EQ(err, "internal: process_text callback is empty");

  EXPECT_FALSE(build());
  EXPECT_EQ(err, "no text records found from inputs");
  EXPECT_EQ(stats.chunks, 0u);

  // The prescan must end in the same message as the direct read.
  config.prescan_records = true;
  EXPECT_FALSE(build());
  EXPECT_EQ(err, "no text records found from inputs");
}

TEST_F(CountChunks, UnreadableInputStopsTheRun) {
  make_text_inputs({{"one"}, {"two"}});
  // The path is changed after resolving, so the failure comes when the build reads the file and
  // not when the inputs are looked up.
  inputs[1].local_path = dir.file("vanished.jsonl");
  for (bool prescan : {false, true}) {
    config.prescan_records = prescan;
    EXPECT_FALSE(build());
    EXPECT_FALSE(err.empty());
  }
}

TEST_F(CountChunks, PrescanGivesTheSameResult) {
  std::mt19937 rng(3);
  const std::vector<std::vector<std::string>> files = {random_texts(rng, 40), random_texts(rng, 3)};
  make_text_inputs(files);
  config.prescan_records = true;
  ASSERT_TRUE(build()) << err;
  EXPECT_EQ(stats.docs, 43u);
  EXPECT_EQ(merged(), reference_counts(files, config));
}

TEST_F(CountChunks, ResumeWithEveryChunkPresentCountsNothing) {
  std::mt19937 rng(5);
  const std::vector<std::vector<std::string>> files = {random_texts(rng, 50)};
  make_text_inputs(files);
  ASSERT_TRUE(build()) << err;
  EXPECT_EQ(calls.load(), 50u);
  // Copied because the next build overwrites stats.
  const ChunkBuildStats first = stats;
  const Counts first_counts = merged();

  ASSERT_TRUE(build()) << err;
  EXPECT_EQ(calls.load(), 0u);
  EXPECT_EQ(stats.chunks, first.chunks);
  EXPECT_EQ(stats.docs, first.docs);
  EXPECT_EQ(merged(), first_counts);

  // With resume off, complete and matching chunks are counted again all the same.
  config.resume = false;
  ASSERT_TRUE(build()) << err;
  EXPECT_EQ(calls.load(), 50u);
}

TEST_F(CountChunks, ResumeCountsOnlyMissingOrTornChunks) {
  std::mt19937 rng(6);
  const std::vector<std::vector<std::string>> files = {random_texts(rng, 35)};
  make_text_inputs(files);
  ASSERT_TRUE(build()) << err;  // 5 chunks of 7
  ASSERT_EQ(stats.chunks, 5u);
  fs::remove(chunk_path_for_id(config, 1));
  // A payload cut short under a well-formed header, as an interrupted
  // in-place write would leave it.
  const std::string torn = chunk_path_for_id(config, 3);
  fs::resize_file(torn, fs::file_size(torn) - 2);
  ASSERT_TRUE(build()) << err;
  // Only chunks 1 and 3 are counted again, 7 documents each; the other 21 come from the files
  // kept.
  EXPECT_EQ(calls.load(), 14u);
  EXPECT_EQ(stats.docs, 35u);
  EXPECT_EQ(merged(), reference_counts(files, config));
}

TEST_F(CountChunks, ResumeWithAnUnreadableHeaderFails) {
  make_text_inputs({{"a", "b", "c"}});
  config.records_per_chunk = 1;
  ASSERT_TRUE(build()) << err;
  const std::string path = chunk_path_for_id(config, 1);
  // Ten bytes cut into the header itself. Unlike a torn payload, which is counted again, this
  // makes the run fail.
  fs::resize_file(path, 10);
  EXPECT_FALSE(build());
  EXPECT_EQ(err, "failed to read chunk header: " + path);
}

TEST_F(CountChunks, ChangedCorpusOrSettingsNeverReuseStaleChunks) {
  std::mt19937 rng(8);
  std::vector<std::vector<std::string>> files = {random_texts(rng, 30)};
  make_text_inputs(files);
  ASSERT_TRUE(build()) << err;
  ASSERT_EQ(stats.chunks, 5u);

  // Same name, other content.
  files = {random_texts(rng, 12)};
  make_text_inputs(files);
  ASSERT_TRUE(build()) << err;
  EXPECT_EQ(calls.load(), 12u);
  // 12 texts at 7 to a chunk. The corpus before left ids 0 to 4, so the chunks past the new end
  // have to be deleted, or their words could be taken for current ones.
  EXPECT_EQ(stats.chunks, 2u);
  EXPECT_EQ(merged(), reference_counts(files, config));
  EXPECT_FALSE(fs::exists(chunk_path_for_id(config, 4))) << "stale chunk left behind";

  // Another word cutting over the same corpus.
  config.trainer = TrainerKind::wordpiece;
  ASSERT_TRUE(build()) << err;
  EXPECT_EQ(calls.load(), 12u);
  EXPECT_EQ(merged(), reference_counts(files, config));

  // The thread count changes no chunk: they are reused.
  config.threads = 3;
  ASSERT_TRUE(build()) << err;
  EXPECT_EQ(calls.load(), 0u);
  config.threads = 2;

  // Settings that change how tasks are cut or reduced.
  for (auto change : std::vector<void (*)(Config&)>{
           [](Config& c) { c.records_per_chunk = 4; },
           [](Config& c) { c.max_chars_per_doc = 3; },
           [](Config& c) { c.top_k = 5; },
           [](Config& c) { c.chunk_docs = 2; },
           [](Config& c) { c.text_field = "body"; },
       }) {
    // Each change starts from the same settings and is undone afterwards, so every one is tried
    // alone.
    const Config before = config;
    change(config);
    // Either counted afresh, or (text_field) found nothing to count: never
    // a success built from the old chunks.
    EXPECT_FALSE(build_count_chunks(config, inputs, 0, counting_callback(), stats, err) &&
                 calls.load() == 0)
        << "chunks reused after a settings change";
    config = before;
  }
  // Back to the settings of the last run that completed: counted afresh
  // once, then reused.
  ASSERT_TRUE(build()) << err;
  ASSERT_TRUE(build()) << err;
  EXPECT_EQ(calls.load(), 0u);
  // The local cap belongs to the manifest, so a new value forces all 12 documents to be counted
  // again.
  ASSERT_TRUE(build(/*local_cap=*/100)) << err;
  EXPECT_EQ(calls.load(), 12u);
}

TEST_F(CountChunks, ManifestNamesTheInputsAndSettings) {
  make_text_inputs({{"a"}});
  // A quote in the field name checks that values are escaped in the manifest.
  config.text_field = "te\"xt";
  const std::string m = build_chunk_manifest(config, inputs, 99);
  EXPECT_NE(m.find("text_field \"te\\\"xt\""), std::string::npos) << m;
  EXPECT_NE(m.find("word_cutting byte_level\n"), std::string::npos) << m;
  EXPECT_NE(m.find("damaged_utf8 maximal_subparts\n"), std::string::npos) << m;
  // The thread count must stay out of the manifest; with it there, a resume with other threads
  // would throw away good chunks.
  EXPECT_EQ(m.find("threads"), std::string::npos) << m;
  EXPECT_NE(m.find("local_cap 99\n"), std::string::npos) << m;
  // Identity, size and modification time are all recorded, so a change in any of them makes the
  // old chunks stale.
  EXPECT_NE(m.find("input \"" + inputs[0].id + "\" " + std::to_string(inputs[0].size) + " " +
                   std::to_string(inputs[0].mtime) + "\n"),
            std::string::npos)
      << m;
}

TEST_F(CountChunks, FreshRunLeavesOtherFilesAlone) {
  fs::create_directories(config.chunk_dir);
  write_bytes(config.chunk_dir + "/notes.txt", "keep");
  // The single input gives only chunk 0, so ids 9 and 10 are never overwritten: they can only
  // vanish by cleanup. That cleanup goes by the numbered name and must spare chunk_x.cbk.
  write_bytes(config.chunk_dir + "/chunk_00000009.cbk", "stale");
  write_bytes(config.chunk_dir + "/chunk_00000010.cbk.tmp", "torn");
  write_bytes(config.chunk_dir + "/chunk_x.cbk", "not ours");
  make_text_inputs({{"a"}});
  ASSERT_TRUE(build()) << err;
  EXPECT_TRUE(fs::exists(config.chunk_dir + "/notes.txt"));
  EXPECT_TRUE(fs::exists(config.chunk_dir + "/chunk_x.cbk"));
  EXPECT_FALSE(fs::exists(config.chunk_dir + "/chunk_00000009.cbk"));
  EXPECT_FALSE(fs::exists(config.chunk_dir + "/chunk_00000010.cbk.tmp"));
}

TEST_F(CountChunks, AFailedChunkWriteStopsEveryWorker) {
  std::mt19937 rng(9);
  make_text_inputs({random_texts(rng, 200)});
  config.records_per_chunk = 2;
  ASSERT_TRUE(build()) << err;
  // Block chunk 1's temporary name so its rewrite cannot even start.
  const std::string path = chunk_path_for_id(config, 1);
  // Chunk 1 has to be missing, or the resumed run would reuse it and never try to write it.
  fs::remove(path);
  // A directory with something in it can neither be opened for writing nor removed by a plain
  // delete.
  fs::create_directories(path + ".tmp/blocker");
  // A one-task queue keeps the reader waiting for room when the failure
  // comes; it must be woken and every thread joined.
  config.queue_capacity = 1;
  EXPECT_FALSE(build());
  EXPECT_EQ(err, "failed to write chunk: " + path + ": Is a directory");
  // Chunks are written under the temporary name first, so a failed write leaves nothing under the
  // final one.
  EXPECT_FALSE(fs::exists(path));
}

TEST_F(CountChunks, AThrowingCallbackFailsTheRunInsteadOfTheProcess) {
  make_text_inputs({{"a", "b", "boom", "c", "d", "e"}});
  config.records_per_chunk = 1;
  config.queue_capacity = 1;
  const ProcessTextFn inner = build_process_text_callback(config);
  const ProcessTextFn throwing = [inner](const std::string& text, WordCounts& counts,
                                         uint64_t& docs, uint64_t& since, uint64_t cap) {
    // An exception that leaves a thread's function ends the whole process, so the worker has to
    // catch it and pass its text on through err.
    if (text == "boom") throw std::runtime_error("boom");
    inner(text, counts, docs, since, cap);
  };
  EXPECT_FALSE(build_count_chunks(config, inputs, 0, throwing, stats, err));
  EXPECT_EQ(err, "counting failed: boom");
}

TEST(QueueByteBound, ABudgetSetsTheBoundElseTwoTasksPerWorker) {
  // Two tasks of 1000 bytes for each of 3 workers. An explicit bound, as in the 777 case, replaces
  // this product.
  EXPECT_EQ(queue_byte_bound(1000, 3, 0), 6000u);
  EXPECT_EQ(queue_byte_bound(1000, 0, 0), 2000u);  // at least one worker
  EXPECT_EQ(queue_byte_bound(1000, 3, 777), 777u);
  // A budget shrinks tasks so that one always fits in the queue's share.
  Config c;
  c.max_memory_mb = 1;
  c.threads = 3;
  const MemoryShares shares = memory_shares(c);
  EXPECT_EQ(task_byte_budget(shares.max_task_bytes), shares.max_task_bytes);
  EXPECT_LE(shares.max_task_bytes, shares.queue_bytes);
}

TEST_F(CountChunks, TheQueueNeverHoldsMoreTextThanItsBound) {
  // One slow worker and a reader that is much faster: the queue fills up to
  // its bound. With a 1 MiB budget the queue gets 128 KiB and tasks 64 KiB;
  // records of 40 KiB make tasks of two records (80 KiB), so without the
  // byte bound 16 of them (1.25 MiB) would wait at once.
  std::vector<std::string> texts;
  // The letters repeat after 26 texts, so the 60 records hold 26 distinct words, each counted two
  // or three times.
  for (int i = 0; i < 60; ++i) texts.push_back(std::string(40 << 10, char('a' + i % 26)));
  make_text_inputs({texts});
  config.threads = 1;
  config.max_memory_mb = 1;
  config.records_per_chunk = 5000;
  config.max_chars_per_doc = 0;
  const MemoryShares shares = memory_shares(config);
  ASSERT_EQ(shares.queue_bytes, 128u << 10);
  ASSERT_TRUE(build_count_chunks(config, inputs, 0, slow_callback(), stats, err)) << err;
  EXPECT_LE(stats.peak_queue_bytes, shares.queue_bytes);
  // At least one full task of two records must have waited, which shows that the queue really
  // filled. Two such tasks would need 160 KiB, over the 128 KiB bound.
  EXPECT_GE(stats.peak_queue_bytes, 80u << 10);
  EXPECT_EQ(merged(), reference_counts({texts}, config));
}

TEST_F(CountChunks, ARecordLargerThanTheQueueBoundIsQueuedAlone) {
  const std::vector<std::string> texts = {"x y", std::string(300 << 10, 'z'), "y z",
                                          std::string(40 << 10, 'w')};
  make_text_inputs({texts});
  config.threads = 1;
  config.max_memory_mb = 1;
  config.records_per_chunk = 5000;
  ASSERT_TRUE(build_count_chunks(config, inputs, 0, slow_callback(), stats, err)) << err;
  // The task that holds the large record entered an empty queue.
  EXPECT_LE(stats.peak_queue_bytes, (300u << 10) + 3);
  EXPECT_EQ(merged(), reference_counts({texts}, config));
}

}  // namespace
}  // namespace quillmere
