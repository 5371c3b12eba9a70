/*
 * Builds the text of meta.json in one string, in a fixed key order, then replaces the file with
 * it. write_meta_json reads the clock once and passes the time in, so format_meta_json depends on
 * its arguments alone and equal arguments give equal text. Strings from the run go through quoted,
 * while numbers, booleans and null go in bare. key_line ends with a comma, so the layout block,
 * which closes the object, is appended by hand.
 */
#include "tokenize/meta_json.h"

#include <ctime>

#include "common/atomic_file.h"
#include "common/json_escape.h"

namespace quillmere::tokenize {

namespace detail {

std::string now_string() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buf[32];
  // strftime returns the length without the terminator, 19 for a four-digit year, or 0 if the text
  // did not fit, which gives an empty string.
  const size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local);
  return std::string(buf, n);
}

namespace {

std::string quoted(const std::string& text) {
  std::string out = "\"";
  json_escape_append(text, out);
  out += '"';
  return out;
}

// Puts `value` in as it stands, so the caller passes finished JSON: quoted text, a number or a
// literal. The key is not escaped either. Because of the trailing comma, another entry has to
// follow.
void key_line(std::string& out, const char* key, const std::string& value) {
  out += "  \"";
  out += key;
  out += "\": ";
  out += value;
  out += ",\n";
}

}  // namespace

std::string format_meta_json(const std::string& created_at, const Args& args,
                             const std::string& data_glob, const std::string& data_list,
                             const std::vector<std::string>& input_files, size_t vocab_size,
                             const std::string& dtype_name, int64_t eos_id, int64_t bos_id,
                             const PartResult& totals, const std::vector<ShardInfo>& shards,
                             size_t num_reused_files) {
  // With add_eos on and an eos_id of -1, "add_eos" still says true while both eos keys are null.
  // The begin token goes by its text alone, so a non-empty bos_token needs a resolved bos_id,
  // which is printed unchecked.
  const bool uses_eos = args.add_eos && eos_id >= 0;
  const bool uses_bos = !args.bos_token.empty();
  std::string out = "{\n";
  key_line(out, "created_at", quoted(created_at));
  key_line(out, "tokenizer_path", quoted(args.tokenizer_path));
  key_line(out, "text_field", quoted(args.text_field));
  key_line(out, "data_glob", quoted(data_glob));
  key_line(out, "data_list", data_list.empty() ? "null" : quoted(data_list));
  key_line(out, "num_input_files", std::to_string(input_files.size()));
  out += "  \"input_files\": [\n";
  for (size_t i = 0; i < input_files.size(); ++i) {
    // JSON allows no comma after the last element: of two files, index 0 gets a comma and index 1
    // only the newline. No files at all still gives a valid empty array.
    out += "    " + quoted(input_files[i]) + (i + 1 < input_files.size() ? ",\n" : "\n");
  }
  out += "  ],\n";
  key_line(out, "vocab_size", std::to_string(vocab_size));
  key_line(out, "dtype", quoted(dtype_name));
  // Only for Megatron output, so meta.json of flat shards stays as it was.
  const bool megatron = args.output_format == "megatron";
  if (megatron) key_line(out, "output_format", quoted(args.output_format));
  key_line(out, "add_eos", args.add_eos ? "true" : "false");
  key_line(out, "eos_token", uses_eos ? quoted(args.eos_token) : "null");
  key_line(out, "eos_id", uses_eos ? std::to_string(eos_id) : "null");
  key_line(out, "bos_token", uses_bos ? quoted(args.bos_token) : "null");
  key_line(out, "bos_id", uses_bos ? std::to_string(bos_id) : "null");
  key_line(out, "max_tokens_per_shard", std::to_string(args.max_tokens_per_shard));
  key_line(out, "max_memory_mb", std::to_string(args.max_memory_mb));
  key_line(out, "num_docs", std::to_string(totals.docs));
  key_line(out, "num_skipped", std::to_string(totals.skipped));
  key_line(out, "num_truncated_docs", std::to_string(totals.truncated_docs));
  key_line(out, "num_truncated_code_points", std::to_string(totals.truncated_code_points));
  key_line(out, "num_bad_records", std::to_string(totals.records.bad_records));
  key_line(out, "total_tokens", std::to_string(totals.tokens));
  out += "  \"shards\": [\n";
  for (size_t i = 0; i < shards.size(); ++i) {
    out += "    {\"file\": " + quoted(shards[i].file) +
           ", \"num_tokens\": " + std::to_string(shards[i].num_tokens) + "}" +
           (i + 1 < shards.size() ? ",\n" : "\n");
  }
  out += "  ],\n";
  key_line(out, "num_reused_files", std::to_string(num_reused_files));
  // Last key of the object, hence no key_line and no comma after it. doc_boundary looks at the end
  // token only: a stream with just a begin token says "none" here, yet for flat shards still names
  // an index below. NNNNNN is written literally, as a pattern.
  out += "  \"layout\": {\"shards\": \"shards\", \"completed\": \"cache/completed.list\", "
         "\"document_stream\": \"concatenated\", \"doc_boundary\": ";
  out += uses_eos ? "\"eos_token\"" : "\"none\"";
  // Each shard's document starts (doc_index.h): documents end at the end id,
  // or, without one, start at the begin id.
  out += ", \"doc_index\": ";
  if (megatron) {
    // Megatron's index (megatron_index.h) takes the place of ours.
    out += "null, \"output_format\": \"megatron\", \"megatron_index\": \"shards/train_NNNNNN.idx\"";
  } else {
    out += uses_eos || uses_bos ? "\"shards/train_NNNNNN.idx\"" : "null";
  }
  out += "}\n}\n";
  return out;
}

}  // namespace detail

bool write_meta_json(const std::string& path, const Args& args, const std::string& data_glob,
                     const std::string& data_list, const std::vector<std::string>& input_files,
                     size_t vocab_size, const std::string& dtype_name, int64_t eos_id,
                     int64_t bos_id, const PartResult& totals,
                     const std::vector<ShardInfo>& shards, size_t num_reused_files,
                     std::string& err) {
  const std::string text = detail::format_meta_json(
      detail::now_string(), args, data_glob, data_list, input_files, vocab_size, dtype_name,
      eos_id, bos_id, totals, shards, num_reused_files);
  // Written aside and renamed into place: a failed write keeps the previous
  // meta.json intact.
  return replace_output_file(path, text, "meta.json", err);
}

}  // namespace quillmere::tokenize
