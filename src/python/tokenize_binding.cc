// TokenizeArgs and tokenize(): the tokenize pipeline's options record and
// run function, published as they are.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "python/bindings.h"
#include "tokenize/args.h"
#include "python/option_records.h"
#include "python/run_errors.h"
#include "python/run_output.h"
#include "python/stub_docs.h"
#include "tokenize/run_tokenize.h"

namespace py = pybind11;

namespace quillmere::python {

using tokenize::Args;

// Each `stub_doc` call here runs at module import, so a field added without an entry in the stub
// stops the import. The order of the definitions matters too: the repr walks the properties in
// definition order.
void register_tokenize_args(py::module_& m) {
  py::class_<Args> args_class(m, "TokenizeArgs", stub_doc("TokenizeArgs"));
  add_keyword_init_and_repr(args_class);
  args_class
      .def_readwrite("env_file", &Args::env_file, stub_doc("TokenizeArgs.env_file"))
      .def_readwrite("data_glob", &Args::data_glob, stub_doc("TokenizeArgs.data_glob"))
      .def_readwrite("data_list", &Args::data_list, stub_doc("TokenizeArgs.data_list"))
;
  // A plain `def_readwrite` would convert the vector to a new Python list on each read, and
  // `args.input_entries.append(x)` would change only that copy. `def_list_field` returns a list
  // that writes back to the record.
  def_list_field(args_class, "input_entries", &Args::input_entries);
  args_class
      .def_readwrite("text_field", &Args::text_field, stub_doc("TokenizeArgs.text_field"))
      .def_readwrite("text_separator", &Args::text_separator, stub_doc("TokenizeArgs.text_separator"))
      .def_readwrite("tokenizer_path", &Args::tokenizer_path, stub_doc("TokenizeArgs.tokenizer_path"))
      .def_readwrite("out_dir", &Args::out_dir, stub_doc("TokenizeArgs.out_dir"))
      .def_readwrite("max_tokens_per_shard", &Args::max_tokens_per_shard, stub_doc("TokenizeArgs.max_tokens_per_shard"))
      .def_readwrite("encode_batch_size", &Args::encode_batch_size, stub_doc("TokenizeArgs.encode_batch_size"))
      .def_readwrite("min_chars", &Args::min_chars, stub_doc("TokenizeArgs.min_chars"))
      .def_readwrite("max_chars", &Args::max_chars, stub_doc("TokenizeArgs.max_chars"))
      .def_readwrite("max_docs", &Args::max_docs, stub_doc("TokenizeArgs.max_docs"))
      .def_readwrite("add_eos", &Args::add_eos, stub_doc("TokenizeArgs.add_eos"))
      .def_readwrite("eos_token", &Args::eos_token, stub_doc("TokenizeArgs.eos_token"))
      .def_readwrite("bos_token", &Args::bos_token, stub_doc("TokenizeArgs.bos_token"))
      .def_readwrite("add_special_tokens", &Args::add_special_tokens, stub_doc("TokenizeArgs.add_special_tokens"))
      .def_readwrite("progress_every", &Args::progress_every, stub_doc("TokenizeArgs.progress_every"))
      .def_readwrite("threads", &Args::threads, stub_doc("TokenizeArgs.threads"))
      .def_readwrite("cache_max_entries", &Args::cache_max_entries, stub_doc("TokenizeArgs.cache_max_entries"))
      .def_readwrite("max_memory_mb", &Args::max_memory_mb, stub_doc("TokenizeArgs.max_memory_mb"))
      .def_readwrite("prescan_records", &Args::prescan_records, stub_doc("TokenizeArgs.prescan_records"))
      .def_readwrite("resume", &Args::resume, stub_doc("TokenizeArgs.resume"))
      .def_readwrite("max_record_mb", &Args::max_record_mb, stub_doc("TokenizeArgs.max_record_mb"))
      .def_readwrite("max_download_gb", &Args::max_download_gb, stub_doc("TokenizeArgs.max_download_gb"))
      .def_readwrite("output_format", &Args::output_format, stub_doc("TokenizeArgs.output_format"));
}

void register_tokenize_function(py::module_& m) {
  m.def(
      "tokenize",
      [](const Args& args, const std::vector<std::string>& inputs, bool verbose,
         const py::object& progress) {
        // Made while the interpreter lock is still held, because the sink takes a reference to
        // `progress`.
        const RunLogHandle log = python_run_log(verbose, progress);
        // The run works on its own copy, taken under the lock. The caller's record keeps its
        // `input_entries`, and a Python thread that changes `args` during the run does not reach
        // it.
        Args run_args = args;
        // `inputs` replaces the record's entries rather than adding to them, also when it is left
        // at its empty default.
        run_args.input_entries = inputs;
        tokenize::TokenizeReport report;
        std::string err;
        // The lambda can capture locals by reference because `run_released` calls it on this
        // thread and returns only when it is done. A false result leaves its reason in `err`; a
        // native exception leaves here as RuntimeError and skips `raise_run_error`.
        const bool ok = run_released(log, [&] {
          return tokenize::run_tokenize(run_args, report, err);
        });
        // The lock is held again from here on, which both raising the error and building the dict
        // need.
        if (!ok) raise_run_error(err);
        // The names meta.json gives the same figures.
        py::dict out;
        out["num_docs"] = report.docs;
        out["num_skipped"] = report.skipped;
        out["num_truncated_docs"] = report.truncated_docs;
        out["num_truncated_code_points"] = report.truncated_code_points;
        out["num_bad_records"] = report.bad_records;
        out["total_tokens"] = report.tokens;
        out["dtype"] = report.dtype;
        out["num_shards"] = report.shards;
        out["num_input_files"] = report.input_files;
        out["reused_files"] = report.reused_files;
        out["seconds"] = report.seconds;
        out["meta_path"] = report.meta_path;
        return out;
      },
      py::arg("args"), py::arg("inputs") = std::vector<std::string>(), py::kw_only(),
      py::arg("verbose") = true, py::arg("progress") = py::none(),
      stub_doc("tokenize"));

  m.def(
      "tokenize_run_signature",
      [](const Args& args) {
        std::string signature;
        std::string fingerprint;
        std::string err;
        // A null log handle is passed since this call has no `verbose` or `progress` argument.
        // Failures follow the same two paths as in `tokenize`: false becomes the error class that
        // fits `err`, an exception becomes RuntimeError.
        const bool ok = run_released(nullptr, [&] {
          return tokenize::tokenize_run_signature(args, signature, fingerprint, err);
        });
        if (!ok) raise_run_error(err);
        py::dict out;
        out["signature"] = signature;
        out["tokenizer_fingerprint"] = fingerprint;
        return out;
      },
      py::arg("args"), stub_doc("tokenize_run_signature"));
  m.def(
      "recorded_run_signature",
      [](const std::string& out_dir) {
        // `out_dir` is already a C++ string, so no Python object is touched while the lock is
        // released. The guard ends with the lambda, before pybind11 converts the result. Without
        // `run_released`, an exception here is mapped by pybind11's own rules.
        py::gil_scoped_release release;
        return tokenize::recorded_run_signature(out_dir);
      },
      py::arg("out_dir"), stub_doc("recorded_run_signature"));
}

}  // namespace quillmere::python
