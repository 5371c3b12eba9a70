#include "tokenize/run_tokenize.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "common/env_file.h"
#include "common/progress_tracker.h"
#include "common/run_log.h"
#include "common/thread_limit.h"
#include "common/utf8.h"
#include "inputs/records/text_records.h"
#include "inputs/sources/input_source.h"
#include "tokenize/completion_list.h"
#include "tokenize/file_processing.h"
#include "tokenize/megatron_index.h"
#include "tokenize/meta_json.h"
#include "tokenize/ordered_stream.h"
#include "tokenize/shard_writer.h"
#include "tokenizer/document_frame.h"
#include "tokenizer/tokenizer_encoder.h"

namespace quillmere::tokenize {

namespace fs = std::filesystem;

namespace {

void print_line(const std::string& text) { log_line(text); }

const char* on_off(bool flag) { return flag ? "on" : "off"; }

// The state the file-level workers share. The writer, the ordered stream,
// the list file and the tracker carry their own locks; `error_mutex` guards
// `error_text`.
struct RunState {
  RunState(const Args& a, const TokenizerEncoder& e, const PartSignature& s,
           const std::vector<FileTask>& t, const detail::CompletionMap& c, const std::string& cp,
           ProgressTracker& p, size_t in_file)
      : args(a), encoder(e), signature(s), tasks(t), completions(c), completion_path(cp),
        tracker(p), in_file_threads(in_file), results(t.size()) {}

  const Args& args;
  const TokenizerEncoder& encoder;
  const PartSignature& signature;
  const std::vector<FileTask>& tasks;
  const detail::CompletionMap& completions;
  const std::string& completion_path;
  ProgressTracker& tracker;
  size_t in_file_threads;
  FileOrderedStream* stream = nullptr;

  // One slot per task, written by its worker before the file is finished in
  // the stream (whose lock orders it before the commit that reads it).
  std::vector<PartResult> results;
  std::mutex list_mutex;
  std::atomic<bool> failed{false};
  std::atomic<size_t> next_task{0};
  std::mutex error_mutex;
  std::string error_text;

  void record_failure(const std::string& err) {
    failed.store(true);
    std::lock_guard<std::mutex> lock(error_mutex);
    if (error_text.empty()) error_text = err;
  }

