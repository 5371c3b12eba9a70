/*
 * Carries a training run from its settings to the written files: settle the Config, derive the
 * counting caps, count words into chunks, merge them, train one back end and write the result.
 * run_train and run_train_from_stream differ in their preparation and in the CountStage they pass
 * to count_merge_and_train, which holds the shared stages and fills the TrainReport on the way.
 * Counts already in memory enter further down, at train_from_global_counts or
 * train_from_merged_counts. The first stage that fails ends the run, and the later ones are not
 * started.
 */
#include "train/train_driver.h"

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "common/release_memory.h"
#include "common/run_log.h"
#include "common/thread_limit.h"
#include "train/bpe_backends.h"
#include "train/chunk_merge.h"
#include "train/chunk_preloads.h"
#include "train/count_chunks.h"
#include "train/train_stages.h"
#include "train/trainer_outputs.h"
#include "train/unigram_trainer.h"
#include "train/word_counting.h"
#include "train/wordpiece_trainer.h"

namespace quillmere {

namespace {

void print_line(const std::string& line) { log_line(line); }

// Rounds to one decimal in integer arithmetic by adding half a MiB before dividing. For 1000000
// bytes, (10000000 + 524288) / 1048576 gives 10 tenths, printed as "1.0 MiB"; without the added
// half it would be 9 tenths, "0.9 MiB".
std::string mib(uint64_t bytes) {
  const uint64_t tenths = (bytes * 10 + 524288) / 1048576;
  return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " MiB";
}

// The share of the memory budget each growing buffer got, one line each.
void print_memory_shares(const Config& config, const MemoryShares& shares) {
  print_line("Memory budget: " + mib(shares.budget_bytes));
  print_line("  Text in flight: " + mib(shares.text_bytes) + " (task queue " +
             mib(shares.queue_bytes) + ", tasks of at most " + mib(shares.max_task_bytes) + ")");
  print_line("  Count map/thread: " + mib(shares.local_map_bytes) + " (" +
             std::to_string(shares.local_cap) + " words)");
  print_line("  Merged map: " + mib(shares.global_map_bytes) + " (" +
             std::to_string(shares.global_cap) + " words)");
  // Pair maps belong to the two BPE models and the substring table to Unigram, so a WordPiece run
  // prints neither line.
  if (config.trainer == TrainerKind::byte_bpe || config.trainer == TrainerKind::bpe) {
    print_line("  Pair maps: " + mib(shares.pair_bytes) + " (" +
               std::to_string(shares.pair_entries) + " pairs)");
  } else if (config.trainer == TrainerKind::unigram) {
    print_line("  Unigram substring table: " + mib(shares.substring_bytes));
  }
}

// "Docs cut by max_chars_per_doc (N): D, code points left out: C", noting
// reused chunks, whose documents were not read again.
std::string cut_summary(const Config& config, const ChunkBuildStats& stats) {
  std::string line = "Docs cut by max_chars_per_doc (" +
                     std::to_string(config.max_chars_per_doc) +
                     "): " + std::to_string(stats.cut_docs) +
                     ", code points left out: " + std::to_string(stats.cut_codepoints);
  if (stats.reused_chunks != 0) {
    line += " (not counting " + std::to_string(stats.reused_chunks) + " reused chunks)";
  }
  return line;
}

// The first filled source in this order gives the label, so with both input_entries and data_list
// set the log says "python-list". The result is wording for the log; no input is chosen by it.
const char* input_mode(const Config& config) {
  if (!config.input_entries.empty()) return "python-list";
  if (!config.data_list.empty()) return "list";
  return "glob";
}

}  // namespace

bool train_from_global_counts(const Config& config, const GlobalCounts& counts,
                              TrainArtifacts& artifacts, std::string& err) {
  // A named local is needed because the callee takes its counts by non-const reference. The
  // caller's map is const and stays in memory beside it while the back end trains.
  MergedCounts merged = MergedCounts::from_map(counts);
  return train_from_merged_counts(config, merged, artifacts, err);
}

bool train_from_merged_counts(const Config& config, MergedCounts& counts,
                              TrainArtifacts& artifacts, std::string& err) {
  // Back ends expect a cleared record. Clearing before the empty check also means a call refused
  // for empty counts does not leave an earlier model in artifacts.
  artifacts.vocab.clear();
  artifacts.merges.clear();
  artifacts.scores.clear();
  artifacts.has_merges = false;
  if (counts.empty()) {
    err = "global counts are empty";
    return false;
  }
  bool ok = false;
  switch (config.trainer) {
    case TrainerKind::byte_bpe: ok = train_backend_byte_bpe(config, counts, artifacts, err); break;
    case TrainerKind::bpe: ok = train_backend_bpe(config, counts, artifacts, err); break;
    case TrainerKind::wordpiece: ok = train_backend_wordpiece(config, counts, artifacts, err); break;
    case TrainerKind::unigram: ok = train_backend_unigram(config, counts, artifacts, err); break;
    // Reached when the enum holds a value outside the four kinds; no back end has run to set err,
    // so it is set here.
    default: err = "unsupported trainer type"; return false;
  }
  if (!ok) return false;
  // Missing the asked size in either direction is logged and still counts as success.
  const std::string note = vocab_size_note(config.vocab_size, artifacts.vocab.size());
  if (!note.empty()) log_line(note);
  return true;
}

// Returns the message instead of logging it; an empty string means the size was met exactly. Asked
// 100 and got 300 gives the warning, since special tokens and alphabet are kept even above
// vocab_size; asked 50000 and got 31200 gives the note.
std::string vocab_size_note(uint64_t asked, uint64_t got) {
  if (got > asked) {
    return "warning: vocab_size " + std::to_string(asked) +
           " is below what the tokenizer needs (its special tokens and the corpus's alphabet): "
           "the vocabulary holds " + std::to_string(got) + " entries, none learned beyond them";
  }
  if (got < asked) {
    return "note: the vocabulary holds " + std::to_string(got) + " entries, fewer than vocab_size " +
           std::to_string(asked) +
           ": the corpus offered nothing more to learn at these settings (min_freq, "
           "min_pair_freq)";
  }
  return "";
}

namespace {

// Builds the count chunks of a run into `stats`; false with `err` set.
using CountStage = std::function<bool(const Config& config, size_t local_cap,
                                      const ProcessTextFn& callback, ChunkPreloads* preloads,
                                      ChunkBuildStats& stats, std::string& err)>;

// steady_clock does not jump when the system time is set, so a phase cannot come out negative.
double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The stages after the inputs are known: settings block, counting, merge,
// back end, outputs.
bool count_merge_and_train(const Config& config, const CountingCaps& caps, size_t inputs,
                           const char* mode, const CountStage& count, TrainReport& report,
                           std::string& err) {
  // In both caps 0 stands for no cap, which is why the log lines and the read-ahead test below
  // compare with it.
  const size_t local_cap = caps.local_cap;
  const size_t global_cap = caps.global_cap;
  print_counting_settings(config, inputs);
  print_line(std::string("Input mode: ") + mode);
  print_line(std::string("Streaming prescan: ") + (config.prescan_records ? "on" : "off"));
  if (local_cap != 0) print_line("Local count cap/chunk: " + std::to_string(local_cap));
  if (global_cap != 0) print_line("Global count cap: " + std::to_string(global_cap));
  if (config.pair_max_entries != 0) {
    print_line("Pair cap entries: " + std::to_string(config.pair_max_entries));
  }
  if (config.max_memory_mb != 0) print_memory_shares(config, caps.shares);

  auto phase_start = std::chrono::steady_clock::now();
  const ProcessTextFn callback = build_process_text_callback(config);
  ChunkBuildStats stats;
  // Without a cap the merge holds every chunk at once anyway, so reading
  // them ahead while the last tasks are counted costs no memory the merge
  // would not take; under a memory budget the phases keep their own shares.
  ChunkPreloads preloads;
  // The same pointer goes to the count stage and to the merge, so null turns reading ahead off at
  // both ends. preloads lives in this scope because it must outlast the count stage.
  ChunkPreloads* const read_ahead =
      global_cap == 0 && config.max_memory_mb == 0 ? &preloads : nullptr;
  if (!count(config, local_cap, callback, read_ahead, stats, err)) return false;
  report.count_seconds = seconds_since(phase_start);
  // The workers' maps are gone; their arenas' pages need not wait for reuse.
  release_free_memory();
  // Restarted after the memory release, so the time that takes falls in neither count_seconds nor
  // merge_seconds.
  phase_start = std::chrono::steady_clock::now();
  MergedCounts counts;
  uint64_t docs = 0;
  // The single span pairs this run's directory with the chunk count the count stage has just
  // reported, so the merge must come after it.
  if (!merge_chunks_for_training(config, {ChunkSpan{config.chunk_dir, stats.chunks}}, global_cap,
                                 counts, docs, err, read_ahead)) {
    return false;
  }
  report.merge_seconds = seconds_since(phase_start);
  print_line("Docs: " + std::to_string(docs));
  if (config.max_chars_per_doc != 0) print_line(cut_summary(config, stats));
  print_line("Unique words after chunk merge: " + std::to_string(counts.size()));
  // Filled before training, so a run whose back end fails still reports its counts. The size must
  // also be read now, because counts goes to the back end by non-const reference and may not keep
  // its contents.
  report.docs = docs;
  report.unique_words = counts.size();
  report.chunks = stats.chunks;
  report.reused_chunks = stats.reused_chunks;
  report.cut_docs = stats.cut_docs;

  phase_start = std::chrono::steady_clock::now();
  TrainArtifacts artifacts;
  if (!train_from_merged_counts(config, counts, artifacts, err)) return false;
  // Taken before the files are written, so train_seconds leaves out the output stage.
  report.train_seconds = seconds_since(phase_start);
  if (!write_trained_tokenizer(config, artifacts, err)) return false;
  print_line("Saved tokenizer: " + config.output_json);
  report.vocab_size = artifacts.vocab.size();
  report.output_json = config.output_json;
  if (config.write_vocab) {
    print_line("Saved vocab: " + config.output_vocab);
    report.output_vocab = config.output_vocab;
  }
  // has_merges is false for WordPiece and Unigram, so for them output_merges keeps its reset value
  // even when write_merges is on.
  if (config.write_merges && artifacts.has_merges) {
    print_line("Saved merges: " + config.output_merges);
    report.output_merges = config.output_merges;
  }
  return true;
}

}  // namespace

// config is a copy, so what the settling steps change in it stays inside the run. Resetting report
// first keeps figures of an earlier run out of one that fails early.
bool run_train(Config config, TrainReport& report, std::string& err) {
  report = TrainReport{};
  std::vector<InputSource> sources;
  CountingCaps caps;
  // The chain stops at the first failure. The chunk directory comes last, so a run refused for its
  // settings or inputs does not create one.
  if (!settle_train_settings(config, err) || !check_inputs_named(config, err) ||
      !prepare_counting(config, sources, caps, err) || !create_chunk_dir(config, err)) {
    return false;
  }
  return count_merge_and_train(
      config, caps, sources.size(), input_mode(config),
      [&sources](const Config& c, size_t local_cap, const ProcessTextFn& callback,
                 ChunkPreloads* preloads, ChunkBuildStats& stats, std::string& e) {
        // sources is captured by reference, which holds because the stage is called while
        // run_train is still waiting for count_merge_and_train.
        return build_count_chunks(c, sources, local_cap, callback, stats, e, preloads);
      },
      report, err);
}

bool run_train_from_stream(Config config, const TextReader& read, TrainReport& report,
                           std::string& err) {
  report = TrainReport{};
  CountingCaps caps;
  // A reader has no named inputs to check or prepare, so the steps run_train uses for that are
  // absent and the thread count is checked directly.
  if (!settle_train_settings(config, err) || !check_thread_count(config.threads, err) ||
      !create_chunk_dir(config, err)) {
    return false;
  }
  // Derived after settling, so the caps follow the final settings and not the ones passed in.
  caps = derive_counting_caps(config);
  // The settings block shows the stream as 1 input, however many texts the reader delivers.
  return count_merge_and_train(
      config, caps, 1, "stream",
      [&read](const Config& c, size_t local_cap, const ProcessTextFn& callback,
              ChunkPreloads* preloads, ChunkBuildStats& stats, std::string& e) {
        return build_count_chunks_from_stream(c, read, local_cap, callback, stats, e, preloads);
      },
      report, err);
}

}  // namespace quillmere
