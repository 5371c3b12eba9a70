// TrainerKind, TrainConfig and train: the trainer's Python surface.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "python/bindings.h"
#include "python/option_records.h"
#include "python/run_errors.h"
#include "python/run_output.h"
#include "python/stub_docs.h"
#include "python/text_stream.h"
#include "train/config.h"
#include "train/train_driver.h"
#include "train/train_stages.h"

namespace py = pybind11;

namespace quillmere::python {

// Makes the enum and the configuration class known to pybind11. The functions of
// register_train_function take a Config, and a call can convert that argument only once the class
// is registered.
void register_trainer_types(py::module_& m) {
  // Registered ahead of TrainConfig because pybind11 falls back to the C++ type name in a
  // signature when a type is not yet known. The values are not exported into the module, so Python
  // reaches them as TrainerKind.bpe and so on.
  py::enum_<TrainerKind>(m, "TrainerKind", stub_doc("TrainerKind"))
      .value("byte_bpe", TrainerKind::byte_bpe)
      .value("bpe", TrainerKind::bpe)
      .value("wordpiece", TrainerKind::wordpiece)
      .value("unigram", TrainerKind::unigram);

  py::class_<Config> config_class(m, "TrainConfig", stub_doc("TrainConfig"));
  add_keyword_init_and_repr(config_class);
  config_class
      .def_readwrite("env_path", &Config::env_path, stub_doc("TrainConfig.env_path"))
      .def_readwrite("data_glob", &Config::data_glob, stub_doc("TrainConfig.data_glob"))
      .def_readwrite("data_list", &Config::data_list, stub_doc("TrainConfig.data_list"))
;
  // List fields go through def_list_field, not def_readwrite. With pybind11/stl.h a plain vector
  // member reaches Python as a freshly converted list, so config.input_entries.append(x) would
  // change that copy and leave the Config as it was.
  def_list_field(config_class, "input_entries", &Config::input_entries);
  config_class
      .def_readwrite("text_field", &Config::text_field, stub_doc("TrainConfig.text_field"))
      .def_readwrite("text_separator", &Config::text_separator, stub_doc("TrainConfig.text_separator"))
      .def_readwrite("output_json", &Config::output_json, stub_doc("TrainConfig.output_json"))
      .def_readwrite("output_vocab", &Config::output_vocab, stub_doc("TrainConfig.output_vocab"))
      .def_readwrite("output_merges", &Config::output_merges, stub_doc("TrainConfig.output_merges"))
      .def_readwrite("unk_token", &Config::unk_token, stub_doc("TrainConfig.unk_token"))
;
  // The chain is interrupted again for the second list field, which keeps the properties defined
  // in this order.
  def_list_field(config_class, "special_tokens", &Config::special_tokens);
  // Each property reads and writes the member directly, with no check of ranges or combinations at
  // this point, so a bad value goes unnoticed until a run looks at it. The Python name template
  // maps to template_path, the one name here that differs from its member, since template is a C++
  // keyword.
  config_class
      .def_readwrite("trainer", &Config::trainer, stub_doc("TrainConfig.trainer"))
      .def_readwrite("pre_tokenizer", &Config::pre_tokenizer, stub_doc("TrainConfig.pre_tokenizer"))
      .def_readwrite("template", &Config::template_path, stub_doc("TrainConfig.template"))
      .def_readwrite("vocab_size", &Config::vocab_size, stub_doc("TrainConfig.vocab_size"))
      .def_readwrite("min_freq", &Config::min_freq, stub_doc("TrainConfig.min_freq"))
      .def_readwrite("min_pair_freq", &Config::min_pair_freq, stub_doc("TrainConfig.min_pair_freq"))
      .def_readwrite("chunk_files", &Config::chunk_files, stub_doc("TrainConfig.chunk_files"))
      .def_readwrite("chunk_docs", &Config::chunk_docs, stub_doc("TrainConfig.chunk_docs"))
      .def_readwrite("top_k", &Config::top_k, stub_doc("TrainConfig.top_k"))
      .def_readwrite("max_chars_per_doc", &Config::max_chars_per_doc, stub_doc("TrainConfig.max_chars_per_doc"))
      .def_readwrite("threads", &Config::threads, stub_doc("TrainConfig.threads"))
      .def_readwrite("progress_interval_ms", &Config::progress_interval_ms, stub_doc("TrainConfig.progress_interval_ms"))
      .def_readwrite("max_memory_mb", &Config::max_memory_mb, stub_doc("TrainConfig.max_memory_mb"))
      .def_readwrite("pair_max_entries", &Config::pair_max_entries, stub_doc("TrainConfig.pair_max_entries"))
      .def_readwrite("records_per_chunk", &Config::records_per_chunk, stub_doc("TrainConfig.records_per_chunk"))
      .def_readwrite("queue_capacity", &Config::queue_capacity, stub_doc("TrainConfig.queue_capacity"))
      .def_readwrite("max_token_length", &Config::max_token_length, stub_doc("TrainConfig.max_token_length"))
      .def_readwrite("unigram_em_iters", &Config::unigram_em_iters, stub_doc("TrainConfig.unigram_em_iters"))
      .def_readwrite("unigram_seed_multiplier", &Config::unigram_seed_multiplier, stub_doc("TrainConfig.unigram_seed_multiplier"))
      .def_readwrite("unigram_prune_ratio", &Config::unigram_prune_ratio, stub_doc("TrainConfig.unigram_prune_ratio"))
      .def_readwrite("wordpiece_continuing_prefix", &Config::wordpiece_continuing_prefix, stub_doc("TrainConfig.wordpiece_continuing_prefix"))
      .def_readwrite("prescan_records", &Config::prescan_records, stub_doc("TrainConfig.prescan_records"))
      .def_readwrite("chunk_dir", &Config::chunk_dir, stub_doc("TrainConfig.chunk_dir"))
      .def_readwrite("resume", &Config::resume, stub_doc("TrainConfig.resume"))
      .def_readwrite("write_vocab", &Config::write_vocab, stub_doc("TrainConfig.write_vocab"))
      .def_readwrite("write_merges", &Config::write_merges, stub_doc("TrainConfig.write_merges"))
      .def_readwrite("max_record_mb", &Config::max_record_mb, stub_doc("TrainConfig.max_record_mb"))
      .def_readwrite("max_download_gb", &Config::max_download_gb, stub_doc("TrainConfig.max_download_gb"));
}

namespace {

// Both branches are wrapped in py::object because the conditional operator needs one common type,
// and none and str have none.
py::object path_or_none(const std::string& path) {
  return path.empty() ? py::object(py::none()) : py::object(py::str(path));
}

// Turns the report into plain Python values, so no C++ type for it has to be registered. The keys
// are part of the Python interface, and a new report field stays invisible to callers until it
// gets an entry here.
py::dict train_report_dict(const TrainReport& r) {
  py::dict out;
  out["docs"] = r.docs;
  out["unique_words"] = r.unique_words;
  out["chunks"] = r.chunks;
  out["reused_chunks"] = r.reused_chunks;
  out["cut_docs"] = r.cut_docs;
  out["vocab_size"] = r.vocab_size;
  out["output_json"] = r.output_json;
  // An empty path becomes None, so callers can test for a missing file without comparing strings.
  // output_json above is passed on as it is, even when empty.
  out["output_vocab"] = path_or_none(r.output_vocab);
  out["output_merges"] = path_or_none(r.output_merges);
  // The timings sit in a nested dict, so they are read as report["seconds"]["count"] and not from
  // the top level.
  py::dict seconds;
  seconds["count"] = r.count_seconds;
  seconds["merge"] = r.merge_seconds;
  seconds["train"] = r.train_seconds;
  out["seconds"] = seconds;
  return out;
}

}  // namespace

// The four functions share one pattern: make the log handle from the Python arguments, do the work
// inside run_released, then turn a false result into a Python exception. The results and err are
// captured by reference and read only after run_released has returned.
void register_train_function(py::module_& m) {
  m.def(
      "train",
      [](const Config& config, const std::vector<std::string>& inputs, bool verbose,
         const py::object& progress) {
        const RunLogHandle log = python_run_log(verbose, progress);
        // The run gets its own Config, so the caller's object keeps its fields and can be used
        // again for another run.
        Config copy = config;
        // The argument replaces the configured entries rather than adding to them. Since inputs
        // defaults to an empty list, leaving it out clears any input_entries set on the config for
        // this run.
        copy.input_entries = inputs;
        TrainReport report;
        std::string err;
        const bool ok = run_released(log, [&] {
          return run_train(std::move(copy), report, err);
        });
        // The line after this one relies on raise_run_error not returning; otherwise a failed run
        // would hand back a report that may be only partly filled.
        if (!ok) raise_run_error(err);
        return train_report_dict(report);
      },
      py::arg("config"), py::arg("inputs") = std::vector<std::string>(), py::kw_only(),
      py::arg("verbose") = true, py::arg("progress") = py::none(),
      stub_doc("train"));

  m.def(
      "train_from_iterator",
      [](const Config& config, const py::iterable& texts, bool verbose,
         const py::object& progress) {
        const RunLogHandle log = python_run_log(verbose, progress);
        // The stream is declared outside the lambda because it is needed twice: its reader feeds
        // the texts to the run, and afterwards it is asked whether the Python iterator failed.
        TextStream stream(texts);
        const TextReader read = stream.reader();
        TrainReport report;
        std::string err;
        const bool ok = run_released(log, [&] {
          return run_train_from_stream(config, read, report, err);
        });
        // Comes before the test of ok, so an exception raised by the caller's iterator reaches the
        // caller as itself and not as a general run error. It is also checked when the run reports
        // success, so a failed iterator cannot pass for one that simply ended.
        stream.rethrow_if_failed();
        if (!ok) raise_run_error(err);
        return train_report_dict(report);
      },
      py::arg("config"), py::arg("texts"), py::kw_only(), py::arg("verbose") = true,
      py::arg("progress") = py::none(),
      stub_doc("train_from_iterator"));

  m.def(
      "count_chunks",
      [](const Config& config, const std::vector<std::string>& inputs, const std::string& chunk_dir,
         bool verbose, const py::object& progress) {
        const RunLogHandle log = python_run_log(verbose, progress);
        Config copy = config;
        copy.input_entries = inputs;
        // The chunk directory is a required argument and overrides config.chunk_dir for this call
        // only, as the change is made on the copy.
        copy.chunk_dir = chunk_dir;
        CountSummary summary;
        std::string err;
        const bool ok = run_released(log, [&] {
          return run_count_chunks(std::move(copy), summary, err);
        });
        if (!ok) raise_run_error(err);
        // The counts are returned under the key reused, whereas the report of train calls its
        // figure reused_chunks, so code reading both has to tell them apart.
        py::dict out;
        out["chunks"] = summary.chunks;
        out["docs"] = summary.docs;
        out["reused"] = summary.reused;
        return out;
      },
      py::arg("config"), py::arg("inputs"), py::arg("chunk_dir"), py::kw_only(),
      py::arg("verbose") = true, py::arg("progress") = py::none(),
      stub_doc("count_chunks"));

  m.def(
      "train_from_chunks",
      [](const Config& config, const std::vector<std::string>& chunk_dirs, bool verbose,
         const py::object& progress) {
        const RunLogHandle log = python_run_log(verbose, progress);
        std::string err;
        // Only err comes back from this run, so there is no report to convert: Python receives
        // None on success and an exception on failure.
        const bool ok = run_released(log, [&] {
          return run_train_from_chunks(config, chunk_dirs, err);
        });
        if (!ok) raise_run_error(err);
      },
      py::arg("config"), py::arg("chunk_dirs"), py::kw_only(), py::arg("verbose") = true,
      py::arg("progress") = py::none(),
      stub_doc("train_from_chunks"));
}

}  // namespace quillmere::python