  // Runs when the file's ids are flushed in stream order: a file is recorded
  // only once it and every file before it are wholly on disk, with the
  // stream length after it, so a resumed run knows where to cut.
  bool commit(size_t index, uint64_t stream_end, std::string& err) {
    const PartResult& result = results[index];
    if (result.reused) return true;
    return detail::append_completion_record(completion_path, tasks[index], result, stream_end,
                                            list_mutex, err);
  }
};

bool tokenize_one_file(RunState& run, size_t index, PartResult& result, std::string& err) {
  const WriteCallback write = [&run, index](const std::vector<uint32_t>& ids, std::string& e) {
    return run.stream->write(index, ids, e);
  };
  const ProgressCallback progress = [&run](uint64_t docs) {
    if (docs == 0) return;
    run.tracker.add(0, docs);
  };
  return detail::process_file_to_shards(run.tasks[index], run.args, run.encoder, run.signature,
                                        write, run.in_file_threads, result, progress, err);
}

void file_worker_loop(RunState& run) {
  for (;;) {
    if (run.failed.load()) return;
    const size_t index = run.next_task.fetch_add(1);
    if (index >= run.tasks.size()) return;
    const FileTask& task = run.tasks[index];
    PartResult result;
    std::string err;
    if (run.args.resume && detail::completion_is_reusable(task, run.completions, result)) {
      run.results[index] = result;
      run.tracker.add(1, result.docs);
    } else if (tokenize_one_file(run, index, result, err)) {
      run.results[index] = result;
      run.tracker.add(1, 0);
    } else {
      run.stream->abandon(index);
      run.record_failure(err);
      continue;
    }
    if (!run.stream->finish(index, err)) run.record_failure(err);
  }
}

// An exception escaping a worker would end the process; it fails the run.
void file_worker(RunState& run) {
  try {
    file_worker_loop(run);
  } catch (const std::exception& e) {
    run.record_failure(std::string("tokenize worker failed: ") + e.what());
  }
}

std::string fixed_path(const fs::path& p) { return p.string(); }

}  // namespace

namespace detail {

bool files_share_the_threads(const std::vector<FileTask>& tasks, size_t threads) {
  if (tasks.size() < 2) return false;
  uint64_t total = 0;
  uint64_t largest = 0;
  for (const FileTask& task : tasks) {
    total += task.size;
    largest = std::max(largest, task.size);
  }
  // A file larger than one thread's share of the bytes would keep its
  // thread busy after the others ran out of files.
  return largest <= total / std::max<size_t>(threads, 1);
}

}  // namespace detail

bool build_stream_signature(const Args& args, const TokenizerEncoder& encoder,
                            PartSignature& signature, std::string& err) {
  signature = PartSignature{};
  std::optional<uint32_t> eos, bos;
  if (args.add_eos && !resolve_special_token(encoder, args.eos_token, "eos", eos, err)) {
    return false;
  }
  if (!resolve_special_token(encoder, args.bos_token, "bos", bos, err)) return false;
  // The widest id the stream can hold decides the width, before anything is
  // written: a file of 51,865 entries may still give its end token id 70000.
  uint32_t largest_id = encoder.largest_id();
  if (eos) largest_id = std::max(largest_id, *eos);
  if (bos) largest_id = std::max(largest_id, *bos);
  // A vocabulary of more than 65,535 entries keeps the uint32 shards it has
  // always had, even when its largest id would fit in 16 bits.
  signature.dtype_bytes = largest_id > 65535 || encoder.vocab_size() > 65535 ? 4 : 2;
  signature.eos_id = eos ? int64_t{*eos} : -1;  // -1: none, as the signature spells it
  signature.bos_id = bos ? int64_t{*bos} : -1;
  signature.fingerprint = detail::make_tokenizer_fingerprint(args.tokenizer_path);
  if (signature.fingerprint.empty()) {
    err = "failed to fingerprint tokenizer file: " + args.tokenizer_path;
    return false;
  }
  signature.bare_byte_level = encoder.reads_bare_byte_level();
  signature.text_field = args.text_field;
  signature.text_separator = args.text_separator;
  signature.min_chars = args.min_chars;
  signature.max_chars = args.max_chars;
  signature.add_special_tokens = args.add_special_tokens;
  return run_output_format(args, signature.output_format, err);
}

bool tokenize_run_signature(const Args& args, std::string& signature, std::string& fingerprint,
                            std::string& err) {
  TokenizerEncoder encoder;
  if (!encoder.load(args.tokenizer_path, err)) return false;
  PartSignature parts;
  if (!build_stream_signature(args, encoder, parts, err)) return false;
  signature = detail::make_run_signature(parts);
  fingerprint = parts.fingerprint;
  return true;
}

std::string recorded_run_signature(const std::string& out_dir) {
  return detail::read_list_signature(fixed_path(fs::path(out_dir) / "cache" / "completed.list"));
}

bool run_tokenize(const Args& args, TokenizeReport& report, std::string& err) {
  report = TokenizeReport{};
  const auto fail = [&err](const std::string& text) {
    err = text;
    return false;
  };
  // A capacity of 0 could never make room for an id; refuse before anything
  // is created on disk.
  if (args.max_tokens_per_shard == 0) {
    return fail("max_tokens_per_shard must be at least 1");
  }
  // Options that would otherwise do nothing are refused, not ignored.
  if (args.max_docs != 0) {
    return fail("max_docs is not supported: it must be 0 (every document is written)");
  }
  if (args.out_dir.empty()) return fail("out_dir must not be empty");

  // Only the input settings come from the .env file; the caller's Args stay
  // as they are.
  Args inputs;
  inputs.data_glob = args.data_glob;
  inputs.data_list = args.data_list;
  fill_inputs_from_env(read_env_file(args.env_file), inputs);
  const std::string& data_glob = inputs.data_glob;
  const std::string& data_list = inputs.data_list;
  if (args.input_entries.empty() && data_glob.empty() && data_list.empty()) {
    return fail(
        "DATA_PATH / DATA_LIST is missing. Set it in .env or pass --data-glob/--data-list.");
  }

  TokenizerEncoder encoder;
  if (!encoder.load(args.tokenizer_path, err)) return false;
  PartSignature signature;
  if (!build_stream_signature(args, encoder, signature, err)) return false;
  const int64_t eos_id = signature.eos_id;
  const int64_t bos_id = signature.bos_id;
  const uint32_t dtype_bytes = signature.dtype_bytes;
  std::string dtype_name = dtype_bytes == 4 ? "uint32" : "uint16";
  const bool megatron = signature.output_format == OutputFormat::kMegatron;
  if (megatron) {
    // A Megatron sequence is one document: the stream must mark them.
    if (eos_id < 0 && bos_id < 0) {
      return fail("output_format \"megatron\" needs document boundaries: turn add_eos on or set "
                  "a bos_token");
    }
    uint8_t code = 0;
    megatron_dtype(dtype_bytes, code, dtype_name);
  }

  const fs::path out_root(args.out_dir);
  const fs::path shard_dir = out_root / "shards";
  const fs::path cache_dir = out_root / "cache";
  const std::string completion_path = fixed_path(cache_dir / "completed.list");
  const std::string remote_cache = fixed_path(cache_dir / "remote_inputs");
  const std::string meta_path = fixed_path(out_root / "meta.json");
  {
    std::error_code ec;
    fs::create_directories(cache_dir, ec);
    if (ec) return fail("failed to create cache dir under: " + args.out_dir);
    fs::create_directories(shard_dir, ec);
    if (ec) return fail("failed to create shard dir under: " + args.out_dir);
  }

  if (!check_thread_count(args.threads, err)) return false;
  std::vector<InputSource> sources;
  if (!resolve_input_sources(args.input_entries, data_glob, data_list, remote_cache,
                             tokenize_input_limits(args), sources, err)) {
    return false;
  }
  if (sources.empty()) return fail("No files matched input settings.");

  std::vector<std::string> input_files;
  std::vector<FileTask> tasks;
  input_files.reserve(sources.size());
  tasks.reserve(sources.size());
  for (size_t i = 0; i < sources.size(); ++i) {
    const InputSource& s = sources[i];
    input_files.push_back(s.source);
    tasks.push_back(FileTask{i, s.source, s.local_path, s.id, s.size, s.mtime});
  }
  const std::string signature_text = detail::make_run_signature(signature);

  detail::CompletionMap completions;
  if (!detail::init_completion_records(completion_path, signature_text, args.resume, completions,
                                       err)) {
    return false;
  }

  // Whether the run can continue from the list is decided before anything
  // on disk changes: a refusal leaves shards, list and meta.json as they are.
  const bool resume_active = args.resume && !completions.empty();
  ShardWriter writer(shard_dir, args.max_tokens_per_shard, dtype_bytes,
                     doc_boundary_rule(eos_id, bos_id), signature.output_format);
  {
    std::lock_guard<std::mutex> lock(writer.mutex);
    if (!writer.initialize_locked(resume_active, err)) return false;
    if (resume_active) {
      uint64_t stream_end = 0;
      if (!detail::plan_resume(tasks, completions, writer.total_tokens, stream_end, err) ||
          !writer.cut_back_locked(stream_end, err)) {
        return false;
      }
    }
  }
  FileOrderedStream::remove_stale_spill_files(shard_dir);

  const size_t hardware = std::thread::hardware_concurrency();
  const size_t t = args.threads != 0 ? args.threads : hardware;
  size_t file_threads = 1;
  size_t in_file_threads = 1;
  // Files a resumed run takes from the list as they are cost nothing.
  std::vector<FileTask> to_encode;
  for (const FileTask& task : tasks) {
    PartResult kept;
    if (!args.resume || !detail::completion_is_reusable(task, completions, kept)) {
      to_encode.push_back(task);
    }
  }
  if (!(args.threads == 0 && hardware <= 1)) {
    if (detail::files_share_the_threads(to_encode, t)) {
      file_threads = t;
    } else {
      in_file_threads = t;
    }
  }

  uint64_t prescan_total = 0;
  if (args.prescan_records) {
    // The documents the run would encode: non-empty, at least min_chars
    // code points.
    const size_t min_chars = args.min_chars;
    const auto long_enough = [min_chars](const std::string& text) {
      return min_chars <= 1 || (text.size() >= min_chars && utf8_char_count(text) >= min_chars);
    };
    if (!count_input_records(sources, args.text_field, tokenize_input_limits(args), 1000,
                             long_enough, prescan_total, err)) {
      return false;
    }
  }

  print_line("Files: " + std::to_string(input_files.size()));
  print_line("Threads(file-level): " + std::to_string(file_threads));
  if (in_file_threads > 1) {
    print_line("Threads(in-file encode): " + std::to_string(in_file_threads));
  }
  print_line("Token piece cache entries/worker: " + std::to_string(args.cache_max_entries));
  if (args.max_memory_mb != 0) {
    print_line("Memory cap/worker: " + std::to_string(args.max_memory_mb) + " MiB");
  }
  print_line(std::string("Prescan docs: ") + on_off(args.prescan_records));
  print_line(std::string("Append EOS per doc: ") + on_off(args.add_eos));
  if (args.add_special_tokens) print_line("Add special tokens: on");
  if (args.prescan_records && prescan_total != 0) {
    print_line("Total docs (estimated): " + std::to_string(prescan_total));
  }
  print_line(std::string("Tokenizer model: ") + encoder.model_name());
  print_line("Tokenizer vocab: " + std::to_string(encoder.vocab_size()) + " (dtype=" +
             dtype_name + ")");
  print_line("Output root: " + args.out_dir);
  print_line("Shard dir: " + fixed_path(shard_dir));
  print_line("Completed list: " + completion_path);
  print_line("Resume completed files: " + std::to_string(completions.size()));
  print_line(std::string("Input mode: ") + (!args.input_entries.empty() ? "python-list"
                                            : !data_list.empty()        ? "list"
                                                                        : "glob"));
  const auto start = std::chrono::steady_clock::now();

  ProgressTracker tracker(tasks.size(), "tokenizing", 1000, "files");
  if (args.prescan_records && prescan_total != 0) tracker.set_total_docs(prescan_total);

  RunState run(args, encoder, signature, tasks, completions, completion_path, tracker,
               in_file_threads);
  // Ids of files behind the head wait in memory up to this budget (per
  // file-level worker: a quarter of max_memory_mb, else 4 MiB), then in
  // spill files beside the shards. Spilling is a sequential write and read
  // that costs far less than encoding, so the budget stays small: 16 MiB per
  // worker was measured at +28 MiB peak for 2 threads on 4 Parquet files.
  const uint64_t budget_mib =
      args.max_memory_mb != 0 ? std::clamp<uint64_t>(args.max_memory_mb / 4, 1, 1 << 20) : 4;
  const uint64_t memory_budget_ids =
      std::min<uint64_t>(file_threads, 4096) * budget_mib * 1048576 / sizeof(uint32_t);
  FileOrderedStream stream(
      writer, tasks.size(), shard_dir, memory_budget_ids,
      [&run](size_t index, uint64_t stream_end, std::string& e) {
        return run.commit(index, stream_end, e);
      });
  run.stream = &stream;
  {
    std::vector<std::thread> workers;
    try {
      workers.reserve(file_threads);
      for (size_t i = 0; i < file_threads; ++i) workers.emplace_back(file_worker, std::ref(run));
    } catch (const std::exception& e) {
      run.record_failure(std::string("failed to start worker thread: ") + e.what());
    }
    for (std::thread& w : workers) w.join();
  }
  tracker.finish();
  if (run.failed.load()) {
    return fail(run.error_text.empty() ? "tokenization failed" : run.error_text);
  }

  PartResult totals;
  size_t reused = 0;
  for (size_t i = 0; i < run.results.size(); ++i) {
    const PartResult& r = run.results[i];
    totals.docs += r.docs;
    totals.skipped += r.skipped;
    totals.tokens += r.tokens;
    totals.truncated_docs += r.truncated_docs;
    totals.truncated_code_points += r.truncated_code_points;
    totals.records.bad_records += r.records.bad_records;
    if (r.reused) reused += 1;
    // Named once, when the file is read (a reused file was named then).
    if (!r.reused && r.records.bad_records != 0) {
      log_line("warning: skipped " + describe_bad_records(r.records, input_files[i]));
    }
  }
  const uint64_t docs = totals.docs;
  const uint64_t tokens = totals.tokens;
  if (docs == 0 && totals.skipped == 0) return fail("no text records found from inputs");

  std::vector<ShardInfo> shards;
  uint64_t shard_total = 0;
  if (!writer.finalize(shards, shard_total, err)) return false;
  if (tokens != shard_total) {
    return fail("token count mismatch: expected " + std::to_string(tokens) +
                " from completion records, got " + std::to_string(shard_total) + " in shards");
  }
  Args meta_args = args;  // the format as resolved, .env included
  meta_args.output_format = output_format_name(signature.output_format);
  if (!write_meta_json(meta_path, meta_args, data_glob, data_list, input_files,
                       encoder.vocab_size(), dtype_name, eos_id, bos_id, totals, shards, reused,
                       err)) {
    return false;
  }

  const double elapsed = std::max(
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 1e-9);
  std::ostringstream rates;
  rates << "throughput docs/s=" << static_cast<double>(docs) / elapsed
        << " tok/s=" << static_cast<double>(tokens) / elapsed;
  print_line("done. docs=" + std::to_string(docs) + " skipped=" + std::to_string(totals.skipped) +
             " total_tokens=" + std::to_string(tokens) + " truncated_docs=" +
             std::to_string(totals.truncated_docs) + " truncated_code_points=" +
             std::to_string(totals.truncated_code_points) +
             " bad_records=" + std::to_string(totals.records.bad_records));
  print_line("shards=" + std::to_string(shards.size()) + " dtype=" + dtype_name +
             " out=" + fixed_path(shard_dir));
  print_line("reused_files=" + std::to_string(reused) + "/" + std::to_string(input_files.size()));
  print_line(rates.str());
  report.docs = docs;
  report.skipped = totals.skipped;
  report.tokens = tokens;
  report.truncated_docs = totals.truncated_docs;
  report.truncated_code_points = totals.truncated_code_points;
  report.bad_records = totals.records.bad_records;
  report.shards = shards.size();
  report.dtype = dtype_name;
  report.input_files = input_files.size();
  report.reused_files = reused;
  report.seconds = elapsed;
  report.meta_path = meta_path;
  return true;
}

}  // namespace quillmere::tokenize
