/*
 * Runs a training job as two separable halves that meet on disk. Counting settles the settings,
 * resolves the inputs, derives the caps, builds chunk files and, as its last step, writes a record
 * holding the chunk count, document count and manifest. Training settles the settings again, reads
 * one such record per directory to learn how many chunks to expect, merges them, trains and writes
 * the outputs. The record is what ties the halves together: it must exist only while the chunks
 * beside it are complete. Both entry points take the config by value, so the settings they fill in
 * never reach the caller.
 */
#include "train/train_stages.h"

#include <cstdio>
#include <filesystem>
#include <thread>

#include "common/atomic_file.h"
#include "common/read_file.h"
#include "common/run_log.h"
#include "common/thread_limit.h"
#include "inputs/sources/input_source.h"
#include "train/chunk_manifest.h"
#include "train/chunk_merge.h"
#include "train/count_chunks.h"
#include "train/pre_tokenizer_preset.h"
#include "train/train_driver.h"
#include "train/train_template.h"
#include "train/trainer_outputs.h"
#include "train/word_counting.h"

namespace quillmere {

namespace {

void print_line(const std::string& line) { log_line(line); }

// Lets a caller set the reason and return in one expression. Calls of the form fail(err, err)
// assign the string to itself, which leaves a reason set by a callee unchanged.
bool fail(const std::string& message, std::string& err) {
  err = message;
  return false;
}

// The manifest goes last and unescaped because it may span many lines; read_done_record takes
// everything after the two counts as the manifest, so both functions must change together.
std::string done_text(const CountSummary& summary, const std::string& manifest) {
  return "chunks=" + std::to_string(summary.chunks) + "\ndocs=" + std::to_string(summary.docs) +
         "\n" + manifest;
}

// Reads a "chunks.done" record: its counts and the manifest after them.
bool read_done_record(const std::string& chunk_dir, CountSummary& summary, std::string& manifest) {
  std::string text;
  if (read_whole_file(chunk_done_path(chunk_dir), 0, text) != ReadFileStatus::ok) return false;
  unsigned long long chunks = 0;
  unsigned long long docs = 0;
  int used = 0;
  // sscanf does not count %n among its conversions, so 2 means both numbers were read, and a
  // nonzero `used` shows that the scan reached the end of the header. For "chunks=3\ndocs=120\n"
  // `used` is 18, the offset where the manifest begins. The newline before %n matches any run of
  // whitespace, so a manifest must not begin with whitespace if it is to compare equal later.
  if (std::sscanf(text.c_str(), "chunks=%llu\ndocs=%llu\n%n", &chunks, &docs, &used) != 2 ||
      used == 0) {
    return false;
  }
  summary.chunks = chunks;
  summary.docs = docs;
  manifest = text.substr(static_cast<size_t>(used));
  return true;
}

}  // namespace

// Changes `config` as well as returning the caps, so code that reads threads, records_per_chunk or
// pair_max_entries must run after it.
CountingCaps derive_counting_caps(Config& config) {
  if (config.threads == 0) {
    config.threads = std::thread::hardware_concurrency();
    // hardware_concurrency may return 0 when the number of cores cannot be determined.
    if (config.threads == 0) config.threads = 1;
  }
  if (config.records_per_chunk == 0) config.records_per_chunk = 1;
  CountingCaps caps;
  // Computed after threads and records_per_chunk are settled, so the shares are worked out from a
  // config that no longer holds 0 for either.
  caps.shares = memory_shares(config);
  caps.local_cap =
      static_cast<size_t>(config.max_memory_mb != 0 ? caps.shares.local_cap : config.top_k);
  caps.global_cap = static_cast<size_t>(caps.shares.global_cap);
  // Without a memory budget the configured pair_max_entries stays as the user set it.
  if (config.max_memory_mb != 0) {
    config.pair_max_entries = static_cast<size_t>(caps.shares.pair_entries);
  }
  return caps;
}

// Checked before any counting: a missing path found only when the outputs
// are written would throw away the whole run.
bool check_output_paths(const Config& config, std::string& err) {
  // Only these two trainers need a merges path; for the others an empty output_merges is accepted
  // even with write_merges on.
  const bool writes_merges = config.trainer == TrainerKind::byte_bpe || config.trainer == TrainerKind::bpe;
  const char* missing = nullptr;
  if (config.output_json.empty()) {
    missing = "output_json (--output)";
  } else if (config.write_vocab && config.output_vocab.empty()) {
    missing = "output_vocab (--vocab)";
  } else if (writes_merges && config.write_merges && config.output_merges.empty()) {
    missing = "output_merges (--merges)";
  }
  if (missing == nullptr) return true;
  err = std::string("no output path: ") + missing +
        " is empty (write_vocab / write_merges off, or --no-vocab / --no-merges, skip those files)";
  return false;
}

// Output paths are checked first because that needs no file access. The template, if there is one,
// is loaded here only to check it and copy its tokens; the object is dropped on return and config
// keeps the path.
bool settle_train_settings(Config& config, std::string& err) {
  if (!check_output_paths(config, err)) return false;
  PreTokenizerPreset preset = PreTokenizerPreset::whitespace;
  if (!resolve_pre_tokenizer_preset(config, preset, err)) return false;
  if (!config.template_path.empty()) {
    if (preset != PreTokenizerPreset::whitespace) {
      err = "a template brings its own pre-tokenizer: pre_tokenizer must stay whitespace";
      return false;
    }
    TrainTemplate tmpl;
    if (!tmpl.load(config.template_path, err)) return false;
    const bool byte_level = config.trainer == TrainerKind::byte_bpe;
    // A mismatch fails in either direction: a ByteLevel template with another trainer, or byte_bpe
    // with a template that does not map bytes.
    if (tmpl.maps_bytes() != byte_level) {
      err = tmpl.maps_bytes()
                ? "the template maps bytes (ByteLevel): train it with the byte_bpe trainer"
                : "the template does not map bytes: the byte_bpe trainer needs a ByteLevel "
                  "pre-tokenizer in it";
      return false;
    }
    // Replaces any special tokens set in config, whereas the unknown token below yields to one
    // already set.
    config.special_tokens = tmpl.special_tokens();
    if (config.unk_token.empty()) config.unk_token = tmpl.unk_token();
  }
  // Must come after the template step: a default filled in earlier would make unk_token non-empty
  // and hide the template's own token.
  apply_unk_default(config);
  return true;
}

bool check_inputs_named(const Config& config, std::string& err) {
  if (config.input_entries.empty() && config.data_glob.empty() && config.data_list.empty()) {
    err = "DATA_PATH / DATA_LIST not set and no input was provided.";
    return false;
  }
  return true;
}

bool prepare_counting(Config& config, std::vector<InputSource>& sources, CountingCaps& caps,
                      std::string& err) {
  // Checked before the inputs are resolved, so a bad thread count fails before any remote input is
  // fetched.
  if (!check_thread_count(config.threads, err)) return false;
  const std::string cache_dir = (std::filesystem::path(config.chunk_dir) / "remote_inputs").string();
  if (!resolve_input_sources(config.input_entries, config.data_glob, config.data_list, cache_dir,
                             train_input_limits(config), sources, err)) {
    return false;
  }
  if (sources.empty()) {
    err = "No files matched input settings.";
    return false;
  }
  caps = derive_counting_caps(config);
  return true;
}

bool create_chunk_dir(const Config& config, std::string& err) {
  std::error_code ec;
  std::filesystem::create_directories(config.chunk_dir, ec);
  // The return value of create_directories is not used, since it is false for a directory that
  // already exists; the error code and the directory test decide instead.
  if (ec || !std::filesystem::is_directory(config.chunk_dir)) {
    err = "Failed to create chunk dir: " + config.chunk_dir;
    return false;
  }
  return true;
}

void print_counting_settings(const Config& config, size_t files) {
  print_line("Trainer: " + trainer_kind_to_string(config.trainer));
  print_line("Files: " + std::to_string(files));
  print_line("Threads: " + std::to_string(config.threads));
  print_line("Records/chunk: " + std::to_string(config.records_per_chunk));
  print_line("Chunk dir: " + config.chunk_dir);
}

std::string chunk_done_path(const std::string& chunk_dir) { return chunk_dir + "/chunks.done"; }

bool run_count_chunks(Config config, CountSummary& summary, std::string& err) {
  summary = CountSummary{};
  std::vector<InputSource> sources;
  CountingCaps caps;
  if (!settle_train_settings(config, err) || !check_inputs_named(config, err) ||
      !prepare_counting(config, sources, caps, err)) {
    return fail(err, err);
  }
  // Built from the settled config and the derived cap, not the raw settings, so a resumed run
  // compares the values that counting would really use.
  const std::string manifest = build_chunk_manifest(config, sources, caps.local_cap);

  CountSummary recorded;
  std::string recorded_manifest;
  // All three conditions must hold to skip counting. The manifests are compared as whole strings,
  // so any difference in them means a full recount.
  if (config.resume && read_done_record(config.chunk_dir, recorded, recorded_manifest) &&
      recorded_manifest == manifest) {
    summary = recorded;
    summary.reused = true;
    print_line("Count chunks already complete: " + config.chunk_dir + " (" +
               std::to_string(summary.chunks) + " chunks, " + std::to_string(summary.docs) +
               " docs)");
    return true;
  }

  if (!create_chunk_dir(config, err)) return fail(err, err);
  // The record describes the chunks now on disk; they are about to change.
  std::error_code ec;
  // If counting stops halfway, the absent record marks the directory as unfinished. Left in place,
  // the old record would vouch for a mixture of old and new chunks.
  std::filesystem::remove(chunk_done_path(config.chunk_dir), ec);

  print_counting_settings(config, sources.size());
  if (caps.local_cap != 0) print_line("Local count cap/chunk: " + std::to_string(caps.local_cap));

  const ProcessTextFn callback = build_process_text_callback(config);
  ChunkBuildStats stats;
  if (!build_count_chunks(config, sources, caps.local_cap, callback, stats, err)) {
    return fail(err, err);
  }
  summary.chunks = stats.chunks;
  summary.docs = stats.docs;
  // Written only after every chunk has been built, because a later run or run_train_from_chunks
  // takes the record as proof that the directory is complete.
  if (!replace_output_file(chunk_done_path(config.chunk_dir), done_text(summary, manifest),
                           "chunks.done", err)) {
    return fail(err, err);
  }
  print_line("Counted chunks: " + std::to_string(summary.chunks) + " (" +
             std::to_string(summary.docs) + " docs)");
  return true;
}

// Needs no input settings, since the documents were already counted. Every directory's record is
// read before the merge starts, so one unfinished directory stops the run early.
bool run_train_from_chunks(Config config, const std::vector<std::string>& chunk_dirs,
                           std::string& err) {
  if (!settle_train_settings(config, err)) return fail(err, err);
  if (chunk_dirs.empty()) return fail("no chunk directories given", err);
  if (!check_thread_count(config.threads, err)) return fail(err, err);
  const CountingCaps caps = derive_counting_caps(config);
  std::vector<ChunkSpan> spans;
  for (const std::string& dir : chunk_dirs) {
    CountSummary summary;
    std::string manifest;
    if (!read_done_record(dir, summary, manifest)) {
      return fail("count chunks are not complete in: " + dir, err);
    }
    // The recorded count bounds the chunk ids to merge. Records with chunks=4 and chunks=2 give
    // ids 0 to 3 of the first directory, then 0 to 1 of the second.
    spans.push_back(ChunkSpan{dir, summary.chunks});
  }
  print_line("Trainer: " + trainer_kind_to_string(config.trainer));
  print_line("Chunk dirs: " + std::to_string(spans.size()));
  if (caps.global_cap != 0) print_line("Global count cap: " + std::to_string(caps.global_cap));
  if (config.pair_max_entries != 0) {
    print_line("Pair cap entries: " + std::to_string(config.pair_max_entries));
  }

  MergedCounts counts;
  uint64_t docs = 0;
  if (!merge_chunks_for_training(config, spans, caps.global_cap, counts, docs, err)) {
    return fail(err, err);
  }
  print_line("Docs: " + std::to_string(docs));
  // Logged before training because the pair-merging back ends empty `counts` while they run.
  print_line("Unique words after chunk merge: " + std::to_string(counts.size()));
  TrainArtifacts artifacts;
  // The short circuit keeps the output files untouched when training fails.
  if (!train_from_merged_counts(config, counts, artifacts, err) ||
      !write_trained_tokenizer(config, artifacts, err)) {
    return fail(err, err);
  }
  print_line("Saved tokenizer: " + config.output_json);
  if (config.write_vocab) print_line("Saved vocab: " + config.output_vocab);
  // write_merges alone is not enough: a trainer without merges produces no such file to report.
  if (config.write_merges && artifacts.has_merges) print_line("Saved merges: " + config.output_merges);
  return true;
}

}  // namespace quillmere
